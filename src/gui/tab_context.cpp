/*
 * Fetches a page's text through the record's translator, which may be null.
 */
#include "gui/tab_context.h"

#include "gui/gui_text.h"

namespace corvan {

QString TabContext::t(std::string_view key, const TrArgs& values) const { return translate(tr, key, values); }

}  // namespace corvan

#pragma once

// The dashboard's typed settings key that the shared table does not hold yet: the folders
// of `watch_folders` whose watching is switched off (exact path texts).

#include "core/settings/settings_keys.h"

namespace corvan::dashboard_keys {

inline const settings::Key<settings::TextList> WATCH_FOLDERS_DISABLED{"watch_folders_disabled", {}};

}  // namespace corvan::dashboard_keys

namespace corvan::dashboard_keys {

// The speed test's endpoint table as data: a list of {"label", "download", "upload"}
// maps; empty (the default) means the built-in table.
inline const settings::Key<Json> SPEEDTEST_SERVERS{"speedtest_servers", Json::array()};

}  // namespace corvan::dashboard_keys

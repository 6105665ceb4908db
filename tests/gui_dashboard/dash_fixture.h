#pragma once

// A dashboard over a real controller (not started: the queue only) on real stores in a
// scratch folder, with the English translator of the source tree.

#include <QCoreApplication>

#include <memory>

#include "app/controller_rig.h"
#include "gui/tab_context.h"
#include "gui/tabs/dashboard/dashboard_tab.h"
#include "i18n/translator.h"
#include "support/process_until.h"

namespace corvan::testing {

struct DashRig {
    ControllerRig rig;
    Translator tr{std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en"};
    std::unique_ptr<DashboardTab> page;

    explicit DashRig(const Json& settings = Json::object(), bool with_controller = true) : rig(settings) {
        page = std::make_unique<DashboardTab>(context());
        if (with_controller) page->set_controller(rig.controller.get());
    }
    ~DashRig() { page.reset(); }

    TabContext context() {
        TabContext ctx;
        ctx.config = rig.config.get();
        ctx.database = rig.db.get();
        ctx.data_dir = rig.data;
        ctx.tr = &tr;
        return ctx;
    }
    QueueManager& queue() { return rig.controller->queue(); }
    QString t(std::string_view key, const TrArgs& values = {}) const { return QString::fromStdString(tr.t(key, values)); }
};

}  // namespace corvan::testing

#pragma once

// What a page test is built from: a scratch data folder with its own settings store and
// database, the English translator of the source tree, a real application controller
// (engine built, not started: the upload queue stays globally paused) and the page
// context the main window would hand out.

#include <QCoreApplication>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_controller.h"
#include "core/settings/config_manager.h"
#include "core/storage/database.h"
#include "gui/tab_context.h"
#include "i18n/translator.h"
#include "support/packing_paths.h"
#include "support/log_view.h"
#include "support/process_until.h"
#include "support/scratch_dir.h"

namespace corvan::testing {

struct PageRig {
    ScratchDir dir{"corvan-page"};
    ConfigManager config{dir / "cfg"};
    Database db{dir / "db"};
    Translator tr{std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en"};
    std::unique_ptr<AppController> controller;

    explicit PageRig(bool with_controller = true) {
        config.update(Json{{"data_dir", (dir / "data").string()}, {"nzb_output_dir", (dir / "nzb").string()}});
        if (with_controller) {
            controller = std::make_unique<AppController>(build_dir(), dir / "data", &config, &db, nullptr, &tr);
        }
    }
    ~PageRig() {
        if (controller) controller->stop();
    }

    TabContext context(bool translated = true) {
        TabContext ctx;
        ctx.config = &config;
        ctx.database = &db;
        ctx.data_dir = dir / "data";
        ctx.tr = translated ? &tr : nullptr;
        return ctx;
    }
};

}  // namespace corvan::testing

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

// Runs the event loop until `pred` holds; false when `limit` passed first (a guard only:
// the tests wait for the event itself).
inline bool process_until(const std::function<bool()>& pred,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The lines of a log view, top to bottom.
inline std::vector<std::string> log_lines(const QTextEdit* view) {
    std::vector<std::string> lines;
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) lines.push_back(b.text().toStdString());
    if (lines.size() == 1 && lines.front().empty()) lines.clear();
    return lines;
}

// How many lines of a log view contain `needle`.
inline int count_lines(const QTextEdit* view, const std::string& needle) {
    int n = 0;
    for (const auto& line : log_lines(view)) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace corvan::testing

// The support page's log viewer on a full 5 MiB log (the rotation size): time spent on
// the interface thread for a refresh that finds the file grown (tail read, filter,
// render, layout and paint), for a timer tick that finds it unchanged, and for a change
// of the level choice. Runs on the offscreen platform at 1366x768; prints milliseconds
// (median and worst of the runs) against one frame at 60 Hz (16.7 ms).

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPushButton>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gui/tabs/support/support_tab.h"

namespace fs = std::filesystem;

namespace {

std::string record(int i) {
    static const char* LEVELS[] = {"INFO    ", "DEBUG   ", "WARNING ", "ERROR   ", "INFO    "};
    return "2026-01-31 12:00:00 [" + std::string(LEVELS[i % 5]) + "] src.engine.processor          │ Task #" +
           std::to_string(i) + ": uploading part " + std::to_string(i % 977) + " of a release <name> & more\n";
}

struct Figures {
    std::vector<double> ms;
    void print(const char* what) {
        std::sort(ms.begin(), ms.end());
        std::printf("%-44s median %7.2f ms   worst %7.2f ms\n", what, ms[ms.size() / 2], ms.back());
    }
};

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const fs::path root = fs::temp_directory_path() / ("corvan-bench-support-" + std::to_string(::getpid()));
    fs::create_directories(root / "logs");
    const fs::path log = root / "logs" / "corvan.log";
    {
        std::ofstream out(log, std::ios::binary);
        std::size_t written = 0;
        for (int i = 0; written < 5u * 1024 * 1024; ++i) {
            const std::string line = record(i);
            out << line;
            written += line.size();
        }
    }
    std::printf("log: %.1f MiB\n", static_cast<double>(fs::file_size(log)) / (1024 * 1024));

    corvan::TabContext ctx;
    ctx.data_dir = root;
    corvan::SupportTab page(ctx);
    page.resize(1366, 768);
    page.show();
    QApplication::processEvents();

    constexpr int RUNS = 15;
    QElapsedTimer clock;
    Figures grown, unchanged, level;
    auto* combo = page.findChild<QComboBox*>("supLevelFilter");
    for (int run = 0; run < RUNS; ++run) {
        {
            std::ofstream(log, std::ios::binary | std::ios::app) << record(1000000 + run);
        }
        clock.start();
        page._on_timer();
        QApplication::processEvents();
        grown.ms.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);

        clock.start();
        page._on_timer();
        QApplication::processEvents();
        unchanged.ms.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);

        clock.start();
        combo->setCurrentIndex(run % 2 ? 0 : 1);
        QApplication::processEvents();
        level.ms.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    grown.print("tick, log grown (read tail + render 1000):");
    unchanged.print("tick, log unchanged:");
    level.print("level choice changed (filter + render):");
    std::printf("reads %d, renders %d\n", page.reads(), page.renders());
    fs::remove_all(root);
    return 0;
}

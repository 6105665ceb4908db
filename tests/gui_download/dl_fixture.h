#pragma once

// What a download page test is built from: a scratch data folder with its own settings
// store (one download provider on a scripted loopback NNTP reader) and SQLite database,
// the English translator of the source tree, and pages built over that context with a
// disk query the test controls and a recorder of the webhook events.

#include <QCoreApplication>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/settings/config_manager.h"
#include "core/storage/database.h"
#include "gui/tab_context.h"
#include "gui/tabs/download/download_tab.h"
#include "i18n/translator.h"
#include "support/fake_nntp_reader.h"
#include "support/reply_gate.h"
#include "support/log_view.h"
#include "support/process_until.h"
#include "support/scratch_dir.h"

namespace corvan::testing {

struct DlEvent {
    std::string event;
    Json data;
};

struct DlRig {
    ScratchDir dir{"corvan-dlpage"};
    ConfigManager config{dir / "cfg"};
    Database db{dir / "db"};
    Translator tr{std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en"};
    test::FakeNntpReader server;
    std::vector<DlEvent> events;
    // Used share and free space the page's disk guard sees (default: plenty of room).
    double used = 10.0 * (1ull << 30);
    double free = 500.0 * (1ull << 30);

    DlRig() {
        config.update(Json{{"data_dir", (dir / "data").string()},
                           {"download_dir", (dir / "out").string()},
                           {"dl_temp_dir", (dir / "tmp").string()},
                           {"providers", Json::array({provider()})}});
    }

    Json provider() const {
        return Json{{"name", "fake"}, {"host", "127.0.0.1"}, {"port", server.port()}, {"ssl", false},
                    {"connections", 1}, {"usage", "download"}};
    }

    TabContext context() {
        TabContext ctx;
        ctx.config = &config;
        ctx.database = &db;
        ctx.data_dir = dir / "data";
        ctx.tr = &tr;
        return ctx;
    }

    // A page as the window builds it, once it has read its queue file and shown every row.
    std::unique_ptr<DownloadTab> make_page() {
        auto page = std::make_unique<DownloadTab>(context());
        page->set_disk_query([this](const std::filesystem::path&) { return std::optional<DiskFigures>(DiskFigures{used, free}); });
        page->set_event_notifier([this](const std::string& e, const Json& d) { events.push_back({e, d}); });
        EXPECT_TRUE(process_until([&] { return page->restore_done(); })) << "the queue file was never read";
        return page;
    }

    // An NZB of one file of `size` bytes whose articles the reader serves.
    std::filesystem::path served_nzb(const std::string& nzb_name, const std::string& file_name, std::size_t size,
                                     std::uint32_t seed = 1) {
        const auto entry = test::serve_file(server, file_name, test::test_bytes(size, seed), 4000, nzb_name + ".");
        return dir.write("in/" + nzb_name, test::make_nzb_xml({entry}));
    }

    // Holds every BODY reply until the returned gate opens.
    std::shared_ptr<test::ReplyGate> hold_replies() {
        auto gate = std::make_shared<test::ReplyGate>();
        server.set_script([gate](int, const std::string&, int) {
            test::ReaderAction a;
            a.before_reply = gate->hold();
            return a;
        });
        return gate;
    }
};

// The English text of a key up to its first placeholder.
inline std::string en(DlRig& rig, std::string_view key) {
    const std::string text = rig.tr.t(key);
    return text.substr(0, text.find('{'));
}

// Waits until the page's queue file holds what the page last handed its writer.
inline bool queue_saved(const DownloadTab& page) {
    return process_until([&] { return !page.queue_save_pending(); });
}

inline const DownloadTask* task_of(const DownloadTab& page, std::int64_t id) {
    for (const auto& t : page.dl_queue()) {
        if (t.id == id) return &t;
    }
    return nullptr;
}

}  // namespace corvan::testing

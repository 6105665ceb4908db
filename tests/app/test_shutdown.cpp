// The shutdown hook with an upload in the middle of posting: the run ends as an
// interruption (no strike against its source), the database is closed only after every
// engine thread has ended, and the settings are saved.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/startup.h"
#include "controller_rig.h"
#include "core/storage/database.h"
#include "engine/tasks/queue_manager.h"
#include "support/fake_nntp_server.h"
#include "support/log_capture.h"
#include "support/packing_paths.h"
#include "support/reply_gate.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::process_until;

TEST(Shutdown, ARunningUploadEndsWithoutAStrikeAndTheSettingsAreSaved) {
    test::FakeNntpServer server;
    // The server holds every article's reply until the gate opens, so the upload is
    // provably in the middle of posting when the program shuts down. The opener stands
    // after the server: whatever ends the test, the held thread goes before the server stops.
    auto gate = std::make_shared<test::ReplyGate>();
    server.set_handler([gate](int, const std::string& line) -> std::optional<test::FakeNntpAction> {
        if (line == "<article>") gate->wait();
        return std::nullopt;
    });
    test::GateOpener opener(gate);
    testing::ScratchDir work{"corvan-shut"};
    const Json settings{
        {"data_dir", (work / "data").string()},
        {"providers", Json::array({Json{{"name", "test"},
                                        {"host", "127.0.0.1"},
                                        {"port", server.port()},
                                        {"ssl", false},
                                        {"connections", 1},
                                        {"usage", "upload"},
                                        {"enabled", true}}})},
        {"newsgroups", Json::array({"alt.binaries.test"})},
        {"io_protection_enabled", false},
        {"ram_mode_enabled", false},
        {"disk_guard_enabled", false},
        {"article_size", 50000},
    };
    testing::ControllerRig rig(settings, testing::build_dir());
    const fs::path source = work.write("src/movie.bin", std::string(400000, 'm'));
    const auto ids = rig.controller->add_files({QString::fromStdString(source.string())});
    ASSERT_EQ(ids.size(), 1u);
    rig.controller->start();
    rig.controller->resume_all();
    // Uploading: the first article arrived and waits, unanswered, for the gate.
    ASSERT_TRUE(process_until([&] { return gate->waiting() >= 1; }, std::chrono::seconds(120)));
    {
        auto task = rig.controller->queue().get_task(ids[0]);
        ASSERT_TRUE(task && task->status == TaskStatus::UPLOADING);
    }

    fs::remove(rig.data / "config.json");
    testing::LogCapture logs;
    startup::run_shutdown_hook(nullptr, rig.controller.get(), rig.config.get(), rig.db.get(), nullptr);

    EXPECT_TRUE(rig.controller->threads_stopped());
    EXPECT_EQ(logs.from(startup::MAIN_LOGGER, "Corvan Uploader shut down cleanly.").size(), 1u);
    EXPECT_TRUE(fs::exists(rig.data / "config.json"));  // saved by the hook
    // The source stays where it was, with no strike counted against it.
    EXPECT_TRUE(fs::exists(source));
    EXPECT_TRUE(fs::is_empty(rig.data / "_Quarantine_"));
    for (const auto& r : logs.records()) {
        EXPECT_EQ(r.message.find("Database error"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("quarantine"), std::string::npos) << r.message;
    }
    // The database was closed after the engine had ended.
    EXPECT_THROW(rig.db->get_quarantine(), std::exception);
}

}  // namespace
}  // namespace corvan

// Against INN, with the default settings (the processor's I/O check on): a file copied
// slowly into a watched folder, and one written under a temporary name and renamed, are
// each posted once, from a task made after the file's last write; none fails and none is
// made for the temporary name. The settler's clock is moved by the test, so the file is
// provably still being written whenever the settler looks, whatever the machine's load.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <fstream>
#include <map>

#include "../app/controller_rig.h"
#include "app/watch/watch_service.h"
#include "constants/constants.h"
#include "core/settings/settings_keys.h"
#include "app/settings_keys_app.h"
#include "engine/tasks/queue_manager.h"
#include "settle_clock.h"
#include "support/inn.h"
#include "support/packing_paths.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::process_until;

std::string bytes(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

TEST(WatchFolderInn, SlowlyCopiedAndRenamedFilesArePostedOnceEach) {
    CORVAN_REQUIRE_INN();
    testing::ScratchDir work{"corvan-watch-inn"};
    const fs::path watched = work / "watched";
    fs::create_directories(watched);
    const Json settings{
        {"data_dir", (work / "data").string()},
        {"nzb_output_dir", (work / "nzb").string()},
        {"providers", Json::array({Json{{"name", "inn"},
                                        {"host", test::INN_HOST},
                                        {"port", test::INN_PLAIN_PORT},
                                        {"ssl", false},
                                        {"connections", 2},
                                        {"usage", "upload"},
                                        {"enabled", true}}})},
        {"newsgroups", Json::array({test::INN_GROUP})},
        {"article_size", 100000},
        {"watch_folders", Json::array({watched.string()})},
    };
    testing::FakeSettleClock clock;
    testing::ControllerRig rig(settings, testing::build_dir());
    EntrySettler& settler = rig.controller->watch_service()->settler();
    clock.install(settler);
    std::map<std::string, double> made;  // name -> settler clock when its task appeared
    QObject::connect(rig.controller.get(), &AppController::task_added, rig.controller.get(),
                     [&](qint64 id, const QString&, const QString&) {
                         made[rig.controller->queue().get_task(id)->source_path.filename().string()] = clock.now();
                     });
    QSignalSpy reloaded(rig.controller->watch_service(), &WatchService::reloaded);
    rig.controller->start();
    rig.controller->resume_all();
    ASSERT_TRUE(process_until([&] { return reloaded.count() == 1; }));

    // Copied in slowly: eight chunks, a second of the settler's clock apart. The settler's
    // wall clock stands at 0, so the files' real change times decide nothing: settling is
    // judged on the clock the test advances, and each step waits for the settler's pass.
    std::map<std::string, double> last_write;
    const std::string content = bytes(8 * 96 * 1024, 1);
    {
        std::ofstream out(watched / "slow.bin", std::ios::binary);
        for (int i = 0; i < 8; ++i) {
            out.write(content.data() + i * 96 * 1024, 96 * 1024);
            out.flush();
            last_write["slow.bin"] = clock.now();
            ASSERT_TRUE(process_until([&] { return settler.held() == 1; }));
            ASSERT_TRUE(testing::wait_pass(settler));
            ASSERT_TRUE(made.empty()) << "queued while still being written, after chunk " << i;
            clock.advance(1.0);
        }
    }
    // cp x watched/new.bin && mv watched/new.bin watched/file_01.bin
    const std::string copied = bytes(300000, 2);
    std::ofstream(watched / "new.bin", std::ios::binary) << copied;
    fs::rename(watched / "new.bin", watched / "file_01.bin");
    last_write["file_01.bin"] = clock.now();

    for (int i = 0; i < 20 && made.size() < 2; ++i) {
        ASSERT_TRUE(testing::wait_pass(settler));
        process_until([&] { return made.size() == 2; }, std::chrono::milliseconds(50));
        clock.advance(1.0);
    }
    ASSERT_TRUE(process_until([&] { return made.size() == 2; }));
    for (const auto& [name, when] : made) {
        ASSERT_TRUE(last_write.count(name)) << "a task for " << name;
        EXPECT_GE(when - last_write[name], IO_STABILITY_CHECK_SECONDS) << name;
    }

    auto ended = [&] {
        const auto tasks = rig.controller->queue().get_all_tasks();
        return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return task_status_ended(t->status.load()); });
    };
    ASSERT_TRUE(process_until(ended, std::chrono::seconds(300)));
    const auto tasks = rig.controller->queue().get_all_tasks();
    ASSERT_EQ(tasks.size(), 2u);
    for (const auto& t : tasks) {
        EXPECT_EQ(t->status.load(), TaskStatus::COMPLETED) << t->source_path << ": " << t->error_message();
        const bool slow = t->source_path.filename() == "slow.bin";
        EXPECT_EQ(t->file_size, static_cast<std::int64_t>(slow ? content.size() : copied.size())) << t->source_path;
    }
    rig.controller->stop();
}

}  // namespace
}  // namespace corvan

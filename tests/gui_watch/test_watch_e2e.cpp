// End to end against INN: a folder is added on the watch-folder page, a folder copied
// into it is posted with that folder's newsgroups, and exactly one upload_done
// notification arrives at a loopback HTTPS server.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/notify/webhook_dispatcher.h"
#include "app/settings_keys_app.h"
#include "app/watch/watch_service.h"
#include "core/settings/settings_keys.h"
#include "core/system/tls_setup.h"
#include "engine/tasks/queue_manager.h"
#include "gui/tabs/watchfolder/watchfolder_tab.h"
#include "gui_pages/page_fixture.h"
#include "support/http_server.h"
#include "support/inn.h"
#include "support/inn_fetch.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;

// The dispatcher of the controller trusts the start-up store: the test server's
// certificate goes into a bundle that is installed once for this test program.
void trust(const testing::HttpServer& server) {
    // The process id in the name keeps two copies of this test program running at once from
    // writing the same bundle. Being static, the path is worked out on the first call and reused
    // by later ones.
    static const fs::path bundle = fs::temp_directory_path() / ("corvan-watch-e2e-ca-" + std::to_string(::getpid()));
    server.write_ca(bundle.string());
    // The bundle has to be written before it is installed, and a store that is already patched is
    // left as it is. The caller does this before the controller sends anything, since the HTTPS
    // request to the test server depends on it.
    if (!tls::is_patched()) tls::patch_urllib_ssl(bundle);
}

// Data goes from the settings store through the page to the watcher, from there to the queue as
// one task, and from the finished task to the webhook dispatcher. Each stage is waited for before
// the next is checked, with the event loop of this thread kept running meanwhile.
TEST(WatchFolderEndToEnd, CopiedFolderIsPostedWithItsNewsgroupsAndAnnounced) {
    CORVAN_REQUIRE_INN();
    testing::PageRig rig;
    testing::HttpServer server{testing::HttpServer::Tls::Yes};
    trust(server);
    server.set("/notify", testing::Route{200, ""});
    const fs::path watched = rig.dir / "watched";
    fs::create_directories(watched);
    // The key is the same string the page is given further down, so the newsgroup entry and the
    // watched folder name one and the same path.
    Json map = Json::object();
    map[watched.string()] = Json::array({"alt.binaries.corvan"});
    // The default list holds the test group while the folder's entry holds another one, so the NZB
    // shows which of the two was used. The settings are stored before the controller starts.
    rig.config.update(Json{{"providers", Json::array({Json{{"name", "inn"},
                                                           {"host", test::INN_HOST},
                                                           {"port", test::INN_PLAIN_PORT},
                                                           {"ssl", false},
                                                           {"connections", 2},
                                                           {"usage", "upload"},
                                                           {"enabled", true}}})},
                           {"newsgroups", Json::array({test::INN_GROUP})},
                           {"io_protection_enabled", false},
                           {"article_size", 100000},
                           {"watch_folder_newsgroups", map},
                           {"webhooks", Json::array({Json{{"id", "e2e00001"},
                                                          {"name", "loopback"},
                                                          {"provider", "Custom"},
                                                          {"enabled", true},
                                                          {"events", Json::array({"upload_done"})},
                                                          {"data_fields", Json::array({"filename", "status"})},
                                                          {"url", server.url("/notify")}}})}});
    // The hook adds to this list and the failure message below reads it. Both take the lock, so
    // the hook may be called from another thread than this one.
    std::mutex outcome_lock;
    std::vector<std::string> outcomes;
    rig.controller->webhooks()->set_sent_hook(
        [&](const Json&, const std::string& event, const WebhookDispatcher::SendResult& r) {
            std::lock_guard lock(outcome_lock);
            outcomes.push_back(event + ": " + r.second);
        });
    rig.controller->start();
    rig.controller->resume_all();

    WatchfolderTab page(rig.context());
    page.set_controller(rig.controller.get());
    // Connected before the folder is chosen, so a reload that reports quickly is still counted.
    QSignalSpy reloaded(rig.controller->watch_service(), &WatchService::reloaded);
    page._on_folder_chosen(QString::fromStdString(watched.string()));
    ASSERT_TRUE(testing::process_until([&] { return reloaded.count() >= 1; }));

    // A folder copied in: made elsewhere, then moved in whole (one report).
    rig.dir.write("staging/Watch Release/part.bin", test::random_bytes(300000, 7));
    // With part.bin at 300000 bytes and articles of 100000, the release is too large for a single
    // article.
    rig.dir.write("staging/Watch Release/info.txt", "watched");
    // Both paths lie under the rig's scratch folder, so the move is a plain rename. It comes after
    // the reload has reported, when the watcher is in place.
    fs::rename(rig.dir / "staging" / "Watch Release", watched / "Watch Release");

    // Gives no status unless the queue holds exactly one task. A folder queued twice, or its two
    // files queued separately, would therefore let the wait below run out instead of passing.
    auto task_status = [&]() -> std::optional<TaskStatus> {
        const auto tasks = rig.controller->queue().get_all_tasks();
        if (tasks.size() != 1) return std::nullopt;
        return tasks[0]->status.load();
    };
    ASSERT_TRUE(testing::process_until(
        [&] {
            // FAILED ends the wait too, so a failed upload shows at once in the next assertion and
            // not after 240 seconds.
            const auto s = task_status();
            return s && (*s == TaskStatus::COMPLETED || *s == TaskStatus::FAILED);
        },
        std::chrono::seconds(240)));
    ASSERT_EQ(task_status(), TaskStatus::COMPLETED);
    const auto task = rig.controller->queue().get_all_tasks()[0];
    EXPECT_EQ(task->source_path, watched / "Watch Release");
    EXPECT_EQ(task->newsgroups, (std::optional<std::vector<std::string>>{{"alt.binaries.corvan"}}));

    // The NZB names the folder's newsgroup, not the default one.
    std::string nzb;
    // When no NZB is found the text stays empty, and the first check below fails on it.
    for (const auto& e : fs::recursive_directory_iterator(rig.dir / "nzb")) {
        if (e.path().extension() == ".nzb") nzb = testing::read_file(e.path());
    }
    EXPECT_NE(nzb.find("<group>alt.binaries.corvan</group>"), std::string::npos);
    EXPECT_EQ(nzb.find("<group>alt.binaries.test</group>"), std::string::npos);

    // The completion reaches the controller through its relay on this thread: keep the loop running.
    ASSERT_TRUE(testing::process_until([&] { return !server.requests().empty(); }, std::chrono::seconds(60))) << [&] {
        // Runs only when the wait has failed, because the message streamed into the assertion is
        // not evaluated otherwise. It lists what the dispatcher reported for each send.
        std::lock_guard lock(outcome_lock);
        std::string all;
        for (const auto& o : outcomes) all += o + "\n";
        return all;
    }();
    // The dispatcher is stopped before the requests are counted. Counting as soon as the first one
    // arrived would say little about a second one right behind it.
    rig.controller->webhooks()->stop(std::chrono::seconds(20));
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string body = server.bodies()[0];
    // The match is on the literal text of the body, including the space after each colon, so a
    // change in how the JSON is written out breaks it.
    EXPECT_NE(body.find(R"("event": "upload_done")"), std::string::npos);
    EXPECT_NE(body.find(R"("filename": "Watch Release")"), std::string::npos);
}

}  // namespace
}  // namespace corvan

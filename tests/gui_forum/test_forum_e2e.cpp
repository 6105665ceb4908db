// A user's whole job against INN and the stand-in board: in the main window a template
// and a forum profile are added on the auto-post page, the login is tested, a file is
// uploaded to INN, and exactly one thread appears on the board with the upload's title,
// text and nzblnk: link.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/forum/charset.h"
#include "app/forum/forum_auto_poster.h"
#include "app/forum/forum_store.h"
#include "core/storage/database.h"
#include "engine/tasks/processor.h"
#include "engine/tasks/queue_manager.h"
#include "gui/main_window.h"
#include "gui/tabs/autopost/auto_post_tab.h"
#include "gui/tabs/autopost/forum_profile_dialog.h"
#include "gui_pages/page_fixture.h"
#include "support/forum_board.h"
#include "support/inn.h"
#include "support/inn_fetch.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/reply_gate.h"

namespace corvan {
namespace {

// Widgets are driven directly in this process, so the upload and the post run exactly as the
// window's controller does them. Results come back three ways: signals watched by a QSignalSpy,
// the outcome hook, and the requests and threads the board recorded.
TEST(ForumEndToEnd, UploadToInnPostsExactlyOneThread) {
    CORVAN_REQUIRE_INN();
    testing::PageRig rig;
    testing::ForumBoard board;
    rig.config.update(Json{{"newsgroups", Json::array({test::INN_GROUP})},
                           {"article_size", 200000},
                           {"providers", Json::array({Json{{"name", "INN"},
                                                           {"host", test::INN_HOST},
                                                           {"port", test::INN_PLAIN_PORT},
                                                           {"ssl", false},
                                                           {"connections", 2},
                                                           {"usage", "upload"},
                                                           {"enabled", true}}})}});
    // The spaces in the name matter below: the thread's subject keeps them, while the link's t=
    // value must carry them as %20.
    const auto file = rig.dir.write("src/Ferien Film 2026.mkv", test::random_bytes(300000, 7));
    test::age_tree(file);

    MainWindow window(testing::build_dir(), rig.dir / "data", nullptr, rig.config, &rig.db, &rig.tr);
    window.set_controller(rig.controller.get());
    // mu guards outcomes, which the hook fills and the test waits on; the lock is needed until the
    // controller has been stopped.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<forum::PostOutcome> outcomes;
    // Set before start(), so no outcome can arrive unseen.
    rig.controller->forum_poster().set_outcome_hook([&](const std::string&, const forum::PostOutcome& o) {
        std::lock_guard lock(mu);
        outcomes.push_back(o);
        cv.notify_all();
    });
    rig.controller->start();

    // A template of the user's own.
    TemplateTab& templates = *window.auto_post_tab()->template_tab();
    templates._add_template();
    // The name is what the profile's template list is searched for further down. Its umlaut, like
    // the ones in the text, has to survive storing and posting, because the finished message is
    // compared character for character.
    templates._name_edit->setText("Ankündigung");
    templates._editor->setPlainText(
        "[b]{title}[/b]\nGröße: {filesize}\nGruppen: {newsgroup}\n"
        "[nzblnk]nzblnk:?t={title}&h={header}&p={password}&g={newsgroup}[/nzblnk]");
    templates._save_current();

    // A profile for the board in automatic mode with that template; the login is tested first.
    ForumPosterTab& poster = *window.auto_post_tab()->poster_tab();
    poster._add_profile();
    // _add_profile() returns while the dialog is still open, and profile_dialog() gives access to
    // it. The pointer is used only up to the click on Save, after which the page is expected to
    // report null.
    ForumProfileDialog* dialog = poster.profile_dialog();
    ASSERT_NE(dialog, nullptr);
    dialog->name_edit->setText("Stand-in board");
    dialog->url_edit->setText(QString::fromStdString(board.forum_url("12")));
    dialog->user_edit->setText("anna");
    dialog->pass_edit->setText("geheim");
    // findText() gives -1 for an unknown name, which would leave the box with no selection, so the
    // template has to be saved before the dialog is opened.
    dialog->template_combo->setCurrentIndex(dialog->template_combo->findText("Ankündigung"));
    // Looked up by the item's data, not its label, so the wording or language of the list does not
    // matter.
    dialog->mode_combo->setCurrentIndex(dialog->mode_combo->findData("auto"));
    // wait() counts only signals that arrive after it is called, so this relies on the login
    // result coming back through the event loop and not during click() itself. The signal carries
    // a success flag and then a message.
    QSignalSpy tested(&poster, &ForumPosterTab::login_test_finished);
    dialog->test_btn->click();
    ASSERT_TRUE(tested.wait(30000));
    ASSERT_TRUE(tested.at(0).at(0).toBool()) << tested.at(0).at(1).toString().toStdString();
    // allWidgets() also returns hidden widgets, hence the visibility check. Open message boxes are
    // accepted here so that none is left in front of the dialog when Save is clicked.
    for (QWidget* w : QApplication::allWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) box->accept();
    }
    dialog->save_btn->click();
    ASSERT_TRUE(testing::process_until([&] { return poster.profile_dialog() == nullptr; }));
    ASSERT_EQ(forum::read_profiles(&rig.config).size(), 1u);
    // The login test has already sent requests to the board; this count lets the check at the end
    // look only at those that came later.
    const std::size_t requests_before_upload = board.requests().size();

    // The upload.
    QSignalSpy updates(rig.controller.get(), &AppController::task_updated);
    const auto ids = rig.controller->add_files({QString::fromStdString(file.string())});
    ASSERT_EQ(ids.size(), 1u);
    rig.controller->resume_all();
    // Searches every update seen so far for this task's final status. A failure ends the wait too,
    // so the status check below reports the task's own error instead of a timeout. The 120 seconds
    // in the loop apply to each wait for a further update, not to the whole upload.
    auto ended = [&] {
        for (const auto& args : updates) {
            const QString status = args.at(1).toString();
            if (args.at(0).toLongLong() == ids[0] && (status == "Completed" || status.startsWith("Failed"))) return true;
        }
        return false;
    };
    while (!ended()) ASSERT_TRUE(updates.wait(120000)) << "no report from the upload";
    const auto task = rig.controller->queue().get_task(ids[0]);
    ASSERT_EQ(task->status.load(), TaskStatus::COMPLETED) << task->error_message();
    {
        // The predicate is tested before sleeping, so an outcome that came earlier is not missed.
        // This blocks the GUI thread without handling events, so the post has to finish without
        // help from the event loop.
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !outcomes.empty(); }));
    }
    rig.controller->stop();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, forum::PostOutcome::Kind::Posted) << outcomes[0].message;

    const auto threads = board.threads();
    ASSERT_EQ(threads.size(), 1u);
    // Header and password are read from the task, since the link must name the values this upload
    // really used.
    const std::string header = *task->header_name_used();
    const std::string password = *task->password_used();
    EXPECT_EQ(threads[0].forum, "12");
    EXPECT_EQ(threads[0].subject, "Ferien Film 2026.mkv");
    // {title} appears in two forms: plain in the bold line, and percent-encoded inside the link,
    // where "Ferien Film 2026.mkv" becomes "Ferien%20Film%202026.mkv". Header and password are
    // encoded the same way, and the size must match the program's own formatting.
    EXPECT_EQ(threads[0].message, "[b]Ferien Film 2026.mkv[/b]\nGröße: " + AppController::_format_size(task->file_size) +
                                      "\nGruppen: " + test::INN_GROUP + "\n[nzblnk]nzblnk:?t=Ferien%20Film%202026.mkv&h=" +
                                      forum::percent_encode(header) + "&p=" + forum::percent_encode(password) +
                                      "&g=" + test::INN_GROUP + "[/nzblnk]");
    // The upload's post logged in once more and posted once.
    int posts = 0;
    const auto requests = board.requests();
    // Only POST requests count, so fetching the form with GET does not. Together with the single
    // thread above, this also catches a second submission that created no thread.
    for (std::size_t i = requests_before_upload; i < requests.size(); ++i) {
        if (requests[i].method == "POST" && requests[i].target.find("postthread") != std::string::npos) ++posts;
    }
    EXPECT_EQ(posts, 1);
    EXPECT_NE(forum::read_profiles(&rig.config)[0]["last_post"], "");
}

// The user quits while an upload is in its last step (its history row written) and the
// board's gap is still running from an earlier post: the run completes during the quit, its
// notice goes out and its post waits in the data folder; after the restart (the gap has
// passed by then) the post is made, once.
TEST(ForumEndToEnd, AnUploadCompletingDuringTheQuitIsAnnouncedAndPostedAfterTheRestart) {
    CORVAN_REQUIRE_INN();
    namespace fs = std::filesystem;
    testing::ScratchDir dir{"corvan-forum-quit"};
    const fs::path data = dir / "data";
    fs::create_directories(data);
    testing::ForumBoard board;
    testing::HttpServer hooks;
    hooks.set("/done", testing::Route{200, ""});
    const auto file = dir.write("src/Quit Film.mkv", test::random_bytes(300000, 11));
    test::age_tree(file);
    {
        // This block is the first run. At its end the controller, database and configuration are
        // destroyed in that order, before the same folder is opened again; only the files, the
        // board and the webhook server carry over.
        ConfigManager config(data);
        Database db(data);
        config.update(Json{{"newsgroups", Json::array({test::INN_GROUP})},
                           {"providers", Json::array({Json{{"name", "INN"},
                                                           {"host", test::INN_HOST},
                                                           {"port", test::INN_PLAIN_PORT},
                                                           {"ssl", false},
                                                           {"connections", 2},
                                                           {"usage", "upload"},
                                                           {"enabled", true}}})},
                           {"webhooks", Json::array({Json{{"id", "w1"},
                                                          {"name", "done"},
                                                          {"provider", "Custom"},
                                                          {"enabled", true},
                                                          {"events", Json::array({"upload_done"})},
                                                          {"data_fields", Json::array()},
                                                          {"url", hooks.url("/done")}}})}});
        forum::load_or_seed_templates(&config);
        // The gap of 3600 seconds starts now through last_post, so an upload that ends 20 seconds
        // later still has about 3580 to wait and cannot be posted in this run. An empty string
        // from add_profile() means success.
        ASSERT_EQ(forum::add_profile(config, Json{{"id", "q1"},
                                                  {"name", "Quit board"},
                                                  {"engine", "vBulletin"},
                                                  {"forum_url", board.forum_url("4")},
                                                  {"username", "anna"},
                                                  {"password", "geheim"},
                                                  {"subject_format", "{title}"},
                                                  {"mode", "auto"},
                                                  {"anti_spam_timer", 3600},
                                                  {"enabled", true},
                                                  {"last_post", forum::format_last_post(
                                                                    std::chrono::system_clock::now())}}),
                  "");
        AppController controller(testing::build_dir(), data, &config, &db, nullptr);
        auto gate = std::make_shared<test::ReplyGate>();
        test::GateOpener opener(gate);
        Processor::Hooks held;
        // Called for each stage but blocks only before CLEANUP, which holds the upload at a known
        // point. The gate is captured by value, so it lives as long as the hook does.
        held.before_stage = [gate](std::int64_t, PipelineStage stage) {
            if (stage == PipelineStage::CLEANUP) gate->wait();
        };
        controller.processor()->set_hooks(held);
        controller.start();
        const auto ids = controller.add_files({QString::fromStdString(file.string())});
        ASSERT_EQ(ids.size(), 1u);
        controller.resume_all();
        ASSERT_TRUE(gate->wait_until_holding(1));
        const auto rows = db._cursor([](Database::Cursor& cur) {
            cur.execute("SELECT status FROM uploads", {});
            return cur.fetchall_maps();
        });
        ASSERT_EQ(rows.size(), 1u);  // recorded, not yet completed

        // The quit: the run goes on once the engine is being stopped.
        testing::LogCapture logs;
        // stop() occupies this thread, so another one has to open the gate. It waits for the
        // processor's stop message first; opening earlier could let the upload complete before the
        // quit had begun. Being declared after logs, the thread is joined before logs goes away.
        std::jthread release([gate, &logs](std::stop_token stop) {
            while (!stop.stop_requested() && logs.from("src.engine.processor", "Processor stopped.").empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            gate->open();
        });
        controller.stop();
        // Ends the polling if the message never appeared; the gate is opened in either case.
        release.request_stop();
        EXPECT_EQ(controller.queue().get_task(ids[0])->status.load(), TaskStatus::COMPLETED);
        EXPECT_EQ(hooks.requests().size(), 1u);  // the upload_done notice
        EXPECT_TRUE(board.threads().empty());
        EXPECT_EQ(logs.from("src.core.app_controller", "'Quit Film.mkv' not posted before the program ended").size(),
                  1u);
    }

    // The restart, an hour later as far as the board's gap goes.
    ConfigManager config(data);
    Database db(data);
    Json profile = forum::read_profiles(&config).at(0);
    // Setting the gap to zero stands in for the hour passing. It is saved before the new
    // controller is created, so the waiting post meets the changed profile from the start.
    profile["anti_spam_timer"] = 0;
    ASSERT_EQ(forum::replace_profile(config, "q1", profile), "");
    // No file is added to this controller, so a post it makes can only come from what the first
    // run left in the data folder.
    AppController controller(testing::build_dir(), data, &config, &db, nullptr);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<forum::PostOutcome> outcomes;
    controller.forum_poster().set_outcome_hook([&](const std::string&, const forum::PostOutcome& o) {
        std::lock_guard lock(mu);
        outcomes.push_back(o);
        cv.notify_all();
    });
    controller.start();
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !outcomes.empty(); }));
    }
    controller.stop();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, forum::PostOutcome::Kind::Posted) << outcomes[0].message;
    ASSERT_EQ(board.threads().size(), 1u);
    // The subject format is just {title}, so the file's name must have survived the restart along
    // with the post.
    EXPECT_EQ(board.threads()[0].subject, "Quit Film.mkv");
}

}  // namespace
}  // namespace corvan

// The forgotten-password factory reset while an upload posts to INN: the first
// confirmation says that it cuts that upload, and once the reset has stopped everything
// the window shows the upload stopped and nothing running (no speed, no time left) rather
// than the figures of the moment it was cut. Its own test program, since the reset marks
// the whole process.

#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/app_controller.h"
#include "core/settings/admin_lock.h"
#include "core/settings/config_manager.h"
#include "core/settings/factory_reset.h"
#include "core/storage/database.h"
#include "engine/tasks/processor.h"
#include "engine/tasks/queue_manager.h"
#include "gui/dialogs/unlock_dialog.h"
#include "gui/main_window.h"
#include "gui/status_texts.h"
#include "gui/tabs/queue/queue_tab.h"
#include "gui/widgets/queue_table.h"
#include "i18n/translator.h"
#include "support/eventually.h"
#include "support/inn.h"
#include "support/inn_fetch.h"
#include "support/scratch_dir.h"

using namespace corvan;
namespace fs = std::filesystem;

namespace {

// Collects the text of each label at any depth below the status bar, so the test can look for a
// text without knowing which label carries it.
QStringList status_bar_texts(const MainWindow& window) {
    QStringList texts;
    for (const QLabel* label : window.statusBar()->findChildren<QLabel*>()) texts << label->text();
    return texts;
}

}  // namespace

TEST(FactoryResetDuringAnUpload, TheQuestionCountsTheCutUploadAndTheWindowShowsItStopped) {
    CORVAN_REQUIRE_INN();
    corvan::testing::ScratchDir dir("corvan-reset-upload");
    ConfigManager config(dir.path());
    config.update(Json{{"newsgroups", Json::array({test::INN_GROUP})},
                       {"article_size", 100000},
                       {"providers", Json::array({Json{{"name", "INN"},
                                                       {"host", test::INN_HOST},
                                                       {"port", test::INN_PLAIN_PORT},
                                                       {"ssl", false},
                                                       {"connections", 1},
                                                       {"usage", "upload"},
                                                       {"enabled", true}}})}});
    Database db(dir.path());
    {
        // The lock state is stored through config, which the window is built on below, so it has
        // to be set before that. It is what makes choosing the settings page open an unlock
        // dialog.
        AdminLock lock(config);
        lock.set_password("forgotten");
        lock.set_locked_tabs({7});
        lock.lock();
    }
    // 3u << 20 is 3145728 bytes, some 31 times the article_size of 100000 set above, so the upload
    // has many steps and not just a start and an end.
    const auto file = dir.write("src/cut.bin", test::random_bytes(3u << 20, 5));
    test::age_tree(file);

    auto controller = std::make_unique<AppController>(CORVAN_TEST_BIN_DIR_DEFAULT, dir.path(), &config, &db, nullptr);
    // The language is fixed to English because the question is compared with English wording
    // further down.
    Translator tr{fs::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en"};
    MainWindow window(CORVAN_SOURCE_DIR, dir.path(), nullptr, config, &db, &tr);
    window.set_controller(controller.get());
    // The upload is held half way, with speed reported, until it is stopped.
    struct Hold {
        // Guards holding, which the uploading side sets and the test thread reads.
        std::mutex mu;
        // The _any variant is needed because std::condition_variable has no wait that takes a stop
        // token.
        std::condition_variable_any cv;
        bool holding = false;
    };
    // Shared ownership: the hook and the callback it installs each keep a copy, so the state lives
    // as long as the last of them.
    auto hold = std::make_shared<Hold>();
    Processor::Hooks hooks;
    hooks.adjust_upload = [hold](UploadParams& p) {
        auto report = p.progress_callback;
        // The stop token is copied into the callback, since p is only a reference that may not
        // outlast the hook call.
        p.progress_callback = [report, hold, stop = p.stop](double pct, double speed) {
            // Reported before the pause, so the window has a speed above zero to show. At 20
            // percent with speed 0 this passes on 1.9e6 and returns below; at 50 it passes the
            // figures on and then blocks.
            if (report) report(pct, speed > 0 ? speed : 1.9e6);
            if (pct < 50.0) return;
            std::unique_lock lock(hold->mu);
            hold->holding = true;
            hold->cv.notify_all();
            // The predicate is always false, so no notification ends this wait, only a stop
            // request. The mutex is released meanwhile, which lets the test read holding.
            hold->cv.wait(lock, stop, [] { return false; });
        };
    };
    // Set before start and resume_all, so that the upload cannot begin without the hook.
    controller->processor()->set_hooks(hooks);
    controller->start();
    const auto ids = controller->add_files({QString::fromStdString(file.string())});
    ASSERT_EQ(ids.size(), 1u);
    controller->resume_all();
    window.show();
    {
        std::unique_lock lock(hold->mu);
        // The predicate also covers a hold reached before this wait began. This blocks without
        // handling Qt events, so the window catches up only in the event-driven wait below.
        ASSERT_TRUE(hold->cv.wait_for(lock, std::chrono::seconds(120), [&] { return hold->holding; }));
    }
    const QueueTable& table = *window.queue_tab()->table();
    const QVariantMap idle{{"total_speed_bps", 0.0}, {"eta_seconds", 0}};
    // The expected idle texts come from the same function with zero figures, so no wording is
    // repeated here.
    const UploadStatusTexts still = upload_status_texts(&tr, idle);
    // The speed must first differ from the idle text; otherwise the final check could pass with
    // nothing ever shown.
    ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return !status_bar_texts(window).contains(still.speed); }));

    window.nav_list()->setCurrentRow(*window.row_of_page(SETTINGS));
    auto* unlock = qobject_cast<UnlockDialog*>(window.open_dialog());
    ASSERT_NE(unlock, nullptr);
    unlock->forgot_button()->click();
    auto* question = qobject_cast<QMessageBox*>(unlock->reset_step());
    ASSERT_NE(question, nullptr);
    EXPECT_TRUE(question->text().endsWith(
        "\n\nUploads running now: 1. The reset stops them half posted; no NZB is written for them."))
        << question->text().toStdString();
    question->button(QMessageBox::Yes)->click();
    // reset_step() is asked again after each answer: first it gave the message box, now the input
    // dialog for the confirmation word.
    auto* prompt = qobject_cast<QInputDialog*>(unlock->reset_step());
    ASSERT_NE(prompt, nullptr);
    prompt->setTextValue(unlock->confirmation_word());
    prompt->accept();
    // No event wait stands between accept() and these checks, so the reset and the window's
    // refresh must both be finished when accept() returns.
    ASSERT_TRUE(factory_reset_done());

    // Shown as it is now: the upload stopped, nothing running.
    EXPECT_EQ(table.status_of(ids[0]), QStringLiteral("Stopped"));
    const QStringList shown = status_bar_texts(window);
    EXPECT_TRUE(shown.contains(still.speed)) << shown.join(" | ").toStdString();
    EXPECT_TRUE(shown.contains(still.eta)) << shown.join(" | ").toStdString();

    EXPECT_TRUE(window.close());
    if (auto* done = qobject_cast<QMessageBox*>(unlock->reset_step())) done->button(QMessageBox::Ok)->click();
}

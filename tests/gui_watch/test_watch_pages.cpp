// The watch-folder page and the webhook page on the offscreen platform, over a real
// controller and settings store.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "app/settings_keys_app.h"
#include "app/watch/entry_settler.h"
#include "app/watch/watch_service.h"
#include "core/storage/database.h"
#include "core/settings/settings_keys.h"
#include "engine/tasks/queue_manager.h"
#include "gui/tabs/dashboard/dashboard_tab.h"
#include "gui/tabs/settings/settings_container.h"
#include "gui/widgets/toggle_switch.h"
#include "gui/tabs/watchfolder/watchfolder_tab.h"
#include "gui/tabs/webhooks/webhook_tab.h"
#include "gui_pages/page_fixture.h"
#include "watch/settle_clock.h"
#include "support/http_server.h"

using namespace corvan;
using namespace corvan::testing;
namespace fs = std::filesystem;

namespace {

// The page is a member of the derived struct, so it is built after the base's controller and store
// and destroyed before them. The accessors read the settings store and not the page, so the tests
// see what was really saved.
struct WatchPageRig : PageRig {
    WatchfolderTab page{context()};
    WatchPageRig() { page.set_controller(controller.get()); }
    std::vector<std::string> folders() { return settings::get(config, settings::WATCH_FOLDERS); }
    Json newsgroups() { return settings::get(config, settings::WATCH_FOLDER_NEWSGROUPS); }
    // isVisibleTo asks whether a label would show if the page did, which works although the page
    // itself is never shown. It leaves out labels that were hidden explicitly, such as those of
    // rows already replaced.
    std::vector<QString> statuses() {
        std::vector<QString> out;
        for (auto* l : page.findChildren<QLabel*>("wfStatus")) {
            if (l->isVisibleTo(&page)) out.push_back(l->text());
        }
        return out;
    }
    // Waits until the reload that the page asked for has reported back.
    bool settled() { return process_until([&] { return !controller->watch_service()->reload_running(); }); }
};

}  // namespace

// Choosing a folder has two halves: the path is stored before the call returns, while the reload
// of the watcher reports back later through a signal. The checks before and after the wait tell
// the two apart.
TEST(WatchfolderPage, AddCheckedFolderReloadsAndShowsIt) {
    WatchPageRig rig;
    EXPECT_EQ(rig.page.count_label()->text(), "0 / 10");
    EXPECT_TRUE(rig.page.add_button()->isEnabled());
    const fs::path folder = rig.dir / "incoming";
    fs::create_directories(folder);
    // The spy has to exist before the folder is chosen, or the reload's signal could be missed.
    QSignalSpy reloaded(rig.controller->watch_service(), &WatchService::reloaded);
    rig.page._on_folder_chosen(QString::fromStdString(folder.string()));
    EXPECT_EQ(rig.folders(), std::vector<std::string>{folder.string()});
    EXPECT_FALSE(rig.page.add_button()->isEnabled());  // until the reload reports back
    ASSERT_TRUE(process_until([&] { return reloaded.count() == 1; }));
    EXPECT_TRUE(rig.page.add_button()->isEnabled());
    // The signal's first argument is 1 here with one folder watched, and 0 in the factory reset
    // test, where none is left.
    EXPECT_EQ(reloaded.takeFirst().at(0).toInt(), 1);
    EXPECT_EQ(rig.page.count_label()->text(), "1 / 10");
    EXPECT_EQ(rig.statuses(), std::vector<QString>{"● Active"});
}

// The settings page and the watcher share the controller. The test asks for the first reload
// itself and leaves the second to the reset, so a second signal shows that the reset reached the
// watcher.
TEST(WatchfolderPage, AFactoryResetStopsWatchingTheOldFolders) {
    PageRig rig;
    SettingsContainer settings(rig.context());
    settings.set_controller(rig.controller.get());
    WatchService* watch = rig.controller->watch_service();
    const fs::path folder = rig.dir / "incoming";
    fs::create_directories(folder);
    // Written straight to the store, past the watch-folder page, so the reload has to be asked for
    // by hand.
    settings::set(rig.config, settings::WATCH_FOLDERS, std::vector<std::string>{folder.string()});
    QSignalSpy reloaded(watch, &WatchService::reloaded);
    watch->reload_watchdog();
    ASSERT_TRUE(process_until([&] { return reloaded.count() == 1; }));
    ASSERT_NE(watch->manager(), nullptr);

    // The reset on the upload settings page, answered yes.
    auto* danger = settings.findChild<QPushButton*>("dangerButton");
    ASSERT_NE(danger, nullptr);
    // The click returns with the question still open. It is then found as a child of the settings
    // page and answered by pressing its button.
    danger->click();
    auto* confirm = settings.findChild<QMessageBox*>("resetConfirm");
    ASSERT_NE(confirm, nullptr);
    confirm->button(QMessageBox::Yes)->click();
    EXPECT_TRUE(settings::get(rig.config, settings::WATCH_FOLDERS).empty());
    // The count rises to 2 only through a reload that the test did not ask for.
    ASSERT_TRUE(process_until([&] { return reloaded.count() == 2; }));
    EXPECT_EQ(reloaded.at(1).at(0).toInt(), 0);
    EXPECT_EQ(watch->manager(), nullptr);  // no watcher is left on the old folder

    // With no manager left there is nothing to report this file. The pass over the event loop
    // delivers whatever was already waiting for this thread.
    std::ofstream(folder / "new.bin") << "data";
    QCoreApplication::processEvents();
    EXPECT_TRUE(rig.controller->queue().get_all_tasks().empty());
}

// Each refusal must leave the stored list as it was. The cases run from a missing folder over an
// unreadable one and a duplicate to the limit of ten.
TEST(WatchfolderPage, BadInputIsRefusedAndNothingStored) {
    WatchPageRig rig;
    rig.page._on_folder_chosen(QString::fromStdString((rig.dir / "missing").string()));
    EXPECT_TRUE(rig.folders().empty());
    EXPECT_TRUE(rig.page.last_message().startsWith("The folder does not exist"));

    const fs::path locked = rig.dir / "locked";
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0);
    // Asks the system whether the folder can be read and does not rely on the mode, so the case is
    // left out where the mode has no effect.
    if (::access(locked.c_str(), R_OK) != 0) {  // root reads everything
        rig.page._on_folder_chosen(QString::fromStdString(locked.string()));
        EXPECT_TRUE(rig.folders().empty());
    }
    ::chmod(locked.c_str(), 0700);

    // Ten folders are made but nine are stored: f0 then serves as the duplicate, and f9 goes
    // through the page as the last one that fits.
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i) {
        ten.push_back((rig.dir / ("f" + std::to_string(i))).string());
        fs::create_directories(ten.back());
    }
    settings::set(rig.config, settings::WATCH_FOLDERS, std::vector<std::string>(ten.begin(), ten.begin() + 9));
    // The store was changed behind the page's back, so the page has to read it again before its
    // count and list are right.
    rig.page._load_folders();
    rig.page._on_folder_chosen(QString::fromStdString(ten[0]));  // already listed
    EXPECT_EQ(rig.page.last_message(), "This folder is already in the list.");
    EXPECT_EQ(rig.folders().size(), 9u);
    rig.page._on_folder_chosen(QString::fromStdString(ten[9]));
    // The add button is also disabled while a reload runs. Without this wait the check two lines
    // down would pass even if the limit of ten had no effect on the button.
    ASSERT_TRUE(rig.settled());
    EXPECT_EQ(rig.page.count_label()->text(), "10 / 10");
    EXPECT_FALSE(rig.page.add_button()->isEnabled());
    // The folder is readable again by now, so the limit is the reason left for refusing it.
    rig.page._on_folder_chosen(QString::fromStdString(locked.string()));
    EXPECT_EQ(rig.page.last_message(), "At most 10 watch folders can be listed.");
    EXPECT_EQ(rig.folders().size(), 10u);
}

// Entries of the box are told apart by position: 0 is the resting item, 1 stands for no newsgroup,
// and from 2 on come the configured groups. Index 3 is thus the second group of the list, here the
// one named like the marker.
TEST(WatchfolderPage, NewsgroupChoiceIsByIndex) {
    WatchPageRig rig;
    const std::string f = (rig.dir / "up").string();
    fs::create_directories(f);
    // A newsgroup whose name equals the translated marker text is still a newsgroup.
    settings::set(rig.config, settings::NEWSGROUPS_LIST, std::vector<std::string>{"a.b", "No newsgroup"});
    settings::set(rig.config, settings::WATCH_FOLDERS, std::vector<std::string>{f});
    const QString fq = QString::fromStdString(f);
    // 3 - 2 = 1, the second configured group. Comparing by text would have taken it for the fixed
    // item and stored the marker.
    rig.page._on_ng_selected(fq, 3);
    EXPECT_EQ(rig.newsgroups()[f], Json::array({"No newsgroup"}));
    rig.page._on_ng_selected(fq, 2);
    rig.page._on_ng_selected(fq, 2);  // no duplicate
    EXPECT_EQ(rig.newsgroups()[f], Json::array({"No newsgroup", "a.b"}));
    // Choosing the fixed item replaces both stored groups with the marker; it is not added beside
    // them.
    rig.page._on_ng_selected(fq, 1);
    EXPECT_EQ(rig.newsgroups()[f], Json::array({"__none__"}));
    // A real group chosen after the marker takes its place, so the two are not stored together.
    rig.page._on_ng_selected(fq, 2);
    EXPECT_EQ(rig.newsgroups()[f], Json::array({"a.b"}));
    rig.page._on_ng_selected(fq, 0);  // the resting item does nothing
    rig.page._remove_folder_newsgroup(fq, "a.b");
    // Taking out the last group erases the folder's key from the map.
    EXPECT_FALSE(rig.newsgroups().contains(f));  // no empty list is stored
    // The box of the row offers the two fixed items and the list.
    auto* combo = rig.page.findChild<QComboBox*>("wfNewsgroupCombo");
    ASSERT_NE(combo, nullptr);
    // Two fixed items plus the two configured groups make 4.
    EXPECT_EQ(combo->count(), 4);
}

// Three folders cover the three statuses: a is disabled in the settings, b exists and can be
// watched, and gone was never created. Removing a must clean its entries and leave those of b
// alone.
TEST(WatchfolderPage, RemoveClearsAllThreeKeysAndStatusesShow) {
    WatchPageRig rig;
    const std::string a = (rig.dir / "a").string(), b = (rig.dir / "b").string(), gone = (rig.dir / "gone").string();
    fs::create_directories(a);
    fs::create_directories(b);
    settings::set(rig.config, settings::WATCH_FOLDERS, std::vector<std::string>{a, b, gone});
    settings::set(rig.config, settings::WATCH_FOLDERS_DISABLED, std::vector<std::string>{a});
    Json map = Json::object();
    map[a] = Json::array({"x.y"});
    map[b] = Json::array({"z"});
    settings::set(rig.config, settings::WATCH_FOLDER_NEWSGROUPS, map);
    rig.page._load_folders();
    // Before the watcher is built nothing is watched: no folder says "Active".
    EXPECT_EQ(rig.statuses(), (std::vector<QString>{"⏸ Disabled", "⚠ Not watched", "⚠ Not watched"}));
    // The keys were set directly in the store, so the watcher knows nothing of them until this
    // reload.
    rig.controller->watch_service()->reload_watchdog();
    ASSERT_TRUE(rig.settled());
    // The texts come in the order of the stored list. Only b changes: a stays disabled, and gone
    // cannot be watched because it is not on the disk.
    EXPECT_EQ(rig.statuses(), (std::vector<QString>{"⏸ Disabled", "● Active", "⚠ Not watched"}));
    rig.page._remove_folder(QString::fromStdString(a));
    EXPECT_EQ(rig.folders(), (std::vector<std::string>{b, gone}));
    EXPECT_TRUE(settings::get(rig.config, settings::WATCH_FOLDERS_DISABLED).empty());
    EXPECT_FALSE(rig.newsgroups().contains(a));
    EXPECT_TRUE(rig.newsgroups().contains(b));
    ASSERT_TRUE(rig.settled());
    // The count is of listed folders, so gone still counts although it is not watched.
    EXPECT_EQ(rig.page.count_label()->text(), "2 / 10");
}

// --------------------------------------------------------------------------- webhook page

namespace {

// hooks() reads the stored list and cards() counts the widgets on the page. After a change the two
// can differ for a while, which is why the tests wait on one or the other.
struct HookPageRig : PageRig {
    WebhookTab page{context()};
    Json hooks() { return settings::get(config, settings::WEBHOOKS); }
    int cards() { return static_cast<int>(page.findChildren<WebhookCard*>().size()); }
};

}  // namespace

// Takes one webhook through its life: created as Discord, switched off, changed to Telegram and
// deleted. Its id is read once after creation and used for each later step, so it must survive the
// edit.
TEST(WebhookPage, AddEditToggleDelete) {
    HookPageRig rig;
    EXPECT_NE(rig.page.findChild<QLabel*>("whEmptyLabel"), nullptr);
    rig.page._add_webhook();
    AddWebhookDialog* dlg = rig.page.open_dialog();
    ASSERT_NE(dlg, nullptr);
    // The field sets are numbered like the entries of the provider box. Entry 0 is selected at
    // first, so its fields show and those of entry 1 do not.
    EXPECT_TRUE(dlg->field_set(0)->isVisibleTo(dlg));
    EXPECT_FALSE(dlg->field_set(1)->isVisibleTo(dlg));
    // The address, the token and the headers can each carry a credential, so they are masked while
    // being typed.
    EXPECT_EQ(dlg->discord_url->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dlg->tg_token->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dlg->custom_headers->echoMode(), QLineEdit::Password);
    dlg->name_edit->setText("  Alerts  ");
    dlg->discord_url->setText("https://discord.test/api/webhooks/1/x");
    // The webhook may reach the store after this call has returned, so the result is waited for
    // and not read at once.
    dlg->_validate();
    ASSERT_TRUE(process_until([&] { return rig.hooks().size() == 1; }));
    Json wh = rig.hooks()[0];
    const std::string id = wh["id"];
    // The id is eight lowercase hexadecimal digits, generated on saving.
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The spaces typed around the name are trimmed before it is stored.
    EXPECT_EQ(wh["name"], "Alerts");
    // No event or data field was touched in the dialog, so these are its defaults: eight events
    // and three data fields.
    EXPECT_EQ(wh["events"].size(), 8u);
    EXPECT_EQ(wh["data_fields"], Json::array({"filename", "status", "timestamp"}));
    // Waits for the card and for the closing of the dialog. If the first dialog were still open,
    // open_dialog() after the edit call could hand back the old one.
    ASSERT_TRUE(process_until([&] { return rig.cards() == 1 && !rig.page.open_dialog(); }));

    rig.page._toggle_webhook(id);
    EXPECT_FALSE(rig.hooks()[0]["enabled"].get<bool>());

    // Edit: switch to Telegram; the Discord key goes, id and enabled stay.
    rig.page._edit_webhook(id);
    dlg = rig.page.open_dialog();
    ASSERT_NE(dlg, nullptr);
    // The edit dialog starts from the stored values, shown here by the address that was entered at
    // creation.
    EXPECT_EQ(dlg->discord_url->text(), "https://discord.test/api/webhooks/1/x");
    dlg->provider_combo->setCurrentIndex(1);
    dlg->tg_token->setText("1:abc");
    dlg->tg_chat->setText("-100");
    dlg->_validate();
    // An edit keeps the number of webhooks at 1, so the wait looks at the provider instead of the
    // size.
    ASSERT_TRUE(process_until([&] { return rig.hooks()[0]["provider"] == "Telegram"; }));
    wh = rig.hooks()[0];
    EXPECT_EQ(wh["id"], id);
    // The dialog was not asked to change the switch, so the webhook turned off before the edit
    // must not come back on.
    EXPECT_FALSE(wh["enabled"].get<bool>());
    // The address belongs to the Discord form. Left in place, it would stay in the settings of a
    // webhook that no longer uses it.
    EXPECT_FALSE(wh.contains("url"));
    EXPECT_EQ(wh["chat_id"], "-100");

    ASSERT_TRUE(process_until([&] { return !rig.page.open_dialog(); }));
    // The second argument is the answer to the question: with false the webhook stays, with true
    // it goes.
    rig.page._confirm_delete(id, false);
    EXPECT_EQ(rig.hooks().size(), 1u);
    rig.page._confirm_delete(id, true);
    EXPECT_TRUE(rig.hooks().empty());
}

// Each case fills in just enough to get past the earlier checks, so the message names the one
// check it is about. A new dialog per case keeps the input of one out of the next.
TEST(WebhookPage, DialogRefusesBadInput) {
    HookPageRig rig;
    struct Case {
        // Position in the provider box; the cases use 0 to 4.
        int provider;
        std::function<void(AddWebhookDialog*)> fill;
        const char* message;
    };
    const std::vector<Case> cases{
        {0, [](AddWebhookDialog*) {}, "Please enter a name."},
        {0, [](AddWebhookDialog* d) { d->discord_url->setText("not an address"); }, "The address is not a valid http(s) address."},
        {1, [](AddWebhookDialog* d) { d->tg_token->setText("1:x"); }, "Please enter the bot token and the chat ID."},
        {2, [](AddWebhookDialog* d) { d->email_to->setText("nobody"); }, "The recipient is not a valid e-mail address."},
        {2, [](AddWebhookDialog* d) {
             // The recipient is valid and both login fields are filled, which leaves the unticked
             // TLS box as the reason for the refusal.
             d->email_to->setText("a@b.test");
             d->email_user->setText("u");
             d->email_pass->setText("p");
             d->email_tls->setChecked(false);
         }, "A login needs TLS: tick \"TLS / STARTTLS\" or leave user and password empty."},
        {3, [](AddWebhookDialog*) {}, "Please enter the topic."},
        {4, [](AddWebhookDialog* d) { d->custom_url->setText("ftp://x.test/"); }, "The address is not a valid http(s) address."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        AddWebhookDialog dlg(&rig.page, Json(), rig.context());
        dlg.provider_combo->setCurrentIndex(cases[i].provider);
        // Case 0 is the one about the missing name. The others get a name, or they would all stop
        // at that same message.
        if (i > 0) dlg.name_edit->setText("n");
        cases[i].fill(&dlg);
        dlg._validate();
        // Rejected is also the result a QDialog has before it is closed, so this says that the
        // input was not accepted, whether or not the dialog was ever shown.
        EXPECT_EQ(dlg.result(), QDialog::Rejected) << i;
        EXPECT_EQ(dlg.last_message(), cases[i].message) << i;
    }
    EXPECT_TRUE(rig.hooks().empty());
}

// The checks right after _send_test() see the button disabled and its text changed before any
// result has been handled, which shows that the call does not wait for the connection.
TEST(WebhookPage, TestSendRunsOffTheGuiThreadWithTheButtonDisabled) {
    HookPageRig rig;
    AddWebhookDialog dlg(&rig.page, Json(), rig.context());
    dlg.provider_combo->setCurrentIndex(4);
    // Port 1 on the loopback address is expected to refuse the connection, so the test needs no
    // server and ends with a failed send.
    dlg.custom_url->setText("https://127.0.0.1:1/refused");
    QSignalSpy done(&dlg, &AddWebhookDialog::test_finished);
    dlg._send_test();
    EXPECT_FALSE(dlg.test_button()->isEnabled());
    EXPECT_EQ(dlg.test_button()->text(), "⏳ Testing…");
    ASSERT_TRUE(process_until([&] { return done.count() == 1; }));
    // The first argument of the signal tells whether the send succeeded.
    EXPECT_FALSE(done.at(0).at(0).toBool());
    EXPECT_TRUE(dlg.test_button()->isEnabled());
    EXPECT_TRUE(dlg.last_message().startsWith("❌ "));
}

TEST(WebhookPage, TestSendPastItsDeadlineIsCancelledAndTheButtonWorksAgain) {
    // A stand-in server that never answers: it reads what comes and replies nothing until
    // the client gives up.
    HttpServer silent;
    // Reads one byte at a time and returns once read() gives 0 or less, which is when the
    // connection has ended. The client therefore waits for a reply until its own deadline runs
    // out.
    silent.set_exchange([](const HttpRequest&, HttpConnection& c) {
        char byte;
        while (c.read(&byte, 1) > 0) {
        }
    });
    const std::string url = silent.url("/silent");

    HookPageRig rig;
    {
        // The dialog lives in an inner scope so that it ends before the rig and the server, both
        // declared outside it. Its thread is then gone while what it uses still exists.
        AddWebhookDialog dlg(&rig.page, Json(), rig.context());
        dlg.provider_combo->setCurrentIndex(4);
        dlg.custom_url->setText(QString::fromStdString(url));
        // 50 milliseconds keeps the test short, and it applies to both sends below.
        dlg.set_test_deadline(std::chrono::milliseconds(50));
        QSignalSpy done(&dlg, &AddWebhookDialog::test_finished);
        dlg._send_test();
        ASSERT_TRUE(process_until([&] { return done.count() == 1; }));  // only the deadline can end it
        EXPECT_FALSE(done.at(0).at(0).toBool());
        // The send was cancelled: the button comes back, and a click starts a new test.
        ASSERT_TRUE(process_until([&] { return dlg.test_button()->isEnabled(); }));
        // The second test starts through the button itself, which shows that it is enabled and
        // still connected, not just that the method can be called again.
        dlg.test_button()->click();
        EXPECT_FALSE(dlg.test_button()->isEnabled());
        EXPECT_EQ(dlg.test_button()->text(), "⏳ Testing…");
        ASSERT_TRUE(process_until([&] { return done.count() == 2; }));
    }  // closing the dialog cancels and joins its thread
}

// Four entries lie in the folder before it is watched: a link to a file, a folder with a link
// inside, a link to a folder, and a file recorded as posted. None may be queued; the first three
// get a warning each, the last a note.
TEST(WatchfolderPage, EntriesRefusedForTheirLinksAndThoseNotQueuedAgainAreNamedUnderTheFolder) {
    WatchPageRig rig;
    // A waiting period of zero lets entries count as settled without the test having to wait for
    // them to age.
    rig.controller->watch_service()->settler().set_period(std::chrono::milliseconds(0));
    const fs::path folder = rig.dir / "incoming";
    fs::create_directories(folder / "album");
    std::ofstream(rig.dir / "notes.txt") << "private";
    fs::create_symlink(rig.dir / "notes.txt", folder / "notes-link.txt");
    fs::create_symlink(rig.dir / "notes.txt", folder / "album" / "cover.jpg");
    fs::create_directory_symlink("/etc", folder / "etc-link");
    std::ofstream(folder / "posted.bin") << "posted";
    // The size and newest time are taken with the settler's own function, after the file is
    // written. The record below then holds the values a later look at the unchanged file gives.
    const auto look = EntrySettler::look(folder / "posted.bin");
    ASSERT_TRUE(look);
    Database::CompletedUpload u;
    u.original_name = "posted.bin";
    u.original_size = look->size;
    // No real digest consists of the letter p, so the file cannot be recognised by its contents
    // here. Folder, name, size and time have to be enough.
    u.file_hash = std::string(64, 'p');
    u.source = Database::CompletedUpload::Source{folder.string(), look->size, look->newest};
    rig.db.record_completed_upload(u);
    settings::set(rig.config, settings::WATCH_FOLDERS, std::vector<std::string>{folder.string()});
    rig.page._load_folders();
    QSignalSpy reloaded(rig.controller->watch_service(), &WatchService::reloaded);
    rig.controller->watch_service()->reload_watchdog();
    ASSERT_TRUE(process_until([&] { return reloaded.count() == 1; }));
    const auto texts = [&](const char* name) {
        std::vector<std::string> out;
        for (auto* l : rig.page.findChildren<QLabel*>(name)) out.push_back(l->text().toStdString());
        // Sorted, so that the comparison does not depend on the order in which the entries were
        // found.
        std::sort(out.begin(), out.end());
        return out;
    };
    ASSERT_TRUE(process_until([&] { return texts("wfLinkWarning").size() == 3; }));
    // Each warning names the refused entry first and the offending link in brackets, as a path
    // below the watched folder. For album the two differ: one link inside keeps the whole folder
    // from being queued.
    EXPECT_EQ(texts("wfLinkWarning"),
              (std::vector<std::string>{
                  "⚠ album not queued: a link in it leads outside the watch folder (album/cover.jpg)",
                  "⚠ etc-link not queued: a link in it leads outside the watch folder (etc-link)",
                  "⚠ notes-link.txt not queued: a link in it leads outside the watch folder (notes-link.txt)"}));
    // Entries posted before are summed up in one line with their number, here 1, and not listed by
    // name.
    EXPECT_EQ(texts("wfSkippedNote"),
              std::vector<std::string>{"Posted before and unchanged since, not queued again: 1"});
    EXPECT_TRUE(rig.controller->queue().get_all_tasks().empty());
}

// A watched folder that goes away under the program (deleted, its file system unmounted,
// renamed away, replaced by a link to another folder or by a folder of another user), or
// that is missing or a file when the watcher is built (at the start, or at a reload), shows
// as not watched (with why) on the page and on the dashboard's card while it is not there
// as what it was, is watched once it is (made again, mounted again, made as a link to a
// folder when it was missing from the start), and what is moved in
// then is queued once; nothing from the folder renamed away, from where a link leads or
// from the other user's folder is.
// The tmpfs case needs the right to mount, the other owner's the right to chown.
TEST(WatchfolderPage, AFolderThatIsGoneIsShownNotWatchedAndWatchedOnceThere) {
    // The ways a folder can be missing or taken away. The branches below pick the setup, the loss
    // and the return of the folder by this value.
    enum class How {
        Deleted,
        Unmounted,
        MissingAtStart,
        MissingAtReload,
        LinkMadeLater,
        RenamedAway,
        FileAtReload,
        ReplacedByLink,
        OtherOwner
    };
    using L = WatchdogManager::Loss;
    struct Case {
        const char* name;
        How how;
        // Where something else takes the folder's place, an earlier reason may come first. The
        // file case, for instance, is first lost by deletion and ends as NotAFolder after the
        // reload.
        L loss;  // the last reason given
    } cases[] = {
        {"deleted", How::Deleted, L::Deleted},
        {"unmounted", How::Unmounted, L::Unmounted},
        {"missing at the start", How::MissingAtStart, L::Missing},
        {"missing at a reload", How::MissingAtReload, L::Missing},
        {"made as a link", How::LinkMadeLater, L::Missing},
        {"renamed away then made again", How::RenamedAway, L::Moved},
        {"a file at a reload then a folder", How::FileAtReload, L::NotAFolder},
        {"replaced by a link to another folder", How::ReplacedByLink, L::Link},
        {"replaced by a folder of another owner", How::OtherOwner, L::OtherOwner},
    };
    bool unmount_skipped = false;
    bool owner_skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new page, store, controller and scratch folder for each case, so no task or watch
        // carries over to the next.
        WatchPageRig rig;
        DashboardTab dash(rig.context());
        dash.set_controller(rig.controller.get());
        WatchService& watch = *rig.controller->watch_service();
        watch.settler().set_period(std::chrono::milliseconds(0));
        const fs::path folder = rig.dir / "incoming";
        const fs::path outside = rig.dir / "outside";
        fs::create_directories(outside);
        std::ofstream(outside / "private-outside.txt") << "private";
        // False for the two cases that begin without the folder. They go through the settings and
        // start(), the others through the page.
        const bool there_first = c.how != How::MissingAtStart && c.how != How::LinkMadeLater;
        if (there_first) fs::create_directories(folder);
        if (c.how == How::OtherOwner) {
            fs::create_directories(rig.dir / "theirs");
            // Another uid than the test's own (a user may give a folder to itself).
            const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
            // The folder is given away while it still lies beside the watched one; it is moved
            // into place later, once the loss has been noticed. If that is not permitted, only
            // this case is left out.
            if (::chown((rig.dir / "theirs").c_str(), other, other) != 0) {
                owner_skipped = true;  // giving a folder away needs root
                continue;
            }
        }
        const auto mount_tmpfs = [&] { return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m") == 0; };
        if (c.how == How::Unmounted && !mount_tmpfs()) {
            // Mounting needs the right to (the test runs as root in CI); without it the
            // other cases still run and the test is reported as skipped at the end.
            if (errno == EPERM && ::geteuid() != 0) {
                unmount_skipped = true;
            } else {
                // Any other failure to mount is a failed test and not a skip, also a refusal met
                // when running as root.
                ADD_FAILURE() << "no tmpfs could be mounted: " << std::strerror(errno);
            }
            continue;
        }
        // Takes the mount away on every way out of the case, including a failed assertion that
        // returns early. It is declared after the rig, so it runs before the scratch folder is
        // removed. MNT_DETACH lets it succeed even while something still uses the folder.
        struct Unmount {
            fs::path at;
            bool on;
            ~Unmount() {
                if (on) ::umount2(at.c_str(), MNT_DETACH);
            }
        } unmount{folder, c.how == How::Unmounted};
        // The dashboard card's mark of the folder (its text and why), empty without one.
        const auto card = [&] {
            // The tooltip is collected with the text because it carries the reason, which has to
            // match the one on the page.
            std::vector<std::pair<QString, QString>> out;
            for (auto* l : dash.findChildren<QLabel*>("dashFolderState")) {
                if (l->isVisibleTo(&dash)) out.emplace_back(l->text(), l->toolTip());
            }
            return out;
        };
        QSignalSpy reloaded(&watch, &WatchService::reloaded);
        if (there_first) {
            rig.page._on_folder_chosen(QString::fromStdString(folder.string()));
            ASSERT_TRUE(process_until([&] { return reloaded.count() == 1; }));
            ASSERT_EQ(rig.statuses(), std::vector<QString>{"● Active"});
            EXPECT_TRUE(card().empty());
        } else {
            // The program starts with the folder in its settings and not on the disk.
            settings::set(rig.config, settings::WATCH_FOLDERS, std::vector<std::string>{folder.string()});
            rig.page._load_folders();
            // start() builds the watcher from the stored list, so the folder is found missing
            // right at the beginning and not lost later.
            watch.start();
            ASSERT_TRUE(process_until([&] { return reloaded.count() == 1; }));
        }

        // A file appears whole: written under an unfinished name in the folder, then renamed.
        const auto move_in = [&](const fs::path& into, const std::string& name) {
            // The stream is a temporary and closes at the end of this statement, so the data is in
            // the file before the rename gives it its final name.
            std::ofstream(into / (name + ".part")) << "data";
            fs::rename(into / (name + ".part"), into / name);
        };
        const auto tasks_of = [&](const std::string& name) {
            // Counts by the full path below the watched folder. Tasks from elsewhere do not show
            // up here, which is why the whole queue is checked at the end as well.
            return rig.controller->queue().tasks_of_source(folder / name).size();
        };

        if (c.how == How::Deleted || c.how == How::MissingAtReload || c.how == How::FileAtReload ||
            c.how == How::ReplacedByLink || c.how == How::OtherOwner) {
            fs::remove_all(folder);
        } else if (c.how == How::Unmounted) {
            // An unmount without flags fails while a file or folder on it is held open, so this
            // also shows that the watcher holds none.
            ASSERT_EQ(::umount2(folder.c_str(), 0), 0) << std::strerror(errno);
            // The mount is gone, so the guard must not try to remove it a second time.
            unmount.on = false;
        } else if (c.how == How::RenamedAway) {
            // What a file manager's "Move to Trash" does.
            fs::rename(folder, rig.dir / "incoming.old");
        }
        if (c.how == How::MissingAtReload || c.how == How::FileAtReload) {
            // The deletion has to be noticed before the reload. The watcher is then rebuilt with
            // the folder already absent, or with a file in its place, and gives the reason for
            // that state.
            ASSERT_TRUE(process_until([&] { return watch.loss_of(folder.string()).has_value(); }));
            if (c.how == How::FileAtReload) std::ofstream(folder) << "a file";
            watch.reload_watchdog();
            ASSERT_TRUE(process_until([&] { return reloaded.count() == 2; }));
        } else if (c.how == How::ReplacedByLink) {
            ASSERT_TRUE(process_until([&] { return watch.loss_of(folder.string()).has_value(); }));
            // Put in place at once, as another user could in a shared parent.
            fs::create_directory_symlink(outside, rig.dir / "link");
            // The link is made under another name and moved in, so the path goes from absent to a
            // finished link in one step.
            fs::rename(rig.dir / "link", folder);
        } else if (c.how == How::OtherOwner) {
            ASSERT_TRUE(process_until([&] { return watch.loss_of(folder.string()).has_value(); }));
            // A file that must never reach the queue: the check at the end accepts two names, and
            // this is neither of them.
            std::ofstream(rig.dir / "theirs" / "theirs.bin") << "theirs";
            fs::rename(rig.dir / "theirs", folder);
        }
        // An empty result differs from every reason, so this waits both for a loss to be reported
        // and for it to become the expected one.
        ASSERT_TRUE(process_until([&] { return watch.loss_of(folder.string()) == c.loss; }));
        // A watch on a folder follows it through a rename. If the old watch were still in use,
        // this file would be reported as if it lay in the watched folder.
        if (c.how == How::RenamedAway) move_in(rig.dir / "incoming.old", "into-old.bin");
        const auto info = watch.folders();
        ASSERT_EQ(info.size(), 1u);
        EXPECT_FALSE(info[0].watched);
        EXPECT_EQ(info[0].lost, c.loss);
        const QString why = QString::fromStdString(rig.tr.t(WatchService::loss_key(c.loss)));
        // The keys are written out again here, apart from loss_key(), so two reasons mixed up
        // there would show. Deleted is the last branch, for what none of the others matched.
        EXPECT_EQ(why.toStdString(), rig.tr.t(c.loss == L::Moved         ? "wf.unwatched_moved"
                                              : c.loss == L::NotAFolder  ? "wf.unwatched_not_folder"
                                              : c.loss == L::Link        ? "wf.unwatched_link"
                                              : c.loss == L::OtherOwner  ? "wf.unwatched_owner"
                                              : c.loss == L::Unmounted   ? "wf.unwatched_unmounted"
                                              : c.loss == L::Missing     ? "wf.unwatched_missing"
                                                                         : "wf.unwatched_deleted"));
        ASSERT_EQ(rig.statuses(), std::vector<QString>{"⚠ Not watched"});
        // The row's label of the last refresh: one it replaced may still wait for its deferred delete.
        std::vector<QLabel*> labels;
        for (auto* l : rig.page.findChildren<QLabel*>("wfStatus")) {
            if (l->isVisibleTo(&rig.page)) labels.push_back(l);
        }
        // One folder is listed, so exactly one visible label may remain; its tooltip is compared
        // next.
        ASSERT_EQ(labels.size(), 1u);
        EXPECT_EQ(labels.front()->toolTip(), why);
        // The card says the same, its switch still on.
        EXPECT_EQ(card(), (std::vector<std::pair<QString, QString>>{{"⚠ Not watched", why}}));
        ASSERT_EQ(dash.folder_switches().size(), 1u);
        EXPECT_TRUE(dash.folder_switches().front()->isChecked());

        // There: made (anew, or as a link to a folder; a file put in at once), or mounted
        // again.
        if (c.how == How::Unmounted) {
            // Mounts a new, empty file system on the same path and arms the guard again for it.
            ASSERT_TRUE(mount_tmpfs()) << std::strerror(errno);
            unmount.on = true;
        } else {
            if (c.how == How::LinkMadeLater) {
                fs::create_directory(rig.dir / "target");
                // Here a link is accepted: the folder was missing from the start, so the link
                // replaces nothing that was being watched.
                fs::create_directory_symlink(rig.dir / "target", folder);
            } else {
                // On a link this removes the link itself and leaves the folder it points to, so
                // the contents of outside stay in place.
                fs::remove_all(folder);  // the file, the link, or the other user's folder
                fs::create_directory(folder);
            }
            // The file is put in right after the folder is made, possibly before the watcher is
            // back on it. It must be queued all the same, so a watcher that reports only later
            // arrivals is not enough.
            move_in(folder, "meanwhile.bin");
        }
        // The loss clears without a reload being asked for: the service finds the returned folder
        // by itself.
        ASSERT_TRUE(process_until([&] { return !watch.loss_of(folder.string()); }));
        EXPECT_TRUE(watch.folders().at(0).watched);
        EXPECT_EQ(rig.statuses(), std::vector<QString>{"● Active"});
        EXPECT_TRUE(card().empty());
        move_in(folder, "after.bin");
        // The renamed folder must stay unwatched also after the new one has taken over its path.
        if (c.how == How::RenamedAway) move_in(rig.dir / "incoming.old", "into-old-later.bin");
        ASSERT_TRUE(process_until([&] { return tasks_of("after.bin") > 0; }));
        if (c.how != How::Unmounted) {
            ASSERT_TRUE(process_until([&] { return tasks_of("meanwhile.bin") > 0; }));
        }
        // Two more passes of the settler: nothing is queued a second time.
        ASSERT_TRUE(wait_pass(watch.settler()));
        ASSERT_TRUE(wait_pass(watch.settler()));
        // Checked after the extra passes, since the waits above were content with one task or more
        // and would have let a duplicate through.
        EXPECT_EQ(tasks_of("after.bin"), 1u);
        if (c.how != How::Unmounted) EXPECT_EQ(tasks_of("meanwhile.bin"), 1u);
        const auto all = rig.controller->queue().get_all_tasks();
        // The unmounted case moves in after.bin alone and gives 1. The others also have
        // meanwhile.bin, which makes 2.
        EXPECT_EQ(all.size(), c.how == How::Unmounted ? 1u : 2u);
        for (const auto& task : all) {
            // The total alone would not say which files were queued. The names rule out those of
            // the outside folder, of the other owner and of the renamed folder.
            const std::string name = task->source_path.filename().string();
            EXPECT_TRUE(name == "after.bin" || name == "meanwhile.bin") << task->source_path;
        }
    }
    // Reported after the loop because GTEST_SKIP returns from the test, so inside it the remaining
    // cases would not run.
    if (unmount_skipped || owner_skipped)
        GTEST_SKIP() << "the unmounted case needs the right to mount a tmpfs, the other owner's the right to chown "
                        "(root); the others ran";
}

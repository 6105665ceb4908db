// The auto-post page offscreen: profiles through the dialog (refusals included), the
// login test against the stand-in board, the manual queue (a double press posts once, a
// failure keeps the entry) and the template editor's limits.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStyleOptionButton>
#include <QTabWidget>

#include <optional>

#include "app/forum/forum_store.h"
#include "core/settings/config_manager.h"
#include "gui/app_look.h"
#include "gui/tabs/autopost/auto_post_tab.h"
#include "gui/tabs/autopost/forum_profile_dialog.h"
#include "support/forum_board.h"
#include "support/log_capture.h"
#include "support/process_until.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

using testing::ForumBoard;

// The members are built in the order they are declared: dir must come before config, which keeps
// its files in dir / "cfg". They go in reverse, so config is gone before its folder is removed. A
// test declares its Rig before the page, because the page works through pointers into it.
struct Rig {
    explicit Rig(std::string language = "en") : tr{std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", std::move(language)} {}
    testing::ScratchDir dir{"corvan-poster"};
    ConfigManager config{dir / "cfg"};
    Translator tr;
    // Hands out pointers to the rig's own members and no copies, so a change the page saves is
    // seen by a test that reads rig.config directly. The other fields of the context keep their
    // defaults.
    TabContext ctx() {
        TabContext c;
        c.config = &config;
        c.tr = &tr;
        return c;
    }
};

// The message box the page opened last (closed by the caller).
QMessageBox* open_box() {
    // Returns the first visible box in Qt's own widget order, which says nothing about when it was
    // opened. The result is clear only while a single box is open, so the tests answer one box
    // before they provoke the next.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    }
    // A second, wider pass: allWidgets() also holds a box that is embedded in another widget and
    // is therefore no top-level window.
    for (QWidget* w : QApplication::allWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    }
    return nullptr;
}

// The function returns void because ASSERT_NE needs that. A failed ASSERT leaves only this helper
// and the calling test runs on. The caller must name a button the box really offers, since
// button() gives null for one that is not there.
void answer_box(QMessageBox::StandardButton button) {
    QMessageBox* box = open_box();
    ASSERT_NE(box, nullptr);
    box->button(button)->click();
    // Handles what the click has queued, so that the caller can check the outcome on its next
    // line.
    QApplication::processEvents();
}

// Searches the whole tree below root, not just its direct children, and gives null when no widget
// has both the type and the object name.
template <class T>
T* find(QWidget& root, const char* name) {
    return root.findChild<T*>(QString::fromLatin1(name));
}

void fill_dialog(ForumProfileDialog& d, const std::string& url, const std::string& mode = "auto") {
    // The blanks around the name are on purpose: the profile test expects "Mein Board" to be
    // stored without them.
    d.name_edit->setText("  Mein Board ");
    d.url_edit->setText(QString::fromStdString(url));
    d.user_edit->setText("anna");
    d.pass_edit->setText("geheim");
    // The mode is looked up by the item's data and not by its visible label, so the window's
    // language does not matter. An unknown mode gives index -1, which leaves the box without a
    // selection.
    d.mode_combo->setCurrentIndex(d.mode_combo->findData(QString::fromStdString(mode)));
}

TEST(PosterPage, TwoSubPagesAndTheSeededTemplate) {
    Rig rig;
    // Nothing has filled the template store before this line, so the template found further down
    // was put there by building the page.
    AutoPostTab page(rig.ctx());
    ASSERT_EQ(page.tabs()->count(), 2);
    EXPECT_EQ(page.tabs()->widget(0), page.poster_tab());
    EXPECT_EQ(page.tabs()->widget(1), page.template_tab());
    EXPECT_EQ(page.tabs()->tabText(1), QString::fromStdString(rig.tr.t("autopost.tab_templates")));
    // Read from the settings and not from the widgets, which shows that the template was stored
    // and not merely displayed.
    const Json templates = forum::read_templates(&rig.config);
    ASSERT_EQ(templates.size(), 1u);
    EXPECT_EQ(templates[0]["name"], "vBulletin 3");
    EXPECT_EQ(page.template_tab()->_editor->toPlainText().toStdString(), forum::DEFAULT_TEMPLATE);
    EXPECT_NE(find<QLabel>(*page.poster_tab(), "noProfilesLabel"), nullptr);
    EXPECT_NE(find<QLabel>(*page.poster_tab(), "noQueueLabel"), nullptr);
}

TEST(PosterPage, ProfilesThroughTheDialog) {
    Rig rig;
    ForumPosterTab page(rig.ctx());
    // Returns while the dialog is still open; the test then works on the dialog through
    // profile_dialog() and its public fields.
    page._add_profile();
    ForumProfileDialog* dialog = page.profile_dialog();
    ASSERT_NE(dialog, nullptr);
    // Only the engine that exists is offered.
    ASSERT_EQ(dialog->engine_combo->count(), 1);
    EXPECT_EQ(dialog->engine_combo->currentText(), "vBulletin");

    // A board address that is not http(s) is refused: the dialog stays, nothing is stored.
    fill_dialog(*dialog, "ftp://board.example/forumdisplay.php?f=3");
    dialog->save_btn->click();
    QApplication::processEvents();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(forum::read_profiles(&rig.config).empty());
    // The refusal's box has to go before the next save, or a later open_box() could find this one.
    answer_box(QMessageBox::Ok);

    dialog->url_edit->setText("https://board.example/forumdisplay.php?f=3");
    dialog->save_btn->click();
    // The dialog goes away through the event loop and not within click(). After this wait the test
    // no longer uses its dialog pointer and asks the page for the next dialog.
    testing::process_until([&] { return page.profile_dialog() == nullptr; });
    const Json profiles = forum::read_profiles(&rig.config);
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0]["name"], "Mein Board");
    EXPECT_EQ(profiles[0]["engine"], "vBulletin");
    EXPECT_EQ(profiles[0]["enabled"], true);
    // The form was given no id, so this one was made while saving. The profile's card is named
    // after it, and the later calls address the profile by it.
    const std::string id = profiles[0]["id"];
    QApplication::processEvents();
    EXPECT_NE(page.findChild<QFrame*>(QString::fromStdString("profileCard_" + id)), nullptr);

    // Toggle, then edit keeps id, place and the enabled flag.
    page._toggle_profile(QString::fromStdString(id));
    // A new profile starts enabled, so it is switched off before the edit. Otherwise an edit that
    // reset the flag to true would go unnoticed.
    EXPECT_EQ(forum::read_profiles(&rig.config)[0]["enabled"], false);
    page._edit_profile(QString::fromStdString(id));
    ASSERT_NE(page.profile_dialog(), nullptr);
    EXPECT_EQ(page.profile_dialog()->name_edit->text(), "Mein Board");
    page.profile_dialog()->name_edit->setText("Umbenannt");
    page.profile_dialog()->save_btn->click();
    testing::process_until([&] { return page.profile_dialog() == nullptr; });
    const Json edited = forum::read_profiles(&rig.config).at(0);
    EXPECT_EQ(edited["id"], id);
    EXPECT_EQ(edited["name"], "Umbenannt");
    EXPECT_EQ(edited["enabled"], false);

    // Delete asks; No keeps it, Yes removes it.
    page._delete_profile(QString::fromStdString(id));
    // The question is open but unanswered when _delete_profile returns; the profile's fate is
    // decided by the button pressed here.
    answer_box(QMessageBox::No);
    EXPECT_EQ(forum::read_profiles(&rig.config).size(), 1u);
    page._delete_profile(QString::fromStdString(id));
    answer_box(QMessageBox::Yes);
    EXPECT_TRUE(forum::read_profiles(&rig.config).empty());
}

TEST(PosterPage, LoginTestReportsTheBoardsVerdict) {
    Rig rig;
    ForumBoard board(false, "UTF-8");
    ForumPosterTab page(rig.ctx());
    // The spy has to exist before the click, because it records only signals sent after it was
    // connected. It keeps what it has recorded, so the first result stays at index 0 and the
    // second is found at index 1.
    QSignalSpy results(&page, &ForumPosterTab::login_test_finished);
    page._add_profile();
    ForumProfileDialog* dialog = page.profile_dialog();
    fill_dialog(*dialog, board.forum_url("2"));
    dialog->test_btn->click();
    // No event has been processed since the click, so this sees the button while the test is still
    // under way. It comes back once the result has been reported.
    EXPECT_FALSE(dialog->test_btn->isEnabled());
    ASSERT_TRUE(results.wait(30000));
    EXPECT_TRUE(results.at(0).at(0).toBool());
    EXPECT_EQ(results.at(0).at(1).toString(), QStringLiteral("✅ Logged in as 'anna' (charset: utf-8)."));
    EXPECT_TRUE(dialog->test_btn->isEnabled());
    answer_box(QMessageBox::Ok);

    // Only the password changes; address and user stay as they were, so the different verdict can
    // come from nothing else.
    dialog->pass_edit->setText("falsch");
    dialog->test_btn->click();
    ASSERT_TRUE(results.wait(30000));
    EXPECT_FALSE(results.at(1).at(0).toBool());
    ASSERT_NE(open_box(), nullptr);
    EXPECT_EQ(open_box()->text(), QStringLiteral("❌ Login failed: invalid credentials."));
    answer_box(QMessageBox::Ok);
    dialog->reject();
}

// The values are derived from the title so that entries can be told apart: "Erster" gives the file
// name "Erster.mkv" and the header "hErster". The size is a fixed "1 MB", which turns up again in
// the expected subject.
QVariantMap upload_map(const QString& title) {
    return {{"title", title},           {"filename", title + ".mkv"}, {"password", "pw"},
            {"header", "h" + title},    {"filesize", "1 MB"},         {"nzb_name", "h.nzb"},
            {"date", "2026-12-17 10:00"}, {"newsgroup", "alt.binaries.test"}, {"description", ""},
            {"nfo_content", ""}};
}

TEST(PosterPage, ManualQueuePostsOncePerEntryAndKeepsFailures) {
    Rig rig;
    ForumBoard board;
    // No template page is built in this test, so the store is given its template here, before
    // anything is posted.
    forum::load_or_seed_templates(&rig.config);
    ForumPosterTab page(rig.ctx());
    QSignalSpy finished(&page, &ForumPosterTab::manual_post_finished);
    // The subject format is filled from the upload: "{title} [{filesize}]" with "Erster" and "1
    // MB" becomes "Erster [1 MB]", the subject the board is expected to hold.
    QVariantMap profile{{"id", "m1"},        {"name", "Board"},    {"engine", "vBulletin"},
                        {"forum_url", QString::fromStdString(board.forum_url("9"))},
                        {"username", "anna"}, {"password", "geheim"}, {"subject_format", "{title} [{filesize}]"},
                        {"mode", "manual"},   {"anti_spam_timer", 0}};
    page.add_to_queue(upload_map("Erster"), profile);
    // A copy of its own, so the wrong password reaches the second entry and leaves the first one's
    // login as it was.
    QVariantMap wrong = profile;
    wrong["password"] = "falsch";
    page.add_to_queue(upload_map("Zweiter"), wrong);
    QApplication::processEvents();
    ASSERT_EQ(page.queue().size(), 2u);

    // A double press: the second press finds the entry in flight and its button disabled.
    auto* card = page.findChild<QFrame*>("queueCard_0");
    ASSERT_NE(card, nullptr);
    card->findChild<QPushButton*>("queuePost")->click();
    // No event has been processed yet, so the post's result cannot have come back.
    EXPECT_TRUE(page.queue()[0]->in_flight);
    // The second press calls the method directly, because click() on a disabled button does
    // nothing and would never reach the check for an entry in flight.
    page._post_from_queue(0);
    // The rebuilt card (the old one waits for its deferred deletion) shows the button disabled.
    const auto cards = page.findChildren<QFrame*>("queueCard_0");
    ASSERT_FALSE(cards.isEmpty());
    // The card is rebuilt under the same object name, so for a while two widgets answer to it. The
    // last one found is the new one; the first could be the old card with its former state.
    EXPECT_FALSE(cards.last()->findChild<QPushButton*>("queuePost")->isEnabled());
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_TRUE(finished.at(0).at(0).toBool()) << finished.at(0).at(1).toString().toStdString();
    ASSERT_EQ(board.threads().size(), 1u);
    EXPECT_EQ(board.threads()[0].subject, "Erster [1 MB]");
    // The posted entry has left the queue, so "Zweiter" with the wrong password moves from index 1
    // to index 0. The next post from index 0 is therefore the one that must fail.
    ASSERT_EQ(page.queue().size(), 1u);

    // The failing entry stays, its button usable again.
    page._post_from_queue(0);
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_FALSE(finished.at(1).at(0).toBool());
    EXPECT_EQ(finished.at(1).at(1).toString(), QStringLiteral("Login failed: invalid credentials."));
    EXPECT_EQ(page.queue().size(), 1u);
    QApplication::processEvents();
    EXPECT_TRUE(page.findChild<QFrame*>("queueCard_0")->findChild<QPushButton*>("queuePost")->isEnabled());
    // An index past the end is ignored: with one entry left, 5 removes nothing.
    page._remove_from_queue(5);
    EXPECT_EQ(page.queue().size(), 1u);
    // Called directly, the method removes the entry without a question; the question belongs to
    // the card's remove button.
    page._remove_from_queue(0);
    EXPECT_TRUE(page.queue().empty());
    // Every post has ended: two posts ran, one thread exists.
    page.shutdown();
    QApplication::processEvents();
    // Two results for three calls to post: the second press on the first entry neither posted nor
    // reported anything.
    EXPECT_EQ(finished.count(), 2);
    EXPECT_EQ(board.threads().size(), 1u);
}

// The board takes a manual post, but its answer breaks off: no "post failed". The line and
// the box warn that the thread may exist and should be checked before it is posted again;
// the entry stays, and the board has the one thread.
TEST(PosterPage, AManualPostTheBoardTookWithoutAnAnswerSaysTheThreadMayExist) {
    Rig rig;
    ForumBoard board;
    // Set before the post so that the board stores the thread and then breaks off its answer. This
    // differs from a refused post, where no thread would exist.
    board.set_post_reply(ForumBoard::PostReply::CutShort);
    forum::load_or_seed_templates(&rig.config);
    ForumPosterTab page(rig.ctx());
    QSignalSpy finished(&page, &ForumPosterTab::manual_post_finished);
    const QVariantMap profile{{"id", "m1"},        {"name", "Board"},      {"engine", "vBulletin"},
                              {"forum_url", QString::fromStdString(board.forum_url("9"))},
                              {"username", "anna"}, {"password", "geheim"}, {"mode", "manual"},
                              {"anti_spam_timer", 0}};
    page.add_to_queue(upload_map("Dritter"), profile);
    page._post_from_queue(0);
    ASSERT_TRUE(finished.wait(30000));
    auto* result = page.findChild<QLabel*>("queueResult");
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->text().startsWith(
        QStringLiteral("⚠ Posting 'Dritter' → Board unconfirmed: The forum did not confirm the new thread (")))
        << result->text().toStdString();
    QMessageBox* box = open_box();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), result->text());
    // The advice may stand in the box's main text or in its details, so both are joined before the
    // search.
    EXPECT_TRUE((box->text() + box->detailedText()).contains("check the forum before you post it again"))
        << box->text().toStdString();
    answer_box(QMessageBox::Ok);
    // The entry stays although the board has its thread, as the page cannot tell. Posting it again
    // is left to the user, who has been told to look first.
    EXPECT_EQ(page.queue().size(), 1u);
    EXPECT_EQ(board.threads().size(), 1u);
    page.shutdown();
}

// A manual post's outcome is shown (a failure with its reason, in a box too); names from
// uploads and profiles are plain text; removing an entry asks first.
TEST(PosterPage, ManualPostShowsItsOutcomeAndNamesStayPlainText) {
    Rig rig;
    ForumBoard board;
    forum::load_or_seed_templates(&rig.config);
    ForumPosterTab page(rig.ctx());
    QSignalSpy finished(&page, &ForumPosterTab::manual_post_finished);
    // The name holds markup and the password is wrong from the start, so one entry serves both the
    // plain-text checks and the failed post. The password is put right further down for the
    // successful one.
    QVariantMap profile{{"id", "m1"},          {"name", "<i>Board</i>"}, {"engine", "vBulletin"},
                        {"forum_url", QString::fromStdString(board.forum_url("9"))},
                        {"username", "anna"},   {"password", "falsch"},   {"mode", "manual"},
                        {"anti_spam_timer", 0}};
    page.add_to_queue(upload_map("<b>Erster</b>"), profile);
    QApplication::processEvents();
    auto* card = page.findChildren<QFrame*>("queueCard_0").last();
    auto* title = card->findChild<QLabel*>("queueTitle");
    ASSERT_NE(title, nullptr);
    // text() gives back the same string whether the label draws it as markup or not. The format
    // has to be checked as well, since a label left to detect rich text would show a bold "Erster"
    // without its tags.
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_EQ(title->text(), QStringLiteral("📄 <b>Erster</b>"));
    EXPECT_EQ(card->findChild<QLabel*>("queueTarget")->textFormat(), Qt::PlainText);
    auto* remove = card->findChild<QPushButton*>("queueRemove");
    EXPECT_TRUE(remove->text().contains("Remove"));
    EXPECT_FALSE(remove->toolTip().isEmpty());

    // Remove asks; "No" keeps the entry.
    remove->click();
    QMessageBox* box = open_box();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_TRUE(box->text().contains("'<b>Erster</b>' → <i>Board</i>")) << box->text().toStdString();
    answer_box(QMessageBox::No);
    EXPECT_EQ(page.queue().size(), 1u);

    // A failed post: the reason shows above the queue and in a box.
    auto* result = page.findChild<QLabel*>("queueResult");
    ASSERT_NE(result, nullptr);
    // The page is never shown here, so isVisible() would be false in any case. isVisibleTo() tells
    // whether the label itself is hidden, as if the page were on screen.
    EXPECT_FALSE(result->isVisibleTo(&page));
    page._post_from_queue(0);
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_TRUE(result->isVisibleTo(&page));
    EXPECT_EQ(result->textFormat(), Qt::PlainText);
    EXPECT_EQ(result->text(), QStringLiteral("❌ Posting '<b>Erster</b>' → <i>Board</i> failed: login failed — "
                                             "Login failed: invalid credentials."));
    box = open_box();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), result->text());
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    answer_box(QMessageBox::Ok);
    EXPECT_EQ(page.queue().size(), 1u);

    // "Yes" removes it.
    page.findChildren<QFrame*>("queueCard_0").last()->findChild<QPushButton*>("queueRemove")->click();
    answer_box(QMessageBox::Yes);
    EXPECT_TRUE(page.queue().empty());

    // A successful post says so.
    profile["password"] = "geheim";
    // The queue was emptied just before, so this entry gets index 0. It carries the corrected
    // password, as the profile is handed over again with the new upload.
    page.add_to_queue(upload_map("Zweiter"), profile);
    page._post_from_queue(0);
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(result->text(), QStringLiteral("✅ Posted: 'Zweiter' → <i>Board</i>"));
    // Success is told by the line above the queue alone; a box would hold up the user for nothing.
    EXPECT_EQ(open_box(), nullptr);
    EXPECT_TRUE(page.queue().empty());
    page.shutdown();
}

// A manual post that does not go through is logged in English (the log's language, here
// under a German window) with its reason: no message key reaches the log.
TEST(PosterPage, ManualPostFailuresReachTheLogInEnglish) {
    struct Case {
        const char* name;
        // An empty optional leaves the board's normal behaviour for that step, so a case disturbs
        // either the login or the post and its log line has one possible cause.
        std::optional<ForumBoard::LoginReply> login;
        std::optional<ForumBoard::PostReply> post;
        std::string line;
    };
    // The frame of each line is English. In the board error the German sentence stays, because it
    // is the board's own wording passed on and no text of the program.
    const std::vector<Case> cases = {
        {"login without a session", ForumBoard::LoginReply::GuestOnly, std::nullopt,
         "Manual post: Login failed \u2014 Login state unclear \u2014 no session received."},
        {"board error", std::nullopt, ForumBoard::PostReply::FloodLimit,
         "Manual post: \u274C Forum error: Dieses Forum erfordert, dass Sie 30 Sekunden zwischen den "
         "Beitr\u00e4gen warten."},
        {"no thread link", std::nullopt, ForumBoard::PostReply::LongPage,
         "Manual post: \u274C The thread could not be created: the forum's answer held neither a redirect nor a "
         "link to a thread."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings, board and page are new for each case, so neither a queue entry nor a changed
        // board reply carries over to the next.
        Rig rig("de");
        ForumBoard board;
        if (c.login) board.set_login_reply(*c.login);
        if (c.post) board.set_post_reply(*c.post);
        forum::load_or_seed_templates(&rig.config);
        ForumPosterTab page(rig.ctx());
        QSignalSpy finished(&page, &ForumPosterTab::manual_post_finished);
        QVariantMap profile{{"id", "m1"},          {"name", "Board"},      {"engine", "vBulletin"},
                            {"forum_url", QString::fromStdString(board.forum_url("9"))},
                            {"username", "anna"},   {"password", "geheim"}, {"mode", "manual"},
                            {"anti_spam_timer", 0}};
        page.add_to_queue(upload_map("Erster"), profile);
        QApplication::processEvents();
        // Capturing starts after the entry is queued and just before the post, so the single line
        // expected below belongs to this post.
        testing::LogCapture logs;
        page._post_from_queue(0);
        ASSERT_TRUE(finished.wait(30000));
        EXPECT_FALSE(finished.at(0).at(0).toBool());
        answer_box(QMessageBox::Ok);
        const auto lines = logs.from("src.gui.tabs.poster_tab", "Manual post");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, c.line);
        // Goes through all captured records and not just the line compared above, so a key logged
        // by another part during the post is found too.
        for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("@@"), std::string::npos) << r.message;
        page.shutdown();
    }
}

// The program's own style sheet for a scope, as the real window has it.
struct ProgramLook {
    ProgramLook() { qApp->setStyleSheet(load_style_sheet(std::filesystem::path(CORVAN_SOURCE_DIR))); }
    // The application object is shared by the tests of this process, so the sheet must come off
    // again. As a destructor this also runs when a failed ASSERT leaves the test early.
    ~ProgramLook() { qApp->setStyleSheet(QString()); }
};

// Where a widget lies within the scroll area's visible part.
QRect visible_rect(QWidget* w, QScrollArea* scroll) {
    // The position is taken relative to the viewport, which must be an ancestor of the widget. In
    // a viewport 1360 wide, whose last column is 1359, a button at x = 1300 with width 100 ends at
    // 1399 and so is not contained.
    return QRect(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
}

// A board whose error box holds an address of 300 characters without a blank, on the
// page as large as the program's window gives it (1600×1000 and 1366×768 less the
// sidebar): the page keeps its width, so the card's and the queue's buttons stay in
// sight; the status line shows the reason's start and wraps, its tip has it whole, the
// message box stays narrow. The card's buttons get room for their glyphs under the
// program's style sheet, and its name and address are plain text.
TEST(PosterPage, LongBoardErrorKeepsThePageWidth) {
    // Declared first and so destroyed last: the pages below are built, measured and destroyed with
    // the style sheet in force.
    ProgramLook look;
    ForumBoard board;
    board.set_post_reply(ForumBoard::PostReply::LongErrorRun);
    // Both widths are the window's less 220 for the sidebar: 1600 - 220 = 1380 and 1366 - 220 =
    // 1146.
    for (const QSize size : {QSize(1380, 940), QSize(1146, 700)}) {
        SCOPED_TRACE(size.width());
        Rig rig;
        forum::load_or_seed_templates(&rig.config);
        const Json stored{{"id", "p1"},       {"name", "<b>x</b>"},  {"engine", "vBulletin"},
                          {"forum_url", board.forum_url("9")},      {"username", "anna"},
                          {"password", "geheim"}, {"mode", "manual"}, {"enabled", true},
                          {"last_post", "2026-12-17 10:00"}};
        // The profile is stored before the page is built, so that its card is there to be
        // measured. The queue entry further down brings its own map with the same id.
        ASSERT_EQ(forum::add_profile(rig.config, stored), "");
        AutoPostTab page(rig.ctx());
        page.resize(size);
        // The page must really be shown, since the layout gives the widgets the sizes compared
        // below only then.
        page.show();
        ForumPosterTab& poster = *page.poster_tab();
        QSignalSpy finished(&poster, &ForumPosterTab::manual_post_finished);
        QVariantMap profile{{"id", "p1"},         {"name", "<b>x</b>"},   {"engine", "vBulletin"},
                            {"forum_url", QString::fromStdString(board.forum_url("9"))},
                            {"username", "anna"}, {"password", "geheim"}, {"mode", "manual"},
                            {"anti_spam_timer", 0}};
        poster.add_to_queue(upload_map("Erster"), profile);
        poster._post_from_queue(0);
        ASSERT_TRUE(finished.wait(30000));
        EXPECT_FALSE(finished.at(0).at(0).toBool());
        const QString address = QString::fromStdString(ForumBoard::long_error_address());
        EXPECT_TRUE(finished.at(0).at(1).toString().contains(address));
        // Lets the layout take in the long error text first; measured earlier, the widths could
        // still be those from before the failure.
        QApplication::processEvents();

        auto* scroll = poster.findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        auto* content = poster.findChild<QWidget*>("posterContent");
        ASSERT_NE(content, nullptr);
        // Content wider than the viewport would have to be scrolled sideways, which is how one
        // unbreakable word could push the buttons out of sight.
        EXPECT_LE(content->width(), scroll->viewport()->width());
        const QRect seen = scroll->viewport()->rect();
        auto* card = poster.findChild<QFrame*>("profileCard_p1");
        ASSERT_NE(card, nullptr);
        auto* queue_card = poster.findChildren<QFrame*>("queueCard_0").last();
        for (QPushButton* button : {poster.findChild<QPushButton*>("addProfileButton"),
                                    card->findChild<QPushButton*>("profileToggle"),
                                    card->findChild<QPushButton*>("profileDelete"),
                                    queue_card->findChild<QPushButton*>("queuePost"),
                                    queue_card->findChild<QPushButton*>("queueRemove")}) {
            ASSERT_NE(button, nullptr);
            SCOPED_TRACE(button->objectName().toStdString());
            EXPECT_TRUE(seen.contains(visible_rect(button, scroll)))
                << visible_rect(button, scroll).right() << " > " << seen.right();
        }
        // The card's icon buttons keep room for their glyph (no button padding eats it).
        for (const char* name : {"profileToggle", "profileDelete"}) {
            auto* button = card->findChild<QPushButton*>(name);
            QStyleOptionButton option;
            // The option describes the button to its style, which then works out the area left for
            // the contents after border and padding. The button's own width would not show that
            // the padding leaves the glyph too little room.
            option.initFrom(button);
            option.rect = button->rect();
            EXPECT_GE(button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width(), 20)
                << name;
        }
        auto* name = card->findChild<QLabel*>("profileName");
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->textFormat(), Qt::PlainText);
        EXPECT_EQ(name->text(), "<b>x</b>");
        auto* address_label = card->findChild<QLabel*>("profileAddress");
        ASSERT_NE(address_label, nullptr);
        EXPECT_EQ(address_label->textFormat(), Qt::PlainText);

        // The status line: the reason's start, wrapped; the whole reason in its tip.
        auto* result = poster.findChild<QLabel*>("queueResult");
        ASSERT_NE(result, nullptr);
        EXPECT_TRUE(result->text().startsWith("❌ Posting 'Erster' → <b>x</b> failed: Forum error: "));
        // The shown text may hold zero-width spaces as places to wrap. They are taken out of a
        // copy first, since with them inside the address the search would find nothing even if the
        // whole address were shown.
        EXPECT_FALSE(result->text().remove(QChar(0x200B)).contains(address));
        EXPECT_TRUE(result->toolTip().contains(address));
        EXPECT_LE(result->width(), seen.width());
        // More than two line heights can only come from a text that runs over several lines; an
        // unwrapped label would be about one line high.
        EXPECT_GT(result->height(), 2 * result->fontMetrics().height()) << "the reason wraps";

        QMessageBox* box = open_box();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), result->text());
        EXPECT_TRUE(box->detailedText().contains(address));
        EXPECT_LE(box->sizeHint().width(), 700);
        answer_box(QMessageBox::Ok);
        poster.shutdown();
    }
}

// The editor's heading, labels and placeholder texts come from the locales (every one has them).
TEST(TemplatePage, EditorLabelsAndPlaceholders) {
    Rig rig;
    TemplateTab page(rig.ctx());
    // Pairs of a label's object name and the key of its text, so a label is compared with what the
    // translator gives for its key.
    const std::pair<const char*, const char*> labels[] = {
        {"templateListTitle", "tpl.list_title"}, {"templateNameLabel", "tpl.name"}, {"templateFormatLabel", "tpl.format"}};
    for (const auto& [name, key] : labels) {
        SCOPED_TRACE(name);
        auto* label = find<QLabel>(page, name);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text().toStdString(), rig.tr.t(key));
    }
    EXPECT_EQ(page._name_edit->placeholderText().toStdString(), rig.tr.t("tpl.placeholder_name"));
    EXPECT_EQ(page._editor->placeholderText().toStdString(), rig.tr.t("tpl.placeholder_editor"));
    for (const char* language : {"en", "de", "es", "fr", "it", "nl", "ru"}) {
        SCOPED_TRACE(language);
        // This switches the translator alone; the page's labels were compared above while it was
        // still English.
        rig.tr.set_language(language);
        for (const char* key : {"tpl.list_title", "tpl.name", "tpl.format", "tpl.placeholder_name",
                                "tpl.placeholder_editor"}) {
            // A result equal to its key counts as a missing text. The key is compared by content,
            // as t() gives a string.
            EXPECT_NE(rig.tr.t(key), key);
        }
    }
}

TEST(TemplatePage, EditorActionsAndLimits) {
    Rig rig;
    TemplateTab page(rig.ctx());
    // The only template cannot go.
    page._delete_template();
    // With a single template the page gives a notice to be confirmed with Ok. Further down, with
    // ten of them, the same call asks a question that is answered with Yes.
    answer_box(QMessageBox::Ok);
    EXPECT_EQ(forum::read_templates(&rig.config).size(), 1u);
    // An empty text is refused.
    page._editor->setPlainText("   ");
    page._save_current();
    answer_box(QMessageBox::Ok);
    // The refused save leaves the stored text as it was, although the editor itself now holds
    // blanks.
    EXPECT_EQ(forum::read_templates(&rig.config)[0]["content"], forum::DEFAULT_TEMPLATE);

    page._editor->setPlainText("abc");
    QTextCursor cursor = page._editor->textCursor();
    cursor.movePosition(QTextCursor::End);
    // textCursor() returns a copy, so moving it has no effect on the editor until it is set back.
    // Without this line the tags would not go in after "abc".
    page._editor->setTextCursor(cursor);
    // With nothing selected the pair goes in at the cursor. With a selection, as in the next call,
    // the tags are put around it: "abc[b][/b]" becomes "[i]abc[b][/b][/i]".
    page._insert_bbcode("[b]", "[/b]");
    EXPECT_EQ(page._editor->toPlainText(), "abc[b][/b]");
    page._editor->selectAll();
    page._insert_bbcode("[i]", "[/i]");
    EXPECT_EQ(page._editor->toPlainText(), "[i]abc[b][/b][/i]");
    page._name_edit->setText("  Release  ");
    page._format_combo->setCurrentIndex(1);
    page._save_current();
    Json stored = forum::read_templates(&rig.config)[0];
    EXPECT_EQ(stored["name"], "Release");
    EXPECT_EQ(stored["format"], "HTML");
    EXPECT_EQ(stored["content"], "[i]abc[b][/b][/i]");
    EXPECT_EQ(page._list->item(0)->text(), QStringLiteral("📄  Release"));

    // Nine are added to the one already there, which makes ten. The newest is selected, in row 9
    // counted from 0, and its name carries the new total.
    for (int i = 2; i <= 10; ++i) page._add_template();
    EXPECT_EQ(page._list->count(), 10);
    EXPECT_EQ(page._list->currentRow(), 9);
    EXPECT_EQ(page._name_edit->text(), "Template 10");
    // The eleventh is refused with a notice, and the store still holds ten afterwards.
    page._add_template();
    answer_box(QMessageBox::Ok);
    EXPECT_EQ(forum::read_templates(&rig.config).size(), 10u);

    page._list->setCurrentRow(0);
    page._delete_template();
    answer_box(QMessageBox::Yes);
    EXPECT_EQ(page._list->count(), 9);
    // The row number stays 0 while "Release" goes, so "Template 2" moves up into it. The editor
    // must follow to that template, or a later save would write the deleted one's text over it.
    EXPECT_EQ(page._list->currentRow(), 0);
    EXPECT_EQ(page._name_edit->text(), "Template 2");
}

}  // namespace
}  // namespace corvan

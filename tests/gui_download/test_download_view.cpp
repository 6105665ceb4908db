// The download page view: dropped files, the clipboard, the NZB field, the page log, the
// formatters and the task password.

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>
#include <QUrl>

#include <gtest/gtest.h>

#include "dl_fixture.h"
#include "support/http_server.h"

#include <fstream>
#include <iterator>
#include "gui/widgets/folder_opener.h"
#include "gui/widgets/queue_table.h"
#include "i18n/translator.h"
#include "support/hostile_texts.h"

using namespace corvan;
using namespace corvan::testing;
namespace fs = std::filesystem;

namespace {

// Builds a file: URL, the form in which local files arrive in a drop.
QUrl file_url(const fs::path& p) { return QUrl::fromLocalFile(QString::fromStdString(p.string())); }

// The caller keeps the mime data alive: QDragEnterEvent and QDropEvent store only the raw pointer,
// so the returned object must outlive the event built from it.
std::unique_ptr<QMimeData> urls_of(const QList<QUrl>& urls) {
    auto mime = std::make_unique<QMimeData>();
    mime->setUrls(urls);
    return mime;
}

// Hands folders to a recorder instead of the desktop while it lives; `works` false makes
// every open fail as it does where no file manager exists.
struct FolderOpenRecorder {
    // Folders in the order they were asked for. Failed opens are recorded too, since the append
    // comes before `works` is returned.
    QList<QUrl> opened;
    // Read anew at each open, so a test can flip it between two clicks.
    bool works = true;
    // The installed function captures `this`, so the recorder must stay where it was constructed
    // and must not be copied or moved while it is installed.
    FolderOpenRecorder() {
        set_folder_url_opener([this](const QUrl& url) {
            opened.append(url);
            return works;
        });
    }
    // Replaces the recorder's function with an empty one; otherwise the opener would keep a
    // pointer to a destroyed object.
    ~FolderOpenRecorder() { set_folder_url_opener({}); }
};

void copy_text(const QString& text) { QApplication::clipboard()->setText(text); }

// Colour of the last line of a log view.
QString last_colour(const QTextEdit* view) {
    // An empty block holds no fragment to ask, so its block format gives the colour. Otherwise the
    // first fragment speaks for the whole line. The result is in the form "#rrggbb" with
    // lower-case digits.
    const QTextBlock block = view->document()->lastBlock();
    return block.begin().atEnd() ? block.charFormat().foreground().color().name()
                                 : block.begin().fragment().charFormat().foreground().color().name();
}

}  // namespace

// Six URLs are dropped at once and three survive. The typed password goes to the first queued file
// only: One gets "typed", Two gets the password from its own name, and Three gets none.
TEST(DownloadView, DroppedNzbFilesAreQueuedInDropOrderAndOthersSkipped) {
    DlRig rig;
    auto page = rig.make_page();
    const fs::path a = rig.served_nzb("One.nzb", "1.bin", 2000);
    // Covers two things at once: an upper-case ending still counts as an NZB in a drop, and the
    // tag in the name supplies the password.
    const fs::path b = rig.served_nzb("Two {{secret}}.NZB", "2.bin", 2000);
    const fs::path c = rig.served_nzb("Three.nzb", "3.bin", 2000);
    const fs::path pic = rig.dir.write("in/pic.png", "png");
    // A folder with an NZB's name is accepted while the drag hovers, but it must be skipped at the
    // drop.
    fs::create_directories(rig.dir / "in" / "folder.nzb");

    auto enter_mime = urls_of({file_url(pic), file_url(rig.dir / "in" / "folder.nzb")});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, enter_mime.get(), Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers the event before it returns, so the result can be checked without running
    // the event loop.
    QApplication::sendEvent(page.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());  // the name decides here
    EXPECT_EQ(page->drop_zone()->text().toStdString(), rig.tr.t("download.drop_active"));

    // Typed before the drop, so the drop has to use it up. Were it left in the field, it could end
    // up on a later, unrelated NZB.
    page->password_input()->setText("typed");
    auto mime = urls_of({file_url(a), file_url(pic), file_url(b), QUrl("https://example.test/x.nzb"),
                         file_url(rig.dir / "in" / "folder.nzb"), file_url(c)});
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(page.get(), &drop);

    ASSERT_EQ(page->dl_queue().size(), 3u);
    EXPECT_EQ(page->dl_queue()[0].name, "One");
    EXPECT_EQ(page->dl_queue()[0].password, "typed");
    EXPECT_EQ(page->dl_queue()[1].name, "Two");  // the queue's own copy carries no password tag
    EXPECT_EQ(page->dl_queue()[1].password, "secret");  // found in its own name
    EXPECT_EQ(page->dl_queue()[2].name, "Three");
    EXPECT_EQ(page->dl_queue()[2].password, "");
    EXPECT_TRUE(page->nzb_input()->text().isEmpty());
    EXPECT_TRUE(page->password_input()->text().isEmpty());
    EXPECT_EQ(page->drop_zone()->text().toStdString(), rig.tr.t("download.drop_hint"));
    EXPECT_FALSE(page->dl_active_id().has_value());  // queueing starts nothing

    // With a picture alone no name in the drag fits, so the page must leave the event unaccepted.
    auto other = urls_of({file_url(pic)});
    QDragEnterEvent ignored(QPoint(5, 5), Qt::CopyAction, other.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(page.get(), &ignored);
    EXPECT_FALSE(ignored.isAccepted());
}

// Each step copies a text and checks both the NZB field and the number of log lines, because a
// refused or repeated text must change neither.
TEST(DownloadView, TheClipboardOnlyFillsTheNzbField) {
    DlRig rig;
    auto page = rig.make_page();
    struct Step {
        QString copied;
        QString field_after;
        int log_lines_added;
    };
    // A link's password moves into the password field; the NZB field shows the rest.
    const QString link = QStringLiteral("nzblnk:?t=Title&h=Header");
    // The steps build on each other. After the link is taken, the refused texts must leave that
    // link in the field, which is why the last four rows expect the same value.
    const std::vector<Step> steps = {
        {"  https://x.test/a.nzb?apikey=SECRET\n", "https://x.test/a.nzb?apikey=SECRET", 1},
        {"https://x.test/a.nzb?apikey=SECRET", "https://x.test/a.nzb?apikey=SECRET", 0},  // the same text again
        {"nzblnk:?t=Title&h=Header&p=pw", link, 1},
        {"nzblnk:?x=1", link, 0},           // not a link the parser accepts
        {"ftp://x.test/b.nzb", link, 0},    // another scheme
        {"see https://x.test/c.nzb", link, 0},
        {"https://x.test/page", link, 0},   // no .nzb in it
    };
    // Running total of log lines expected so far; over the seven steps it goes 1, 1, 2, 2, 2, 2,
    // 2.
    int lines = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.copied.toStdString());
        copy_text(s.copied);
        // Waits until the clipboard reports the new text, since a platform may deliver it late;
        // the checks below would otherwise look at the previous step.
        ASSERT_TRUE(process_until([&] { return QApplication::clipboard()->text() == s.copied; }));
        QCoreApplication::processEvents();
        lines += s.log_lines_added;
        EXPECT_EQ(page->nzb_input()->text(), s.field_after);
        EXPECT_EQ(static_cast<int>(log_lines(page->log_output()).size()), lines);
    }
    EXPECT_EQ(page->password_input()->text(), "pw");
    // The address was logged when it was copied, but the value of its apikey must not appear in
    // that line.
    EXPECT_EQ(count_lines(page->log_output(), "SECRET"), 0);
    EXPECT_TRUE(page->add_button()->isEnabled());  // a parsable link may be added by hand
    EXPECT_TRUE(page->dl_queue().empty());
    EXPECT_FALSE(page->network_busy());  // nothing was searched

    // The setting takes effect on a page that already exists: the copy made while it is off is
    // ignored, and the one after it is switched on again fills the field.
    rig.config.set("dl_clipboard_monitor", false);
    copy_text("https://x.test/d.nzb");
    QCoreApplication::processEvents();
    EXPECT_EQ(page->nzb_input()->text(), link);
    rig.config.set("dl_clipboard_monitor", true);
    copy_text("https://x.test/e.nzb");
    QCoreApplication::processEvents();
    EXPECT_EQ(page->nzb_input()->text(), "https://x.test/e.nzb");

    // A copied address that carries a line of its own: the page log shows it escaped on
    // its one line, never as a line that looks like the program's.
    const int before = static_cast<int>(log_lines(page->log_output()).size());
    copy_text(QString::fromUtf8("https://x.test/f.nzb\n\u2705 Download completed: fake"));
    QCoreApplication::processEvents();
    EXPECT_EQ(static_cast<int>(log_lines(page->log_output()).size()), before + 1);
    // Looks for the two characters backslash and n, the escaped form of the copied line break.
    EXPECT_EQ(count_lines(page->log_output(), "\\n"), 1);
    for (const std::string& line : log_lines(page->log_output())) {
        // rfind with start position 0 can match only at the beginning, so a result of 0 would mean
        // that the line starts with the forged text.
        EXPECT_NE(line.rfind("\u2705 Download completed", 0), 0u) << line;
    }
}

// The add button follows the text of the field. An address needs an http or https scheme and
// ".nzb" in it, in either case; a local path must name an existing regular file ending in
// lower-case ".nzb"; a link must be one the parser accepts. Blanks around the text do not count.
TEST(DownloadView, TheNzbFieldEnablesAddAndFindsPasswordsInNames) {
    DlRig rig;
    auto page = rig.make_page();
    const fs::path plain = rig.dir.write("in/plain.nzb", "x");
    const fs::path upper = rig.dir.write("in/UPPER.NZB", "x");
    // Kept out of the table below so that the password field can be checked as still empty after
    // all those cases.
    const fs::path with_pw = rig.dir.write("in/Show {{s3cret}}.nzb", "x");
    fs::create_directories(rig.dir / "in" / "dir.nzb");
    const std::vector<std::pair<QString, bool>> cases = {
        {"", false},
        {"   ", false},
        {"https://x.test/a.NZB", true},
        {"HTTP://x.test/get.nzb?id=1", true},
        {"https://x.test/get?id=1", false},
        {QString::fromStdString(plain.string()), true},
        {"  " + QString::fromStdString(plain.string()) + "  ", true},
        {QString::fromStdString(upper.string()), false},
        {QString::fromStdString((rig.dir / "in" / "dir.nzb").string()), false},
        {QString::fromStdString((rig.dir / "in" / "missing.nzb").string()), false},
        {"nzblnk:?t=T&h=H", true},
        {"nzblnk:?g=group", false},
    };
    for (const auto& [text, enabled] : cases) {
        SCOPED_TRACE(text.toStdString());
        page->nzb_input()->setText(text);
        EXPECT_EQ(page->add_button()->isEnabled(), enabled);
    }
    EXPECT_TRUE(page->password_input()->text().isEmpty());

    page->nzb_input()->setText(QString::fromStdString(with_pw.string()));
    EXPECT_EQ(page->password_input()->text(), "s3cret");
    // Found and logged without any part of the password, not even its length.
    EXPECT_EQ(count_lines(page->log_output(), "Password found in the NZB name: ***"), 1);
    EXPECT_EQ(count_lines(page->log_output(), "s3cret"), 0);
    page->password_input()->setText("mine");
    // QLineEdit reports a change only when the text differs, so the field is emptied first.
    // Setting the same path again would otherwise run no password search and prove nothing.
    page->nzb_input()->clear();
    page->nzb_input()->setText(QString::fromStdString(with_pw.string()));
    // The name still carries "s3cret", but a password already in the field wins over one found in
    // a name.
    EXPECT_EQ(page->password_input()->text(), "mine");
    EXPECT_EQ(page->password_input()->echoMode(), QLineEdit::Password);
}

TEST(DownloadView, ThePageLogShowsPlainTextInItsColoursAndKeepsTheNewestLines) {
    DlRig rig;
    auto page = rig.make_page();
    // The colour depends on how the message begins. The last two rows show this: a symbol after a
    // leading blank, or at the end of the text, leaves the line in the plain grey.
    const std::vector<std::pair<QString, const char*>> colours = {
        {"\u274C failed", "#ff1744"},          {"\u26A0\uFE0F warn", "#ff1744"}, {"\u2705 done", "#00e676"},
        {"\u2B07 fetch", "#00d4ff"},          {"\U0001F527 fix", "#00d4ff"},     {"\U0001F4CE clip", "#00d4ff"},
        {"\u23F8 paused", "#8888aa"},         {"plain", "#8888aa"},              {" \u274C blank first", "#8888aa"},
        {"late \u274C", "#8888aa"},
    };
    for (const auto& [msg, colour] : colours) {
        SCOPED_TRACE(msg.toStdString());
        page->_log(msg);
        EXPECT_EQ(page->log_output()->document()->lastBlock().text(), msg);
        EXPECT_EQ(last_colour(page->log_output()), QLatin1String(colour));
    }
    const QString markup = QStringLiteral("\u2705 <b>bold</b> & <a href='x'>link</a>");
    page->_log(markup);
    EXPECT_EQ(page->log_output()->document()->lastBlock().text(), markup);  // shown as written, not as markup

    for (int i = 0; i < DownloadTab::LOG_MAX_LINES + 5; ++i) page->_log(QStringLiteral("line %1").arg(i));
    const auto lines = log_lines(page->log_output());
    ASSERT_EQ(static_cast<int>(lines.size()), DownloadTab::LOG_MAX_LINES);
    EXPECT_EQ(lines.front(), "line 5");
    EXPECT_EQ(lines.back(), "line " + std::to_string(DownloadTab::LOG_MAX_LINES + 4));
    const QScrollBar* bar = page->log_output()->verticalScrollBar();
    // The view has followed the newest line down to the end.
    EXPECT_EQ(bar->value(), bar->maximum());
}

// Outside text reaches the page log in an NZB's file name (the queued line) and in the
// engine's messages (a file name taken from a subject, a tool's reply): each message is
// one line of the log, with the outside text escaped.
TEST(DownloadView, OutsideNamesSubjectsAndRepliesAreOneEscapedLineEach) {
    DlRig rig;
    auto page = rig.make_page();
    // Gives each NZB its own article bytes and message id prefix; it advances only when an NZB is
    // built.
    std::uint32_t seed = 1;
    for (const auto& h : hostile_texts()) {
        SCOPED_TRACE(h.what);
        // Each entry pairs an action that writes to the log with the exact line expected from it.
        std::vector<std::pair<std::function<void()>, QString>> writes = {
            {[&] { page->_log(QString::fromStdString(tr_message("dl.run_file_done", {{"name", h.raw}, {"mb", 1.5}}))); },
             QString::fromUtf8("\u2705 ") + QString::fromStdString(h.shown) + " (1.5 MB)"},
            {[&] { page->_log(QString::fromStdString(tr_message("dl.run_par2_error", {{"err", h.raw}}))); },
             QString::fromUtf8("\u274C PAR2 error: ") + QString::fromStdString(h.shown)},
        };
        // A name in a path the page gets as text is UTF-8 by then.
        if (QString::fromStdString(h.raw).toStdString() == h.raw) {
            // Reached only when the name survives the trip through QString unchanged. Broken UTF-8
            // does not, because the conversion puts replacement characters in its place, so such a
            // name is tested in the two messages above only.
            const auto entry = test::serve_file(rig.server, "f.bin", test::test_bytes(2000, seed),
                                                4000, "n" + std::to_string(seed) + ".");
            ++seed;
            const fs::path nzb = rig.dir.write("in/" + h.raw + ".nzb", test::make_nzb_xml({entry}));
            // The path is captured by value because the lambda runs in the loop below, after this
            // block and its local `nzb` have ended.
            writes.emplace_back([&page, nzb] { page->add_nzb_file(QString::fromStdString(nzb.string())); },
                                QString::fromStdString(en(rig, "dl.added_queue") + h.shown));
        }
        for (const auto& [write, line] : writes) {
            const auto before = log_lines(page->log_output()).size();
            write();
            const auto lines = log_lines(page->log_output());
            // Exactly one line more per message. A line break let through would add two or more,
            // and a dropped message none.
            ASSERT_EQ(lines.size(), before + 1) << lines.back();
            if (h.shown == h.logged) {
                EXPECT_EQ(QString::fromStdString(lines.back()), line);
            } else {  // broken UTF-8 in a message has become U+FFFD on its way (one or more per byte)
                const QString got = QString::fromStdString(lines.back());
                EXPECT_TRUE(got.contains(QStringLiteral("bad\uFFFD")) && got.contains(QStringLiteral("\uFFFD utf8"))) << lines.back();
            }
        }
    }
    // Looks over the whole log once more: no line may begin with either text, which would mean
    // that outside text had started a line of its own.
    for (const std::string& line : log_lines(page->log_output())) {
        EXPECT_NE(line.rfind("2026-12-18", 0), 0u) << line;
        EXPECT_NE(line.rfind("\u2705 Download completed", 0), 0u) << line;
    }
}

TEST(DownloadView, FormattersGiveTheWebhookTexts) {
    EXPECT_EQ(DownloadTab::_format_dl_size(1023), "1023 B");
    // The unit is chosen before rounding. 1048575 is one byte short of 1 MB, so it stays in KB,
    // and 1023.999 is then rounded to 1024.0.
    EXPECT_EQ(DownloadTab::_format_dl_size(1048575), "1024.0 KB");
    // 1610612736 is 1.5 times 1024 cubed; GB values carry two decimals where KB values carry one.
    EXPECT_EQ(DownloadTab::_format_dl_size(1610612736), "1.50 GB");
    // Takes bytes and seconds: 3 MB in 2 s gives 1.5 MB/s. With zero seconds there is no rate to
    // compute, and a dash stands in for it.
    EXPECT_EQ(DownloadTab::_format_dl_speed(3.0 * 1048576, 2), "1.5 MB/s");
    EXPECT_EQ(DownloadTab::_format_dl_speed(1000, 0), QString::fromUtf8("\u2014"));
    // Fractions of a second are cut, not rounded: 61.9 gives 1 min 1 s.
    EXPECT_EQ(DownloadTab::_format_dl_duration(61.9), "1 min 1 s");
    // 3661 s is 1 h 1 min 1 s; from an hour upwards the seconds are left out.
    EXPECT_EQ(DownloadTab::_format_dl_duration(3661), "1 h 1 min");
    // fromString gives an invalid QDateTime for text that does not fit the pattern, so this checks
    // the format without depending on the clock.
    EXPECT_TRUE(QDateTime::fromString(DownloadTab::_now_str(), "yyyy-MM-dd HH:mm:ss").isValid());
}

TEST(DownloadView, ThePasswordMenuNeverShowsThePasswordAndTheDialogFindsTheTaskAgain) {
    DlRig rig;
    auto page = rig.make_page();
    // The menu is opened at a position inside the table, so the page needs a size and must be
    // shown before the rows have usable rectangles.
    page->resize(900, 900);
    page->show();
    // Goes to A, the first file added, so that A's menu has a password it could give away.
    page->password_input()->setText("hunter2");
    page->add_nzb_file(QString::fromStdString(rig.served_nzb("A.nzb", "a.bin", 2000).string()));
    page->add_nzb_file(QString::fromStdString(rig.served_nzb("B.nzb", "b.bin", 2000).string()));
    ASSERT_TRUE(process_until([&] { return page->dl_table()->isVisible(); }));

    // Opens the row's context menu, triggers its single entry and returns the dialog that appears,
    // or null when there is none. It relies on exactly one menu and one dialog existing at a time.
    const auto open_dialog_for = [&](int row) -> QInputDialog* {
        const QPoint pos = page->dl_table()->visualRect(page->dl_table()->model()->index(row, 1)).center();
        QCoreApplication::processEvents();  // earlier menus and dialogs are gone
        page->_dl_table_context_menu(pos);
        const auto menus = page->findChildren<QMenu*>();
        EXPECT_EQ(menus.size(), 1);
        if (menus.isEmpty()) return nullptr;
        QMenu* menu = menus.last();
        EXPECT_EQ(menu->actions().size(), 1);
        EXPECT_FALSE(menu->actions()[0]->text().contains("hunter2"));
        menu->actions()[0]->trigger();
        menu->close();
        const auto dialogs = page->findChildren<QInputDialog*>("dlPasswordDialog");
        EXPECT_EQ(dialogs.size(), 1);
        return dialogs.isEmpty() ? nullptr : dialogs.last();
    };

    QInputDialog* dialog = open_dialog_for(0);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->textEchoMode(), QLineEdit::Password);
    // The blanks around the password are trimmed on accept, while the one inside it stays.
    dialog->setTextValue("  new pw  ");
    dialog->accept();
    EXPECT_EQ(task_of(*page, 1)->password, "new pw");
    EXPECT_EQ(count_lines(page->log_output(), "Password set for A"), 1);
    EXPECT_EQ(count_lines(page->log_output(), "new pw"), 0);

    dialog = open_dialog_for(1);
    ASSERT_NE(dialog, nullptr);
    // The dialog cannot hold on to the task itself. On accept it has to look the task up again,
    // find nothing, and neither set a password nor log a line.
    page->_remove_dl_task(2);  // the task leaves while the dialog is open
    dialog->setTextValue("late");
    dialog->accept();
    EXPECT_EQ(task_of(*page, 2), nullptr);
    EXPECT_EQ(count_lines(page->log_output(), "Password set for B"), 0);

    // The second page reads the queue file when it is made, so the save has to be finished first.
    ASSERT_TRUE(queue_saved(*page));
    auto again = rig.make_page();  // the new password went into the queue file
    EXPECT_EQ(again->dl_queue().at(0).password, "new pw");
}

// Three intakes through the NZB field: an address that fails, an address whose reply is held back,
// and a link whose search finds nothing.
TEST(DownloadView, AddressesAndLinksAreFetchedOffTheInterfaceThreadAndNoPasswordIsLogged) {
    DlRig rig;
    auto page = rig.make_page();
    page->set_nzb_net(std::nullopt, {"http://127.0.0.1:9", "http://127.0.0.1:9"});

    page->nzb_input()->setText("http://127.0.0.1:9/missing.nzb");
    page->_add_to_queue();
    // A log line is awaited as well as the idle state, so that the checks run only after the
    // failure has been reported.
    ASSERT_TRUE(process_until([&] { return !page->network_busy() && !log_lines(page->log_output()).empty(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(page->dl_queue().empty());
    EXPECT_EQ(page->nzb_input()->text(), "http://127.0.0.1:9/missing.nzb");  // a failed fetch keeps the field

    // A reply the server holds back: the interface has returned while it is pending.
    HttpServer server{HttpServer::Tls::Yes};
    server.write_ca((rig.dir / "ca.pem").string());
    // The page needs the test server's CA file, because the server uses TLS with a certificate of
    // its own.
    page->set_nzb_net(rig.dir / "ca.pem", {server.url(""), server.url("")});
    const fs::path served = rig.served_nzb("held.nzb", "h.bin", 1000);
    std::ifstream in(served, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // This reply is held until server.release() is called below.
    server.set("/held.nzb", Route{200, body, {}, {}, false, 0});
    page->nzb_input()->setText(QString::fromStdString(server.url("/held.nzb")));
    page->_add_to_queue();
    // _add_to_queue has already returned while the fetch is still pending; a fetch on the
    // interface thread would block here until the reply came.
    EXPECT_TRUE(page->network_busy());
    ASSERT_TRUE(process_until([&] { return !server.requests().empty(); }));
    // Gives the page ample chance to queue something too early; nothing may arrive before the
    // reply is released.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(page->dl_queue().empty());
    server.release();
    ASSERT_TRUE(process_until([&] { return page->dl_queue().size() == 1; }));

    page->set_nzb_net(std::nullopt, {"http://127.0.0.1:9", "http://127.0.0.1:9"});
    page->nzb_input()->setText("nzblnk:?t=Some%20Title&h=Header.Name&p=hunter2");
    page->_add_to_queue();  // a link in the field is resolved like a handed-over one
    EXPECT_EQ(page->password_input()->text(), "");  // the link took its password along
    ASSERT_TRUE(process_until([&] { return count_lines(page->log_output(), "No NZB found") == 1; }));
    EXPECT_EQ(count_lines(page->log_output(), "hunter2"), 0);
    EXPECT_EQ(count_lines(page->log_output(), "Password: set"), 1);
    // Still only the held NZB from before; the link without a result added no task.
    EXPECT_EQ(page->dl_queue().size(), 1u);
}

// A tab is made anew for each check: the first finds no tool folder under app_root, the second
// finds the 7zz file written in between.
TEST(DownloadView, EnginesGetThe7ZipProgramOfTheToolFolderOrNone) {
    DlRig rig;
    TabContext ctx = rig.context();
    ctx.app_root = rig.dir / "app";
    EXPECT_FALSE(DownloadTab(ctx).seven_zip().has_value());
    const fs::path tool = rig.dir.write("app/resources/bin/linux/7zz", "#!/bin/sh\n");
    EXPECT_EQ(DownloadTab(ctx).seven_zip(), tool);
}

namespace corvan::testing {
namespace {

// A file that is not an NZB is refused when it is added, with a clear line instead of a
// parser's text, and nothing is queued or copied.
TEST(DownloadView, AFileThatIsNotAnNzbIsRefusedAtIntake) {
    DlRig rig;
    auto page = rig.make_page();
    struct Case {
        std::string name, body, line;
    };
    // Four ways to fail: not XML at all, XML of another kind, an NZB without files, and an NZB
    // whose file has no segments. The last is a valid NZB, so it gets a message of its own.
    const std::vector<Case> files = {
        {"in/photo.nzb", "\x89PNG\r\n\x1a\n binary", " is not an NZB file"},
        {"in/page.nzb", "<html><body>not found</body></html>", " is not an NZB file"},
        {"in/empty.nzb", "<?xml version=\"1.0\"?><nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\"></nzb>",
         " is not an NZB file"},
        // File entries without one article: nothing to fetch, so nothing to queue.
        {"in/hollow.nzb",
         "<?xml version=\"1.0\"?><nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\"><file poster=\"p\" "
         "date=\"1\" subject=\"&quot;a.bin&quot; (1/1)\"><groups><group>alt.test</group></groups><segments/>"
         "</file></nzb>",
         " lists no article to download"},
    };
    for (const auto& c : files) {
        SCOPED_TRACE(c.name);
        const fs::path nzb = rig.dir.write(c.name, c.body);
        page->add_nzb_file(QString::fromStdString(nzb.string()));
        // The name and the reason must stand together on one line, so the user can tell which file
        // was refused.
        EXPECT_EQ(count_lines(page->log_output(), nzb.filename().string() + c.line), 1);
    }
    EXPECT_TRUE(page->dl_queue().empty());
    EXPECT_EQ(count_lines(page->log_output(), "Queued"), 0);
}

}  // namespace
}  // namespace corvan::testing

TEST(DownloadView, TheOpenFolderButtonOpensTheDownloadFolderOrSaysWhereItIs) {
    DlRig rig;
    auto page = rig.make_page();
    // Does not exist yet: the click has to create the folder before handing it to the opener.
    const fs::path folder = rig.dir / "out" / "not yet made";
    rig.config.set("download_dir", folder.string());
    FolderOpenRecorder recorder;
    auto* button = page->findChild<QPushButton*>("dlOpenDirBtn");
    ASSERT_NE(button, nullptr);

    button->click();
    ASSERT_EQ(recorder.opened.size(), 1);
    EXPECT_EQ(recorder.opened[0], file_url(folder));
    EXPECT_TRUE(fs::is_directory(folder));
    // The message box is for failures only, so a successful open must leave none behind.
    EXPECT_EQ(page->findChild<QMessageBox*>("folderLocationBox"), nullptr);

    // Nothing can open the folder: a message names it.
    recorder.works = false;
    button->click();
    // The recorder counts the failed attempt too, which proves that the page tried to open the
    // folder before it showed the message.
    ASSERT_EQ(recorder.opened.size(), 2);
    auto* box = page->findChild<QMessageBox*>("folderLocationBox");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text().toStdString(), rig.tr.t("download.folder_not_opened", {{"path", folder.string()}}));
    EXPECT_TRUE(box->text().contains(QString::fromStdString(folder.string())));
    box->close();

    // The page log names the failure in the window's language.
    rig.tr.set_language("de");
    button->click();
    // Two texts are nested: the reason, with the path filled in, is translated first and then
    // becomes the "err" value of the outer message.
    const std::string line =
        rig.tr.t("dl.folder_open_error", {{"err", rig.tr.t("dl.no_file_manager", {{"path", folder.string()}})}});
    EXPECT_EQ(corvan::testing::count_lines(page->log_output(), line), 1) << line;
    // The failed click just above may have opened another box, so every box still there is closed.
    for (auto* open_box : page->findChildren<QMessageBox*>("folderLocationBox")) open_box->close();
}

// The FTP / SFTP sub-page offscreen: its starting state, settings, status line and button
// states, the listing table, and whole sessions against the loopback vsftpd and sshd.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <fstream>
#include <sstream>

#include "app/settings_keys_app.h"
#include "gui/tabs/remote/ftp_remote_browser.h"
#include "gui_pages/page_fixture.h"
#include "support/eventually.h"
#include "support/ftp_servers.h"
#include "support/log_capture.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using remote::FtpListingEntry;
using testing::eventually_with_events;

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened gives
// an empty string, the same as an empty file, so where an empty file is expected its existence has
// to be checked separately.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Cuts out what stands between the first "color: " (7 characters, hence the offset) and the next
// semicolon: "color: #6688aa;" gives "#6688aa". It relies on the style sheet being written with
// that space and a closing semicolon.
QString style_color(const QLabel* l) {
    const QString s = l->styleSheet();
    const int at = s.indexOf("color: ") + 7;
    return s.mid(at, s.indexOf(';', at) - at);
}

// Holds one page and the rig it is built on. The rig is declared first, so it is destroyed last
// and the page never outlives the context it was given.
struct Page {
    testing::PageRig rig{false};
    std::unique_ptr<FtpRemoteBrowser> page;

    Page() { make(); }
    // Called again within a test, this stands for a restart: the old page is gone before the new
    // one is built, and the new one has only the rig's stored configuration to start from.
    void make() {
        page.reset();
        page = std::make_unique<FtpRemoteBrowser>(rig.context());
    }
    FtpRemoteBrowser* operator->() { return page.get(); }
    // The test servers' SSH host keys, known before the page connects.
    bool knows_test_hosts() {
        // Without these keys an SFTP connect stops at the host key question instead of listing, so
        // the SFTP sessions call this before their first connect. A folder that exists already is
        // no error.
        fs::create_directories(rig.dir / "data");
        return testing::write_test_known_hosts(rig.dir / "data" / "known_hosts");
    }
    // The text of the page's status line, not the log records; those are collected by LogCapture.
    QString log() const { return page->_ftp_log->text(); }
    // Runs the event loop until the status line contains the text, or returns false at the bound.
    // A text that is already shown passes at once, so a caller waiting for the same wording twice
    // needs a different message in between, as "Disconnected." is between two listings.
    bool waits_for(const QString& key_text, std::chrono::milliseconds bound = testing::EVENT_GUARD) {
        return eventually_with_events([&] { return log().contains(key_text); }, bound);
    }
    // Fills the widgets only and starts nothing. The port is set after the protocol box, so the
    // test server's port is what remains whatever the box does on a change. Tests that need
    // another port or CA file override it after this call.
    void fill(const testing::FtpTestUser& u, bool sftp, const std::string& path, const fs::path& local) {
        page->_ftp_host->setText("127.0.0.1");
        page->_ftp_sftp->setChecked(sftp);
        page->_ftp_port->setValue(sftp ? testing::SFTP_TEST_PORT : testing::FTP_TEST_PORT);
        page->_ftp_user->setText(QString::fromStdString(u.user));
        page->_ftp_pass->setText(QString::fromStdString(u.password));
        page->_ftp_path->setText(QString::fromStdString(path));
        page->_ftp_local_dir->setText(QString::fromStdString(local.string()));
        page->set_ftps_ca_file(testing::FTP_TEST_DIR / "ca.pem");
    }
    // The order is connect, disconnect, up, refresh, download, test, browse. DISCONNECTED and
    // CONNECTED below list their values in the same order, so a button added here has to be added
    // at the same place in both.
    std::vector<bool> session_buttons() const {
        return {page->_ftp_connect_btn->isEnabled(), page->_ftp_disconnect_btn->isEnabled(),
                page->_ftp_up_btn->isEnabled(),      page->_ftp_refresh_btn->isEnabled(),
                page->_ftp_dl_btn->isEnabled(),      page->_ftp_test_btn->isEnabled(),
                page->_ftp_browse_local_btn->isEnabled()};
    }
    // Names are in column 1, since column 0 holds the icon; -1 means the name is not listed.
    int row_of(const QString& name) const {
        for (int r = 0; r < page->_ftp_file_table->model()->rowCount(); ++r)
            if (page->_ftp_file_table->model()->index(r, 1).data().toString() == name) return r;
        return -1;
    }
};

// Without a session only connect, connection test and the local browse button are on. With one,
// everything but connect is on. A running connect and a failed first listing match neither
// pattern, so those tests check single buttons.
const std::vector<bool> DISCONNECTED{true, false, false, false, false, true, true};
const std::vector<bool> CONNECTED{false, true, true, true, true, true, true};

TEST(FtpBrowserPage, StartsDisconnectedWithDefaults) {
    Page p;
    EXPECT_EQ(p->_ftp_conn, nullptr);
    EXPECT_EQ(p->_ftp_current_dir, "/");
    EXPECT_EQ(p->_ftp_cwd_label->text(), "/");
    EXPECT_EQ(p->_ftp_file_table->model()->columnCount(), 4);
    EXPECT_EQ(p->_ftp_file_table->model()->rowCount(), 0);
    EXPECT_EQ(p->_ftp_port->value(), 22);
    EXPECT_EQ(p->_ftp_port->minimum(), 1);
    EXPECT_EQ(p->_ftp_port->maximum(), 65535);
    EXPECT_TRUE(p->_ftp_sftp->isChecked());
    EXPECT_TRUE(p->_ftp_host->text().isEmpty());
    EXPECT_EQ(p->_ftp_pass->echoMode(), QLineEdit::Password);
    EXPECT_EQ(p.log(), "Not connected.");
    EXPECT_EQ(style_color(p->_ftp_log), "#6688aa");
    EXPECT_EQ(p.session_buttons(), DISCONNECTED);
    // Switches the buttons directly, with no session behind them, to show that the way back
    // restores the exact starting state.
    p->_ftp_set_connected_ui(true);
    EXPECT_EQ(p.session_buttons(), CONNECTED);
    p->_ftp_set_connected_ui(false);
    EXPECT_EQ(p.session_buttons(), DISCONNECTED);
    // Called without a colour, the status line takes the same neutral colour as at the start.
    p->_ftp_set_log("x");
    EXPECT_EQ(style_color(p->_ftp_log), "#6688aa");
}

TEST(FtpBrowserPage, SavesItsFieldsAndLoadsThemAgain) {
    Page p;
    // A port that is neither default nor test port, so a protocol change that put in a port of its
    // own would show.
    p->_ftp_port->setValue(2222);
    p->_ftp_sftp->setChecked(false);  // saves at once, port unchanged
    EXPECT_FALSE(p.rig.config.get("remote_ftp_sftp").get<bool>());
    EXPECT_EQ(p.rig.config.get("remote_ftp_port").get<int>(), 2222);
    // Host and local folder are stored without the blanks around them. The password keeps its
    // blanks, because they can be part of it.
    p->_ftp_host->setText("  host.example  ");
    p->_ftp_pass->setText(" secret ");
    p->_ftp_local_dir->setText(" /tmp/x ");
    // setText does not emit editingFinished, so the test emits it. The signal of this one field
    // saves the others too: host and folder are checked below without a signal of their own.
    emit p->_ftp_pass->editingFinished();
    EXPECT_EQ(p.rig.config.get("remote_ftp_host").get<std::string>(), "host.example");
    EXPECT_EQ(p.rig.config.get("remote_ftp_pass").get<std::string>(), " secret ");
    EXPECT_EQ(p.rig.config.get("remote_ftp_local_dir").get<std::string>(), "/tmp/x");
    p.make();
    EXPECT_EQ(p->_ftp_host->text(), "host.example");
    EXPECT_EQ(p->_ftp_port->value(), 2222);
    EXPECT_FALSE(p->_ftp_sftp->isChecked());
    EXPECT_EQ(p->_ftp_pass->text(), " secret ");
}

TEST(FtpBrowserPage, BlankHostIsRefusedWithoutAThread) {
    Page p;
    p->_ftp_host->setText("   ");
    // The refusal is checked straight after the call, with no event loop in between, so it has to
    // be given on the calling thread.
    p->_ftp_do_connect();
    EXPECT_EQ(p.log(), "Please enter a host.");
    EXPECT_EQ(style_color(p->_ftp_log), "#ff5252");
    EXPECT_TRUE(p->_ftp_connect_btn->isEnabled());
    p->_test_connection("ftp");
    EXPECT_EQ(p.log(), "Please enter a host.");
    // Nothing is selected either, yet the answer is about the connection: the session is checked
    // before the selection.
    p->_ftp_download_selected();
    EXPECT_EQ(p.log(), "Not connected.");
}

TEST(FtpBrowserPage, TableShowsSizesDatesAndDropsStaleListings) {
    Page p;
    // A session object from an empty login, never connected. It is enough for the page to count as
    // having a session, so table and selection rules can be tested without a server.
    p->_ftp_conn = std::make_shared<remote::RemoteSession>(remote::RemoteLogin{});
    auto listing = std::make_shared<std::vector<FtpListingEntry>>(std::vector<FtpListingEntry>{
        remote::listing_entry("dir", true, 4096, "Jan 05 12:00"), remote::listing_entry(" spaced ", false, 1536),
        remote::listing_entry("big", false, 1610612736)});
    // The first argument numbers the listing request. The page takes 5 here and must then ignore 4
    // further down, which is how a slow answer is kept from overwriting a newer folder.
    p->_ftp_populate_table(5, "/pub", listing);
    const QAbstractItemModel* t = p->_ftp_file_table->model();
    const auto text = [&](int r, int c) { return t->index(r, c).data().toString(); };
    ASSERT_EQ(t->rowCount(), 3);
    EXPECT_EQ(text(0, 0), QString::fromUtf8("\U0001F4C1"));
    // A folder shows a dash although the server reported 4096 bytes for it; an entry without a
    // date shows the same dash in its column.
    EXPECT_EQ(text(0, 2), QString::fromUtf8("\u2014"));
    EXPECT_EQ(text(0, 3), "Jan 05 12:00");
    // Blanks around a server name are kept, as the name without them would be a different file.
    EXPECT_EQ(text(1, 1), " spaced ");
    // Sizes in KB are rounded to whole numbers: 1536 / 1024 = 1.5 becomes "2 KB". GB keeps two
    // decimals: 1610612736 / 1024^3 is "1.50 GB".
    EXPECT_EQ(text(1, 2), "2 KB");
    EXPECT_EQ(text(1, 3), QString::fromUtf8("\u2014"));
    EXPECT_EQ(text(2, 2), "1.50 GB");
    EXPECT_FALSE(t->flags(t->index(1, 1)) & Qt::ItemIsEditable);
    EXPECT_EQ(p->_ftp_file_table->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(p->_ftp_cwd_label->text(), "/pub");
    EXPECT_EQ(p.log(), "/pub: 3 entries");
    EXPECT_EQ(p.session_buttons(), CONNECTED);

    // An older listing arriving late changes nothing.
    p->_ftp_populate_table(4, "/old", std::make_shared<std::vector<FtpListingEntry>>());
    EXPECT_EQ(t->rowCount(), 3);
    EXPECT_EQ(p->_ftp_current_dir, "/pub");

    // Selection rules of the download start (a blank local folder is the download folder).
    p->_ftp_local_dir->setText("  ");
    p->_ftp_download_selected();
    EXPECT_EQ(p.log(), "Please select files to download.");
    // Row 0 is the folder, so the selection is not empty but holds no file; this case has its own
    // message, and the button stays on because no download began.
    p->_ftp_file_table->selectRow(0);
    p->_ftp_download_selected();
    EXPECT_EQ(p.log(), "Only folders selected: open a folder and select its files.");
    EXPECT_TRUE(p->_ftp_dl_btn->isEnabled());

    // Progress line: the colour stays, the text follows the report.
    p->_ftp_set_log("started", "#ffab00");
    // One byte short of 1 MB: the unit is chosen before rounding, so 1048575 bytes are still
    // counted in KB and round up to 1024 KB, while the full 1048576 read 1.0 MB. The share of
    // 99.9999 percent rounds to 100.
    p->_ftp_on_dl_progress("a.bin", 1048575, 1048576);
    EXPECT_EQ(p.log(), QString::fromUtf8("\u2B07 a.bin  1024 KB / 1.0 MB  (100%)"));
    EXPECT_EQ(style_color(p->_ftp_log), "#ffab00");
    // With a total of 0 there is no percentage to work out, so the report is dropped and the
    // earlier line stays.
    p->_ftp_on_dl_progress("a.bin", 5, 0);
    EXPECT_EQ(p.log(), QString::fromUtf8("\u2B07 a.bin  1024 KB / 1.0 MB  (100%)"));

    // Double-click on a file or past the end does nothing; go-up and refresh without a session.
    p->_ftp_on_double_click(t->index(1, 1));
    // The table has three rows, so row 7 gives an invalid index, which the handler has to accept
    // quietly.
    p->_ftp_on_double_click(t->index(7, 1));
    // Takes the session away while the page still shows a listing. Refresh then stays silent,
    // while go-up tells the user that the connection is lost.
    p->_ftp_conn.reset();
    p->_ftp_refresh_listing();
    EXPECT_EQ(p.log(), QString::fromUtf8("\u2B07 a.bin  1024 KB / 1.0 MB  (100%)"));
    p->_ftp_go_up();
    EXPECT_EQ(p.log(), "FTP connection lost. Please disconnect and connect again.");
}

// Runs each session test once per protocol: the parameter is true for SFTP and false for FTP.
class FtpBrowserSession : public ::testing::TestWithParam<bool> {};

TEST_P(FtpBrowserSession, ConnectBrowseDownloadAndDisconnect) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    const bool sftp = GetParam();
    Page p;
    ASSERT_TRUE(p.knows_test_hosts());
    testing::RemoteFolder folder(user);
    // One file large enough to report progress, one tiny and one empty, so the zero-length case
    // goes through the same download.
    folder.add_file("sub/a.bin", std::string(300000, 'a'));
    folder.add_file("sub/b.bin", "bee");
    folder.add_file("sub/c.bin", "");
    folder.add_file("top.txt", "top");
    // Neither of the two folder levels exists yet; the download has to create them.
    const fs::path local = p.rig.dir / "downloads" / "new";
    p.fill(user, sftp, folder.path().string(), local);
    // Started before the connect, so the password check at the end covers the login as well as the
    // transfers.
    testing::LogCapture logs;

    // The call returns before the connection stands. The button is off at once, which prevents a
    // second attempt, and the result arrives later through the event loop.
    p->_ftp_do_connect();
    EXPECT_FALSE(p->_ftp_connect_btn->isEnabled());
    ASSERT_TRUE(p.waits_for(": 2 entries")) << p.log().toStdString();
    EXPECT_EQ(p.session_buttons(), CONNECTED);
    EXPECT_EQ(p.row_of("sub"), 0);

    // A double-click in the name column of row 0, which the check above showed to be the folder.
    p->_ftp_on_double_click(p->_ftp_file_table->model()->index(0, 1));
    ASSERT_TRUE(p.waits_for("/sub: 3 entries")) << p.log().toStdString();
    EXPECT_EQ(p->_ftp_current_dir, folder.path().string() + "/sub");

    // Every file of the folder; the button stays off until the closing message.
    std::vector<bool> button_during_progress;
    // With the page as context and the default connection type, the slot runs on the page's own
    // thread even if a worker emits the signal, so reading the button there is allowed.
    QObject::connect(p.page.get(), &FtpRemoteBrowser::_ftp_dl_progress_signal, p.page.get(),
                     [&] { button_during_progress.push_back(p->_ftp_dl_btn->isEnabled()); });
    p->_ftp_file_table->selectAll();
    p->_ftp_download_selected();
    EXPECT_FALSE(p->_ftp_dl_btn->isEnabled());
    ASSERT_TRUE(p.waits_for("3 files downloaded")) << p.log().toStdString();
    EXPECT_EQ(style_color(p->_ftp_log), "#00e676");
    // Only the SFTP closing message contains "at once"; for FTP the words must be absent, so one
    // comparison covers both protocols.
    EXPECT_EQ(p.log().contains("at once"), sftp);
    EXPECT_TRUE(p->_ftp_dl_btn->isEnabled());
    // Needed because the loop below would also pass if no progress had been reported.
    EXPECT_FALSE(button_during_progress.empty());
    for (bool b : button_during_progress) EXPECT_FALSE(b);
    EXPECT_EQ(read_all(local / "a.bin"), std::string(300000, 'a'));
    EXPECT_EQ(read_all(local / "b.bin"), "bee");
    // The file is empty, and read_all cannot tell an empty file from a missing one.
    EXPECT_TRUE(fs::exists(local / "c.bin"));

    p->_ftp_go_up();
    ASSERT_TRUE(p.waits_for(": 2 entries")) << p.log().toStdString();
    EXPECT_EQ(p->_ftp_current_dir, folder.path().string());

    // A missing folder is a listing error; the session stays.
    p->_ftp_navigate(folder.path().string() + "/missing");
    ASSERT_TRUE(p.waits_for("Folder cannot be listed")) << p.log().toStdString();
    EXPECT_NE(p->_ftp_conn, nullptr);
    // The failed move did not change the current folder, so a refresh lists the last good one
    // again, with its two entries.
    p->_ftp_refresh_listing();
    ASSERT_TRUE(p.waits_for(": 2 entries")) << p.log().toStdString();

    p->_ftp_do_disconnect();
    // Shows that the capture really received this page's records; otherwise the password check on
    // the next line would prove nothing.
    EXPECT_FALSE(logs.from(FtpRemoteBrowser::LOGGER_NAME, "FTP listing shown").empty());
    EXPECT_TRUE(logs.never_contains(user.password)) << "the password reached a log record";
    EXPECT_EQ(p->_ftp_conn, nullptr);
    EXPECT_EQ(p->_ftp_file_table->model()->rowCount(), 0);
    EXPECT_EQ(p->_ftp_cwd_label->text(), "/");
    EXPECT_EQ(p.log(), "Disconnected.");
    EXPECT_EQ(p.session_buttons(), DISCONNECTED);
}

TEST_P(FtpBrowserSession, LocalFilesAreNeverReplacedAndNewNamesAreShown) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    const bool sftp = GetParam();
    Page p;
    ASSERT_TRUE(p.knows_test_hosts());
    testing::RemoteFolder folder(user);
    // The two contents differ in letter and length, so a mix-up between the video and the file
    // named like its partial download would be seen.
    const std::string video(300000, 'v'), video_part(200000, 'p');
    folder.add_file("v.mkv", video);
    folder.add_file("v.mkv.part", video_part);
    folder.add_file("other.txt", "the server's");
    const fs::path local = p.rig.dir / "dl";
    fs::create_directories(local);
    // Each stream is a temporary that closes at the end of its statement, so the user's files are
    // complete on disk before the download starts.
    std::ofstream(local / "v.mkv") << "the user's video";
    std::ofstream(local / "v.mkv.part") << "the user's part file";
    std::ofstream(local / "other.txt") << "mine";
    p.fill(user, sftp, folder.path().string(), local);

    p->_ftp_do_connect();
    ASSERT_TRUE(p.waits_for(": 3 entries")) << p.log().toStdString();
    p->_ftp_file_table->selectAll();
    p->_ftp_download_selected();
    ASSERT_TRUE(p.waits_for("3 files downloaded")) << p.log().toStdString();
    EXPECT_EQ(read_all(local / "v.mkv"), "the user's video");
    EXPECT_EQ(read_all(local / "v.mkv.part"), "the user's part file");
    EXPECT_EQ(read_all(local / "other.txt"), "mine");
    // The number goes before the last extension only: "v.mkv" becomes "v (1).mkv", and
    // "v.mkv.part" becomes "v.mkv (1).part".
    EXPECT_EQ(read_all(local / "v (1).mkv"), video);
    EXPECT_EQ(read_all(local / "v.mkv (1).part"), video_part);
    EXPECT_EQ(read_all(local / "other (1).txt"), "the server's");
    // The whole folder is compared, so a temporary file left behind would fail the test. Directory
    // order is unspecified, hence the sort; a blank sorts before a dot, which puts "other (1).txt"
    // ahead of "other.txt".
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(local)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"other (1).txt", "other.txt", "v (1).mkv", "v.mkv", "v.mkv (1).part",
                                               "v.mkv.part"}));
    EXPECT_TRUE(p.log().contains("saved under a new name")) << p.log().toStdString();
    EXPECT_TRUE(p.log().contains(QString::fromUtf8("other.txt \u2192 other (1).txt"))) << p.log().toStdString();
    EXPECT_TRUE(p.log().contains(QString::fromUtf8("v.mkv.part \u2192 v.mkv (1).part"))) << p.log().toStdString();
}

TEST_P(FtpBrowserSession, FailedFilesAreLoggedAndNamedAndServerNamesStayText) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    const bool sftp = GetParam();
    Page p;
    ASSERT_TRUE(p.knows_test_hosts());
    testing::RemoteFolder folder(user);
    folder.add_file("<u>dir/good.bin", "good");
    const fs::path locked = folder.add_file("<u>dir/<b>locked.bin", "unreadable for the server's user");
    // Without read permission the file is still listed, because listing needs rights on the folder
    // only, but opening it fails. That gives one failure in the middle of an otherwise good
    // download.
    fs::permissions(locked, fs::perms::none);
    const fs::path local = p.rig.dir / "dl";
    p.fill(user, sftp, folder.path().string(), local);
    testing::LogCapture logs;

    p->_ftp_do_connect();
    ASSERT_TRUE(p.waits_for(": 1 entry")) << p.log().toStdString();
    p->_ftp_on_double_click(p->_ftp_file_table->model()->index(0, 1));
    ASSERT_TRUE(p.waits_for("/<u>dir: 2 entries")) << p.log().toStdString();
    // Markup in server names is shown as it stands, never interpreted.
    EXPECT_EQ(p->_ftp_cwd_label->text(), QString::fromStdString(folder.path().string() + "/<u>dir"));
    EXPECT_EQ(p->_ftp_cwd_label->textFormat(), Qt::PlainText);
    EXPECT_EQ(p->_ftp_log->textFormat(), Qt::PlainText);

    p->_ftp_file_table->selectAll();
    p->_ftp_download_selected();
    // One failed file does not end the run: the other is delivered, and both counts are in the
    // closing message.
    ASSERT_TRUE(p.waits_for("1 file downloaded, 1 failed")) << p.log().toStdString();
    EXPECT_TRUE(p.log().contains("Failed: <b>locked.bin")) << p.log().toStdString();
    EXPECT_EQ(read_all(local / "good.bin"), "good");
    // Exactly one file means that the failed one left neither an empty nor a partial file.
    EXPECT_EQ(std::distance(fs::directory_iterator(local), fs::directory_iterator()), 1);
    // The failure stays in the log with the file and the reason, after the status line moved on.
    const auto failed = logs.from(FtpRemoteBrowser::LOGGER_NAME, "FTP download failed: <b>locked.bin: ");
    ASSERT_EQ(failed.size(), 1u);
    // The reason differs between the protocols, so the test asks only that some text follows the
    // file name.
    EXPECT_GT(failed[0].message.size(), std::string("FTP download failed: <b>locked.bin: ").size());
    EXPECT_EQ(failed[0].level, spdlog::level::warn);
    EXPECT_TRUE(logs.never_contains(user.password));
}

TEST_P(FtpBrowserSession, FailedFirstListingLeavesAWayOut) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    const bool sftp = GetParam();
    Page p;
    ASSERT_TRUE(p.knows_test_hosts());
    p.fill(user, sftp, "/no/such/folder/here", p.rig.dir / "dl");
    p->_ftp_do_connect();
    ASSERT_TRUE(p.waits_for("Folder cannot be listed")) << p.log().toStdString();
    // The login worked, so there is a session to close and connect stays off. With no listing
    // there is nothing to download, and disconnect is the way to start over.
    EXPECT_FALSE(p->_ftp_connect_btn->isEnabled());
    EXPECT_TRUE(p->_ftp_disconnect_btn->isEnabled());
    EXPECT_FALSE(p->_ftp_dl_btn->isEnabled());
    p->_ftp_do_disconnect();
    EXPECT_EQ(p.session_buttons(), DISCONNECTED);
}

TEST_P(FtpBrowserSession, WrongPasswordAndConnectionTest) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    const bool sftp = GetParam();
    Page p;
    ASSERT_TRUE(p.knows_test_hosts());
    p.fill(user, sftp, "", p.rig.dir / "dl");
    if (!sftp) {
        // FTPS checks the certificate: the test CA is no anchor of the program's own store,
        // so the user is asked; refused, nothing is kept.
        p->set_ftps_ca_file({});
        p->_test_connection("ftp");
        // The question does not block the test: the event loop runs on until the page holds a
        // message box, whose buttons the test then clicks.
        ASSERT_TRUE(eventually_with_events([&] { return p->host_key_question() != nullptr; }));
        EXPECT_EQ(p->host_key_question()->windowTitle(), "Untrusted server certificate");
        p->host_key_question()->button(QMessageBox::No)->click();
        EXPECT_EQ(p.log(), "Certificate not trusted: no connection made.");
        EXPECT_FALSE(fs::exists(p.rig.dir / "data" / "ftps_hosts"));
        p->set_ftps_ca_file(testing::FTP_TEST_DIR / "ca.pem");
    }
    p->_test_connection("ftp");
    ASSERT_TRUE(p.waits_for("passed")) << p.log().toStdString();
    // A passed test keeps no session open; the buttons are as before it.
    EXPECT_EQ(p.session_buttons(), DISCONNECTED);
    // Started only after the passed test, so the counts of one below concern the wrong password
    // alone.
    testing::LogCapture logs;
    p->_ftp_pass->setText("wrong");
    p->_ftp_do_connect();
    ASSERT_TRUE(p.waits_for("Connection failed")) << p.log().toStdString();
    EXPECT_EQ(p->_ftp_conn, nullptr);
    EXPECT_EQ(p.session_buttons(), DISCONNECTED);
    // The failure and its reason stay in the log (the status line moves on).
    const std::string where = std::string(sftp ? "SFTP" : "FTP") + " connect to 127.0.0.1:" +
                              std::to_string(sftp ? testing::SFTP_TEST_PORT : testing::FTP_TEST_PORT) + " failed: ";
    const auto failed = logs.from(FtpRemoteBrowser::LOGGER_NAME, where);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, spdlog::level::warn);
    // 530 is the FTP reply for a login that was refused. SFTP has no such code, so there the
    // record only has to carry more than a few characters of reason.
    if (!sftp) EXPECT_NE(failed[0].message.find("530"), std::string::npos) << failed[0].message;
    else EXPECT_GT(failed[0].message.size(), where.size() + 4) << failed[0].message;
    p->_test_connection("ftp");
    ASSERT_TRUE(p.waits_for("Connection test failed")) << p.log().toStdString();
    EXPECT_EQ(logs.from(FtpRemoteBrowser::LOGGER_NAME, std::string(sftp ? "SFTP" : "FTP") + " connection test to 127.0.0.1:")
                  .size(),
              1u);
    EXPECT_TRUE(logs.never_contains("wrong"));
}

// The local folder field's placeholder says "Download folder": left empty, the files go to
// the download page's folder.
TEST_P(FtpBrowserSession, EmptyLocalFolderMeansTheDownloadFolder) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    const bool sftp = GetParam();
    Page p;
    ASSERT_TRUE(p.knows_test_hosts());
    testing::RemoteFolder folder(user);
    folder.add_file("a.bin", "aaa");
    // The folder does not exist yet and has blanks in its name; the download creates it and names
    // it in the status line.
    const fs::path downloads = p.rig.dir / "the download folder";
    settings::set(p.rig.config, settings::DOWNLOAD_DIR, downloads.string());
    // The empty path becomes an empty text in the local folder field.
    p.fill(user, sftp, folder.path().string(), {});
    EXPECT_EQ(p->_ftp_local_dir->text(), "");
    EXPECT_EQ(p->_ftp_local_dir->placeholderText(), "Download folder");
    p->_ftp_do_connect();
    ASSERT_TRUE(p.waits_for(": 1 entry")) << p.log().toStdString();
    p->_ftp_file_table->selectAll();
    p->_ftp_download_selected();
    ASSERT_TRUE(p.waits_for("1 file downloaded")) << p.log().toStdString();
    EXPECT_TRUE(p.log().contains(QString::fromStdString(downloads.string()))) << p.log().toStdString();
    EXPECT_EQ(read_all(downloads / "a.bin"), "aaa");
}

// Remote names with ESC, BEL, TAB and DEL: saved with "_" in their place, said so on the
// status line, and escaped in every log line (the folder of the listing included).
TEST(FtpBrowserNames, ControlCharactersAreReplacedLocallyAndEscapedInTheLog) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    Page p;
    ASSERT_TRUE(p.knows_test_hosts());
    testing::RemoteFolder folder(user);
    // A hex escape in a C++ string takes in every hex digit after it. Here each is followed by a
    // character that is none, such as "]", "/", "[" or ".", so the bytes are the intended ones;
    // mind this when changing the names.
    folder.add_file("dir\x1b]0;title\x07/esc\x1b[2J.txt", "esc");
    folder.add_file("dir\x1b]0;title\x07/tab\tdel\x7f.txt", "tab");
    const fs::path local = p.rig.dir / "dl";
    p.fill(user, true, folder.path().string(), local);
    testing::LogCapture logs;
    p->_ftp_do_connect();
    ASSERT_TRUE(p.waits_for(": 1 entry")) << p.log().toStdString();
    p->_ftp_on_double_click(p->_ftp_file_table->model()->index(0, 1));
    ASSERT_TRUE(p.waits_for(": 2 entries")) << p.log().toStdString();
    p->_ftp_file_table->selectAll();
    p->_ftp_download_selected();
    ASSERT_TRUE(p.waits_for("2 files downloaded")) << p.log().toStdString();
    // Just the control byte is replaced. The printable rest of the sequence, "[2J", stays in the
    // name.
    EXPECT_EQ(read_all(local / "esc_[2J.txt"), "esc");
    EXPECT_EQ(read_all(local / "tab_del_.txt"), "tab");
    EXPECT_TRUE(p.log().contains("control characters")) << p.log().toStdString();
    // The log writes TAB as \t and the others as \x with two hex digits, so the server's name can
    // still be read from the record without its raw bytes.
    EXPECT_FALSE(logs.from(FtpRemoteBrowser::LOGGER_NAME, "dir\\x1b]0;title\\x07 (2 entries)").empty());
    EXPECT_FALSE(logs.from(FtpRemoteBrowser::LOGGER_NAME, "esc\\x1b[2J.txt saved as esc_[2J.txt").empty());
    EXPECT_FALSE(logs.from(FtpRemoteBrowser::LOGGER_NAME, "tab\\tdel\\x7f.txt saved as tab_del_.txt").empty());
    for (const char c : {'\x1b', '\x07', '\t', '\x7f'})
        EXPECT_TRUE(logs.never_contains(std::string(1, c))) << "raw control character " << int(c) << " in the log";
}

// The names replace the numeric suffixes, so a single protocol can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Protocols, FtpBrowserSession, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sftp" : "Ftp"; });

TEST(FtpBrowserHostKey, UnknownKeyIsAskedAndKeptOnlyWhenAccepted) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    Page p;
    // The folder exists but holds no known_hosts, so the server's key is unknown at the first
    // connect.
    fs::create_directories(p.rig.dir / "data");
    testing::RemoteFolder folder(user);
    p.fill(user, true, folder.path().string(), p.rig.dir / "dl");
    p->_ftp_do_connect();
    ASSERT_TRUE(eventually_with_events([&] { return p->host_key_question() != nullptr; }));
    EXPECT_TRUE(p->host_key_question()->text().contains("SHA256:"));
    // The attempt has already ended while the question is open; no connection is held waiting for
    // the answer.
    EXPECT_TRUE(p->_ftp_connect_btn->isEnabled());
    p->host_key_question()->button(QMessageBox::No)->click();
    EXPECT_EQ(p.log(), "Host key not trusted: no connection made.");
    EXPECT_EQ(p->_ftp_conn, nullptr);

    // Asked again, which shows that the refusal recorded nothing about the key.
    p->_ftp_do_connect();
    ASSERT_TRUE(eventually_with_events([&] { return p->host_key_question() != nullptr; }));
    // Accepting is enough: the listing follows without another connect call from the test.
    p->host_key_question()->button(QMessageBox::Yes)->click();
    ASSERT_TRUE(p.waits_for(": 0 entries")) << p.log().toStdString();
    p->_ftp_do_disconnect();
    // Kept: the next connect asks nothing.
    p->_ftp_do_connect();
    ASSERT_TRUE(p.waits_for(": 0 entries")) << p.log().toStdString();
    EXPECT_EQ(p->host_key_question(), nullptr);
}

// An FTPS server with a certificate the system does not trust: asked like an unknown SSH
// host key, with the certificate's SHA-256 fingerprint; accepted, the session works and
// the next connect asks nothing; another certificate at that host and port later stops
// the connection with its own message, and the log keeps why.
TEST(FtpBrowserCertificate, UnknownCertificateIsAskedKeptAndAChangeStops) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    CORVAN_REQUIRE_SELF_SIGNED_FTPS();
    Page p;
    fs::create_directories(p.rig.dir / "data");
    testing::RemoteFolder folder(user);
    folder.add_file("f.txt", "fetched over TLS");
    p.fill(user, false, folder.path().string(), p.rig.dir / "dl");
    // Replaces the port that fill chose with that of the server whose certificate is self-signed.
    p->_ftp_port->setValue(testing::FTPS_SELF_SIGNED_PORT);
    p->set_ftps_ca_file({});  // the system's trust alone
    testing::LogCapture logs;

    p->_ftp_do_connect();
    ASSERT_TRUE(eventually_with_events([&] { return p->host_key_question() != nullptr; }));
    QMessageBox* box = p->host_key_question();
    EXPECT_EQ(box->windowTitle(), "Untrusted server certificate");
    EXPECT_TRUE(box->text().contains("127.0.0.1:2123")) << box->text().toStdString();
    // Sections count from 0, so this is the fourth line of the question, which holds the
    // fingerprint alone.
    const QString fp = box->text().section('\n', 3, 3);
    EXPECT_TRUE(fp.startsWith("SHA256:")) << box->text().toStdString();
    // 7 characters for "SHA256:", then 32 bytes of two hex digits and a separator each, less the
    // separator after the last: 7 + 96 - 1 = 102.
    EXPECT_EQ(fp.size(), 7 + 32 * 3 - 1);
    EXPECT_TRUE(p.log().contains(fp)) << p.log().toStdString();
    EXPECT_TRUE(p->_ftp_connect_btn->isEnabled());
    box->button(QMessageBox::Yes)->click();
    ASSERT_TRUE(p.waits_for(": 1 entry")) << p.log().toStdString();
    p->_ftp_file_table->selectAll();
    p->_ftp_download_selected();
    ASSERT_TRUE(p.waits_for("1 file downloaded")) << p.log().toStdString();
    EXPECT_EQ(read_all(p.rig.dir / "dl" / "f.txt"), "fetched over TLS");
    p->_ftp_do_disconnect();

    // Kept: the next connect asks nothing.
    p->_ftp_do_connect();
    ASSERT_TRUE(p.waits_for(": 1 entry")) << p.log().toStdString();
    EXPECT_EQ(p->host_key_question(), nullptr);
    p->_ftp_do_disconnect();

    // The certificate kept for the first vsftpd's port is this one; that server shows its own.
    std::ofstream(p.rig.dir / "data" / "ftps_hosts", std::ios::app)
        << "[127.0.0.1]:" << testing::FTP_TEST_PORT << " " << fp.toStdString() << "\n";
    p->_ftp_port->setValue(testing::FTP_TEST_PORT);
    // This CA vouches for the server, so the certificate would pass on its own. The kept
    // fingerprint still decides, and the mismatch stops the connect.
    p->set_ftps_ca_file(testing::FTP_TEST_DIR / "ca.pem");
    p->_ftp_do_connect();
    ASSERT_TRUE(p.waits_for("has CHANGED")) << p.log().toStdString();
    EXPECT_EQ(style_color(p->_ftp_log), "#ff5252");
    // A changed certificate is reported only, never offered for acceptance as an unknown one is.
    EXPECT_EQ(p->host_key_question(), nullptr);
    EXPECT_EQ(p->_ftp_conn, nullptr);
    EXPECT_EQ(p.session_buttons(), DISCONNECTED);
    EXPECT_FALSE(logs.from(FtpRemoteBrowser::LOGGER_NAME, "FTP connect to 127.0.0.1:2121 failed: server certificate changed")
                     .empty());
    EXPECT_TRUE(logs.never_contains(user.password));
}

TEST(FtpBrowserDisconnect, DuringAnFtpTransferAndAListing) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    Page p;
    testing::RemoteFolder folder(user);
    // 64 << 20 is 67108864 bytes, so plenty is left to transfer when the first progress report
    // comes in.
    folder.add_file("big.bin", std::string(64 << 20, 'z'));
    const fs::path local = p.rig.dir / "dl";
    fs::create_directories(local);
    std::ofstream(local / "big.bin") << "keep me";
    p.fill(user, false, folder.path().string(), local);
    p->_ftp_do_connect();
    ASSERT_TRUE(p.waits_for(": 1 entry")) << p.log().toStdString();
    // The transfer is held at its first bytes (on its own thread) until the disconnect asks
    // it to stop, so the file is always cut, however fast the machine moves 64 MB.
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool gate_open = false;
    std::atomic<bool> held{false};
    // Runs from the stop callback and again at the end of the test; opening an open gate changes
    // nothing.
    auto open = [&] {
        {
            // The flag changes under the mutex, so the transfer thread cannot check it, miss the
            // notification and then sleep for good.
            std::lock_guard lock(gate_mu);
            gate_open = true;
        }
        gate_cv.notify_all();
    };
    // A test that fails half-way still lets the transfer go before the page is destroyed.
    const std::shared_ptr<void> open_at_end(nullptr, [&](void*) { open(); });
    // The direct connection makes the slot run on the thread that emits, so the wait holds the
    // transfer and not the event loop. Only the first report with bytes waits: exchange returns
    // true for each later one.
    QObject::connect(
        p.page.get(), &FtpRemoteBrowser::_ftp_dl_progress_signal, p.page.get(),
        [&](const QString&, qint64 done, qint64) {
            if (done <= 0 || held.exchange(true)) return;
            std::unique_lock lock(gate_mu);
            gate_cv.wait(lock, [&] { return gate_open; });
        },
        Qt::DirectConnection);
    p->_ftp_file_table->selectAll();
    p->_ftp_download_selected();
    // From here the transfer is known to be under way and blocked, so the steps below do not
    // depend on timing.
    ASSERT_TRUE(eventually_with_events([&] { return held.load(); }));
    const auto stops = p->worker_stops("ftp-download");
    ASSERT_EQ(stops.size(), 1u);
    // Registered before the disconnect. Once the stop is requested the callback opens the gate, so
    // the transfer wakes up with the request already set and cannot run to its end first.
    std::stop_callback open_gate(stops.front(), open);
    p->_ftp_refresh_listing();  // waits for the connection behind the transfer
    p->_ftp_do_disconnect();
    EXPECT_EQ(p->_ftp_conn, nullptr);
    // The cut transfer still reports its result after the disconnect, counted as a failure.
    ASSERT_TRUE(p.waits_for("0 files downloaded, 1 failed")) << p.log().toStdString();
    // The user's file of the same name is untouched, and the partial download is removed.
    EXPECT_EQ(read_all(local / "big.bin"), "keep me");
    EXPECT_FALSE(fs::exists(local / "big.bin.part"));
    EXPECT_EQ(p.session_buttons(), DISCONNECTED);
}

}  // namespace
}  // namespace corvan

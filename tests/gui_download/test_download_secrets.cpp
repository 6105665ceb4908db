// Passwords on the download page: each intake carries its own password to its task, and
// a password is never shown outside a password field (NZB field, table rows, page log).

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

#include "app/download/download_post.h"
#include "dl_fixture.h"
#include "gui/tabs/dashboard/dash_widgets.h"
#include "gui/tabs/dashboard/dashboard_tab.h"
#include "gui/widgets/queue_table.h"
#include "support/http_server.h"

namespace corvan::testing {
namespace {

namespace fs = std::filesystem;

std::string nzb_for(const std::string& header) {
    return "<?xml version=\"1.0\"?>\n<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\"><file poster=\"p\" date=\"1\" "
           "subject=\"" + header + " [1/1] &quot;a.bin&quot; yEnc (1/1)\"><groups><group>alt.binaries.test</group>"
           "</groups><segments><segment bytes=\"10\" number=\"1\">" + header + "@x</segment></segments></file></nzb>\n";
}

const DownloadTask* task_named(const DownloadTab& page, const std::string& name) {
    for (const auto& t : page.dl_queue()) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

std::string table_text(const QueueTable* table) {
    std::string all;
    for (int r = 0; r < table->rowCount(); ++r) {
        for (int c = 0; c < table->columnCount(); ++c) all += table->text_at(r, c).toStdString() + "\n";
    }
    return all;
}

// A link whose search answers late must not take the password of what came after it:
// link A (held at the search service), then a dropped NZB, then link B.
TEST(DownloadSecrets, EachIntakeCarriesItsOwnPasswordToItsTask) {
    DlRig rig;
    HttpServer server{HttpServer::Tls::Yes};
    server.write_ca((rig.dir / "ca.pem").string());
    auto page = rig.make_page();
    page->set_nzb_net(rig.dir / "ca.pem", {server.url(""), server.url("")});
    server.set("/search?q=HeadA", Route{200, "<a href=\"/details/IDA\">a</a>", {}, {}, false, 0});
    server.set("/search?q=HeadB", Route{200, "<a href=\"/details/IDB\">b</a>"});
    server.set("/nzb?id=IDA", Route{200, nzb_for("HeadA")});
    server.set("/nzb?id=IDB", Route{200, nzb_for("HeadB")});

    page->add_nzblnk({{"title", "A"}, {"header", "HeadA"}, {"password", "pw-a"}});
    ASSERT_TRUE(process_until([&] { return !server.requests().empty(); }));  // A's search is held
    const fs::path dropped = rig.served_nzb("dropped.nzb", "d.bin", 1000);
    page->add_nzb_file(QString::fromStdString(dropped.string()));
    page->add_nzblnk({{"title", "B"}, {"header", "HeadB"}, {"password", "pw-b"}});
    server.release();
    ASSERT_TRUE(process_until([&] { return page->dl_queue().size() == 3; }));

    ASSERT_TRUE(task_named(*page, "dropped") && task_named(*page, "HeadA") && task_named(*page, "HeadB"));
    EXPECT_EQ(task_named(*page, "dropped")->password, "");
    EXPECT_EQ(task_named(*page, "HeadA")->password, "pw-a");
    EXPECT_EQ(task_named(*page, "HeadB")->password, "pw-b");
    EXPECT_EQ(count_lines(page->log_output(), "pw-"), 0);
}

// A link in the NZB field: its password moves into the password field and goes with the
// link's search; the fields are free for the next intake at once.
TEST(DownloadSecrets, ALinkInTheNzbFieldShowsItsPasswordOnlyInThePasswordField) {
    DlRig rig;
    auto page = rig.make_page();
    page->set_nzb_net(std::nullopt, {"https://127.0.0.1:9", "https://127.0.0.1:9"});
    page->nzb_input()->setText("nzblnk:?t=Some%20Title&h=Header.Name&p=hunter2&g=a.b.c");
    EXPECT_EQ(page->nzb_input()->text(), "nzblnk:?t=Some%20Title&h=Header.Name&g=a.b.c");
    EXPECT_EQ(page->password_input()->text(), "hunter2");
    EXPECT_TRUE(page->add_button()->isEnabled());

    page->_add_to_queue();
    EXPECT_EQ(page->nzb_input()->text(), "");
    EXPECT_EQ(page->password_input()->text(), "");
    ASSERT_TRUE(process_until([&] { return count_lines(page->log_output(), "No NZB found") == 1; }));
    EXPECT_EQ(count_lines(page->log_output(), "Password: set"), 1);  // the search kept it
    EXPECT_EQ(count_lines(page->log_output(), "hunter2"), 0);
    // Nothing found: the link and its password are back in their fields for another try.
    EXPECT_EQ(page->nzb_input()->text(), "nzblnk:?t=Some%20Title&h=Header.Name&g=a.b.c");
    EXPECT_EQ(page->password_input()->text(), "hunter2");

    // What the user typed meanwhile is not overwritten.
    page->nzb_input()->setText("nzblnk:?t=Other&h=Other.Header&p=pw2");
    page->_add_to_queue();
    page->nzb_input()->setText("/typed/meanwhile.nzb");
    ASSERT_TRUE(process_until([&] { return count_lines(page->log_output(), "No NZB found") == 2; }));
    EXPECT_EQ(page->nzb_input()->text(), "/typed/meanwhile.nzb");
    EXPECT_EQ(page->password_input()->text(), "pw2");
}

// Outside text of a link (title, header) cannot add lines of its own to the page log.
TEST(DownloadSecrets, LinkTextIsLoggedWithItsLineBreaksEscaped) {
    DlRig rig;
    auto page = rig.make_page();
    page->set_nzb_net(std::nullopt, {"https://127.0.0.1:9", "https://127.0.0.1:9"});
    page->add_nzblnk({{"title", "T\n\u2705 Download completed: fake"}, {"header", "H\r\nX"}, {"password", ""}});
    ASSERT_TRUE(process_until([&] { return count_lines(page->log_output(), "No NZB found") == 1; }));
    EXPECT_EQ(count_lines(page->log_output(), "T\\n\u2705 Download completed: fake"), 2);
    for (const auto& line : log_lines(page->log_output())) {
        EXPECT_NE(line.rfind("\u2705 Download completed", 0), 0u) << line;
    }
}

// An NZB whose name carries the password: the log masks it, and so do the row and the
// "added" line that follow.
TEST(DownloadSecrets, ATaggedNzbNameIsShownWithoutItsPassword) {
    DlRig rig;
    auto page = rig.make_page();
    const fs::path nzb = rig.served_nzb("Show {{ s3cr3t-pw }}.nzb", "s.bin", 1000);
    page->nzb_input()->setText(QString::fromStdString(nzb.string()));
    EXPECT_EQ(page->password_input()->text(), "s3cr3t-pw");
    page->_add_to_queue();
    ASSERT_EQ(page->dl_queue().size(), 1u);
    EXPECT_EQ(page->dl_queue().front().password, "s3cr3t-pw");
    EXPECT_EQ(table_text(page->dl_table()).find("s3cr3t"), std::string::npos) << table_text(page->dl_table());
    EXPECT_EQ(count_lines(page->log_output(), "s3cr3t"), 0);
    // The queue's own copy carries no tag: the task keeps the password.
    EXPECT_EQ(page->dl_queue().front().nzb.filename(), "Show.nzb");
    EXPECT_EQ(page->dl_queue().front().name, "Show");
}

// A failed rename of a password-tagged NZB: the error names the paths, never the password.
TEST(DownloadSecrets, AFailedNzbRenameNamesNoPassword) {
    ScratchDir dir{"corvan-dl-rename"};
    DownloadTask task;
    task.nzb = dir.write("Show {{ s3cr3t-pw }}.nzb", "x");
    task.password = "s3cr3t-pw";
    task.rename_nzb = true;
    task.nzb_password = true;
    // A content name too long for a file name makes the rename fail with the paths in its error.
    const NzbRenameOutcome out = rename_nzb_to_content(task, std::string(300, 'c'));
    ASSERT_EQ(out.kind, NzbRenameOutcome::Kind::Failed);
    EXPECT_EQ(out.error.find("s3cr3t"), std::string::npos) << out.error;
}

// The failure event takes the run's last error line to outside services: a password tag
// in the NZB's path is masked there, and the line is cut between characters, never inside
// one (an event holding broken UTF-8 cannot be sent at all).
TEST(DownloadSecrets, TheFailureEventNamesNoPasswordAndCarriesWholeCharacters) {
    DlRig rig;
    auto page = rig.make_page();
    std::string umlauts;
    for (int i = 0; i < 100; ++i) umlauts += "\u00e4";
    // The two long names differ by one byte, so one of them has the 200-byte mark inside an "ä".
    const std::vector<std::string> names = {"Show {{ s3cr3t-pw }}.nzb", umlauts + ".nzb", "x" + umlauts + ".nzb"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const fs::path served = rig.served_nzb("plain" + std::to_string(i), "f" + std::to_string(i) + ".bin", 1000);
        const fs::path named = served.parent_path() / names[i];
        fs::rename(served, named);
        page->add_nzb_file(QString::fromStdString(named.string()));
    }
    ASSERT_EQ(page->dl_queue().size(), names.size());
    // The queued copies are gone when their downloads start: each run fails naming its NZB.
    for (const auto& t : page->dl_queue()) fs::remove(t.nzb);
    page->_toggle_queue();
    ASSERT_TRUE(process_until([&] { return rig.events.size() == names.size(); }));
    for (const auto& e : rig.events) {
        EXPECT_EQ(e.event, "download_failed");
        const std::string details = e.data.value("error_details", std::string());
        EXPECT_NE(details.find("No such file"), std::string::npos) << details;
        EXPECT_EQ(details.find("s3cr3t"), std::string::npos) << details;
        const std::string nzb_name = e.data.value("nzb_name", std::string());
        EXPECT_FALSE(nzb_name.empty());
        EXPECT_EQ(nzb_name.find("s3cr3t"), std::string::npos) << nzb_name;
        EXPECT_EQ(nzb_name.substr(nzb_name.size() - 4), ".nzb") << nzb_name;  // masked, never cut
        EXPECT_NO_THROW((void)e.data.dump(-1, ' ', true));
    }
}

// A password-tagged NZB of one loose file, given on the download page with the default
// settings: the content lands in a folder named without the tag; the page log, the done
// event, the history and the NZB's new name (the program's own copy: no tag) show the password nowhere.
TEST(DownloadSecrets, ALooseFileOfATaggedNzbGetsAFolderWithoutThePassword) {
    DlRig rig;
    auto page = rig.make_page();
    const std::string pw = "rInIWSTWHMlvpeMO";
    const fs::path nzb = rig.served_nzb("slow200.bin {{ " + pw + " }}.nzb", "slow200.bin", 3000);
    page->add_nzb_file(QString::fromStdString(nzb.string()));
    ASSERT_EQ(page->dl_queue().size(), 1u);
    page->_toggle_queue();
    ASSERT_TRUE(process_until([&] { return !page->dl_active_id() && !rig.events.empty(); }));
    const DownloadTask& done = page->dl_queue().front();
    std::string shown;
    for (const auto& line : log_lines(page->log_output())) shown += line + "\n";
    ASSERT_EQ(done.status, "Completed") << shown;

    EXPECT_TRUE(fs::is_regular_file(rig.dir / "out" / "slow200.bin" / "slow200.bin"));
    for (const auto& e : fs::recursive_directory_iterator(rig.dir / "out")) {
        EXPECT_EQ(e.path().string().find("{{"), std::string::npos) << e.path();
    }
    EXPECT_EQ(count_lines(page->log_output(), pw), 0);
    EXPECT_EQ(count_lines(page->log_output(), "{{ " + pw.substr(0, 1)), 0);
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(rig.events[0].event, "download_done");
    EXPECT_EQ(rig.events[0].data.value("filename", std::string()), "slow200.bin");
    EXPECT_EQ(rig.events[0].data.dump().find(pw), std::string::npos) << rig.events[0].data.dump();
    // The program's own copy in its data folder is named after the content without the
    // password (the queue file keeps that path; the password travels encrypted beside it).
    EXPECT_EQ(done.nzb.filename().string(), "slow200.bin.nzb");

    // The dashboard's row for it shows the NZB's whole path, the tag masked.
    DashboardTab dash(rig.context());
    dash.set_download_tab(page.get());
    dash._switch_queue_tab(1);
    dash._refresh_dl_queue();
    const auto rows = dash.download_rows();
    ASSERT_EQ(rows.size(), 1u);
    const std::string tip = rows[0]->toolTip().toStdString();
    EXPECT_NE(tip.find("slow200.bin.nzb"), std::string::npos) << tip;
    EXPECT_EQ(tip.find(pw), std::string::npos) << tip;
}

// The page's local lookup: the data folder's "nzb" first, then the two NZB folder
// settings when they name a folder; the header before the title.
TEST(DownloadLocalLookup, SearchesTheDataFolderAndTheNzbFolderSettings) {
    DlRig rig;
    const fs::path in_data = rig.dir.write("data/nzb/Other.Show.nzb", "x");
    const fs::path in_output = rig.dir.write("nzbout/My.Header.Part.nzb", "x");
    const fs::path in_dl = rig.dir.write("dlnzb/Some Title {{pw}}.nzb", "x");
    rig.dir.write("dlnzb/sub/Deep.Header.nzb", "x");
    rig.config.update(Json{{"nzb_output_dir", (rig.dir / "nzbout").string()}, {"dl_nzb_dir", (rig.dir / "dlnzb").string()}});
    auto page = rig.make_page();
    struct Case {
        std::string header, title;
        std::optional<fs::path> found;
    };
    const std::vector<Case> cases = {
        {"my.HEADER", "", in_output},
        {"", "some title", in_dl},
        {"no such header", "OTHER", in_data},
        {"other", "some title", in_data},  // the data folder comes first
        {"deep.header", "", std::nullopt},  // no subfolders
        {"", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header + "|" + c.title);
        EXPECT_EQ(page->_search_local_nzb(c.header, c.title), c.found);
    }
    rig.config.set("nzb_output_dir", (rig.dir / "missing").string());
    EXPECT_EQ(page->_search_local_nzb("my.header", ""), std::nullopt);
    EXPECT_TRUE(log_lines(page->log_output()).empty());
}

}  // namespace
}  // namespace corvan::testing

// The download page against INN, offscreen. A release this program posted itself (a
// password-protected split 7z archive with PAR2 files, NZB by the uploader) is dropped on
// the page as an NZB file, the queue is started with the page's own button, and the
// original files arrive byte for byte (the page's log, English chosen, in English), also when one article of a volume was never posted
// (PAR2 repair). A page built again from the same data folder shows the queue as it was
// left and downloads nothing again.
//
// The page's engine reaches INN over TLS with login; the test CA is trusted through
// OpenSSL's SSL_CERT_FILE, the way an administrator adds a private CA. Waits are on the
// page's own state (the active task ends); the bounds only guard a hung run.

#include <gtest/gtest.h>

#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/process_until.h"
#include "download_e2e.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/widgets/queue_table.h"
#include "gui_pages/page_fixture.h"
#include "support/env_override.h"
#include "support/german_text.h"
#include "support/inn.h"
#include "support/full_tmpfs.h"
#include "support/inn_fetch.h"
#include "support/inn_release.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto DOWNLOAD_GUARD = 300s;

// A data folder with settings that point the download side at INN and at folders of the
// test, and the environment the page's engine runs in.
struct DownloadRig {
    testing::ScratchDir home{"corvan-dl-e2e-home"};
    testing::ScopedEnv env{{"HOME", home.path().string()}, {"SSL_CERT_FILE", std::string(test::INN_CA_FILE)}};
    testing::PageRig rig;
    fs::path downloads = rig.dir / "downloads";

    DownloadRig() { dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path()); }

    std::unique_ptr<DownloadTab> page() {
        TabContext ctx = rig.context();
        ctx.app_root = testing::build_dir();
        auto tab = std::make_unique<DownloadTab>(ctx);
        EXPECT_TRUE(corvan::testing::process_until([&] { return tab->restore_done(); })) << "the download queue was never read";
        if (rig.controller) tab->set_shared_safeguards(&rig.controller->connection_budget(), &rig.controller->sevenz_mutex());
        tab->resize(1100, 900);
        tab->show();
        return tab;
    }
};

// What the page's log pane shows, for failure messages.
std::string page_log(const DownloadTab& page) {
    std::ostringstream out;
    for (const auto& line : testing::log_lines(page.log_output())) out << line << "\n";
    return out.str();
}

// A drag from a file manager ending on the page.
void drop_file(DownloadTab& page, const fs::path& file) {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
    const QPointF centre(page.width() / 2.0, page.height() / 2.0);
    QDragEnterEvent enter(centre.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&page, &enter);
    EXPECT_TRUE(enter.isAccepted()) << "the page refused to take the NZB drag";
    QDropEvent drop(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&page, &drop);
    EXPECT_TRUE(drop.isAccepted());
}

struct Case {
    const char* label;
    std::vector<std::pair<std::string, int>> never_posted;  // (volume, segment) nobody posted
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class DownloadPageInn : public ::testing::TestWithParam<Case> {};

TEST_P(DownloadPageInn, DroppedNzbEndsCompletedWithTheOriginalFilesAndStaysDoneAfterARestart) {
    CORVAN_REQUIRE_INN();
    if (find_executable("7zz").empty() || find_executable("par2").empty()) GTEST_SKIP() << "7zz or par2 missing";
    const test::PostedRelease& release = dl_e2e::posted_release();
    DownloadRig rig;

    // The NZB as a user keeps it: the archive password in its name.
    const fs::path nzb = rig.rig.dir.write(fs::path("incoming") / dl_e2e::NZB_NAME,
                                           test::with_missing_articles(testing::read_file(release.nzb),
                                                                       GetParam().never_posted));

    auto page = rig.page();
    ASSERT_TRUE(page->acceptDrops());
    drop_file(*page, nzb);
    ASSERT_EQ(page->dl_queue().size(), 1u) << page_log(*page);
    const DownloadTask queued = page->dl_queue().front();
    EXPECT_EQ(queued.name, "Release");  // the queue's own copy carries no password tag
    EXPECT_EQ(queued.password, dl_e2e::ARCHIVE_PASSWORD);
    EXPECT_TRUE(queued.status.empty());
    EXPECT_FALSE(page->dl_active_id()) << "intake must not start a download";

    page->start_button()->click();
    ASSERT_EQ(page->dl_active_id(), queued.id) << page_log(*page);
    ASSERT_TRUE(testing::process_until([&] { return !page->dl_active_id(); }, DOWNLOAD_GUARD))
        << "the download did not end\n" << page_log(*page);
    const std::string log = page_log(*page);
    ASSERT_EQ(page->dl_queue().size(), 1u) << log;
    EXPECT_EQ(page->dl_queue().front().status, "Completed") << log;
    EXPECT_EQ(page->dl_table()->status_of(queued.id), "Completed") << log;
    // PAR2 files are fetched and used only when an article is missing.
    EXPECT_EQ(log.find("PAR2 repair succeeded") != std::string::npos, !GetParam().never_posted.empty()) << log;
    // English is chosen: every line the run wrote (the engine's included) is English.
    for (const auto& line : testing::german_lines(testing::log_lines(page->log_output()))) ADD_FAILURE() << line;
    EXPECT_EQ(log.find(test::INN_PASSWORD), std::string::npos) << "the server login reached the page log";

    // The content, byte for byte, and nothing of the transport left behind.
    const auto original = test::tree_contents(release.content);
    const auto delivered = test::tree_contents(rig.downloads / "Release");
    EXPECT_EQ(delivered.size(), original.size()) << log;
    for (const auto& [rel, bytes] : original) {
        const auto it = delivered.find(rel);
        ASSERT_NE(it, delivered.end()) << rel << "\n" << log;
        EXPECT_TRUE(it->second == bytes) << rel << " differs";
    }
    for (const auto& e : fs::recursive_directory_iterator(rig.downloads)) {
        const std::string n = e.path().filename().string();
        EXPECT_TRUE(n.find(".7z.") == std::string::npos && e.path().extension() != ".par2") << n;
    }
    // The engine's record of the delivery goes once the queue file holds the end.
    const auto files_in_temp = [&] {
        std::vector<fs::path> left;
        if (!fs::exists(rig.rig.dir / "dl_tmp")) return left;
        for (const auto& e : fs::recursive_directory_iterator(rig.rig.dir / "dl_tmp")) {
            if (e.is_regular_file()) left.push_back(e.path());
        }
        return left;
    };
    EXPECT_TRUE(testing::process_until([&] { return files_in_temp().empty(); }))
        << "left in the temporary folder: " << (files_in_temp().empty() ? fs::path() : files_in_temp().front());
    const auto history = rig.rig.db.get_recent_downloads();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(sqlite::as_text(history.front().at("status")), "completed");
    EXPECT_EQ(sqlite::as_text(history.front().at("content_name")), "Release");

    // The program ends and starts again on the same data folder.
    page->shutdown();
    page.reset();
    auto again = rig.page();
    ASSERT_EQ(again->dl_queue().size(), 1u);
    const DownloadTask restored = again->dl_queue().front();
    EXPECT_EQ(restored.name, queued.name);
    EXPECT_EQ(restored.status, "Completed");
    EXPECT_EQ(restored.password, dl_e2e::ARCHIVE_PASSWORD);
    EXPECT_EQ(again->dl_table()->status_of(restored.id), "Completed");

    // Starting the queue finds nothing left to do.
    again->start_button()->click();
    EXPECT_FALSE(again->dl_active_id()) << page_log(*again);
    EXPECT_FALSE(again->worker_active());
    EXPECT_EQ(again->dl_queue().front().status, "Completed");
    EXPECT_EQ(rig.rig.db.get_recent_downloads().size(), 1u);
    again->shutdown();
}

// The output folder on a full tmpfs of its own: the download ends "Not delivered" with
// its files kept, and once there is room the row's ▶ delivers them byte for byte without
// fetching anything again. Skipped without the right to mount.
TEST(DownloadPageRoom, AnUndeliveredRowIsDeliveredByItsPlayButtonOnceThereIsRoom) {
    CORVAN_REQUIRE_INN();
    DownloadRig rig;
    testing::FullTmpfs out(rig.downloads, "1m");
    if (!out.mounted) GTEST_SKIP() << "no right to mount a tmpfs";
    const std::string data = test::random_bytes(700'000, 77);
    fs::create_directories(rig.rig.dir / "src");
    std::ofstream(rig.rig.dir / "src" / "payload.bin", std::ios::binary) << data;
    const fs::path nzb = test::post_to_inn({rig.rig.dir / "src" / "payload.bin"}, rig.rig.dir / "incoming" / "Room.nzb");

    auto page = rig.page();
    page->set_delivery_space_wait(0ms);
    drop_file(*page, nzb);
    ASSERT_EQ(page->dl_queue().size(), 1u) << page_log(*page);
    const std::int64_t id = page->dl_queue().front().id;
    page->start_button()->click();
    ASSERT_TRUE(testing::process_until([&] { return !page->dl_active_id(); }, DOWNLOAD_GUARD)) << page_log(*page);
    ASSERT_EQ(page->dl_queue().size(), 1u) << page_log(*page);
    EXPECT_EQ(page->dl_queue().front().status, "Undelivered") << page_log(*page);
    EXPECT_EQ(page->dl_table()->status_of(id), "Not delivered") << page_log(*page);
    EXPECT_NE(page_log(*page).find("the fetched files are kept in"), std::string::npos) << page_log(*page);
    // Start queue alone does not run it while nobody asked (a restart neither).
    EXPECT_FALSE(page->dl_active_id());

    out.make_room();
    QueueTable& table = *page->dl_table();
    const QRect play = table.button_rect(table.row_of(id).value(), QueueTable::Button::Play);
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, play.center());
    ASSERT_EQ(page->dl_active_id(), id) << page_log(*page);
    ASSERT_TRUE(testing::process_until([&] { return !page->dl_active_id(); }, DOWNLOAD_GUARD)) << page_log(*page);
    const std::string log = page_log(*page);
    EXPECT_EQ(page->dl_queue().front().status, "Completed") << log;
    EXPECT_TRUE(testing::read_file(rig.downloads / "Room" / "payload.bin") == data) << log;
    EXPECT_NE(log.find("nothing is fetched again"), std::string::npos) << log;
    // One fetch in all: the second run made no run folder.
    std::size_t temp_lines = 0;
    for (std::size_t at = 0; (at = log.find("Temp: ", at)) != std::string::npos; ++at) ++temp_lines;
    EXPECT_EQ(temp_lines, 1u) << log;
    page->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Releases, DownloadPageInn,
                         ::testing::Values(Case{"Intact", {}}, Case{"OneArticleNeverPosted", {{"Release.7z.002", 2}}}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvan

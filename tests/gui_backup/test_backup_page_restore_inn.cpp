// The cloud backup page restores a backup from INN with its real restore worker, English
// chosen: the archive this program's uploader posted (a password-protected split 7z with
// PAR2 files) arrives byte for byte in the chosen folder, and every line the page's log
// shows, the download engine's included, is English.
//
// The worker reaches INN over TLS with login; the test CA is trusted through OpenSSL's
// SSL_CERT_FILE. The wait is on the page's own state (the restore ends); the bound only
// guards a hung run.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTextEdit>

#include <chrono>

#include "gui/tabs/backup/cloud_backup_tab.h"
#include "gui_download_e2e/download_e2e.h"
#include "gui_pages/page_fixture.h"
#include "support/env_override.h"
#include "support/german_text.h"
#include "support/inn.h"
#include "support/inn_fetch.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CloudBackupPageOnInn, RestoreBringsTheFilesBackAndTheLogIsInTheChosenLanguage) {
    CORVAN_REQUIRE_INN();
    if (find_executable("7zz").empty() || find_executable("par2").empty()) GTEST_SKIP() << "7zz or par2 missing";
    testing::ScratchDir home("corvan-restore-e2e-home");
    testing::ScopedEnv env{{"HOME", home.path().string()}, {"SSL_CERT_FILE", std::string(test::INN_CA_FILE)}};
    testing::ScratchDir work("corvan-restore-e2e-post");
    const test::PostedRelease release = test::post_protected_release(work.path(), dl_e2e::ARCHIVE_PASSWORD, 9);

    testing::PageRig rig(false);
    dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path());
    TabContext ctx = rig.context();
    ctx.app_root = testing::build_dir();
    CloudBackupTab page(ctx);
    page.resize(1200, 900);
    page.show();

    const fs::path target = rig.dir / "restored";
    page._rs_nzb->setText(QString::fromStdString(release.nzb.string()));
    page._rs_password->setText(QString::fromUtf8(dl_e2e::ARCHIVE_PASSWORD));
    page._rs_dest->setText(QString::fromStdString(target.string()));
    page._start_restore();
    const auto lines = [&] { return testing::log_lines(page._log_output); };
    auto shown = [&] {
        std::string all;
        for (const auto& l : lines()) all += l + "\n";
        return all;
    };
    ASSERT_TRUE(page.restore_running()) << shown();
    ASSERT_TRUE(testing::process_until([&] { return !page.restore_running(); }, 300s))
        << "the restore did not end\n" << shown();

    const auto original = test::tree_contents(release.content);
    const auto restored = test::tree_contents(target / "Release");
    EXPECT_EQ(restored.size(), original.size()) << shown();
    for (const auto& [rel, bytes] : original) {
        const auto it = restored.find(rel);
        ASSERT_NE(it, restored.end()) << rel << "\n" << shown();
        EXPECT_TRUE(it->second == bytes) << rel << " differs";
    }
    // The engine's lines reached the page (indented below the restore's own lines) ...
    EXPECT_GE(testing::count_lines(page._log_output, "Extracting: "), 1) << shown();
    // ... and nothing the page shows is German.
    for (const auto& line : testing::german_lines(lines())) ADD_FAILURE() << line;
    page.shutdown();
}

// A folder backed up per subfolder twice, and the FIRST run restored from its loose-files
// NZB: the card names both units of that run and restores them in turn (the history keeps
// the older runs), and "finished" stands beside the button only because everything came
// back. Then the older run's subfolder NZB is removed: the same restore says it is partial
// and names the unit it could not find, beside the button and in the log.
std::vector<std::string> names_of(const std::map<std::string, std::string>& tree) {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : tree) out.push_back(name);
    return out;
}

TEST(CloudBackupPageOnInn, AnOlderRunRestoresAllItsUnitsOrSaysWhatIsMissing) {
    CORVAN_REQUIRE_INN();
    if (find_executable("7zz").empty()) GTEST_SKIP() << "7zz missing";
    testing::ScratchDir home("corvan-older-run-home");
    testing::ScopedEnv env{{"HOME", home.path().string()}, {"SSL_CERT_FILE", std::string(test::INN_CA_FILE)}};
    testing::PageRig rig(false);
    dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path());
    const fs::path source = rig.dir / "bk";
    rig.dir.write("bk/a.bin", std::string(40000, '\x5a'));
    rig.dir.write("bk/top.txt", "top of the first run\n");
    rig.dir.write("bk/sub/b.txt", "b of the first run\n");
    rig.dir.write("bk/sub/deeper/c.txt", "c of the first run\n");
    const auto first_tree = test::tree_contents(source);

    TabContext ctx = rig.context();
    ctx.app_root = testing::build_dir();
    CloudBackupTab page(ctx);
    page.resize(1200, 900);
    page.show();
    auto shown = [&] {
        std::string all;
        for (const auto& l : testing::log_lines(page._log_output)) all += l + "\n";
        return all;
    };
    page._on_folder_chosen(QString::fromStdString(source.string()));
    page._bk_password->setText("older-run-pw");
    page._bk_password2->setText("older-run-pw");
    auto back_up = [&] {
        page._start_backup();
        ASSERT_TRUE(page.backup_running()) << shown();
        ASSERT_TRUE(testing::process_until([&] { return !page.backup_running(); }, 300s)) << shown();
    };
    back_up();
    ASSERT_EQ(page.history().size(), 2u) << shown();  // the units "sub" and "bk" (the loose files)
    std::map<std::string, std::string> first_nzb;
    for (const auto& e : page.history()) first_nzb[e.name] = e.nzb;
    rig.dir.write("bk/top.txt", "top of the second run\n");
    rig.dir.write("bk/sub/deeper/c.txt", "c of the second run\n");
    back_up();
    ASSERT_EQ(page.history().size(), 2u);
    for (const auto& e : page.history()) ASSERT_NE(e.nzb, first_nzb[e.name]) << shown();

    auto* landing = page.findChild<QLabel*>("bkRestoreLanding");
    auto* with_units = page.findChild<QCheckBox*>("bkRestoreWithUnits");
    auto* note = page.findChild<QLabel*>("bkRestoreNote");
    ASSERT_TRUE(landing && with_units && note);
    auto restore_first_run = [&](const fs::path& target) {
        page._rs_nzb->setText(QString::fromStdString(first_nzb["bk"]));
        page._rs_password->setText("older-run-pw");
        page._rs_dest->setText(QString::fromStdString(target.string()));
        page._start_restore();
        ASSERT_TRUE(testing::process_until([&] { return !page.restore_running(); }, 300s)) << shown();
    };

    const fs::path target = rig.dir / "restored";
    page._rs_nzb->setText(QString::fromStdString(first_nzb["bk"]));
    EXPECT_TRUE(with_units->isVisibleTo(&page));
    EXPECT_TRUE(landing->text().endsWith(page._t("backup.restore_covers", {{"units", std::string("bk, sub")}})))
        << landing->text().toStdString();
    restore_first_run(target);
    EXPECT_EQ(names_of(test::tree_contents(target / "bk")), names_of(first_tree)) << shown();
    EXPECT_TRUE(test::tree_contents(target / "bk") == first_tree) << "the first run's contents differ";
    EXPECT_TRUE(note->isVisibleTo(&page));
    EXPECT_TRUE(note->text().startsWith(page._t("bk.restore_done"))) << note->text().toStdString();

    // The first run's subfolder NZB is gone: the restore brings the loose files and says
    // what it could not find.
    fs::remove(first_nzb["sub"]);
    const fs::path partial = rig.dir / "partial";
    restore_first_run(partial);
    EXPECT_TRUE(fs::is_regular_file(partial / "bk" / "top.txt")) << shown();
    EXPECT_FALSE(fs::exists(partial / "bk" / "sub"));
    const QString missing = page._t("bk.restore_partial_missing", {{"units", std::string("sub")}});
    EXPECT_TRUE(note->text().contains(missing)) << note->text().toStdString();
    EXPECT_FALSE(note->text().contains(page._t("bk.restore_done")));
    EXPECT_EQ(testing::count_lines(page._log_output, missing.toStdString()), 1) << shown();
    page.shutdown();
}

}  // namespace
}  // namespace corvan

// The cloud backup page restores a backup from INN with its real restore worker, English
// chosen: the archive this program's uploader posted (a password-protected split 7z with
// PAR2 files) arrives byte for byte in the chosen folder, and every line the page's log
// shows, the download engine's included, is English.
//
// The worker reaches INN over TLS with login; the test CA is trusted through OpenSSL's
// SSL_CERT_FILE. The wait is on the page's own state (the restore ends); the bound only
// guards a hung run.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvan

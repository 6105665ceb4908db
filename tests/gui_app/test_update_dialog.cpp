// The update dialog driven through its buttons against a loopback HTTPS endpoint.

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>

#include "../app/controller_rig.h"
#include "../app/update_rig.h"
#include "gui/dialogs/update_dialog.h"
#include "i18n/translator.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::process_until;
using testing::Route;
using testing::UpdateRig;

// The program file's text is what the tests tell versions apart by: "new program" in the
// application folder means the package was installed, "old program" that the folder was left
// alone. Its mode is octal, 0755.
std::vector<testing::Member> release_files() {
    return {{"src/new.txt", "new src"}, {"resources/r.txt", "new res"}, {"corvan", "new program", '0', 0755}};
}

// No translator is handed to the dialog here, so each text comes out as its key and the checks
// compare keys instead of wording. Only the version is filled in, which is why the rows for date
// and size have to be missing.
TEST(UpdateDialog, OfferShowsTheReleaseWithTheTranslationKeys) {
    UpdateRig rig;
    auto checker = rig.checker();
    UpdateInfo info;
    info.version = "1.2.0";
    UpdateDialog dialog(checker, info);
    EXPECT_EQ(dialog.windowTitle(), "upd.title");
    EXPECT_GE(dialog.minimumWidth(), 520);
    EXPECT_GE(dialog.minimumHeight(), 400);
    QStringList labels;
    // Collects the text of every label below the dialog, so the checks hold wherever a label sits
    // in the layout.
    for (auto* l : dialog.findChildren<QLabel*>()) labels << l->text();
    EXPECT_TRUE(labels.contains("upd.header"));
    EXPECT_TRUE(labels.contains("upd.installed"));
    EXPECT_FALSE(labels.contains("upd.published"));  // no date, no size
    EXPECT_FALSE(labels.contains("upd.size"));
    EXPECT_EQ(dialog.changelog_view()->toPlainText().trimmed(), "upd.no_details");
    EXPECT_EQ(dialog.update_button()->text(), "upd.update_now");
    // The dialog is never shown, so isVisible() would be false for any child. isVisibleTo() tells
    // whether the bar would appear once the dialog does.
    EXPECT_FALSE(dialog.progress_bar()->isVisibleTo(&dialog));
}

// One button carries the whole flow: the first click downloads and installs, the second, after its
// text has changed, accepts the dialog and calls the restart handler.
TEST(UpdateDialog, DownloadInstallAndRestart) {
    UpdateRig rig;
    const UpdateInfo release = rig.publish("1.2.0", "corvan-1.2.0.zip", release_files());
    auto checker = rig.checker();
    UpdateDialog dialog(checker, release);
    int restarts = 0;
    dialog.set_restart_handler([&] { ++restarts; });
    bool installed = false;
    // A finish with ok false leaves the flag false, so a failed install cannot satisfy the wait
    // below.
    QObject::connect(&dialog, &UpdateDialog::install_finished, [&](bool ok) { installed = ok; });
    dialog.update_button()->click();
    ASSERT_TRUE(process_until([&] { return installed; }));
    EXPECT_EQ(testing::read_file(rig.app / "corvan"), "new program");
    EXPECT_EQ(dialog.progress_bar()->value(), 100);
    EXPECT_EQ(dialog.status_label()->text(), "upd.installed_ok");
    EXPECT_EQ(dialog.skip_button()->text(), "upd.restart_later");
    // Must stop the test on a mismatch, since the next click relies on the button having taken on
    // its restart role.
    ASSERT_EQ(dialog.update_button()->text(), "upd.restart_now");
    dialog.update_button()->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(restarts, 1);
}

TEST(UpdateDialog, AFailureOffersOneRetry) {
    UpdateRig rig;
    UpdateInfo release = rig.publish("1.2.0", "p.zip", release_files());
    // Keeps the real bytes before the route is replaced; the release still describes this package,
    // so serving them again lets the retry succeed.
    const std::string good = testing::read_file(rig.dir / "pkg" / "p.zip");
    rig.server.set("/dl/p.zip", Route{200, "not the package", {}, {}, false, {}});
    auto checker = rig.checker();
    UpdateDialog dialog(checker, release);
    dialog.update_button()->click();
    ASSERT_TRUE(process_until([&] { return dialog.update_button()->text() == "upd.retry"; }));
    EXPECT_EQ(dialog.status_label()->text(), "upd.error");
    EXPECT_TRUE(dialog.skip_button()->isEnabled());
    EXPECT_EQ(testing::read_file(rig.app / "corvan"), "old program");

    rig.server.set("/dl/p.zip", Route{200, good, {}, {}, false, {}});
    bool installed = false;
    QObject::connect(&dialog, &UpdateDialog::install_finished, [&](bool ok) { installed = ok; });
    // Counted after the failed attempt, so the check below sees the retry alone; a click handled
    // twice would add two requests.
    const auto before = rig.server.requests().size();
    dialog.update_button()->click();
    ASSERT_TRUE(process_until([&] { return installed; }));
    EXPECT_EQ(rig.server.requests().size(), before + 1);  // one click, one download
}

// A download that gives no package says why, in the dialog's language, and leaves no file:
// a package that is not the signed one (tampered with, or cut off with no length to tell)
// is deleted, so "Retry" fetches it anew rather than meeting the same file.
TEST(UpdateDialog, AFailedDownloadSaysWhyAndLeavesNoPackage) {
    struct Case {
        const char* what;
        Route route;
        const char* key;
    };
    // This rig only supplies the package bytes from which the cases are built; each case then runs
    // in a rig of its own, so no file or route carries over.
    UpdateRig probe;
    const std::string good = [&] {
        probe.publish("1.2.0", "p.zip", release_files());
        return testing::read_file(probe.dir / "pkg" / "p.zip");
    }();
    // The tampered body is as long as the real package, so its length gives nothing away. The two
    // cut bodies are the same half: with no length announced the transfer looks complete and the
    // signature check refuses it, while with good.size() announced the transfer itself falls short
    // and counts as a failed download.
    const Case cases[] = {
        {"tampered package", Route{200, std::string(good.size(), 'x'), {}, {}, false, {}}, "upd.package_not_signed"},
        {"cut off, no length", Route{200, good.substr(0, good.size() / 2), {}, {}, true, {}}, "upd.package_not_signed"},
        {"cut off, length announced", Route{200, good.substr(0, good.size() / 2), {}, good.size(), false, {}},
         "upd.download_failed"},
        {"server error", Route{500, "no", {}, {}, false, {}}, "upd.download_failed"},
    };
    // Lives outside the loop because the dialogs receive its address.
    const Translator tr{fs::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateRig rig;
        const UpdateInfo release = rig.publish("1.2.0", "p.zip", release_files());
        rig.server.set("/dl/p.zip", c.route);
        auto checker = rig.checker();
        UpdateDialog dialog(checker, release, &tr);
        dialog.update_button()->click();
        ASSERT_TRUE(process_until([&] { return dialog.update_button()->text().toStdString() == tr.t("upd.retry"); }));
        EXPECT_EQ(dialog.status_label()->text().toStdString(), tr.t("upd.error", {{"error", tr.t(c.key)}}));
        std::error_code ec;
        EXPECT_FALSE(fs::exists(rig.data / "updates" / "p.zip", ec)) << "the failed package was left behind";
    }
}

TEST(UpdateDialog, ClosingDuringTheDownloadCancelsItAndInstallsNothing) {
    UpdateRig rig;
    UpdateInfo release = rig.publish("1.2.0", "big.tar.gz", {{"src/blob", std::string(3 << 20, 'b')}});
    const std::string bytes = testing::read_file(rig.dir / "pkg" / "big.tar.gz");
    // The last field holds the server back after half of the body until release() is called, which
    // keeps the download open while the dialog is closed.
    rig.server.set("/dl/big.tar.gz", Route{200, bytes, {}, {}, false, std::size_t(bytes.size() / 2)});
    auto checker = rig.checker();
    UpdateDialog dialog(checker, release);
    dialog.show();
    dialog.update_button()->click();
    // Progress above zero proves that data has arrived, so the close falls within the transfer and
    // not before it.
    ASSERT_TRUE(process_until([&] { return dialog.progress_bar()->value() > 0; }));
    dialog.reject();  // Skip, Escape and the close control all end here
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    // Checked before any further events are processed: reject() itself has to end the busy state.
    EXPECT_FALSE(dialog.busy());
    rig.server.release();
    // Whatever still arrives changes nothing.
    QCoreApplication::processEvents();
    // The transfer stopped at the close: the package never arrives whole, however long
    // the released server goes on sending.
    const fs::path package = rig.data / "updates" / "big.tar.gz";
    std::error_code ec;
    // Either no file or a partial one is accepted. Existence is tested first because file_size()
    // on a missing file returns the largest value, which would fail the comparison.
    EXPECT_TRUE(!fs::exists(package, ec) || fs::file_size(package, ec) < bytes.size());
    const auto requests = rig.server.requests().size();
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.server.requests().size(), requests);  // and it is not fetched again
    EXPECT_EQ(testing::read_file(rig.app / "corvan"), "old program");
    // Neither unpacking nor replacing has begun: there is no extraction folder, and the old source
    // file is still in place.
    EXPECT_FALSE(fs::exists(rig.data / "update_extract"));
    EXPECT_TRUE(fs::exists(rig.app / "src" / "old.txt"));
}

}  // namespace
}  // namespace corvan

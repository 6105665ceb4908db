// The speed-test window against a loopback server.

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>

#include <gtest/gtest.h>

#include "gui/dialogs/speedtest_dialog.h"
#include "support/process_until.h"
#include "support/speed_server.h"

using namespace corvan;

namespace {
std::vector<speedtest::SpeedTestServer> loopback(const corvan::testing::SpeedServer& s, bool with_upload) {
    return {{"loopback", s.url("/file"), with_upload ? s.url("/upload") : "", {}}};
}
bool wait_phase(SpeedtestDialog& d, const QString& phase) {
    QSignalSpy spy(&d, &SpeedtestDialog::updated);
    return corvan::testing::process_until([&] {
        for (const auto& args : spy) {
            if (args.at(0).toString() == phase) return true;
        }
        return false;
    });
}
}  // namespace

TEST(SpeedtestDialog, OpensIdle) {
    SpeedtestDialog d;
    EXPECT_EQ(d.windowTitle(), QString::fromUtf8("Speedtest \u2014 Download & Upload"));
    EXPECT_EQ(d.server_combo()->count(), 16);
    EXPECT_EQ(d.unit_combo()->currentText(), "MB/s");
    EXPECT_EQ(d.thread_spin()->value(), 30);
    EXPECT_FALSE(d.stop_button()->isEnabled());
}

TEST(SpeedtestDialog, RunsAgainstLoopbackAndShowsNaForUploadLessServers) {
    corvan::testing::SpeedServer server;
    SpeedtestDialog d(nullptr, loopback(server, false));
    d.set_timing(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    d.set_duration_override(std::chrono::milliseconds(500));
    d.thread_spin()->setValue(2);
    QSignalSpy spy(&d, &SpeedtestDialog::updated);
    d.start_button()->click();
    EXPECT_FALSE(d.start_button()->isEnabled());
    ASSERT_TRUE(corvan::testing::process_until([&] { return !spy.isEmpty() && spy.last().at(0).toString() == "done"; }));
    EXPECT_EQ(d.start_button()->text(), "Re-run Test");
    EXPECT_GT(d.avg_dl(), 0.0);
    EXPECT_EQ(d.dl_progress()->value(), 100);
    EXPECT_EQ(d.ul_speed_label()->text(), "n/a");
    EXPECT_TRUE(d.status_label()->text().startsWith("Download: "));
    // A unit switch re-renders the figures.
    d.unit_combo()->setCurrentIndex(0);
    EXPECT_TRUE(d.dl_speed_label()->text().endsWith("bit/s"));
}

TEST(SpeedtestDialog, StopMidPhaseAndCloseFreesTheWindow) {
    corvan::testing::SpeedServer server;
    server.throttle_bps = 1048576;
    QPointer<SpeedtestDialog> d = new SpeedtestDialog(nullptr, loopback(server, true));
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->set_timing(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    d->thread_spin()->setValue(4);
    d->open();
    d->start_button()->click();
    ASSERT_TRUE(corvan::testing::process_until([&] { return d->dl_peak_label()->text() != QString::fromUtf8("Peak: \u2014"); }));
    d->stop_button()->click();
    ASSERT_TRUE(wait_phase(*d, "done"));
    EXPECT_EQ(d->ul_speed_label()->text(), QString::fromUtf8("\u2014"));  // no upload phase after a stop

    // Closing mid-run stops the run; the window is freed and every stream joined.
    d->start_button()->click();
    ASSERT_TRUE(d->running());
    d->close_button()->click();
    ASSERT_TRUE(corvan::testing::process_until([&] { return d.isNull(); }));
}

// "Re-run" pressed as soon as the "done" report is shown starts the next run.
TEST(SpeedtestDialog, ReRunRightAfterDoneStartsTheNextRun) {
    corvan::testing::SpeedServer server;
    SpeedtestDialog d(nullptr, loopback(server, false));
    d.set_timing(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    d.set_duration_override(std::chrono::milliseconds(200));
    d.thread_spin()->setValue(1);
    int done = 0;
    bool rerun_started = false;
    QObject::connect(&d, &SpeedtestDialog::updated, &d, [&](const QString& phase) {
        if (phase != "done") return;
        if (++done == 1) {
            d.start_button()->click();
            rerun_started = d.running() && !d.start_button()->isEnabled();
        }
    });
    d.start_button()->click();
    ASSERT_TRUE(corvan::testing::process_until([&] { return done == 2; }));
    EXPECT_TRUE(rerun_started);
}

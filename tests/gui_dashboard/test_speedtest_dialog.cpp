// The speed-test window against a loopback server.

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gui/dialogs/speedtest_dialog.h"
#include "gui/gui_text.h"
#include "support/refusing_port.h"
#include "support/process_until.h"
#include "support/speed_server.h"

using namespace corvan;

namespace {
// A parent that carries a translator, as the main window does.
class TranslatingParent : public QWidget, public TranslatorSource {
public:
    // The texts come from the locale files in the source tree, so a change to those files changes
    // what these tests read.
    explicit TranslatingParent(const std::string& language = "en")
        : _tr(std::filesystem::path(CORVAN_SOURCE_DIR) / "src/i18n/locales", language) {}
    // The interface hands out a mutable pointer from a const method, hence the cast. The pointer
    // leads into this object, so the tests declare the parent before the dialog and it is
    // destroyed after it.
    Translator* translator() const override { return const_cast<Translator*>(&_tr); }

private:
    Translator _tr;
};

// Every text the dialog shows: title, labels, group titles, buttons, choices.
QStringList shown_texts(const SpeedtestDialog& d) {
    // Reads the widgets as they are at the moment of the call. A test that wants both the idle and
    // the finished texts must call it twice.
    QStringList out{d.windowTitle()};
    for (const auto* l : d.findChildren<QLabel*>()) out << l->text();
    for (const auto* g : d.findChildren<QGroupBox*>()) out << g->title();
    for (const auto* b : d.findChildren<QPushButton*>()) out << b->text();
    for (const auto* c : d.findChildren<QComboBox*>()) {
        // Takes every choice and not just the current one, so a wrong text further down a closed
        // list is found too.
        for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
    }
    return out;
}

// Builds a server table with a single entry, which replaces the dialog's own choices. Only
// with_upload points the entry at the server's /upload path; the tests that pass false expect the
// upload figures to read "n/a".
std::vector<speedtest::SpeedTestServer> loopback(const corvan::testing::SpeedServer& s, bool with_upload) {
    return {{"loopback", s.url("/file"), with_upload ? s.url("/upload") : "", {}}};
}
// The spy starts listening here, so a phase reported before the call is missed. Call it right
// after the action whose report is awaited.
bool wait_phase(SpeedtestDialog& d, const QString& phase) {
    QSignalSpy spy(&d, &SpeedtestDialog::updated);
    return corvan::testing::process_until([&] {
        // Looks through all reports collected so far and not only the last, so a phase that is
        // quickly followed by another one still counts.
        for (const auto& args : spy) {
            if (args.at(0).toString() == phase) return true;
        }
        return false;
    });
}
}  // namespace

TEST(SpeedtestDialog, OpensIdle) {
    TranslatingParent window;
    SpeedtestDialog d(&window);
    EXPECT_EQ(d.windowTitle(), QString::fromUtf8("Speedtest \u2014 Download & Upload"));
    // No server table is passed here, so this counts the dialog's default choices; adding or
    // removing one changes the number.
    EXPECT_EQ(d.server_combo()->count(), 16);
    EXPECT_EQ(d.unit_combo()->currentText(), "MB/s");
    EXPECT_EQ(d.thread_spin()->value(), 30);
    EXPECT_FALSE(d.stop_button()->isEnabled());
}

TEST(SpeedtestDialog, RunsAgainstLoopbackAndShowsNaForUploadLessServers) {
    corvan::testing::SpeedServer server;
    TranslatingParent window;
    SpeedtestDialog d(&window, loopback(server, false));
    d.set_timing(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    // Replaces the duration chosen in the window, which would make the test far longer.
    d.set_duration_override(std::chrono::milliseconds(500));
    d.thread_spin()->setValue(2);
    QSignalSpy spy(&d, &SpeedtestDialog::updated);
    d.start_button()->click();
    // The click itself must disable the button, before any event is processed, so that a second
    // click cannot start another run.
    EXPECT_FALSE(d.start_button()->isEnabled());
    // The emptiness check has to come first, because last() may not be called on an empty list.
    ASSERT_TRUE(corvan::testing::process_until([&] { return !spy.isEmpty() && spy.last().at(0).toString() == "done"; }));
    EXPECT_EQ(d.start_button()->text(), "Re-run Test");
    EXPECT_GT(d.avg_dl(), 0.0);
    EXPECT_EQ(d.dl_progress()->value(), 100);
    // "n/a" means that the server offers no upload. It differs from the dash, which stands for a
    // figure that was not measured, as after a stop.
    EXPECT_EQ(d.ul_speed_label()->text(), "n/a");
    EXPECT_TRUE(d.status_label()->text().startsWith("Download: "));
    // A unit switch re-renders the figures.
    d.unit_combo()->setCurrentIndex(0);
    // The window opened with MB/s, so a text ending in "bit/s" can only come from the switch; no
    // new run is started in between.
    EXPECT_TRUE(d.dl_speed_label()->text().endsWith("bit/s"));
}

TEST(SpeedtestDialog, StopMidPhaseAndCloseFreesTheWindow) {
    corvan::testing::SpeedServer server;
    // Slows the server down while the download is stopped in mid-phase. No duration override is
    // set in this test, so it has to end its runs itself.
    server.throttle_bps = 1048576;
    TranslatingParent window;
    // WA_DeleteOnClose deletes the dialog, so it must live on the heap, and the QPointer turns
    // null once that has happened. If an assertion ends the test early, the parent deletes it
    // instead.
    QPointer<SpeedtestDialog> d = new SpeedtestDialog(&window, loopback(server, true));
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->set_timing(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    d->thread_spin()->setValue(4);
    d->open();
    d->start_button()->click();
    // The peak label keeps its dash until a first figure arrives, so leaving it shows that the
    // download phase is really under way when stop is pressed.
    ASSERT_TRUE(corvan::testing::process_until([&] { return d->dl_peak_label()->text() != QString::fromUtf8("Peak: \u2014"); }));
    d->stop_button()->click();
    // A stop by the user ends in "done", whereas a run that fails ends in "error".
    ASSERT_TRUE(wait_phase(*d, "done"));
    EXPECT_EQ(d->ul_speed_label()->text(), QString::fromUtf8("\u2014"));  // no upload phase after a stop

    // Closing mid-run stops the run; the window is freed and every stream joined.
    d->start_button()->click();
    ASSERT_TRUE(d->running());
    d->close_button()->click();
    // From here on the dialog may vanish during any event, so the condition asks only the QPointer
    // and never touches the dialog.
    ASSERT_TRUE(corvan::testing::process_until([&] { return d.isNull(); }));
}

// "Re-run" pressed as soon as the "done" report is shown starts the next run.
TEST(SpeedtestDialog, ReRunRightAfterDoneStartsTheNextRun) {
    corvan::testing::SpeedServer server;
    TranslatingParent window;
    SpeedtestDialog d(&window, loopback(server, false));
    d.set_timing(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    d.set_duration_override(std::chrono::milliseconds(200));
    d.thread_spin()->setValue(1);
    int done = 0;
    bool rerun_started = false;
    QObject::connect(&d, &SpeedtestDialog::updated, &d, [&](const QString& phase) {
        if (phase != "done") return;
        // Only the first "done" starts another run; without the count each finished run would
        // start the next one endlessly.
        if (++done == 1) {
            d.start_button()->click();
            // Must be noted inside the handler: when the wait below returns, the second run is
            // over and running() no longer tells whether the click took effect.
            rerun_started = d.running() && !d.start_button()->isEnabled();
        }
    });
    d.start_button()->click();
    ASSERT_TRUE(corvan::testing::process_until([&] { return done == 2; }));
    EXPECT_TRUE(rerun_started);
}

// An endpoint that cannot be reached ends the run at once and the status line says why,
// in the user's language. The phase lasts ten minutes: a run that waited it out would
// never report in time.
TEST(SpeedtestDialog, AnUnreachableServerShowsWhyAtOnce) {
    // Has to outlive the loop, since two of the cases use its address.
    const corvan::testing::RefusingPort closed;
    const std::string refused = closed.url("/file");

    struct Case {
        const char* language;
        std::string url;
        const char* shown;
    };
    // Two kinds of failure, each in both languages. The top-level name "invalid" is reserved and
    // never resolves, so the first kind needs no particular network setup.
    const std::vector<Case> cases{
        {"en", "http://speedtest.invalid/file", "Test stopped: the server name speedtest.invalid could not be resolved"},
        {"de", "http://speedtest.invalid/file",
         "Test abgebrochen: Der Servername speedtest.invalid konnte nicht aufgel\u00f6st werden"},
        {"en", refused, "Test stopped: no connection to 127.0.0.1 (refused or unreachable)"},
        {"de", refused, "Test abgebrochen: Keine Verbindung zu 127.0.0.1 (abgewiesen oder nicht erreichbar)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.url);
        TranslatingParent parent(c.language);
        // Both addresses fail. The dash expected for the upload therefore shows that the phase was
        // skipped, not that the server had none, which would read "n/a".
        auto* d = new SpeedtestDialog(&parent, {{"unreachable", c.url, c.url, {}}});
        d->set_timing(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
        d->set_duration_override(std::chrono::minutes(10));
        d->thread_spin()->setValue(4);
        QSignalSpy spy(d, &SpeedtestDialog::updated);
        d->start_button()->click();
        // Waits for the error report and for the end of the run, because the button states checked
        // below belong to the finished run.
        ASSERT_TRUE(corvan::testing::process_until([&] { return !spy.isEmpty() && !d->running() &&
                                                               spy.last().at(0).toString() == "error"; }));
        EXPECT_EQ(d->status_label()->text(), QString::fromUtf8(c.shown));
        EXPECT_TRUE(d->start_button()->isEnabled());
        EXPECT_FALSE(d->stop_button()->isEnabled());
        EXPECT_EQ(d->ul_speed_label()->text(), QString::fromUtf8("\u2014"));  // no upload phase after the failure
        // Deleted while its parent still exists; the parent goes at the end of this pass. After a
        // failed ASSERT the parent deletes the dialog.
        delete d;
    }
}

// The window, its choices and the run's reports are in the language of the main window:
// English shows no German text, German shows the German ones; no key shows through.
TEST(SpeedtestDialog, ShowsItsTextsAndReportsInTheWindowsLanguage) {
    // Fragments are matched with case and anywhere in a text, so "Schlie" finds longer words
    // without spelling out their special letters, and the blank in "Nur " keeps it from matching
    // inside a word.
    const QStringList german_words = {"Spitze", "Verbindungen", "Einheit", "Dauer", "Bereit", "starten",
                                      "Schlie", "Nur ", "Schnell", "gestoppt", "k. A."};
    for (const std::string language : {"en", "de"}) {
        SCOPED_TRACE(language);
        corvan::testing::SpeedServer server;
        TranslatingParent window(language);
        SpeedtestDialog d(&window, loopback(server, false));
        d.set_timing(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
        d.set_duration_override(std::chrono::milliseconds(300));
        d.thread_spin()->setValue(1);
        QStringList reports;
        // The status line is overwritten during the run, so each report is kept here to check the
        // passing texts as well.
        QObject::connect(&d, &SpeedtestDialog::updated, &d,
                         [&reports](const QString&, double, double, const QString& status) { reports << status; });
        // Must be taken before the click: the start button reads "Start Test" only until the first
        // run and "Re-run Test" afterwards.
        const QStringList idle = shown_texts(d);
        d.start_button()->click();
        ASSERT_TRUE(corvan::testing::process_until([&] { return !d.running() && d.start_button()->isEnabled(); }));
        const QStringList texts = idle + shown_texts(d) + reports;
        for (const QString& t : texts) {
            EXPECT_FALSE(t.contains("speed.")) << t.toStdString();
            EXPECT_FALSE(t.startsWith("@@")) << t.toStdString();
            // Checked in one direction only, since German texts may share words such as "Download"
            // with the English ones.
            if (language == "en") {
                for (const QString& w : german_words) EXPECT_FALSE(t.contains(w)) << t.toStdString();
            }
        }
        if (language == "en") {
            EXPECT_TRUE(idle.contains("Start Test"));
            EXPECT_TRUE(idle.contains("Duration:"));
            EXPECT_EQ(d.start_button()->text(), "Re-run Test");
            EXPECT_EQ(d.ul_peak_label()->text(), "Peak: n/a");
            EXPECT_TRUE(d.status_label()->text().startsWith("Download: ")) << d.status_label()->text().toStdString();
        } else {
            EXPECT_TRUE(idle.contains("Test starten"));
            EXPECT_TRUE(idle.contains("Dauer:"));
            EXPECT_TRUE(idle.contains("Schnell (10 s)"));
            EXPECT_TRUE(idle.contains("Nur Download"));
            EXPECT_EQ(d.start_button()->text(), "Erneut testen");
            EXPECT_EQ(d.ul_speed_label()->text(), "k. A.");
            EXPECT_EQ(d.ul_peak_label()->text(), "Spitze: k. A.");
            // These words appear while the run is going on, so only the collected reports can
            // prove them; the filter also accepts longer forms such as "Verbindungen".
            EXPECT_TRUE(reports.filter("Verbindung").size() > 0) << reports.join("\n").toStdString();
        }
    }
}

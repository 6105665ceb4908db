/*
 * Builds the speed-test window, turns the user's choices into one speedtest::SpeedTest run and
 * shows what that run reports. _start_test copies the choices into an Options value, locks the
 * controls and starts the run. The run's callback posts a copy of each report to the interface
 * thread, where _on_update picks the widgets to change by the report's phase name. Peaks and
 * averages are kept as plain numbers and formatted only for display, so a change of unit can
 * redraw them without a new run. The controls are unlocked when a "done" or "error" report
 * arrives, not when Stop is pressed.
 */
#include "gui/dialogs/speedtest_dialog.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cmath>

#include "core/system/logging.h"
#include "core/system/queued_handover.h"
#include "gui/gui_text.h"

CORVAN_MODULE_LOGGER("src.gui.dialogs.speedtest_dialog")

namespace corvan {

namespace {
// `label` is a translation key; `seconds` travels as the combo item's data and is read back by
// _start_test.
struct Preset {
    const char* label;
    int seconds;
};
constexpr Preset DURATIONS[] = {
    {"speed.duration_quick", 10}, {"speed.duration_standard", 30}, {"speed.duration_extended", 60}};
struct ModeEntry {
    const char* label;
    speedtest::Mode mode;
};
// The order here is the order in the mode combo: _start_test uses the combo's index directly as an
// index into this array, so the upper bound it checks there must match the number of entries.
constexpr ModeEntry MODES[] = {{"speed.mode_both", speedtest::Mode::Both},
                               {"speed.mode_download", speedtest::Mode::Download},
                               {"speed.mode_upload", speedtest::Mode::Upload}};
// Each pair is the text shown, which is not translated, and the item data that _on_unit_changed
// reads. "mbyte" is the value the formatters compare against.
constexpr const char* UNITS[][2] = {{"Mbit/s", "mbit"}, {"MB/s", "mbyte"}};

QLabel* row_label(const QString& text) {
    auto* l = new QLabel(text);
    l->setStyleSheet("color: #8888aa;");
    return l;
}
}  // namespace

SpeedtestDialog::SpeedtestDialog(QWidget* parent, std::vector<speedtest::SpeedTestServer> servers)
    : QDialog(parent), _servers(std::move(servers)) {
    // The texts in the user's language (the page that opens the dialog sits in the main window).
    _tr = parent ? translator_of(parent->window()) : nullptr;
    // _tr must be set before this point, because the title and the texts in _setup_ui are looked
    // up once, here, and not refreshed later.
    setWindowTitle(_t("speed.window_title"));
    setMinimumSize(540, 540);
    _setup_ui();
}

// Done in the body, while the widgets and the QObject part still exist, because the run's callback
// holds `this`.
SpeedtestDialog::~SpeedtestDialog() { _test.reset(); }  // stops and joins every stream

// Takes effect at the next _start_test, which copies both values into the run's options; a run
// already under way keeps its own.
void SpeedtestDialog::set_timing(std::chrono::milliseconds sample, std::chrono::milliseconds retry_wait) {
    _sample = sample;
    _retry_wait = retry_wait;
}

void SpeedtestDialog::_setup_ui() {
    auto* lay = new QVBoxLayout(this);
    lay->setSpacing(12);
    lay->setContentsMargins(24, 24, 24, 24);
    auto* title = new QLabel(_t("speed.title"));
    title->setStyleSheet("font-size: 20px; font-weight: bold; color: #00d4ff;");
    title->setAlignment(Qt::AlignCenter);
    lay->addWidget(title);
    auto* sub = new QLabel(_t("speed.subtitle"));
    sub->setStyleSheet("color: #555577; font-size: 11px;");
    sub->setAlignment(Qt::AlignCenter);
    lay->addWidget(sub);

    auto* r1 = new QHBoxLayout;
    r1->addStretch();
    r1->addWidget(row_label(_t("speed.server_label")));
    _server_combo = new QComboBox;
    // Place names in the user's language.
    for (const auto& s : _servers) {
        _server_combo->addItem(_tr && s.label_key ? _t(s.label_key) : QString::fromStdString(s.label));
    }
    _server_combo->setMinimumWidth(360);
    _server_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    r1->addWidget(_server_combo);
    r1->addStretch();
    lay->addLayout(r1);

    auto* r2 = new QHBoxLayout;
    r2->addStretch();
    r2->addWidget(row_label(_t("speed.test_label")));
    _mode_combo = new QComboBox;
    for (const auto& m : MODES) _mode_combo->addItem(_t(m.label));
    _mode_combo->setMinimumWidth(160);
    _mode_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    r2->addWidget(_mode_combo);
    r2->addWidget(new QLabel("   "));
    r2->addWidget(row_label(_t("speed.unit_label")));
    _unit_combo = new QComboBox;
    for (const auto& u : UNITS) _unit_combo->addItem(u[0], QString(u[1]));
    // Index 1 is MB/s, matching the initial _unit_mode of "mbyte"; the two must agree, since the
    // signal is connected only afterwards and this call does not update _unit_mode.
    _unit_combo->setCurrentIndex(1);
    _unit_combo->setMinimumWidth(100);
    _unit_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    connect(_unit_combo, &QComboBox::currentIndexChanged, this, [this] { _on_unit_changed(); });
    r2->addWidget(_unit_combo);
    r2->addStretch();
    lay->addLayout(r2);

    auto* r3 = new QHBoxLayout;
    r3->addStretch();
    r3->addWidget(row_label(_t("speed.duration_label")));
    _duration_combo = new QComboBox;
    for (const auto& d : DURATIONS) _duration_combo->addItem(_t(d.label), d.seconds);
    _duration_combo->setMinimumWidth(140);
    _duration_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    r3->addWidget(_duration_combo);
    r3->addWidget(new QLabel("   "));
    r3->addWidget(row_label(_t("speed.connections_label")));
    _thread_spin = new QSpinBox;
    _thread_spin->setRange(1, speedtest::MAX_THREADS);
    _thread_spin->setValue(speedtest::DEFAULT_THREADS);
    _thread_spin->setFixedWidth(120);
    r3->addWidget(_thread_spin);
    r3->addStretch();
    lay->addLayout(r3);

    // Builds one result panel and hands its widgets back through the reference parameters, so the
    // download and upload members are filled by the same code. The panels appear in the order of
    // the calls.
    auto panel = [&](const char* title_text, const char* colour, QGroupBox*& group, QLabel*& speed, QLabel*& peak,
                     QProgressBar*& bar) {
        group = new QGroupBox(_t(title_text));
        auto* v = new QVBoxLayout(group);
        speed = new QLabel(QString::fromUtf8("\u2014"));
        speed->setStyleSheet(QString("font-size: 36px; font-weight: bold; color: ") + colour + ";");
        speed->setAlignment(Qt::AlignCenter);
        v->addWidget(speed);
        peak = new QLabel(_peak_text(QString::fromUtf8("\u2014")));
        peak->setStyleSheet("color: #00e676; font-size: 12px;");
        peak->setAlignment(Qt::AlignCenter);
        v->addWidget(peak);
        bar = new QProgressBar;
        // Percent: _on_update passes whole numbers from the reports and sets 100 itself when a
        // phase is done.
        bar->setRange(0, 100);
        bar->setFixedHeight(8);
        bar->setTextVisible(false);
        v->addWidget(bar);
        lay->addWidget(group);
    };
    panel("speed.download", "#00d4ff", _dl_group, _dl_speed_label, _dl_peak_label, _dl_progress);
    panel("speed.upload", "#ff6e40", _ul_group, _ul_speed_label, _ul_peak_label, _ul_progress);

    _status = new QLabel(_t("speed.ready"));
    _status->setAlignment(Qt::AlignCenter);
    _status->setStyleSheet("color: #8888aa; font-size: 12px;");
    _status->setWordWrap(true);  // a failure's reason can be longer than the window is wide
    lay->addWidget(_status);

    auto* buttons = new QHBoxLayout;
    _start_btn = new QPushButton(_t("speed.start"));
    _start_btn->setObjectName("primaryButton");
    // Keeps Start from becoming the dialog's automatic default button, which Return would press.
    _start_btn->setAutoDefault(false);
    _start_btn->setMinimumHeight(36);
    connect(_start_btn, &QPushButton::clicked, this, &SpeedtestDialog::_start_test);
    buttons->addWidget(_start_btn);
    _stop_btn = new QPushButton(_t("speed.stop"));
    _stop_btn->setMinimumHeight(36);
    _stop_btn->setEnabled(false);
    connect(_stop_btn, &QPushButton::clicked, this, &SpeedtestDialog::_stop_test);
    buttons->addWidget(_stop_btn);
    _close_btn = new QPushButton(_t("speed.close"));
    _close_btn->setMinimumHeight(36);
    connect(_close_btn, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(_close_btn);
    lay->addLayout(buttons);
}

// Switches between idle (Start and the choices usable) and running (only Stop and Close usable).
// The unit is locked as well, because the run's formatter keeps the unit it was started with and
// its status texts would otherwise disagree with the labels.
void SpeedtestDialog::_set_controls(bool idle) {
    _start_btn->setEnabled(idle);
    _stop_btn->setEnabled(!idle);
    for (QWidget* w : std::initializer_list<QWidget*>{_thread_spin, _duration_combo, _mode_combo, _unit_combo,
                                                      _server_combo}) {
        w->setEnabled(idle);
    }
}

void SpeedtestDialog::_start_test() {
    // A second call during a run is ignored, and with no servers there is nothing to index below.
    if (running() || _servers.empty()) return;
    if (_test) _test.reset();  // the last run has ended; joins its thread
    _peak_dl = _peak_ul = _avg_dl = _avg_ul = 0;
    speedtest::Options opt;
    // currentIndex() is -1 when nothing is selected; that becomes 0, and an index beyond the list
    // also falls back to the first server.
    const int server = std::max(0, _server_combo->currentIndex());
    opt.server = _servers[static_cast<std::size_t>(server) < _servers.size() ? server : 0];
    const int mode = _mode_combo->currentIndex();
    opt.mode = mode >= 0 && mode < 3 ? MODES[mode].mode : speedtest::Mode::Both;
    opt.streams = _thread_spin->value();
    // The override wins when set; otherwise the preset's item data counts as seconds, so "quick"
    // gives 10 s.
    opt.duration = _duration_override.value_or(std::chrono::seconds(_duration_combo->currentData().toInt()));
    opt.phase_waits_for_data = _duration_override.has_value();
    opt.sample_interval = _sample;
    opt.retry_wait = _retry_wait;
    _set_controls(false);
    for (QLabel* l : {_dl_speed_label, _ul_speed_label}) l->setText(QString::fromUtf8("\u2014"));
    for (QLabel* l : {_dl_peak_label, _ul_peak_label}) l->setText(_peak_text(QString::fromUtf8("\u2014")));
    _dl_progress->setValue(0);
    _ul_progress->setValue(0);
    // A copy for the formatter below, so that the run never reads _unit_mode, which belongs to the
    // interface thread.
    const QString unit = _unit_mode;
    _test = std::make_unique<speedtest::SpeedTest>(
        opt,
        [this](const speedtest::Report& r) {
            // The report is captured by value: the reference is only good during the callback,
            // while the posted call runs later on the interface thread.
            handover::post_to(
                this,
                [this, r] {
                    _on_update(QString::fromStdString(r.phase), r.speed_bps, r.pct, QString::fromStdString(r.status));
                });
        },
        [unit](double bps) {
            return unit == "mbyte" ? speedtest::format_bytes_rate(bps) : speedtest::format_bits_rate(bps);
        });
    _test->start();
    log()->info("Speed test started: {}, {} streams", opt.server.label, opt.streams);
}

// Leaves the controls alone; _on_update unlocks them once the run reports its end.
void SpeedtestDialog::_stop_test() {
    if (_test) _test->stop();
}

// accept(), reject() and closing a visible window all pass through done(), so one override covers
// them. The run object is kept here; the next start or the destructor disposes of it.
void SpeedtestDialog::done(int result) {
    if (_test) _test->stop();  // closing the window ends the run
    QDialog::done(result);
}

QString SpeedtestDialog::_t(std::string_view key, const TrArgs& values) const { return translate(_tr, key, values); }

QString SpeedtestDialog::_peak_text(const QString& value) const {
    return _t("speed.peak", {{"value", value.toStdString()}});
}

QString SpeedtestDialog::_fmt(double bps) const {
    return QString::fromStdString(_unit_mode == "mbyte" ? speedtest::format_bytes_rate(bps)
                                                        : speedtest::format_bits_rate(bps));
}

// Handles one report. Live phases update the speed, bar and peak; the "_done" phases store the
// final figures; "upload_na" marks the upload as not available; "done" and "error" end the run.
// Any other phase changes only the status line and is still passed on through updated().
void SpeedtestDialog::_on_update(const QString& phase, double speed, double pct, const QString& message) {
    const QString status = render_text(_tr, message);
    _status->setText(status);
    // Cut, not rounded: 99.7 gives 99, so the bar does not look full before the phase has ended.
    const int bar = static_cast<int>(std::trunc(pct));
    if (phase == "download" || phase == "upload") {
        const bool dl = phase == "download";
        (dl ? _dl_speed_label : _ul_speed_label)->setText(_fmt(speed));
        (dl ? _dl_progress : _ul_progress)->setValue(bar);
        double& peak = dl ? _peak_dl : _peak_ul;
        if (speed > peak) peak = speed;
        // While no data has been measured the peak label keeps its dash instead of showing a zero
        // rate.
        if (peak > 0) (dl ? _dl_peak_label : _ul_peak_label)->setText(_peak_text(_fmt(peak)));
    } else if (phase == "download_done" || phase == "upload_done") {
        const bool dl = phase == "download_done";
        // Without a run, as when this method is called directly, an empty result stands in and the
        // peak seen so far counts.
        const speedtest::PhaseResult r = _test ? (dl ? _test->download_result() : _test->upload_result())
                                               : speedtest::PhaseResult{};
        // The run stores its results before it reports the end of the phase.
        double& peak = dl ? _peak_dl : _peak_ul;
        // The larger of the live peak and the run's own: a live 40,000,000 and a stored 42,000,000
        // show 42,000,000. The speed of a "_done" report is then kept as the phase's average.
        peak = std::max(peak, r.peak_bps);
        (dl ? _avg_dl : _avg_ul) = speed;
        (dl ? _dl_speed_label : _ul_speed_label)->setText(_fmt(speed));
        (dl ? _dl_progress : _ul_progress)->setValue(100);
        (dl ? _dl_peak_label : _ul_peak_label)->setText(_peak_text(_fmt(peak)));
    } else if (phase == "upload_na") {
        // _avg_ul is not touched, so it is still 0 from the start unless an upload has finished,
        // and a later unit change does not replace this text with a number.
        _ul_speed_label->setText(_t("speed.na"));
        _ul_peak_label->setText(_peak_text(_t("speed.na")));
        _ul_progress->setValue(0);
    } else if (phase == "done" || phase == "error") {
        // The log is English, whatever the window's language.
        log()->info("Speed test ended: {}", log_text(message.toStdString()));
        // Only a completed run renames the button; after an error it keeps its current text. Both
        // make the controls usable again.
        if (phase == "done") _start_btn->setText(_t("speed.rerun"));
        _set_controls(true);
    }
    // Comes last, so a listener finds the labels, peaks and buttons already up to date.
    emit updated(phase, speed, pct, status);
}

// Redraws the stored figures in the new unit. The speed labels get the phase averages, as no live
// value is kept, and a figure still at 0 is skipped so that its dash stays.
void SpeedtestDialog::_on_unit_changed() {
    _unit_mode = _unit_combo->currentData().toString();
    // Anything but "mbyte", including missing item data, counts as "mbit", so _unit_mode holds one
    // of two values.
    if (_unit_mode != "mbyte") _unit_mode = "mbit";
    if (_avg_dl > 0) _dl_speed_label->setText(_fmt(_avg_dl));
    if (_peak_dl > 0) _dl_peak_label->setText(_peak_text(_fmt(_peak_dl)));
    if (_avg_ul > 0) _ul_speed_label->setText(_fmt(_avg_ul));
    if (_peak_ul > 0) _ul_peak_label->setText(_peak_text(_fmt(_peak_ul)));
}

}  // namespace corvan

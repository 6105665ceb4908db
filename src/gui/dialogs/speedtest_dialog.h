#pragma once

// The speed-test window: the user picks an endpoint, the test mode, the display unit, the
// duration and the number of parallel streams, starts and stops the measurement and
// watches live, peak and average rates of the download and upload phases. Its texts and
// the run's reports are shown in the language of the main window it is opened from.
//
// Lifetime: the dialog owns its run (`speedtest::SpeedTest`). Closing the window in any
// way stops the run at once; destroying the dialog stops and joins every stream, so a
// run never reports to a dialog that is gone. The dashboard opens it with open() and
// WA_DeleteOnClose, so each closed window is freed.
//
// Threads: widgets on the interface thread; the run's reports arrive as queued calls.

#include <QDialog>

#include <memory>
#include <string_view>
#include <vector>

#include "app/speedtest/speed_test.h"
#include "i18n/translator.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace corvan {

class SpeedtestDialog : public QDialog {
    Q_OBJECT

public:
    explicit SpeedtestDialog(QWidget* parent = nullptr,
                             std::vector<speedtest::SpeedTestServer> servers = speedtest::default_servers());
    ~SpeedtestDialog() override;

    // Test seam: the sampling interval and the wait before a failed download is retried.
    void set_timing(std::chrono::milliseconds sample, std::chrono::milliseconds retry_wait);
    // Test seam: phase length in milliseconds instead of the duration preset; a phase so
    // set ends only once it counted data (see Options::phase_waits_for_data).
    void set_duration_override(std::chrono::milliseconds d) { _duration_override = d; }

    void _start_test();
    void _stop_test();
    // `status` is the run's report (a message or plain text), shown in the user's language.
    void _on_update(const QString& phase, double speed_bps, double pct, const QString& status);
    void _on_unit_changed();
    QString _fmt(double bps) const;
    // The text of `key` in the dialog's language.
    QString _t(std::string_view key, const TrArgs& values = {}) const;
    QString _peak_text(const QString& value) const;

    bool running() const { return _test && _test->running(); }
    double peak_dl() const { return _peak_dl; }
    double peak_ul() const { return _peak_ul; }
    double avg_dl() const { return _avg_dl; }
    double avg_ul() const { return _avg_ul; }

    QComboBox* server_combo() const { return _server_combo; }
    QComboBox* mode_combo() const { return _mode_combo; }
    QComboBox* unit_combo() const { return _unit_combo; }
    QComboBox* duration_combo() const { return _duration_combo; }
    QSpinBox* thread_spin() const { return _thread_spin; }
    QLabel* dl_speed_label() const { return _dl_speed_label; }
    QLabel* ul_speed_label() const { return _ul_speed_label; }
    QLabel* dl_peak_label() const { return _dl_peak_label; }
    QLabel* ul_peak_label() const { return _ul_peak_label; }
    QProgressBar* dl_progress() const { return _dl_progress; }
    QProgressBar* ul_progress() const { return _ul_progress; }
    QLabel* status_label() const { return _status; }
    QPushButton* start_button() const { return _start_btn; }
    QPushButton* stop_button() const { return _stop_btn; }
    QPushButton* close_button() const { return _close_btn; }

signals:
    // Every report after the window has shown it (`status` as shown).
    void updated(const QString& phase, double speed_bps, double pct, const QString& status);

protected:
    void done(int result) override;

private:
    void _setup_ui();
    void _set_controls(bool idle);

    std::vector<speedtest::SpeedTestServer> _servers;
    const Translator* _tr = nullptr;  // the main window's; null: keys are shown
    std::unique_ptr<speedtest::SpeedTest> _test;
    std::chrono::milliseconds _sample{250};
    std::chrono::milliseconds _retry_wait{1000};
    std::optional<std::chrono::milliseconds> _duration_override;
    QString _unit_mode = "mbyte";
    double _peak_dl = 0, _peak_ul = 0, _avg_dl = 0, _avg_ul = 0;

    QComboBox* _server_combo = nullptr;
    QComboBox* _mode_combo = nullptr;
    QComboBox* _unit_combo = nullptr;
    QComboBox* _duration_combo = nullptr;
    QSpinBox* _thread_spin = nullptr;
    QGroupBox* _dl_group = nullptr;
    QGroupBox* _ul_group = nullptr;
    QLabel* _dl_speed_label = nullptr;
    QLabel* _ul_speed_label = nullptr;
    QLabel* _dl_peak_label = nullptr;
    QLabel* _ul_peak_label = nullptr;
    QProgressBar* _dl_progress = nullptr;
    QProgressBar* _ul_progress = nullptr;
    QLabel* _status = nullptr;
    QPushButton* _start_btn = nullptr;
    QPushButton* _stop_btn = nullptr;
    QPushButton* _close_btn = nullptr;
};

}  // namespace corvan

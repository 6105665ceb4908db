#pragma once

// KillSwitchNotice: the banner that says the VPN kill switch fired. Bound to the
// controller, it shows (as plain text, in red) when the tunnel was lost and that the
// kill switch paused the uploads, from the trip until the user resumes the queue or a
// tunnel comes up again, and is hidden otherwise. The page gives the text: a function
// that receives the trip's local time ("HH:MM:SS", with the date when it is not today).
//
// Interface thread only; follows AppController::kill_switch_changed.

#include <QLabel>
#include <QPointer>

#include <chrono>
#include <functional>

namespace corvan {

class AppController;

class KillSwitchNotice : public QLabel {
    Q_OBJECT

public:
    using TextFor = std::function<QString(const QString& time)>;

    explicit KillSwitchNotice(TextFor text, QWidget* parent = nullptr);

    // Follows `controller`'s kill switch from now on (null: stays hidden).
    void bind(AppController* controller);
    // Shows or hides the banner for the controller's present state; emits `changed` when
    // that state differs from what was shown.
    void refresh();

    // The trip time as shown: "HH:MM:SS" today, else "YYYY-MM-DD HH:MM:SS" (local time).
    static QString time_text(std::chrono::system_clock::time_point at);

signals:
    // The banner appeared (true) or went away (false).
    void changed(bool shown);

private:
    TextFor _text;
    QPointer<AppController> _controller;
    bool _shown = false;
};

}  // namespace corvan

/*
 * Derives the banner from the controller's current state on each change signal, instead of
 * tracking events itself.
 */
#include "gui/widgets/kill_switch_notice.h"

#include <QDateTime>

#include "app/app_controller.h"
#include "gui/palette.h"

namespace corvan {

KillSwitchNotice::KillSwitchNotice(TextFor text, QWidget* parent) : QLabel(parent), _text(std::move(text)) {
    setObjectName("killSwitchNotice");
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setStyleSheet(QStringLiteral("color: %1; font-size: 12px; font-weight: bold; padding: 8px; "
                                 "background: #1a0000; border: 1px solid %1; border-radius: 6px;")
                      .arg(palette::RED_STRONG));
    hide();
}

void KillSwitchNotice::bind(AppController* controller) {
    // Drops the former controller's connections first, so rebinding neither doubles refreshes nor
    // follows two controllers.
    if (_controller) disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    if (controller) connect(controller, &AppController::kill_switch_changed, this, &KillSwitchNotice::refresh);
    refresh();
}

void KillSwitchNotice::refresh() {
    // Stays empty without a controller, without a kill switch or when nothing is held; each of
    // these hides the banner.
    std::optional<std::chrono::system_clock::time_point> since;
    if (_controller && _controller->kill_switch()) since = _controller->kill_switch()->held_since();
    const bool show_it = since.has_value();
    if (show_it) setText(_text ? _text(time_text(*since)) : QString());
    setVisible(show_it);
    // Compares with a stored flag because isVisible is also false while a parent is hidden.
    // Repeated refreshes in the same state emit nothing.
    if (show_it != _shown) {
        _shown = show_it;
        emit changed(show_it);
    }
}

QString KillSwitchNotice::time_text(std::chrono::system_clock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms));
    // A trip at 14:03:09 today reads "14:03:09"; seen the next day, it gains the date in front.
    if (local.date() == QDate::currentDate()) return local.toString(QStringLiteral("HH:mm:ss"));
    return local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

}  // namespace corvan

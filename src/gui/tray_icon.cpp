/*
 * Builds the tray icon's menu and routes its clicks and entries to the window given as parent.
 * Showing works on any widget, while pause and quit look for a TrayTarget in the window at the
 * moment of the click. The one piece of shared state is a process-wide override that takes
 * precedence over the desktop's answer about a tray.
 */
#include "gui/tray_icon.h"

#include <system_error>

#include <QApplication>
#include <QMenu>
#include <QWidget>

#include "gui/gui_text.h"

namespace corvan {

namespace {

std::optional<bool>& availability_override() {
    static std::optional<bool> value;
    return value;
}

// The error_code overload keeps a failed file check from throwing; a missing file gives a null
// icon.
QIcon icon_from(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return {};
    return QIcon(QString::fromStdString(path.string()));
}

}  // namespace

TrayIcon::TrayIcon(QWidget* parent, const std::filesystem::path& icon_path)
    : QSystemTrayIcon(icon_from(icon_path), parent), _parent(parent) {
    _build_menu();
    connect(this, &QSystemTrayIcon::activated, this, &TrayIcon::_on_activated);
    setToolTip("Corvan Uploader");
}

TrayIcon::~TrayIcon() = default;

bool TrayIcon::available() {
    // Tests whether an override is present, not its value, so an override of false also wins over
    // the desktop.
    if (availability_override()) return *availability_override();
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::set_available_override(std::optional<bool> value) { availability_override() = value; }

void TrayIcon::_build_menu() {
    _menu = std::make_unique<QMenu>();
    // In the language of the window that owns the icon (its texts never change afterwards).
    const Translator* tr = translator_of(_parent);
    // Without a translator the entries fall back to the English words given here.
    auto text = [tr](const char* key, const char* english) {
        return tr ? translate(tr, key) : QString::fromUtf8(english);
    };
    _show_action = new QAction(text("tray.show", "Show Corvan"), this);
    _pause_action = new QAction(text("tray.pause_all", "Pause All"), this);
    _quit_action = new QAction(text("tray.quit", "Quit"), this);
    connect(_show_action, &QAction::triggered, this, &TrayIcon::_show_window);
    connect(_pause_action, &QAction::triggered, this, &TrayIcon::_toggle_pause);
    connect(_quit_action, &QAction::triggered, this, &TrayIcon::_quit);
    _menu->addAction(_show_action);
    _menu->addSeparator();
    _menu->addAction(_pause_action);
    _menu->addSeparator();
    _menu->addAction(_quit_action);
    setContextMenu(_menu.get());
}

void TrayIcon::_on_activated(QSystemTrayIcon::ActivationReason reason) {
    // Reacts to a plain click only; other activation reasons, such as a double click, are ignored
    // here.
    if (reason == QSystemTrayIcon::Trigger) _show_window();
}

void TrayIcon::_show_window() {
    _parent->show();
    _parent->raise();
    _parent->activateWindow();
}

void TrayIcon::_toggle_pause() {
    // A cross-cast: the window class must derive from both QWidget and TrayTarget, otherwise the
    // entry does nothing.
    if (auto* target = dynamic_cast<TrayTarget*>(_parent)) target->toggle_global_pause();
}

void TrayIcon::_quit() {
    if (auto* target = dynamic_cast<TrayTarget*>(_parent)) {
        target->quit_from_tray();
    } else {
        QApplication::quit();
    }
}

}  // namespace corvan

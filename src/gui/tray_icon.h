#pragma once

// TrayIcon: the program's entry in the desktop's notification area: a click shows the
// main window, the menu offers "Show Corvan", "Pause All" and "Quit". Whether the desktop
// offers a tray at all is asked through `available()`; the window never hides itself into
// a tray that is not there. Interface thread only.

#include <filesystem>
#include <memory>
#include <optional>

#include <QSystemTrayIcon>

class QAction;
class QMenu;

namespace corvan {

// What the tray menu asks of the window it belongs to.
class TrayTarget {
public:
    virtual ~TrayTarget() = default;
    virtual void toggle_global_pause() = 0;
    // Ends the program through the window's own close handling (never hidden to the tray).
    virtual void quit_from_tray() = 0;
};

class TrayIcon : public QSystemTrayIcon {
    Q_OBJECT

public:
    TrayIcon(QWidget* parent, const std::filesystem::path& icon_path);
    ~TrayIcon() override;

    // Whether the desktop offers a system tray now.
    static bool available();
    // Replaces the desktop's answer (tests); std::nullopt asks the desktop again.
    static void set_available_override(std::optional<bool> value);

    QAction* show_action() const { return _show_action; }
    QAction* pause_action() const { return _pause_action; }
    QAction* quit_action() const { return _quit_action; }

    void _on_activated(QSystemTrayIcon::ActivationReason reason);
    void _show_window();
    void _toggle_pause();
    void _quit();

private:
    void _build_menu();

    QWidget* _parent;
    std::unique_ptr<QMenu> _menu;
    QAction* _show_action = nullptr;
    QAction* _pause_action = nullptr;
    QAction* _quit_action = nullptr;
};

}  // namespace corvan

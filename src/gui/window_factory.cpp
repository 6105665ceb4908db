#include "gui/window_factory.h"

#include <QVBoxLayout>
#include <QLabel>

#include "app/app_controller.h"
#include "constants/constants.h"
#include "core/system/logging.h"

namespace corvan {

// Stand-in until the real main window is wired in: a plain dark window that carries the
// program's name.
std::unique_ptr<QWidget> create_main_window(AppController& controller) {
    (void)controller;
    auto window = std::make_unique<QWidget>();
    window->setObjectName(QStringLiteral("MainWindow"));
    window->setWindowTitle(QString::fromUtf8(APP_NAME));
    window->setStyleSheet(QStringLiteral("QWidget#MainWindow { background: #0d0d14; } QLabel { color: #e8e8f0; }"));
    window->resize(1200, 800);
    auto* layout = new QVBoxLayout(window.get());
    auto* label = new QLabel(QString::fromUtf8(APP_NAME), window.get());
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    return window;
}

void open_nzb_files(QWidget& window, const QStringList& paths) {
    if (paths.isEmpty()) return;
    window.show();
    window.raise();
    window.activateWindow();
}

void handle_nzblnk(QWidget& window, const QVariantMap& link) {
    window.show();
    window.raise();
    window.activateWindow();
    logging::get("src.gui.main_window")
        ->info("NZBLNK handled: {}", link.contains("title") ? link.value("title").toString().toStdString() : "?");
}

}  // namespace corvan

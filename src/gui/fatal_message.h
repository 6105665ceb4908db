#pragma once

// Tells the user why the program cannot start, before the main window exists.

#include <QString>

namespace corvan {

// The window title of the fatal message: "Corvan — " followed by `title`.
QString fatal_window_title(const QString& title);

// Shows a modal critical-error box ("Corvan — <title>", text `message`, one OK
// button) and returns when the user has closed it. Uses the running application
// object or makes one for the call. When no box can be shown (no widget
// application, no display) it writes "FATAL: <title>\n<message>\n" to standard
// error instead, also when the display platform named by QT_QPA_PLATFORM cannot start:
// Qt would abort there, so the text is written and the process ends with exit code 1
// (the code start-up ends with after this message). Never throws. GUI thread only.
void _show_fatal_error(const QString& title, const QString& message);

}  // namespace corvan

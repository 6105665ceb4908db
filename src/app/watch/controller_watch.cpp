// The controller's watch-folder operations: thin forwards to its WatchService.

#include "app/app_controller.h"
#include "app/watch/watch_service.h"

namespace corvan {

void AppController::reload_watchdog() {
    if (_watch) _watch->reload_watchdog();
}

int AppController::remove_tasks_from_folder(const std::string& folder_path) {
    return _watch ? _watch->remove_tasks_from_folder(folder_path) : 0;
}

void AppController::scan_folder(const std::string& folder_path) {
    if (_watch) _watch->scan_folder(folder_path);
}

}  // namespace corvan

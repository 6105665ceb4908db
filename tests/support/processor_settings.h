#pragma once

// What the upload processor reads from a settings store: its own reader, asked on a
// processor that was never started (the constructor reads and starts nothing).

#include "core/settings/config_manager.h"
#include "core/settings/upload_settings.h"
#include "engine/tasks/processor.h"

namespace corvan::testing {

inline UploadSettings processor_settings(ConfigManager* config) {
    Processor processor(nullptr, nullptr, nullptr, {}, nullptr, config);
    return processor._settings();
}

}  // namespace corvan::testing

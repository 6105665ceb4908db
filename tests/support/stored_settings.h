#pragma once

// A settings store whose file holds a given document, merged over the defaults on load
// as a real settings file is (encrypted with the store's own key).

#include <fstream>
#include <memory>
#include <string>

#include "core/settings/config_manager.h"
#include "core/settings/fernet.h"
#include "core/system/json.h"
#include "support/scratch_dir.h"

namespace corvan::testing {

struct StoredSettings {
    ScratchDir dir;
    std::unique_ptr<ConfigManager> cfg;

    explicit StoredSettings(const Json& stored) {
        { ConfigManager first(dir.path()); }
        const std::string key = read_file(dir / ".config_key");
        std::ofstream(dir / "config.json", std::ios::binary | std::ios::trunc)
            << Fernet(key).encrypt(stored.dump(2, ' ', false));
        cfg = std::make_unique<ConfigManager>(dir.path());
    }
};

}  // namespace corvan::testing

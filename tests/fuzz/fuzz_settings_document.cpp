// Fuzz target for loading the settings store: any document the settings file may hold
// (encrypted with the store's key, as the program writes it) loads without an error
// escaping; a document that is a JSON object of sane depth is taken over value for
// value, anything else leaves the defaults; and what the store saves loads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/settings/config_manager.h"
#include "core/settings/fernet.h"

namespace {

namespace fs = std::filesystem;

// One scratch folder with a key for the whole run, removed at exit.
struct Scratch {
    fs::path dir;
    std::string key;
    Scratch() {
        dir = fs::temp_directory_path() / ("corvan-fuzz-settings-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        key = corvan::Fernet::generate_key();
        std::ofstream(dir / corvan::ConfigManager::KEY_FILENAME) << key;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Only the key stays between inputs.
    void clear() const {
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().filename() != corvan::ConfigManager::KEY_FILENAME) fs::remove_all(e.path());
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using corvan::ConfigManager;
    using corvan::Json;
    static const Scratch scratch;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        scratch.clear();
        {
            std::ofstream out(scratch.dir / ConfigManager::CONFIG_FILENAME, std::ios::binary);
            out << corvan::Fernet(scratch.key).encrypt(text);
        }
        Json given;
        bool usable = false;
        try {
            given = Json::parse(text);
            usable = given.is_object();
        } catch (const std::exception&) {
        }
        Json first;
        {
            ConfigManager cfg(scratch.dir);
            // Values the document gave directly (not maps, which merge with the defaults)
            // under plain keys are taken over as they are.
            // A document nested too deep is refused whole: then every key has its default.
            if (usable) {
                bool taken = false;
                bool refused = false;
                for (const auto& [k, v] : given.items()) {
                    if (k.empty() || k.find('.') != std::string::npos || v.is_object() || v.is_null()) continue;
                    const Json fallback = ConfigManager::DEFAULTS().value(k, Json());
                    if (cfg.get(k) == v) {
                        if (v != fallback) taken = true;
                    } else if (cfg.get(k) == fallback) {
                        refused = true;
                    } else {
                        std::abort();
                    }
                }
                if (taken && refused) std::abort();
            }
            for (const auto& [k, v] : ConfigManager::DEFAULTS().items()) first[k] = cfg.get(k);
            cfg.save();
        }
        ConfigManager again(scratch.dir);
        for (const auto& [k, v] : ConfigManager::DEFAULTS().items()) {
            if (again.get(k) != first[k]) std::abort();
        }
    } catch (...) {
        std::abort();
    }
    return 0;
}

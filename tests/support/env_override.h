#pragma once

// Sets (or removes) an environment variable for the scope and puts the old value back.

#include <cstdlib>
#include <optional>
#include <string>

namespace corvan::testing {

class EnvOverride {
public:
    EnvOverride(const char* name, const std::optional<std::string>& value) : _name(name) {
        if (const char* old = std::getenv(name)) _old = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvOverride() {
        if (_old) ::setenv(_name, _old->c_str(), 1);
        else ::unsetenv(_name);
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    const char* _name;
    std::optional<std::string> _old;
};

}  // namespace corvan::testing

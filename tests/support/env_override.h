#pragma once

// Sets (or removes) environment variables for the scope and puts the old values back.
// Child processes started meanwhile inherit them.

#include <cstdlib>
#include <initializer_list>
#include <list>
#include <optional>
#include <string>
#include <utility>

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

// Several at once.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (const auto& [name, value] : vars) _overrides.emplace_front(name, value);  // undone last first
    }

private:
    std::list<EnvOverride> _overrides;
};

}  // namespace corvan::testing

#pragma once

// Switches the C library's number format to a locale that writes the decimal point as
// a comma (German), as QCoreApplication does on a German desktop (it calls
// setlocale(LC_ALL, "")). Code that reads or writes numbers through the C library
// (strtod, printf "%f") changes its behaviour then; code that must not depend on the
// user's locale is tested under this guard.
//
// The locale is compiled once with Debian's localedef into a folder under the temp
// folder and found through LOCPATH. Where localedef or the locale sources are missing,
// active() is false and the caller skips.

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "utils/process.h"

namespace corvan::testing {

class CommaDecimalLocale {
public:
    CommaDecimalLocale() {
        const char* current = std::setlocale(LC_NUMERIC, nullptr);
        _previous = current ? current : "C";
        if (const char* locpath = std::getenv("LOCPATH")) _previous_locpath = locpath;
        const auto dir = compiled_locale_dir();
        if (dir.empty()) return;
        ::setenv("LOCPATH", dir.c_str(), 1);
        _active = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    }
    ~CommaDecimalLocale() {
        std::setlocale(LC_NUMERIC, _previous.c_str());
        if (_previous_locpath) {
            ::setenv("LOCPATH", _previous_locpath->c_str(), 1);
        } else {
            ::unsetenv("LOCPATH");
        }
    }
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

    bool active() const { return _active; }

private:
    static std::filesystem::path compiled_locale_dir() {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path cache = fs::temp_directory_path(ec) / ("corvan-test-locale-" + std::to_string(::getuid()));
        if (fs::is_directory(cache / "de_DE.UTF-8", ec)) return cache;
        const fs::path localedef = find_executable("localedef");
        if (localedef.empty()) return {};
        // Built beside the cache and moved into place, so parallel tests never see half a locale.
        const fs::path work = cache.string() + ".tmp-" + std::to_string(::getpid());
        fs::create_directories(work, ec);
        ProcessOptions opts;
        opts.argv = {localedef.string(), "-i", "de_DE", "-f", "UTF-8", (work / "de_DE.UTF-8").string()};
        const ProcessResult result = run_process(std::move(opts));
        if (!result.ok() && !fs::is_directory(work / "de_DE.UTF-8", ec)) {
            fs::remove_all(work, ec);
            return {};
        }
        fs::rename(work, cache, ec);  // another process may have won: then its copy is used
        fs::remove_all(work, ec);
        return fs::is_directory(cache / "de_DE.UTF-8", ec) ? cache : fs::path();
    }

    std::string _previous;
    std::optional<std::string> _previous_locpath;
    bool _active = false;
};

}  // namespace corvan::testing

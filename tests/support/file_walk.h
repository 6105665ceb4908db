#pragma once

// Looking through a folder the program under test is still changing. A range-for over a
// recursive_directory_iterator throws from its increment when a subfolder vanishes between
// being listed and being opened (a download moving its files out of a temporary folder);
// here that ends the walk with "not found", and the caller's `eventually` looks again.

#include <filesystem>
#include <system_error>

namespace corvan::testing {

template <class Match>
bool any_entry_under(const std::filesystem::path& root, Match match) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (match(it->path())) return true;
    }
    return false;
}

}  // namespace corvan::testing

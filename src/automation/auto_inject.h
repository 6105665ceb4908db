#pragma once

// Copies a fixed set of user-chosen extra files (an NFO, a readme, ...) into a folder
// before the folder is packed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvan {

class AutoInject {
public:
    // Keeps, in order, the entries that name an existing regular file (a link to one
    // counts); the others are dropped without a message.
    explicit AutoInject(const std::optional<std::vector<std::string>>& inject_files = std::nullopt);

    void set_files(const std::vector<std::string>& file_paths);
    const std::vector<std::filesystem::path>& files() const { return _files; }

    // Copies every kept file (content, permission bits, times) to target_dir under its
    // own name, replacing a file of that name, and returns the destinations written.
    // A failed copy is logged and left out; file-system errors are never raised.
    std::vector<std::filesystem::path> inject(const std::filesystem::path& target_dir) const;

private:
    std::vector<std::filesystem::path> _files;
};

}  // namespace corvan

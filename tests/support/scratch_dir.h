#pragma once

// A fresh folder under the system temp folder, removed with everything in it when
// the object goes out of scope.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace corvan::testing {

class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "corvan-test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        _path = tmpl;
    }
    // Takes over a folder made before (by a parent test process, say): removed all the same.
    struct Adopt {};
    ScratchDir(Adopt, std::filesystem::path existing) : _path(std::move(existing)) {
        std::filesystem::create_directories(_path);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return _path / rel; }

    // Writes `content` to a file below the folder (parents created) and returns its path.
    std::filesystem::path write(const std::filesystem::path& rel, const std::string& content) const {
        auto p = _path / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out << content;
        return p;
    }

private:
    std::filesystem::path _path;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace corvan::testing

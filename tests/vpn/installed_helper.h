#pragma once

// The root helper installed the way a user installs the program, for the tests that run
// it: the layout of `cmake --install` (<root>/libexec/corvan-vpn-helper next to
// <root>/resources/bin/linux/wireguard), copied from the build tree into a root-owned
// folder of the test's own under /run (mode 0755), whose every folder up to / is root's
// and writable by nobody else. The helper's own check of its tool folder then passes
// wherever the checkout lies (a clone under /tmp too), and the folder is removed with
// everything in it by the destructor. The AddressSanitizer build of the helper goes to
// <root>/libexec-asan, so it finds the same tool folder.
//
// Needs root (the tests that run the helper run as root, like CI). Construction throws
// std::runtime_error when a file cannot be installed.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "wrappers/root_plan.h"

namespace corvan::testing {

class InstalledHelper {
public:
    struct Options {
        // A script to install as the tool folder's WireGuard program instead of the build
        // tree's copy (its body after "#!/bin/sh").
        std::optional<std::string> wireguard_script;
        // The program root one level down, in a folder that others may write: a place
        // the helper must refuse.
        bool under_open_folder = false;
        // A whole tool folder to install as <root>/resources/bin/linux (every file of it),
        // for the tests that start the program as main does (its tool check reads them all).
        std::optional<std::filesystem::path> tool_folder;
    };

    InstalledHelper() : InstalledHelper(Options{}) {}
    explicit InstalledHelper(const Options& options) {
        std::string tmpl = "/run/corvan-helper-test-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a folder under /run");
        _base = tmpl;
        ::chmod(_base.c_str(), 0755);
        _root = _base;
        if (options.under_open_folder) {
            _open = _base / "open";
            std::filesystem::create_directory(*_open);
            ::chmod(_open->c_str(), 0777);
            _root = *_open / "corvan-uploader";
        }
        std::filesystem::create_directories(_root / "libexec");
        std::filesystem::create_directories(_root / "resources/bin/linux");
        for (const auto& dir : {_root, _root / "libexec", _root / "resources", _root / "resources/bin",
                                _root / "resources/bin/linux"}) {
            ::chmod(dir.c_str(), 0755);
        }
        install(CORVAN_VPN_HELPER_PATH, helper());
#ifdef CORVAN_VPN_HELPER_ASAN_PATH
        std::filesystem::create_directories(_root / "libexec-asan");
        ::chmod((_root / "libexec-asan").c_str(), 0755);
        install(CORVAN_VPN_HELPER_ASAN_PATH, _root / "libexec-asan" / ROOT_HELPER_NAME);
        _helpers.push_back(_root / "libexec-asan" / ROOT_HELPER_NAME);
#endif
        _helpers.insert(_helpers.begin(), helper());
        if (options.tool_folder) {
            for (const auto& entry : std::filesystem::directory_iterator(*options.tool_folder)) {
                if (entry.is_regular_file()) install(entry.path(), _root / "resources/bin/linux" / entry.path().filename());
            }
        }
        if (options.wireguard_script) {
            std::ofstream(wireguard()) << "#!/bin/sh\n" << *options.wireguard_script;
            ::chmod(wireguard().c_str(), 0755);
        } else if (!options.tool_folder) {
            install(helper_wireguard_program(CORVAN_VPN_HELPER_PATH), wireguard());
        }
    }
    ~InstalledHelper() {
        std::error_code ec;
        std::filesystem::remove_all(_base, ec);
    }
    InstalledHelper(const InstalledHelper&) = delete;
    InstalledHelper& operator=(const InstalledHelper&) = delete;

    std::filesystem::path helper() const { return _root / "libexec" / ROOT_HELPER_NAME; }
    // The helper, and its AddressSanitizer build where there is one.
    const std::vector<std::filesystem::path>& helpers() const { return _helpers; }
    // The program root (the layout of `cmake --install`).
    const std::filesystem::path& root() const { return _root; }
    // The tool folder's WireGuard program, the only program the helper starts.
    std::filesystem::path wireguard() const { return _root / "resources/bin/linux/wireguard"; }
    // The folder others may write (under_open_folder).
    const std::optional<std::filesystem::path>& open_folder() const { return _open; }

private:
    static void install(const std::filesystem::path& from, const std::filesystem::path& to) {
        std::error_code ec;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) throw std::runtime_error("cannot install " + from.string() + ": " + ec.message());
        ::chmod(to.c_str(), 0755);
    }

    std::filesystem::path _base, _root;
    std::optional<std::filesystem::path> _open;
    std::vector<std::filesystem::path> _helpers;
};

}  // namespace corvan::testing

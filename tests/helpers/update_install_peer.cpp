// Installs an update package into a program folder, as the program does, and can be
// killed (SIGKILL, as by kill -9 or a power cut) at one step of the install.
//
//   update_install_peer <program folder> <data folder> <package> <version> <sha256>
//                       <signature> <public key file> <step or "-">
//
// Ends with 0 when installed, 1 when the install failed, 2 on wrong arguments, and is
// killed by SIGKILL when the install reaches <step> (see UpdateChecker::on_step), or
// stopped by SIGSTOP there with "stop <step>".

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "app/update_checker.h"

int main(int argc, char** argv) {
    if (argc != 9) return 2;
    std::ifstream key_file(argv[7], std::ios::binary);
    std::stringstream key;
    key << key_file.rdbuf();

    corvan::UpdateSettings settings;
    settings.public_key = key.str();
    corvan::UpdateChecker checker("1.0.0", argv[2], argv[1], settings);
    corvan::UpdateInfo info;
    info.version = argv[4];
    info.sha256 = argv[5];
    info.signature = argv[6];
    const std::string crash_at = argv[8];
    checker.on_step = [&](const std::string& step) {
        if (step == crash_at) std::raise(SIGKILL);
        // "stop <step>": stopped there (SIGSTOP) until the test lets it go on.
        if ("stop " + step == crash_at) std::raise(SIGSTOP);
    };
    const bool installed = checker.apply_update(argv[3], info);
    std::puts(installed ? "installed" : "failed");
    return installed ? 0 : 1;
}

// A pkexec stand-in for the VPN tests that run the program's side as a real user: the
// test installs it root-owned and set-user-ID, and it runs its command as root with
// PKEXEC_UID naming the calling user and a bare environment, as pkexec does once the user
// has authenticated. Each run appends its command to "runs.log" beside it. A file
// "refuse" beside it makes it refuse one run, as when the user dismisses the password
// dialog: the file is removed, pkexec's complaint goes to standard error, exit code 126.
// A file "hold" beside it keeps the run waiting as long as it is there (at most 120 s),
// as when the password dialog stays open; "holding" beside it says so.

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 127;
    const uid_t caller = ::getuid();
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 127;
    self[n] = '\0';
    const std::string path(self);
    const std::string dir = path.substr(0, path.rfind('/'));
    if (FILE* log = std::fopen((dir + "/runs.log").c_str(), "a")) {
        for (int i = 1; i < argc; ++i) std::fprintf(log, "%s%s", i > 1 ? " " : "", argv[i]);
        std::fprintf(log, "\n");
        std::fclose(log);
    }
    if (::access((dir + "/hold").c_str(), F_OK) == 0) {
        if (FILE* mark = std::fopen((dir + "/holding").c_str(), "w")) std::fclose(mark);
        for (int i = 0; i < 1200 && ::access((dir + "/hold").c_str(), F_OK) == 0; ++i) ::usleep(100000);
    }
    if (::unlink((dir + "/refuse").c_str()) == 0) {
        std::fprintf(stderr, "Error executing command as another user: Request dismissed\n");
        return 126;
    }
    if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
        std::perror("pkexec stand-in: cannot become root");
        return 127;
    }
    std::string uid_var = "PKEXEC_UID=" + std::to_string(caller);
    std::string path_var = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {uid_var.data(), path_var.data(), nullptr};
    ::execve(argv[1], argv + 1, envp);
    std::perror("pkexec stand-in: exec");
    return 127;
}

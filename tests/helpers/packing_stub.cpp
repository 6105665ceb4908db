// Stand-in child process for the process runner and tool wrapper tests.
//
// Modes (first argument):
//   lines <n> <exit>        print "line 1" .. "line <n>" to stdout, exit with <exit>
//   partial                 print "done\n" then "tail" without a line end
//   cat                     copy stdin to stdout
//   sleep <seconds>         sleep (SIGTERM ends it)
//   stubborn <seconds>      ignore SIGTERM, print "ready", sleep
//   grandchild <pidfile>    start a sleeping grandchild, write its pid, print "ready", sleep
//   quiet-after <n>         print <n> lines, then stay silent for a long time
//   pwd                     print the working folder
//   env <name>              print the value of an environment variable
//   progress                print "  5% a", "\b\b\b 50% b\r", "100%\n"
//   fds                     print every open descriptor above 2 ("fd <n>")
//   relay <fifo> exit|hold  for each line "O <text>" / "E <text>" read from the fifo print
//                           <text> on stdout / stderr; at the fifo's end exit 0 or stay
//                           silent for a long time (the test decides when output comes)
// Without a known mode it acts as a recording tool: when STUB_RECORD is set it
// writes its arguments (NUL separated) and then, after a line "--stdin--", its
// standard input to that file; it then prints STUB_TEXT as it is, STUB_LINES
// lines ("line i"), and exits with STUB_EXIT.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

void sleep_s(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "lines" && argc > 3) {
        const int n = std::atoi(argv[2]);
        for (int i = 1; i <= n; ++i) {
            std::printf("line %d\n", i);
        }
        std::fflush(stdout);
        return std::atoi(argv[3]);
    }
    if (mode == "partial") {
        std::printf("done\ntail");
        return 0;
    }
    if (mode == "cat") {
        std::cout << std::cin.rdbuf();
        return 0;
    }
    if (mode == "sleep" && argc > 2) {
        sleep_s(std::atof(argv[2]));
        return 0;
    }
    if (mode == "stubborn" && argc > 2) {
        std::signal(SIGTERM, SIG_IGN);
        std::printf("ready\n");
        std::fflush(stdout);
        sleep_s(std::atof(argv[2]));
        return 0;
    }
    if (mode == "grandchild" && argc > 2) {
        pid_t pid = fork();
        if (pid == 0) {
            sleep_s(60);
            _exit(0);
        }
        std::ofstream(argv[2]) << pid;
        std::printf("ready\n");
        std::fflush(stdout);
        sleep_s(60);
        return 0;
    }
    if (mode == "quiet-after" && argc > 2) {
        for (int i = 1; i <= std::atoi(argv[2]); ++i) {
            std::printf("line %d\n", i);
        }
        std::fflush(stdout);
        sleep_s(60);
        return 0;
    }
    if (mode == "relay" && argc > 3) {
        std::ifstream fifo(argv[2]);
        std::string line;
        while (std::getline(fifo, line)) {
            if (line.size() < 2) continue;
            std::FILE* out = line[0] == 'E' ? stderr : stdout;
            std::fprintf(out, "%s\n", line.c_str() + 2);
            std::fflush(out);
        }
        if (std::string(argv[3]) == "hold") sleep_s(60);
        return 0;
    }
    if (mode == "pwd") {
        char buf[4096];
        if (getcwd(buf, sizeof buf)) {
            std::printf("%s\n", buf);
        }
        return 0;
    }
    if (mode == "env" && argc > 2) {
        const char* v = std::getenv(argv[2]);
        std::printf("%s\n", v ? v : "<unset>");
        return 0;
    }
    if (mode == "fds") {
        for (int fd = 3; fd < 4096; ++fd) {
            if (fcntl(fd, F_GETFD) != -1) {
                std::printf("fd %d\n", fd);
            }
        }
        return 0;
    }
    if (mode == "progress") {
        std::printf("  5%% a\b\b\b\b 50%% b\r100%%\n");
        return 0;
    }

    if (const char* record = std::getenv("STUB_RECORD")) {
        std::ofstream out(record, std::ios::binary);
        for (int i = 0; i < argc; ++i) {
            out << argv[i] << '\0';
        }
        out << "\n--stdin--\n";
        std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        out << in;
    }
    if (const char* text = std::getenv("STUB_TEXT")) {
        std::fputs(text, stdout);
        std::fflush(stdout);
    }
    const int lines = env_int("STUB_LINES", 0);
    for (int i = 1; i <= lines; ++i) {
        std::printf("line %d\n", i);
    }
    return env_int("STUB_EXIT", 0);
}

// parpar: PAR2 creation front of the tool folder.
//
// Accepts the command line of the PAR2 creator the uploader drives
//   parpar --recovery-slices 10% [--threads N] --memory 512M
//          [--input-slices 256K|<bytes>B|<count>] [--auto-slice-size]
//          [--slice-dist equal|uniform|pow2] --out <base> [--overwrite] -- <files...>
// and produces the recovery set with the system's `par2 create`. The program is
// started with an argument vector (no shell); its progress is printed as one
// line per percentage ("Processing: 12.5%"), its other lines are passed on, and
// its exit code becomes ours.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MAX_SOURCE_BLOCKS = 32768;  // PAR2 limit of input slices
constexpr std::uint64_t DEFAULT_SLICE_SIZE = 1024 * 1024;

volatile sig_atomic_t g_child = 0;

void forward_signal(int sig) {
    if (g_child > 0) {
        ::kill(static_cast<pid_t>(g_child), sig);
    }
}

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "parpar: %s\n", message.c_str());
    std::fprintf(stderr,
                 "usage: parpar --recovery-slices <n>%% [--threads <n>] [--memory <n>M] "
                 "[--input-slices <size>[B|K|M|G]|<count>] [--auto-slice-size] "
                 "[--slice-dist equal|uniform|pow2] --out <base> [--overwrite] -- <files...>\n");
    std::exit(2);
}

std::optional<double> parse_number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::string s(text);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v) || v < 0) {
        return std::nullopt;
    }
    return v;
}

// "512M", "2G", "1024K", "300" (MiB) -> MiB.
std::optional<std::uint64_t> parse_memory_mb(std::string value) {
    if (value.empty()) {
        return std::nullopt;
    }
    double factor = 1.0;
    char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(value.back())));
    if (unit == 'K' || unit == 'M' || unit == 'G' || unit == 'B') {
        value.pop_back();
        factor = unit == 'K' ? 1.0 / 1024 : unit == 'G' ? 1024.0 : unit == 'B' ? 1.0 / (1024 * 1024) : 1.0;
    }
    auto n = parse_number(value);
    if (!n) {
        return std::nullopt;
    }
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(*n * factor));
}

struct SliceSetting {
    bool is_size = true;       // a slice size in bytes, otherwise a slice count
    std::uint64_t value = 0;
};

// "256K", "1M", "524288B" -> size in bytes; "2000" -> 2000 slices.
std::optional<SliceSetting> parse_slices(std::string value) {
    if (value.empty()) {
        return std::nullopt;
    }
    char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(value.back())));
    std::uint64_t factor = 0;
    switch (unit) {
        case 'B': factor = 1; break;
        case 'K': factor = 1024; break;
        case 'M': factor = 1024 * 1024; break;
        case 'G': factor = 1024ULL * 1024 * 1024; break;
        default: break;
    }
    if (factor != 0) {
        value.pop_back();
    }
    auto n = parse_number(value);
    if (!n || *n < 1) {
        return std::nullopt;
    }
    if (factor == 0) {
        return SliceSetting{false, static_cast<std::uint64_t>(*n)};
    }
    return SliceSetting{true, static_cast<std::uint64_t>(*n * static_cast<double>(factor))};
}

std::uint64_t round_up4(std::uint64_t v) {
    return (v + 3) / 4 * 4;
}

fs::path find_par2() {
    const char* env_path = std::getenv("PATH");
    std::string path = env_path && *env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        fs::path candidate = fs::path(path.substr(start, end - start)) / "par2";
        if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    if (::access("/usr/bin/par2", X_OK) == 0) {
        return "/usr/bin/par2";
    }
    return {};
}

// Deepest folder that holds every path.
fs::path common_parent(const std::vector<fs::path>& files) {
    fs::path common = files.front().parent_path();
    for (const auto& f : files) {
        fs::path dir = f.parent_path();
        fs::path joined;
        auto a = common.begin();
        auto b = dir.begin();
        for (; a != common.end() && b != dir.end() && *a == *b; ++a, ++b) {
            joined /= *a;
        }
        common = joined;
    }
    return common.empty() ? fs::path("/") : common;
}

// Removes an earlier set of the same base: <base>.par2 and <base>.vol<a>+<b>.par2.
void remove_old_set(const fs::path& par2_file) {
    const fs::path dir = par2_file.parent_path().empty() ? fs::path(".") : par2_file.parent_path();
    const std::string stem = par2_file.filename().string();  // "<base>.par2"
    const std::string base = stem.substr(0, stem.size() - 5);
    std::error_code ec;
    fs::remove(par2_file, ec);
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= base.size() + 9 || name.compare(0, base.size(), base) != 0) {
            continue;
        }
        std::string_view rest(name);
        rest.remove_prefix(base.size());
        if (rest.substr(0, 4) != ".vol" || rest.substr(rest.size() - 5) != ".par2") {
            continue;
        }
        std::string_view mid = rest.substr(4, rest.size() - 9);  // "<a>+<b>"
        auto plus = mid.find('+');
        auto digits = [](std::string_view s) {
            return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        if (plus != std::string_view::npos && digits(mid.substr(0, plus)) && digits(mid.substr(plus + 1))) {
            fs::remove(entry.path(), ec);
        }
    }
}

bool has_wildcard(const fs::path& p) {
    return p.string().find_first_of("*?") != std::string::npos;
}

// par2 expands '*' and '?' in every name it is given and refuses them in the
// name of the set. Such names are handed over through a private folder of
// symbolic links with the same file names, and the set is written there under a
// plain name and moved to its place afterwards.
struct Stage {
    fs::path dir;
    ~Stage() {
        if (!dir.empty()) {
            std::error_code ec;
            fs::remove_all(dir, ec);  // removes the links, never their targets
        }
    }
};

bool move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) {
        return true;
    }
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) {
        return false;
    }
    fs::remove(from, ec);
    return true;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Passes one line of par2 on. Percentage lines of the main phase become one line
// each; the percentages of its preparation phase would make the progress jump
// back, so they are left out.
void relay_line(std::string line, std::string& last_progress) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
    }
    if (line.empty()) {
        return;
    }
    if (!line.empty() && line.back() == '%') {
        if (line.rfind("Processing:", 0) != 0 || line == last_progress) {
            return;
        }
        last_progress = line;
    }
    line.push_back('\n');
    write_all(STDOUT_FILENO, line);
}

}  // namespace

int main(int argc, char** argv) {
    std::string recovery = "10%";
    std::optional<std::string> threads;
    std::optional<std::uint64_t> memory_mb;
    std::optional<SliceSetting> slices;
    bool auto_slice_size = false;
    std::string slice_dist = "equal";
    std::optional<std::string> out;
    bool overwrite = false;
    std::vector<fs::path> inputs;

    bool files_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (files_only || arg.empty() || arg[0] != '-' || arg == "-") {
            inputs.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            files_only = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inline_value;
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        auto value = [&]() -> std::string {
            if (inline_value) {
                return *inline_value;
            }
            if (i + 1 >= argc) {
                usage_error("option " + name + " needs a value");
            }
            return argv[++i];
        };
        if (name == "--recovery-slices" || name == "-r") {
            recovery = value();
        } else if (name == "--threads" || name == "-t") {
            threads = value();
        } else if (name == "--memory" || name == "-m") {
            memory_mb = parse_memory_mb(value());
            if (!memory_mb) {
                usage_error("invalid --memory value");
            }
        } else if (name == "--input-slices" || name == "-s") {
            slices = parse_slices(value());
            if (!slices) {
                usage_error("invalid --input-slices value");
            }
        } else if (name == "--auto-slice-size") {
            auto_slice_size = true;
        } else if (name == "--slice-dist") {
            slice_dist = value();
        } else if (name == "--out" || name == "-o") {
            out = value();
        } else if (name == "--overwrite" || name == "-O") {
            overwrite = true;
        } else if (name == "--help" || name == "-h") {
            std::printf("parpar (PAR2 creation front for par2cmdline)\n");
            return 0;
        } else {
            usage_error("unknown option " + name);
        }
    }
    if (!out || out->empty()) {
        usage_error("--out is required");
    }
    if (inputs.empty()) {
        usage_error("no input files");
    }

    std::vector<fs::path> files;
    std::uint64_t total = 0;
    for (const auto& in : inputs) {
        std::error_code ec;
        fs::path abs = fs::absolute(in, ec);
        if (ec || !fs::is_regular_file(abs, ec)) {
            std::fprintf(stderr, "parpar: input file not found: %s\n", in.c_str());
            return 2;
        }
        total += fs::file_size(abs, ec);
        files.push_back(abs.lexically_normal());
    }

    // Redundancy: "<n>%" of the input slices, or a plain count of recovery slices.
    std::string redundancy_arg;
    if (!recovery.empty() && recovery.back() == '%') {
        auto pct = parse_number(std::string_view(recovery).substr(0, recovery.size() - 1));
        if (!pct) {
            usage_error("invalid --recovery-slices value");
        }
        long r = std::lround(std::ceil(*pct));
        redundancy_arg = "-r" + std::to_string(std::clamp(r, 1L, 100L));
    } else {
        auto count = parse_number(recovery);
        if (!count || *count < 1) {
            usage_error("invalid --recovery-slices value");
        }
        redundancy_arg = "-c" + std::to_string(static_cast<std::uint64_t>(*count));
    }

    // Slice size: given, or derived from a slice count; raised when the input
    // would need more slices than PAR2 allows.
    std::uint64_t slice_size = DEFAULT_SLICE_SIZE;
    if (slices && slices->is_size) {
        slice_size = slices->value;
    } else if (slices) {
        slice_size = std::max<std::uint64_t>(4, (total + slices->value - 1) / std::max<std::uint64_t>(1, slices->value));
    }
    slice_size = round_up4(std::max<std::uint64_t>(4, slice_size));
    if (auto_slice_size || (slices && !slices->is_size)) {
        std::uint64_t min_size = round_up4((total + MAX_SOURCE_BLOCKS - 1) / MAX_SOURCE_BLOCKS);
        slice_size = std::max(slice_size, min_size);
    }

    fs::path out_base = fs::absolute(fs::path(*out)).lexically_normal();
    fs::path par2_file = out_base;
    if (par2_file.extension() != ".par2") {
        par2_file += ".par2";
    }
    if (overwrite) {
        remove_old_set(par2_file);
    }

    // Hand names with wildcard characters over through a private folder.
    Stage stage;
    fs::path par2_target = par2_file;
    fs::path base_dir = common_parent(files);
    std::vector<fs::path> par2_inputs = files;
    bool staged = has_wildcard(par2_file) || std::any_of(files.begin(), files.end(), has_wildcard);
    if (staged) {
        std::error_code ec;
        fs::path tmp_root = fs::temp_directory_path(ec);
        if (ec || has_wildcard(tmp_root)) {
            tmp_root = "/tmp";
        }
        std::string tmpl = (tmp_root / "parpar-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            std::perror("parpar: temporary folder");
            return 2;
        }
        stage.dir = tmpl;
        par2_inputs.clear();
        for (const auto& f : files) {
            fs::path link = stage.dir / f.filename();
            fs::create_symlink(f, link, ec);
            if (ec) {
                std::fprintf(stderr, "parpar: cannot stage %s: %s\n", f.c_str(), ec.message().c_str());
                return 2;
            }
            par2_inputs.push_back(link);
        }
        par2_target = stage.dir / "set.par2";
        base_dir = stage.dir;
    }

    fs::path par2 = find_par2();
    if (par2.empty()) {
        std::fprintf(stderr, "parpar: par2 program not found\n");
        return 127;
    }

    std::vector<std::string> cmd = {par2.string(), "create", redundancy_arg, "-s" + std::to_string(slice_size),
                                    "-B" + base_dir.string()};
    if (threads && *threads != "0") {
        cmd.push_back("-t" + *threads);
    }
    if (memory_mb) {
        cmd.push_back("-m" + std::to_string(*memory_mb));
    }
    if (slice_dist == "equal" || slice_dist == "uniform") {
        cmd.push_back("-u");
    }
    cmd.push_back("--");
    cmd.push_back(par2_target.string());
    for (const auto& f : par2_inputs) {
        cmd.push_back(f.string());
    }
    std::vector<char*> cargv;
    for (auto& c : cmd) {
        cargv.push_back(c.data());
    }
    cargv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("parpar: pipe");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(sig, &sa, nullptr);
    }
    const pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child < 0) {
        std::perror("parpar: fork");
        return 2;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            ::signal(sig, SIG_DFL);
        }
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::execv(cargv[0], cargv.data());
        const char msg[] = "parpar: cannot run par2\n";
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, msg, sizeof msg - 1);
        ::_exit(127);
    }
    g_child = child;
    ::close(fds[1]);

    std::string line;
    std::string last_progress;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (ssize_t k = 0; k < n; ++k) {
            char c = buf[k];
            if (c == '\n' || c == '\r') {
                relay_line(std::move(line), last_progress);
                line.clear();
            } else {
                line.push_back(c);
            }
        }
    }
    relay_line(std::move(line), last_progress);
    ::close(fds[0]);

    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    g_child = 0;
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 0 && staged) {
            // "set.par2", "set.vol0+1.par2", ... become "<base>.par2", "<base>.vol0+1.par2", ...
            const std::string wanted = par2_file.filename().string();
            const std::string base = wanted.substr(0, wanted.size() - 5);
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(stage.dir, ec)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("set.", 0) != 0 || entry.is_symlink()) {
                    continue;
                }
                const fs::path dest = par2_file.parent_path() / (base + name.substr(3));
                if (!move_file(entry.path(), dest)) {
                    std::fprintf(stderr, "parpar: cannot move %s\n", dest.c_str());
                    return 2;
                }
            }
        }
        return code;
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 1;
}

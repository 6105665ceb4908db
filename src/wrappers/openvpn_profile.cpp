#include "wrappers/openvpn_profile.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include "i18n/translator.h"

namespace corvan {

namespace fs = std::filesystem;

namespace {

bool is_space(char c) { return c == '\0' || std::isspace(static_cast<unsigned char>(c)) != 0; }

// Directives that make OpenVPN run a program with its rights.
const std::set<std::string, std::less<>> RUNS_PROGRAM = {
    "up", "down", "route-up", "route-pre-down", "ipchange", "tls-verify", "auth-user-pass-verify",
    "client-connect", "client-disconnect", "learn-address", "plugin", "tls-crypt-v2-verify", "iproute"};

// Directives with a path OpenVPN writes or reads (or moves into) as root, and the place
// of that path among their words (0: the first after the name).
const std::map<std::string, std::size_t, std::less<>> ROOT_PATH = {
    {"writepid", 0}, {"log", 0}, {"log-append", 0}, {"status", 0}, {"auth-user-pass", 0}, {"cd", 0},
    {"chroot", 0}, {"askpass", 0}, {"replay-persist", 0}, {"ifconfig-pool-persist", 0}, {"tmp-dir", 0},
    {"tls-export-cert", 0}, {"dev-node", 0}, {"client-config-dir", 0}, {"crl-verify", 0},
    {"auth-gen-token-secret", 0},
    // server port [authfile|auto|auto-nct] [method]; server [port] [authfile]; host port [dir]
    {"http-proxy", 2}, {"socks-proxy", 2}, {"port-share", 2}};
// Words in a path's place that name no file.
const std::set<std::string, std::less<>> NO_FILE = {"auto", "auto-nct", "stdin"};

// Directives that make OpenVPN do one thing as root and end without a tunnel: write a key
// over any file (genkey), make or remove a device, another tunnel's too (mktun, rmtun).
const std::set<std::string, std::less<>> ROOT_ACTION = {"genkey", "mktun", "rmtun"};

// Directives that take away the program's way to watch the tunnel (its output) or to stop
// it (the management socket of the program, the child behind pkexec).
const std::set<std::string, std::less<>> TAKES_WAY_OUT = {
    "daemon", "log", "log-append", "syslog", "management-client-group", "management-client-user",
    "management-hold", "management-client"};
bool takes_way_out(std::string_view name) {
    return TAKES_WAY_OUT.contains(name) || name.starts_with("management-query-") ||
           name.starts_with("management-external-");
}

std::string where(const fs::path& file, int line) {
    return (file.empty() ? std::string("line ") : file.string() + ":") + std::to_string(line);
}

void add_once(std::vector<std::string>& list, std::string item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

struct Reader {
    OpenVpnProfile out;
    fs::path cwd;                  // the folder OpenVPN is in while it reads
    std::vector<fs::path> stack;   // the files being read (for loops)

    void refuse(std::string message) {
        if (out.refused.empty()) out.refused = std::move(message);
    }

    fs::path resolve(const std::string& p) const {
        const fs::path path(p);
        return (path.is_absolute() ? path : cwd / path).lexically_normal();
    }

    void take(OpenVpnDirective d, int depth) {
        // "setenv opt X ..." is read by OpenVPN as the directive X (its unknown names ignored).
        if (d.name == "setenv" && !d.inline_block && d.args.size() >= 2 && d.args[0] == "opt") {
            d.name = d.args[1];
            d.args.erase(d.args.begin(), d.args.begin() + 2);
            take(std::move(d), depth);
            return;
        }
        const std::string name = d.name;
        const std::string at = where(d.file, d.line);
        if (name == "script-security") {
            if (!d.args.empty() && d.args[0] != "0" && d.args[0] != "1") add_once(out.runs_programs, name);
        } else if (RUNS_PROGRAM.contains(name)) {
            add_once(out.runs_programs, name);
        }
        if (const auto path = ROOT_PATH.find(name); path != ROOT_PATH.end() && !d.inline_block &&
                                                     d.args.size() > path->second &&
                                                     !NO_FILE.contains(d.args[path->second]))
            add_once(out.root_paths, name + " " + d.args[path->second]);
        if (takes_way_out(name))
            refuse(tr_message("vpn.profile_takes_way_out", {{"directive", name}, {"where", at}}));
        // Without output below "verb 1" the line that says the tunnel is up never comes.
        if (name == "verb" && !d.inline_block && !d.args.empty() && d.args[0] == "0")
            refuse(tr_message("vpn.profile_takes_way_out", {{"directive", name + " 0"}, {"where", at}}));
        if (ROOT_ACTION.contains(name))
            refuse(tr_message("vpn.profile_root_action", {{"directive", name}, {"where", at}}));
        const bool include = name == "config" && d.args.size() == 1;
        const bool moves = name == "cd" && d.args.size() == 1 && !d.inline_block;
        const std::string arg = d.args.empty() ? std::string() : d.args[0];
        const bool inline_block = d.inline_block;
        const fs::path file = d.file;
        out.directives.push_back(std::move(d));
        // OpenVPN changes its folder as it reads the line: later relative paths start there.
        if (moves) cwd = resolve(arg);
        if (inline_block && (name == "connection" || name == "config")) {
            read_text(arg, file, depth);
        } else if (include) {
            read_file(resolve(arg), depth + 1, at);
        }
    }

    void read_file(const fs::path& file, int depth, const std::string& at) {
        std::error_code ec;
        const fs::path key = fs::weakly_canonical(file, ec);
        const fs::path id = ec ? file : key;
        if (std::find(stack.begin(), stack.end(), id) != stack.end()) {
            refuse(tr_message("vpn.profile_include_loop", {{"path", file.string()}, {"where", at}}));
            return;
        }
        if (depth > OPENVPN_PROFILE_MAX_DEPTH) {
            refuse(tr_message("vpn.profile_include_deep", {{"depth", OPENVPN_PROFILE_MAX_DEPTH}, {"where", at}}));
            return;
        }
        std::string text;
        const bool regular = fs::is_regular_file(file, ec);
        const auto size = regular ? fs::file_size(file, ec) : 0;
        bool read = regular && !ec && size <= OPENVPN_PROFILE_MAX_BYTES;
        if (read) {
            std::ifstream in(file, std::ios::binary);
            if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            read = in.good() || in.eof();
        }
        if (!read) {
            if (stack.empty()) {
                out.readable = false;
            } else {
                refuse(tr_message("vpn.profile_include_unreadable", {{"path", file.string()}, {"where", at}}));
            }
            return;
        }
        stack.push_back(id);
        read_text(text, file, depth);
        stack.pop_back();
    }

    void read_text(std::string_view text, const fs::path& file, int depth) {
        std::vector<std::string> lines;
        for (std::size_t start = 0; start <= text.size();) {
            const std::size_t end = text.find('\n', start);
            lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string_view line = lines[i];
            if (i == 0 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);  // a byte order mark
            std::vector<std::string> words;
            const int number = static_cast<int>(i) + 1;
            if (!split_openvpn_line(line, words)) {
                refuse(tr_message("vpn.profile_open_quote", {{"where", where(file, number)}}));
                continue;
            }
            if (words.empty()) continue;
            std::string& first = words.front();
            if (first.size() >= 3 && first.starts_with("--")) first.erase(0, 2);
            OpenVpnDirective d;
            d.file = file;
            d.line = number;
            if (words.size() == 1 && first.size() > 2 && first.front() == '<' && first.back() == '>') {
                d.name = first.substr(1, first.size() - 2);
                d.inline_block = true;
                const std::string close = "</" + d.name + ">";
                std::string body;
                bool closed = false;
                while (++i < lines.size()) {
                    // OpenVPN reads a block in pieces of 255 bytes: a longer line would be
                    // read by it as more lines than it is here (a close tag inside it ends
                    // the block early), so it is refused.
                    if (lines[i].size() >= OPENVPN_BLOCK_LINE_MAX) {
                        refuse(tr_message("vpn.profile_block_line_long",
                                          {{"limit", static_cast<long long>(OPENVPN_BLOCK_LINE_MAX)},
                                           {"where", where(file, static_cast<int>(i) + 1)}}));
                    }
                    std::string_view l = lines[i];
                    while (!l.empty() && std::isspace(static_cast<unsigned char>(l.front()))) l.remove_prefix(1);
                    if (l.starts_with(close)) {
                        closed = true;
                        break;
                    }
                    body.append(lines[i]).push_back('\n');
                }
                // OpenVPN ends with an error at a block that is never closed.
                if (!closed) refuse(tr_message("vpn.profile_block_open", {{"block", d.name}, {"where", where(file, number)}}));
                d.args.push_back(std::move(body));
            } else {
                d.name = std::move(first);
                d.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
            }
            take(std::move(d), depth);
        }
    }
};

}  // namespace

bool split_openvpn_line(std::string_view line, std::vector<std::string>& words) {
    enum class State { Between, Plain, Quoted, SingleQuoted };
    State state = State::Between;
    bool backslash = false;
    std::string word;
    words.clear();
    // OpenVPN's line ends at its first NUL byte; the end is read as a NUL, which ends a
    // plain word.
    line = line.substr(0, line.find('\0'));
    for (std::size_t i = 0; i <= line.size(); ++i) {
        const char in = i < line.size() ? line[i] : '\0';
        if (!backslash && in == '\\' && state != State::SingleQuoted) {
            backslash = true;
            continue;
        }
        bool take = false;
        bool done = false;
        switch (state) {
            case State::Between:
                if (!is_space(in)) {
                    if (in == ';' || in == '#') return true;  // a comment, even after a backslash
                    if (!backslash && in == '"') {
                        state = State::Quoted;
                    } else if (!backslash && in == '\'') {
                        state = State::SingleQuoted;
                    } else {
                        take = true;
                        state = State::Plain;
                    }
                }
                break;
            case State::Plain:
                if (!backslash && is_space(in)) {
                    done = true;
                } else {
                    take = true;
                }
                break;
            case State::Quoted:
                if (!backslash && in == '"') {
                    done = true;
                } else {
                    take = in != '\0';
                }
                break;
            case State::SingleQuoted:
                if (in == '\'') {
                    done = true;
                } else {
                    take = in != '\0';
                }
                break;
        }
        backslash = false;
        if (take) word.push_back(in);
        if (done) {
            words.push_back(std::move(word));
            word.clear();
            state = State::Between;
        }
    }
    return state == State::Between || state == State::Plain;
}

OpenVpnProfile read_openvpn_profile(const fs::path& file) {
    Reader reader;
    std::error_code ec;
    const fs::path absolute = fs::absolute(file, ec).lexically_normal();
    reader.cwd = absolute.parent_path();
    reader.read_file(absolute, 1, {});
    return std::move(reader.out);
}

OpenVpnProfile read_openvpn_text(std::string_view text, const fs::path& folder) {
    Reader reader;
    reader.cwd = folder;
    reader.read_text(text, {}, 1);
    return std::move(reader.out);
}

}  // namespace corvan

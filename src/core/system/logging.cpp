#include "core/system/logging.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

#include "core/system/app_paths.h"
#include "core/system/secret_mask.h"
#include "core/system/text.h"

namespace corvan::logging {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr std::string_view LINE_END = "\r\n";
#else
constexpr std::string_view LINE_END = "\n";
#endif

constexpr std::string_view SEPARATOR = " \xE2\x94\x82 ";  // " │ "

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::size_t code_point_count(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation(static_cast<unsigned char>(c)); }));
}

// A query key as a form decoder reads it ("%70" and "p" name the same key).
std::string decoded_key(std::string_view key) { return secret_mask::percent_decoded(key); }

// The root: every record passes the one masking step of the known secrets before any
// output (the file, standard error, a test's watcher) sees it.
class MaskingRoot final : public spdlog::sinks::dist_sink_mt {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        const std::string masked = secret_mask::mask(payload);
        if (masked == payload) {
            spdlog::sinks::dist_sink_mt::sink_it_(msg);
            return;
        }
        spdlog::details::log_msg copy = msg;
        copy.payload = spdlog::string_view_t(masked.data(), masked.size());
        spdlog::sinks::dist_sink_mt::sink_it_(copy);
    }
};

}  // namespace

std::shared_ptr<spdlog::sinks::dist_sink_mt> root_sink() {
    // Until setup_logging() runs, warnings and worse still reach standard error.
    static auto sink = [] {
        std::shared_ptr<spdlog::sinks::dist_sink_mt> s = std::make_shared<MaskingRoot>();
        auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        console->set_formatter(std::make_unique<LineFormatter>());
        console->set_level(spdlog::level::warn);
        s->add_sink(console);
        return s;
    }();
    return sink;
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, root_sink());
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::trace);
    // A failing output drops the record; nothing reaches the code that logs.
    logger->set_error_handler([](const std::string&) {});
    spdlog::register_logger(logger);
    return logger;
}

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "CRITICAL";
        default: return "NOTSET";
    }
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(msg.time);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &secs);
#else
    localtime_r(&secs, &tm);
#endif
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof(stamp), LOG_DATE_FORMAT, &tm);
    dest.append(stamp, stamp + n);

    const auto level = level_name(msg.level);
    dest.append(std::string_view(" ["));
    dest.append(level);
    for (std::size_t i = level.size(); i < 8; ++i) dest.push_back(' ');
    dest.push_back(']');

    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    dest.push_back(' ');
    dest.append(name);
    for (std::size_t i = code_point_count(name); i < NAME_FIELD_WIDTH; ++i) dest.push_back(' ');

    dest.append(SEPARATOR);
    // Every record is one line: line breaks and other control characters in the
    // payload (outside text such as a link's title or a server's reply) are written
    // escaped, so no text can start a line that looks like a record of its own.
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (needs_control_escape(payload)) {
        std::string escaped;
        escaped.reserve(payload.size() + 16);
        append_escaped_controls(payload, escaped);
        dest.append(escaped);
    } else {
        dest.append(payload);
    }
    dest.append(LINE_END);
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const { return std::make_unique<LineFormatter>(); }

RotatingLogSink::RotatingLogSink(fs::path file, std::size_t max_size, int backup_count)
    : _formatter(std::make_unique<LineFormatter>()),
      _file(std::move(file)),
      _max_size(max_size),
      _backup_count(backup_count) {
    open_();
    if (!_fp) {
        throw fs::filesystem_error("cannot open log file", _file,
                                   std::error_code(errno, std::generic_category()));
    }
}

RotatingLogSink::~RotatingLogSink() {
    if (_fp) std::fclose(_fp);
}

void RotatingLogSink::open_() {
    // Close-on-exec: a program started from this one (the restart after a language change
    // or an update) must not carry one more descriptor of the log file with it.
#ifdef _WIN32
    _fp = std::fopen(_file.c_str(), "ab");
#else
    _fp = std::fopen(_file.c_str(), "abe");
#endif
    _size = 0;
    if (!_fp) return;
    make_private_file(_file);
    std::error_code ec;
    const auto size = fs::file_size(_file, ec);
    _size = ec ? 0 : static_cast<std::size_t>(size);
}

void RotatingLogSink::rotate_() {
    if (_fp) {
        std::fclose(_fp);
        _fp = nullptr;
    }
    std::error_code ec;
    auto numbered = [this](int i) {
        auto p = _file;
        p += "." + std::to_string(i);
        return p;
    };
    for (int i = _backup_count - 1; i >= 1; --i) {
        if (fs::exists(numbered(i), ec)) fs::rename(numbered(i), numbered(i + 1), ec);
    }
    if (_backup_count > 0) {
        fs::rename(_file, numbered(1), ec);
    } else {
        fs::resize_file(_file, 0, ec);
    }
    // When a rename was refused the current file is opened again and keeps growing:
    // a late rotation loses nothing, a dropped record would.
    open_();
}

void RotatingLogSink::log(const spdlog::details::log_msg& msg) {
    std::lock_guard lock(_mutex);
    spdlog::memory_buf_t formatted;
    _formatter->format(msg, formatted);
    // An empty file is never rotated: one oversized record must not push a real
    // backup out for an empty one.
    if (_max_size > 0 && _size > 0 && _size + formatted.size() >= _max_size) rotate_();
    if (!_fp) {
        open_();
        if (!_fp) return;  // the record is dropped
    }
    const std::size_t written = std::fwrite(formatted.data(), 1, formatted.size(), _fp);
    _size += written;
    std::fflush(_fp);
}

void RotatingLogSink::flush() {
    std::lock_guard lock(_mutex);
    if (_fp) std::fflush(_fp);
}

void RotatingLogSink::set_pattern(const std::string&) {}

void RotatingLogSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    std::lock_guard lock(_mutex);
    if (formatter) _formatter = std::move(formatter);
}

fs::path get_log_dir(const fs::path& app_dir) { return app_dir / LOG_DIR_NAME; }
fs::path get_log_file(const fs::path& app_dir) { return get_log_dir(app_dir) / LOG_FILENAME; }

fs::path setup_logging(const fs::path& app_dir, spdlog::level::level_enum console_level,
                       spdlog::level::level_enum file_level) {
    const auto log_dir = get_log_dir(app_dir);
    ensure_private_dir(log_dir);
    const auto log_file = log_dir / LOG_FILENAME;

    auto file_sink = std::make_shared<RotatingLogSink>(log_file, MAX_LOG_SIZE, BACKUP_COUNT);
    file_sink->set_level(file_level);
    auto console_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console_sink->set_formatter(std::make_unique<LineFormatter>());
    console_sink->set_level(console_level);

    root_sink()->set_sinks({file_sink, console_sink});

    get(ROOT_LOGGER_NAME)->info("Logging initialized. Log dir: {}", fs::path(log_dir).make_preferred().string());
    return log_dir;
}

void cleanup_old_logs(const fs::path& app_dir, int max_age_days) {
    const auto log_dir = get_log_dir(app_dir);
    std::error_code ec;
    if (!fs::is_directory(log_dir, ec)) return;

    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(int64_t{max_age_days} * 86400);
    int removed = 0;
    for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.find(".log") == std::string::npos) continue;
        std::error_code entry_ec;
        if (it->symlink_status(entry_ec).type() == fs::file_type::directory || entry_ec) continue;
        const auto mtime = fs::last_write_time(it->path(), entry_ec);
        if (entry_ec || !(mtime < cutoff)) continue;
        if (fs::remove(it->path(), entry_ec) && !entry_ec) ++removed;
    }
    if (removed > 0) {
        get(ROOT_LOGGER_NAME)
            ->info("Log cleanup: removed {} log file(s) older than {} days.", removed, max_age_days);
    }
}

std::string mask_secret(std::string_view secret) {
    if (code_point_count(secret) <= 2) return "***";
    // First code point: the lead byte and its continuation bytes.
    std::size_t first_end = 1;
    while (first_end < secret.size() && is_continuation(static_cast<unsigned char>(secret[first_end]))) ++first_end;
    std::size_t last_begin = secret.size() - 1;
    while (last_begin > 0 && is_continuation(static_cast<unsigned char>(secret[last_begin]))) --last_begin;
    std::string out(secret.substr(0, first_end));
    out.append(code_point_count(secret) - 2, '*');
    out.append(secret.substr(last_begin));
    return out;
}

namespace {

// Calls `hide(begin, end)` for the value of every "p" field of every nzblnk: link in
// `text`, in order of their beginnings (their ends never fall). The link parser reads
// everything after the scheme as the link (blanks and quotes included) and splits it at
// '&' only; each scheme is taken as the start of such a link running to the end of the
// text, so no reading of the text shows a password. The fields of every such link are the
// ones from each scheme's query to the next '&' and those after each '&' behind the first
// scheme: one pass finds them all (each field's "=" is the first after its start, seen
// once for all the fields still waiting for one), linear in the text.
template <typename Hide>
void nzblnk_password_fields(std::string_view text, Hide&& hide) {
    static constexpr std::string_view SCHEME = "nzblnk:";
    auto lower = [](char c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c); };
    auto scheme_at = [&](std::size_t i) {
        if (i + SCHEME.size() > text.size()) return false;
        for (std::size_t k = 0; k < SCHEME.size(); ++k) {
            if (lower(text[i + k]) != SCHEME[k]) return false;
        }
        return true;
    };
    struct Field {
        std::size_t start;
        std::size_t eq = std::string_view::npos;
    };
    std::vector<Field> open;      // the fields of the current '&'-segment
    std::size_t without_eq = 0;   // open[without_eq..] have met no "=" yet
    bool in_link = false;
    const auto close = [&](std::size_t end) {
        for (const Field& f : open) {
            // "p" or "%70": the key of the password is three characters at most.
            if (f.eq == std::string_view::npos || f.eq + 1 >= end || f.eq - f.start > 3) continue;
            if (decoded_key(text.substr(f.start, f.eq - f.start)) == "p") hide(f.eq + 1, end);
        }
        open.clear();
        without_eq = 0;
    };
    for (std::size_t i = 0; i < text.size();) {
        if (scheme_at(i)) {
            std::size_t pos = i + SCHEME.size();
            if (text.substr(pos, 2) == "//") pos += 2;
            while (pos < text.size() && text[pos] == '?') ++pos;
            open.push_back({pos});
            in_link = true;
            i = pos;  // the scheme, "//" and "?" hold no '&' nor '='
            continue;
        }
        const char c = text[i];
        if (in_link && c == '=') {
            for (; without_eq < open.size(); ++without_eq) open[without_eq].eq = i;
        } else if (in_link && c == '&') {
            close(i);
            open.push_back({i + 1});
        }
        ++i;
    }
    close(text.size());
}

}  // namespace

std::string mask_nzblnk(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    nzblnk_password_fields(text, [&](std::size_t begin, std::size_t end) {
        if (end <= at) return;
        if (begin > at) {
            out.append(text.substr(at, begin - at));
            out.append("***");
        }
        at = end;
    });
    out.append(text.substr(at));
    return out;
}

std::vector<std::string> nzblnk_passwords(std::string_view text) {
    std::vector<std::string> out;
    nzblnk_password_fields(text, [&](std::size_t begin, std::size_t end) {
        out.emplace_back(text.substr(begin, end - begin));
    });
    return out;
}

std::string take_nzblnk(std::string_view text) {
    std::vector<std::string> found;
    for (std::string& raw : nzblnk_passwords(text)) {
        // As the parser reads it: decoded once as a form ("+" a blank), then once more.
        std::string once = secret_mask::percent_decoded(raw);
        std::string twice = secret_mask::percent_decoded(once, false);
        found.push_back(std::move(raw));
        found.push_back(std::move(once));
        found.push_back(std::move(twice));
    }
    if (!found.empty()) secret_mask::take_secrets(std::move(found));
    return mask_nzblnk(text);
}

}  // namespace corvan::logging

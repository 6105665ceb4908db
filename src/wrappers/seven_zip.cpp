/*
 * Turns a source path and a set of options into one run of the 7-Zip program and returns the
 * archive files found afterwards. compress drives the work: volume_size_mb chooses the part size,
 * build_command makes the argument list, the tool runs while parse_progress reads its output, and
 * the output folder is then scanned for parts. The only state in an object is the program path set
 * by the constructor; the size, dictionary and progress helpers are static. The bare "-p" from
 * build_command and the password line that compress puts on standard input belong together:
 * changing one means changing the other.
 */
#include "wrappers/seven_zip.h"
#include "wrappers/tool_run.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

#include "constants/constants.h"
#include "core/system/logging.h"
#include "core/system/text.h"
#include "utils/process.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.wrappers.seven_zip")

namespace fs = std::filesystem;

namespace {

// Used both for the lines kept during a run and for the tail quoted in the error message, so the
// two must stay equal for the message to show all that was kept.
constexpr std::size_t ERROR_TAIL_LINES = 10;

// Method families whose switches differ in 7-Zip.
enum class MethodFamily { Lzma, Ppmd, Bzip2, Other };

// Case and outer blanks are ignored for the choice only; build_command passes the method on as
// written. Text with parameters, such as "lzma2:d=64m", counts as Other and so gets no extra
// switches.
MethodFamily family_of(const std::string& method) {
    std::string m = to_lower(trim_view(method));
    if (m == "lzma" || m == "lzma2") {
        return MethodFamily::Lzma;
    }
    if (m == "ppmd") {
        return MethodFamily::Ppmd;
    }
    if (m == "bzip2") {
        return MethodFamily::Bzip2;
    }
    return MethodFamily::Other;
}

}  // namespace

SevenZip::SevenZip(const fs::path& binary_path) {
    std::error_code ec;
    // The error-code form makes a path that cannot be examined count as not found, instead of
    // raising a filesystem error.
    if (!fs::is_regular_file(binary_path, ec)) {
        throw ToolNotFoundError("7zz binary not found: " + binary_path.string());
    }
    _binary = binary_path.string();
}

// The first rule whose limit lies above the size wins, so the rules must be in ascending order
// with an unlimited one last. A limit is exclusive: a file of exactly that size falls to the next
// rule. The 500 applies only when no rule matches.
int SevenZip::_auto_part_size(std::uint64_t file_size_bytes) {
    for (const auto& rule : PART_SIZE_RULES) {
        if (!rule.limit_bytes || *rule.limit_bytes > file_size_bytes) {
            return rule.part_size_mb;
        }
    }
    return 500;
}

// A missing path or a special file counts as 0, but an error while reading a size or walking a
// folder is thrown. The walk does not enter linked folders, while a link to a regular file adds
// the size of its target.
std::uint64_t SevenZip::_get_size(const fs::path& path) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        return fs::file_size(path);
    }
    if (!fs::is_directory(path, ec)) {
        return 0;
    }
    std::uint64_t total = 0;
    for (auto it = fs::recursive_directory_iterator(path); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) {
            total += it->file_size();
        }
    }
    return total;
}

int SevenZip::volume_size_mb(const fs::path& source, const SevenZipOptions& options) {
    if (options.part_count && *options.part_count > 1) {
        // Rounded up, since rounding down would leave a remainder for one more part: 1000 MiB in 3
        // parts gives 333.3, so 334. The size is that of the unpacked source, so the real number
        // of parts can differ. An empty source still gets 1.
        const double size = static_cast<double>(_get_size(source));
        const double per_part = size / (static_cast<double>(*options.part_count) * 1024.0 * 1024.0);
        return std::max(1, static_cast<int>(std::ceil(per_part)));
    }
    if (!options.part_size_mb) {
        return _auto_part_size(_get_size(source));
    }
    return *options.part_size_mb;
}

std::string SevenZip::normalise_dictionary_size(const std::string& text) {
    // Blanks anywhere ("32 MB") and a trailing "b" of a unit ("kb", "mb", "gb")
    // are not understood by 7-Zip; the value is rewritten into the largest unit
    // that holds it exactly.
    std::string s;
    for (char c : to_lower(text)) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            s.push_back(c);
        }
    }
    if (s.empty()) {
        return {};
    }
    std::size_t digits_end = 0;
    // Splits "1.5gb" into "1.5" and "gb". A sign is not accepted, so "-5m" leaves the number empty
    // and is rejected.
    while (digits_end < s.size() && (std::isdigit(static_cast<unsigned char>(s[digits_end])) || s[digits_end] == '.')) {
        ++digits_end;
    }
    const std::string number = s.substr(0, digits_end);
    const std::string unit = s.substr(digits_end);
    if (number.empty() || std::count(number.begin(), number.end(), '.') > 1) {
        return {};
    }
    // Read with "." as the decimal point whatever the user's locale (std::stod follows
    // the C library's locale, which the GUI sets from the desktop).
    double value = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The whole number must be consumed; a lone "." gets past the dot count above and is rejected
    // here.
    if (ec != std::errc() || ptr != number.data() + number.size()) {
        return {};
    }
    double factor = 0;
    if (unit.empty()) {
        // A bare number below 32 is 7-Zip's own form (2^n bytes); a larger one
        // can only mean bytes.
        if (number.find('.') == std::string::npos && value < 32) {
            // "24" stays "24" and means 2^24 bytes, which is 16 MiB, whereas "32" goes on as 32
            // bytes and ends as "32b".
            return number;
        }
        factor = 1;
    } else if (unit == "b") {
        factor = 1;
    } else if (unit == "k" || unit == "kb" || unit == "kib") {
        factor = 1024.0;
    } else if (unit == "m" || unit == "mb" || unit == "mib") {
        factor = 1024.0 * 1024.0;
    } else if (unit == "g" || unit == "gb" || unit == "gib") {
        factor = 1024.0 * 1024.0 * 1024.0;
    } else {
        return {};
    }
    // Fractions become whole bytes here: "1.5g" is 1610612736 bytes, no multiple of a GiB but
    // exactly 1536 MiB, so the result is "1536m".
    const auto bytes = static_cast<std::uint64_t>(std::llround(value * factor));
    // Zero divides evenly by every unit and would otherwise come out as "0g".
    if (bytes == 0) {
        return {};
    }
    constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
    if (bytes % GiB == 0) {
        return std::to_string(bytes / GiB) + "g";
    }
    if (bytes % MiB == 0) {
        return std::to_string(bytes / MiB) + "m";
    }
    if (bytes % KiB == 0) {
        return std::to_string(bytes / KiB) + "k";
    }
    return std::to_string(bytes) + "b";
}

std::vector<std::string> SevenZip::build_command(const fs::path& archive_path, const fs::path& source,
                                                 int volume_mb, const SevenZipOptions& options) const {
    // 7-Zip knows levels 0 to 9.
    const int level = std::clamp(options.compression_level, 0, 9);
    std::vector<std::string> cmd = {_binary, "a", "-t7z", "-mx=" + std::to_string(level)};
    // Level 0 stores the data without compressing it, so the method and its switches are left out.
    if (level > 0) {
        // Each method has its own switches: LZMA/LZMA2 take a dictionary and a
        // fast-bytes count (5..273), PPMd a model memory size and an order
        // (2..32), BZip2 only a dictionary. 7-Zip refuses the others.
        const std::string dict = normalise_dictionary_size(options.dictionary_size);
        switch (family_of(options.method)) {
            case MethodFamily::Lzma:
                cmd.push_back("-m0=" + options.method);
                if (!dict.empty()) {
                    cmd.push_back("-md=" + dict);
                }
                // The one word_size option serves as fast bytes here and as the order for PPMd,
                // each with its own range: 64 stays 64 for LZMA2 but becomes 32 for PPMd.
                cmd.push_back("-mfb=" + std::to_string(std::clamp(options.word_size, 5, 273)));
                break;
            case MethodFamily::Ppmd:
                cmd.push_back("-m0=" + options.method);
                if (!dict.empty()) {
                    cmd.push_back("-mmem=" + dict);
                }
                cmd.push_back("-mo=" + std::to_string(std::clamp(options.word_size, 2, 32)));
                break;
            case MethodFamily::Bzip2:
                cmd.push_back("-m0=" + options.method);
                if (!dict.empty()) {
                    cmd.push_back("-md=" + dict);
                }
                break;
            case MethodFamily::Other:
                cmd.push_back("-m0=" + options.method);
                break;
        }
    }
    cmd.push_back(options.solid_blocks ? "-ms=on" : "-ms=off");
    // Encrypts the archive's file list too, so names cannot be read without the password.
    if (options.encrypt_headers) {
        cmd.push_back("-mhe=on");
    }
    cmd.push_back("-p");  // the password follows on standard input
    cmd.push_back("-v" + std::to_string(volume_mb) + "m");
    // Sends the progress display to standard output, where parse_progress can pick it up.
    cmd.push_back("-bsp1");
    cmd.push_back("-spd");  // no wildcards: every name is literal
    if (options.store_links_as_links) cmd.push_back("-snl");
    // Exclusions are switches, so they have to come before the "--".
    for (const auto& path : options.exclude) cmd.push_back("-x!" + path.string());
    cmd.push_back("--");  // nothing after this is a switch
    cmd.push_back(archive_path.string());
    cmd.push_back(source.string());
    return cmd;
}

// Reads the word directly before the first '%': " 42% 3 + a.txt" gives 42. A fraction such as
// "12.5%" gives nothing, because the number must fill the whole word. The value is not limited to
// 0..100.
std::optional<double> SevenZip::parse_progress(std::string_view line) {
    auto pct = line.find('%');
    if (pct == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view before = trim_view(line.substr(0, pct));
    auto ws = before.find_last_of(" \t\n\v\f\r");
    std::string_view word = ws == std::string_view::npos ? before : before.substr(ws + 1);
    // std::from_chars does not accept a leading plus sign, so it is removed first.
    if (!word.empty() && word.front() == '+') {
        word.remove_prefix(1);
    }
    if (word.empty()) {
        return std::nullopt;
    }
    long long value = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || ptr != word.data() + word.size()) {
        return std::nullopt;
    }
    return static_cast<double>(value);
}

std::vector<fs::path> SevenZip::compress(const fs::path& source, const fs::path& output_dir,
                                         const std::string& password, const SevenZipOptions& options) const {
    // The explicit length 3 keeps the NUL in the set; without it the literal would end before that
    // character.
    if (password.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
        // The password travels as one line on standard input.
        throw SevenZipError("7-Zip failed: the archive password contains a line break or NUL character");
    }

    fs::create_directories(output_dir);

    // The stem loses only the last extension: "photos.tar.gz" becomes "photos.tar".
    const std::string archive_name = options.archive_name ? *options.archive_name : source.stem().string();
    // Absolute: 7-Zip may run in another folder.
    const fs::path archive_path = fs::absolute(output_dir) / (archive_name + ".7z");
    // This process does not change into working_dir, so a relative source has to be joined to it
    // for measuring. 7-Zip gets the source as given, which decides the path stored in the archive.
    const int volume_mb =
        volume_size_mb(options.working_dir.empty() ? source : options.working_dir / source, options);

    const std::vector<std::string> cmd = build_command(archive_path, source, volume_mb, options);

    log()->info("7-Zip: Compressing {} → {}.7z (level={}, method={}, parts={}MB, dict={})",
                source.filename().string(), archive_name, options.compression_level, options.method, volume_mb,
                options.dictionary_size);

    ProcessOptions popts;
    popts.argv = cmd;
    // The line end completes the answer to 7-Zip's password prompt.
    popts.stdin_data = password + "\n";
    popts.keep_lines = ERROR_TAIL_LINES;
    // 7-Zip redraws its progress with backspaces, so they end a line as well.
    popts.line_separators = std::string("\n\r\b");
    popts.emit_partial_line = false;
    popts.stop_token = options.stop_token;
    popts.working_dir = options.working_dir;
    const ProcessResult result =
        run_tool_with_progress(std::move(popts), "7-Zip", options.progress_callback, &parse_progress);

    // Asked before the exit status, so that a stopped run is reported as cancelled and not as a
    // failure with an exit code.
    if (result.cancelled) {
        throw SevenZipError("7-Zip cancelled");
    }
    if (!result.ok()) {
        throw SevenZipError("7-Zip failed (exit code " + std::to_string(result.status_code()) + "):\n" +
                            result.tail(ERROR_TAIL_LINES));
    }

    // Parts: "<archive name>.7z.<anything>", the name compared as plain text.
    const std::string prefix = archive_name + ".7z.";
    std::vector<fs::path> parts;
    for (const auto& entry : fs::directory_iterator(output_dir)) {
        const std::string name = entry.path().filename().string();
        // Strictly longer, so at least one character must follow the last dot.
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
            parts.push_back(entry.path());
        }
    }
    // A directory iterator promises no order. With zero-padded endings the text order is the part
    // order: ".002" comes before ".010".
    std::sort(parts.begin(), parts.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
    // Falls back to the unsplit archive. This path is absolute, while the parts above start with
    // output_dir as the caller gave it. If this file is missing too, the returned list is empty
    // and nothing is thrown.
    if (parts.empty()) {
        std::error_code ec;
        if (fs::exists(archive_path, ec)) {
            parts.push_back(archive_path);
        }
    }
    log()->info("7-Zip: Created {} archive part(s).", parts.size());
    return parts;
}

}  // namespace corvan

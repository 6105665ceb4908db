#include "app/download/download_post.h"

#include <cmath>
#include <regex>
#include <set>
#include <system_error>

#include "core/system/file_safety.h"
#include "core/system/logging.h"
#include "core/system/number_text.h"
#include "core/system/text.h"
#include "utils/nzb_handler.h"
#include "i18n/shown_numbers.h"

CORVAN_MODULE_LOGGER("src.gui.tabs.download_tab")

namespace corvan {

namespace fs = std::filesystem;

namespace {

constexpr double KIB = 1024.0;
constexpr double MIB = 1048576.0;
const char* const DASH = "\u2014";
// Far beyond any real folder; only ends a loop that a hostile folder could keep going.
constexpr int MAX_NAME_COUNTER = 100000;

// The content name as a file name: the nine characters no file system takes become "_",
// parentheses go (the collision counter uses them), blanks around it go.
std::string safe_content_name(const std::string& content_name) {
    std::string out;
    out.reserve(content_name.size());
    for (const char c : content_name) {
        if (c == '(' || c == ')') continue;
        out += std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos ? '_' : c;
    }
    return trim(out);
}

// The marker can only go into the name when the password is a valid part of one and
// reads back from it whole.
bool fits_in_file_name(const std::string& password) { return !NZBHandler::password_name_flaw(password); }

// A name's last extension (from its last dot), lower-cased; none when the only dots
// lead the name (".nfo").
std::string junk_extension(const std::string& name) {
    const auto first = name.find_first_not_of('.');
    const auto dot = name.rfind('.');
    if (first == std::string::npos || dot == std::string::npos || dot < first) return {};
    return to_lower(std::string_view(name).substr(dot));
}

bool delete_if_junk(const fs::path& p, const std::set<std::string>& exts) {
    const std::string name = p.filename().string();
    if (!exts.contains(junk_extension(name))) return false;
    std::error_code ec;
    if (fs::remove(p, ec) && !ec) {
        log()->debug("Junk deleted: {}", name);
        return true;
    }
    log()->debug("Failed to delete junk {}: {}", name, ec ? ec.message() : std::string("already gone"));
    return false;
}

}  // namespace

NzbRenameOutcome rename_nzb_to_content(const DownloadTask& task, const std::string& content_name) {
    NzbRenameOutcome out;
    const fs::path& nzb = task.nzb;
    std::error_code ec;
    if (nzb.empty() || !fs::exists(nzb, ec) || ec) return out;
    if (!task.rename_nzb && !task.nzb_password) return out;

    const std::string old_stem = nzb.stem().string();
    static const std::regex marker_password(R"(\{\{\s*(.+?)\s*\}\})");
    // The name without any tag: the one below is added where the naming setting asks for
    // it, so the new name carries it at most once.
    std::string safe_name = NZBHandler::without_password(task.rename_nzb ? safe_content_name(content_name) : old_stem);
    if (safe_name.empty()) safe_name = NZBHandler::without_password(old_stem);
    if (safe_name.empty()) safe_name = "download";

    std::string password = task.password;
    if (password.empty()) {
        std::smatch m;
        if (std::regex_search(old_stem, m, marker_password)) password = m[1].str();
    }
    const bool add_password = task.nzb_password && !password.empty() && fits_in_file_name(password);
    const std::string stem = add_password ? safe_name + " {{ " + password + " }}" : safe_name;

    const fs::path folder = nzb.parent_path();
    if (folder / (stem + ".nzb") == nzb) return out;
    try {
        for (int n = 0; n <= MAX_NAME_COUNTER; ++n) {
            const std::string name = n == 0 ? stem + ".nzb" : stem + " (" + std::to_string(n) + ").nzb";
            if (file_safety::rename_no_replace(nzb, folder / name)) {
                out.kind = NzbRenameOutcome::Kind::Renamed;
                out.new_name = name;
                return out;
            }
        }
        out.error = std::make_error_code(std::errc::file_exists).message();
    } catch (const std::exception& e) {
        // The error names the paths, and they carry the password tag.
        out.error = NZBHandler::hide_password(e.what(), password);
    }
    out.kind = NzbRenameOutcome::Kind::Failed;
    return out;
}

int delete_junk_files(const std::vector<fs::path>& delivered, const std::vector<std::string>& extensions) {
    std::set<std::string> exts(extensions.begin(), extensions.end());
    if (exts.contains(".html")) exts.insert(".htm");
    if (exts.empty()) return 0;
    int deleted = 0;
    for (const auto& entry : delivered) {
        std::error_code ec;
        const auto st = fs::symlink_status(entry, ec);
        if (ec) continue;
        if (fs::is_regular_file(st)) {
            deleted += delete_if_junk(entry, exts) ? 1 : 0;
            continue;
        }
        if (!fs::is_directory(st)) continue;  // links and special files are left alone
        fs::recursive_directory_iterator it(entry, fs::directory_options::skip_permission_denied, ec);
        for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
            std::error_code st_ec;
            if (it->is_regular_file(st_ec) && !it->is_symlink(st_ec)) {
                deleted += delete_if_junk(it->path(), exts) ? 1 : 0;
            }
        }
    }
    return deleted;
}

std::string format_dl_size(std::int64_t bytes) {
    if (bytes < 1024) return shown_numbers().amount(static_cast<double>(bytes), 0, ByteUnit::B);
    const double b = static_cast<double>(bytes);
    if (b < MIB) return shown_numbers().amount(b / KIB, 1, ByteUnit::KB);
    if (b < 1073741824.0) return shown_numbers().amount(b / MIB, 1, ByteUnit::MB);
    return shown_numbers().amount(b / 1073741824.0, 2, ByteUnit::GB);
}

std::string format_dl_duration(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) return DASH;
    return shown_numbers().duration(seconds);
}

std::string format_dl_speed(double total_bytes, double seconds) {
    if (!(seconds > 0) || !(total_bytes > 0)) return DASH;
    const double rate = total_bytes / seconds;
    return rate < MIB ? shown_numbers().amount(rate / KIB, 1, ByteUnit::KB, true)
                      : shown_numbers().amount(rate / MIB, 1, ByteUnit::MB, true);
}

std::string progress_speed_text(double bytes_per_second) {
    if (bytes_per_second > MIB) return shown_numbers().amount(bytes_per_second / MIB, 1, ByteUnit::MB, true);
    if (bytes_per_second > KIB) return shown_numbers().amount(bytes_per_second / KIB, 0, ByteUnit::KB, true);
    return shown_numbers().amount(bytes_per_second, 0, ByteUnit::B, true);
}

// now_str() is the controller's own (display_format.cpp): one clock text for the program.

}  // namespace corvan

/*
 * Takes an NZB from a path to something the queue can hold: it is inspected first (password, file
 * entries, byte count), and only a ready result is copied into the cache folder and given its size
 * text. Failures in those two steps end up as an outcome and a reason in the same record instead
 * of an exception. Paths are compared through one normalised key, which the copy step and the
 * cleanup of leftover files both check against the set of held NZBs. Separate helpers pick the
 * download provider and judge whether the disk has room.
 */
#include "app/download/nzb_intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include <QFile>
#include <QXmlStreamReader>

#include "core/settings/settings_keys.h"
#include "core/system/app_paths.h"
#include "core/system/file_safety.h"
#include "i18n/shown_numbers.h"
#include "core/system/text.h"
#include "engine/codec/nzb_reader.h"
#include "engine/download/usenet_downloader.h"
#include "utils/nzb_handler.h"

namespace corvan {

namespace fs = std::filesystem;

namespace {

constexpr double MIB = 1048576.0;
constexpr double GIB = 1073741824.0;
// Far beyond any real cache folder; only ends a loop that a hostile folder could keep going.
constexpr int MAX_NAME_COUNTER = 100000;

// The error number is a parameter because a call made in between could change errno.
[[noreturn]] void throw_fs(const std::string& what, const fs::path& p, int err) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// Removes a temporary file on every path that does not hand it over.
struct TempFile {
    fs::path path;
    // Set once the rename has given the file its final name; until then the destructor deletes it,
    // also when an exception passes through.
    bool kept = false;
    ~TempFile() {
        if (!kept && !path.empty()) ::unlink(path.c_str());
    }
};

// A full copy of `src` (content, permission bits, access and modification times) under
// a hidden name of its own in `dir`, flushed to disk.
fs::path partial_copy(const fs::path& src, const fs::path& dir, TempFile& temp) {
    // The process id keeps two running programs apart, the counter two calls in one program:
    // "a.nzb" becomes something like ".a.nzb.4242-0.partial".
    static std::atomic<unsigned> counter{0};
    for (;;) {
        const fs::path tmp = dir / ("." + src.filename().string() + "." + std::to_string(::getpid()) + "-" +
                                    std::to_string(counter++) + ".partial");
        std::error_code ec;
        // Without an overwrite option an existing name is an error, and the loop goes on to the
        // next counter value. The path goes into `temp` only after a successful copy, so the
        // destructor never deletes a file that was already there.
        if (fs::copy_file(src, tmp, fs::copy_options::none, ec)) {
            temp.path = tmp;
            break;
        }
        if (ec != std::errc::file_exists) throw fs::filesystem_error("copy into the NZB cache", src, tmp, ec);
    }
    struct stat st {};
    // copy_file does not carry the times over, so they are read from the source and set on the
    // copy.
    if (::stat(src.c_str(), &st) != 0) throw_fs("stat", src, errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, temp.path.c_str(), times, 0) != 0) throw_fs("set times", temp.path, errno);
    const int fd = ::open(temp.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_fs("open", temp.path, errno);
    // Flushed before the caller renames it, so that after a crash the final name does not stand
    // for content that never reached the disk.
    const int rc = ::fsync(fd);
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw_fs("fsync", temp.path, err);
    return temp.path;
}

// A whole decimal number with an optional sign and blanks around it; nothing when the
// text is anything else or does not fit.
std::optional<std::int64_t> parse_whole(QStringView text) {
    text = text.trimmed();
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    // Catches a lone sign as well as blank text. Only one sign is taken off, so "--5" fails at the
    // digit check below.
    if (text.isEmpty()) return std::nullopt;
    std::int64_t value = 0;
    for (const QChar c : text) {
        // ASCII digits only; the digits of other scripts are refused.
        if (c < u'0' || c > u'9') return std::nullopt;
        const int digit = c.unicode() - u'0';
        // The magnitude is built as a positive number, so the negation at the end cannot overflow.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, digit, &value)) {
            return std::nullopt;
        }
    }
    return negative ? -value : value;
}

// Whether a document type declaration carries an internal subset (a "[" outside its
// quoted identifiers): entity declarations live there.
bool has_internal_subset(QStringView dtd) {
    // Null while outside quotes, otherwise the character that closes the identifier. A "[" in a
    // quoted public identifier is skipped, while the one in `<!DOCTYPE nzb [` counts.
    QChar quote;
    for (const QChar c : dtd) {
        if (!quote.isNull()) {
            if (c == quote) quote = QChar();
        } else if (c == u'"' || c == u'\'') {
            quote = c;
        } else if (c == u'[') {
            return true;
        }
    }
    return false;
}

}  // namespace

fs::path download_data_base(const fs::path& data_dir) {
    return data_dir.empty() ? home_dir() / ".corvan-uploader" : data_dir;
}

fs::path nzb_download_temp_dir(const fs::path& data_dir) { return download_data_base(data_dir) / "dl_tmp"; }

fs::path nzb_cache_dir(const ConfigManager* cfg, const fs::path& data_dir) {
    // A setting of blanks alone counts as unset and gives the default folder.
    const std::string configured = trim(settings::get(cfg, settings::DL_NZB_DIR));
    const fs::path dir = configured.empty() ? download_data_base(data_dir) / "nzb_cache" : fs::path(configured);
    // Throws when the folder cannot be created, so a returned path is an existing folder.
    fs::create_directories(dir);
    return dir;
}

namespace {
// When this run began (static initialisation): files older than it were left by another run.
const fs::file_time_type RUN_STARTED = fs::file_time_type::clock::now();
}  // namespace

// Sweeps the default cache folder only, whatever DL_NZB_DIR says. `held` has to name every NZB
// still in use: a cache copy keeps its source's modification time, so its age alone does not show
// that it is new.
std::size_t remove_orphaned_nzbs(const fs::path& data_dir, const HeldNzbs& held) {
    std::size_t removed = 0;
    std::error_code ec;
    const fs::path cache = download_data_base(data_dir) / "nzb_cache";
    // A missing or unreadable folder ends the loop through `ec`. Errors on a single file go to
    // `file_ec` and only skip that file.
    for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code file_ec;
        if (!it->is_regular_file(file_ec) || held.count(held_key(it->path()).native()) != 0) continue;
        const auto written = fs::last_write_time(it->path(), file_ec);
        if (file_ec || written >= RUN_STARTED) continue;
        if (fs::remove(it->path(), file_ec)) ++removed;
    }
    return removed;
}

fs::path held_key(const fs::path& nzb) {
    std::error_code ec;
    // Resolves links and dots in the part of the path that exists, so different spellings of one
    // file give one key, even for a file not there yet. On an error the key is the path tidied as
    // text only.
    const fs::path canonical = fs::weakly_canonical(fs::absolute(nzb, ec), ec);
    return ec ? nzb.lexically_normal() : canonical;
}

fs::path copy_into_cache(const fs::path& nzb, const fs::path& cache_dir, const HeldNzbs& held) {
    const fs::path own_name = cache_dir / nzb.filename();
    // A file already in the cache under this name is used as it is, unless a task holds it. Then
    // it is copied, so two tasks do not share one file that either may delete.
    if (held_key(nzb) == held_key(own_name) && held.count(held_key(nzb).native()) == 0) return nzb;

    TempFile temp;
    const fs::path tmp = partial_copy(nzb, cache_dir, temp);
    // The queue's own copy carries no password tag: the task keeps the password itself.
    std::string stem = trim(NZBHandler::without_password(own_name.stem().string()));
    if (stem.empty()) stem = "download";
    const std::string suffix = own_name.extension().string();
    // With "show.nzb" taken, the next tries are "show (1).nzb" and "show (2).nzb". The rename
    // itself tests whether the name is free, which leaves no gap between a check and the move.
    for (int n = 0; n <= MAX_NAME_COUNTER; ++n) {
        const fs::path dest = cache_dir / (n == 0 ? stem + suffix : stem + " (" + std::to_string(n) + ")" + suffix);
        if (file_safety::rename_no_replace(tmp, dest)) {
            temp.kept = true;
            // Makes the new directory entry durable too; the flush of the file did not cover it.
            file_safety::fsync_dir(cache_dir);
            return dest;
        }
    }
    throw_fs("no free name in the NZB cache", own_name, EEXIST);
}

NzbFacts nzb_facts(const fs::path& nzb) {
    NzbFacts facts;
    facts.held = held_key(nzb);
    std::error_code ec;
    facts.size = fs::file_size(nzb, ec);
    // `size` means something only when this is true.
    facts.readable = !ec;
    return facts;
}

bool same_nzb_content(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const auto size = fs::file_size(a, ec);
    // Comparing sizes first avoids reading files that cannot match. A file that is missing or
    // cannot be read counts as different.
    if (ec || fs::file_size(b, ec) != size || ec) return false;
    std::ifstream one(a, std::ios::binary);
    std::ifstream two(b, std::ios::binary);
    if (!one || !two) return false;
    // Both ends are passed, so a file that shrinks during the reading ends the comparison instead
    // of being read past its end.
    return std::equal(std::istreambuf_iterator<char>(one), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(two), std::istreambuf_iterator<char>());
}

PreparedNzb inspect_nzb(const fs::path& nzb, const std::string& password) {
    PreparedNzb p;
    p.nzb = nzb;
    p.password = password;
    try {
        std::error_code ec;
        if (!fs::is_regular_file(nzb, ec)) {
            p.outcome = PreparedNzb::Outcome::NotFound;
            p.reason = "the NZB file is missing";
            return p;
        }
        // A password given by the caller wins over one detected from the file.
        if (p.password.empty()) {
            if (const auto named = detect_password(nzb); named && !named->empty()) p.password = *named;
        }
        std::vector<NZBFile> files;
        std::string why;
        // The inner try separates content that does not parse (NotNzb) from other errors, which
        // the outer handler reports as Failed.
        try {
            files = parse_nzb(nzb);
            why = nzb_nothing_to_fetch(files);
            // Tells an NZB that parsed with file entries but has nothing to fetch from a file that
            // is no NZB at all.
            p.no_articles = !files.empty() && !why.empty();
        } catch (const std::exception& e) {
            why = e.what();
        }
        if (!why.empty()) {
            p.outcome = PreparedNzb::Outcome::NotNzb;
            p.reason = "not an NZB file (" + why + ")";
            return p;
        }
        for (const NZBFile& f : files) {
            if (f.total_bytes < 0 || __builtin_add_overflow(p.bytes, f.total_bytes, &p.bytes)) {
                // A negative or overflowing count voids the whole sum, because the overflow check
                // has already stored a wrapped value. Zero means no estimate.
                p.bytes = 0;
                break;
            }
        }
        p.outcome = PreparedNzb::Outcome::Ready;
    } catch (const std::exception& e) {
        p.outcome = PreparedNzb::Outcome::Failed;
        p.reason = e.what();
    }
    return p;
}

void copy_prepared(PreparedNzb& p, const fs::path& cache_dir, const HeldNzbs& held) {
    if (!p.ready()) return;
    try {
        p.copy = copy_into_cache(p.nzb, cache_dir, held);
        p.size_text = queue_size_text(p.bytes, p.copy);
    } catch (const std::exception& e) {
        // An inspected NZB that cannot be copied turns from ready to Failed.
        p.outcome = PreparedNzb::Outcome::Failed;
        p.reason = e.what();
    }
}

PreparedNzb prepare_nzb(const fs::path& nzb, const std::string& password, const fs::path& cache_dir,
                        const HeldNzbs& held) {
    PreparedNzb p = inspect_nzb(nzb, password);
    copy_prepared(p, cache_dir, held);
    return p;
}

// Reads the XML as a stream and gives 0, not a partial sum, whenever the file is missing,
// malformed or holds a count it cannot use.
std::int64_t estimate_download_size(const fs::path& nzb) {
    std::error_code ec;
    if (!fs::is_regular_file(nzb, ec)) return 0;
    QFile file(QFile::decodeName(nzb.c_str()));
    if (!file.open(QIODevice::ReadOnly)) return 0;
    QXmlStreamReader xml(&file);
    std::int64_t total = 0;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::DTD) {
            // Entity declarations could expand to far more text than the file holds, so a document
            // with an internal subset gets no estimate.
            if (has_internal_subset(xml.text()) || !xml.entityDeclarations().isEmpty()) return 0;
        } else if (token == QXmlStreamReader::StartElement && xml.name().endsWith(u"segment")) {
            for (const auto& attr : xml.attributes()) {
                if (!attr.namespaceUri().isEmpty() || attr.name() != u"bytes") continue;
                const auto value = parse_whole(attr.value());
                if (!value || __builtin_add_overflow(total, *value, &total)) return 0;
            }
        }
    }
    // An error may come after many segments were already added, so the sum counts only if the
    // document was read to its end.
    return xml.hasError() ? 0 : total;
}

std::string queue_size_text(std::int64_t dl_bytes, const fs::path& nzb) {
    // 1610612736 bytes are shown as 1.5 GB; one byte below 1073741824 still goes out in MB.
    if (dl_bytes >= 1073741824) return shown_numbers().amount(static_cast<double>(dl_bytes) / GIB, 2, ByteUnit::GB);
    if (dl_bytes > 0) return shown_numbers().amount(static_cast<double>(dl_bytes) / MIB, 1, ByteUnit::MB);
    std::error_code ec;
    // Without an estimate the size of the NZB file itself is shown, or 0 when that cannot be read.
    const auto own = fs::file_size(nzb, ec);
    return shown_numbers().amount(ec ? 0.0 : static_cast<double>(own) / MIB, 1, ByteUnit::MB);
}

ProviderChoice choose_download_provider(const ConfigManager* cfg) {
    ProviderChoice choice;
    if (cfg == nullptr) return choice;
    const Json providers = settings::get(cfg, settings::PROVIDERS);
    for (std::size_t i = 0; i < providers.size(); ++i) {
        const Json& p = providers[i];
        if (!p.is_object()) continue;
        const auto it = p.find("usage");
        // An entry without "usage" counts as usable for downloads; one whose "usage" is not a
        // string does not.
        if (it == p.end() || (it->is_string() && (*it == "both" || *it == "download" || *it == "Beides" ||
                                                  *it == "Download"))) {
            // Positions refer to the full settings list, skipped entries included: with usages
            // "upload", "both" and none, the indices are 1 and 2 and entry 1 becomes the provider.
            choice.indices.push_back(static_cast<int>(i));
        }
    }
    if (!choice.indices.empty()) choice.provider = providers[static_cast<std::size_t>(choice.indices.front())];
    return choice;
}

bool provider_has_host(const Json& provider) {
    if (!provider.is_object()) return false;
    const auto it = provider.find("host");
    return it != provider.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

std::optional<DiskFigures> system_disk_figures(const fs::path& path) {
    const auto usage = query_disk_usage(path);
    if (!usage) return std::nullopt;
    return DiskFigures{usage->used, usage->free};
}

std::optional<DiskGuardVerdict> page_disk_guard(const fs::path& output_dir, double max_percent, double min_free_gb,
                                                const DiskFiguresQuery& query) {
    std::error_code ec;
    // A folder that does not exist yet has no disk to ask about, so the home folder's disk stands
    // in for it.
    const fs::path check = !output_dir.empty() && fs::exists(output_dir, ec) ? output_dir : home_dir();
    const auto figures = query ? query(check) : system_disk_figures(check);
    // No figures means no verdict, which the caller has to tell apart from "do not hold".
    if (!figures) return std::nullopt;
    DiskGuardVerdict v;
    const double total = figures->used + figures->free;
    v.percent = total > 0 ? figures->used / total * 100.0 : 0.0;
    v.free_gb = figures->free / 1073741824.0;
    // The limits differ at equality. With 90 GiB used and 10 GiB free, a maximum of 90 percent
    // holds the download, while a minimum of 10 GiB free does not.
    v.over_percent = v.percent >= max_percent;
    v.under_free = v.free_gb < min_free_gb;
    v.hold = v.over_percent || v.under_free;
    return v;
}

}  // namespace corvan

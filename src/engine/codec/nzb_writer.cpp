/*
 * Turns a list of posted articles into an NZB document and gets it onto disk even when space is
 * short. One generator, put_nzb, produces the XML through a buffered FdWriter; nzb_document aims
 * it at an in-memory file, while write_nzb_beside aims it at a temporary file that _generate_nzb
 * then renames over the target. On top of that, write_waiting_for_room repeats a write while
 * lacks_room recognises its error, and keep_posted_nzb turns to a list of other folders, such as
 * rescue_folders orders, once waiting has not helped. The functions share no state; they pass on
 * paths, descriptors and exceptions.
 */
#include "engine/codec/nzb_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/storage/sqlite.h"
#include "core/system/logging.h"

namespace corvan {

namespace {

// Buffered writer on a raw descriptor; every failure throws.
class FdWriter {
public:
    // The descriptor is borrowed: the caller opens and closes it. There is no flush on
    // destruction, so whatever is still buffered is lost unless flush() is called last, as put_nzb
    // does.
    explicit FdWriter(int fd) : _fd(fd) { _buf.reserve(1 << 20); }
    void put(std::string_view s) {
        // Flushing before the append keeps the buffer within its reserved 1 MiB (1,048,576 bytes),
        // so it does not reallocate: with 1,048,570 bytes held, a 10-byte piece would make
        // 1,048,580 and empties the buffer first.
        if (_buf.size() + s.size() > (1 << 20)) flush();
        // A piece this large has always triggered the flush above, so the buffer is empty here and
        // the direct write keeps the bytes in order.
        if (s.size() > (1 << 20)) {
            write_raw(s.data(), s.size());
        } else {
            _buf.append(s);
        }
    }
    void put_escaped(std::string_view s) {
        // Most values (message-ids, sizes, plain names) need no change: no copy for them.
        const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            // Must let through only bytes that nzb_xml_escape would copy unchanged; a character
            // newly escaped there has to be excluded here too, or it would reach the document raw.
            // Bytes from 0x80 up take the slow path because their UTF-8 has to be checked.
            return u >= 0x20 && u < 0x80 && c != '&' && c != '<' && c != '>' && c != '"';
        });
        if (plain) {
            put(s);
        } else {
            put(nzb_xml_escape(s));
        }
    }
    void flush() {
        write_raw(_buf.data(), _buf.size());
        _buf.clear();
    }

private:
    // write() may accept fewer bytes than asked, so the loop moves on by what was taken: of 100
    // bytes with 60 accepted, the next call offers the remaining 40. An interrupted call is
    // repeated with nothing advanced, and n of 0 makes no call.
    void write_raw(const char* p, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::write(_fd, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "NZB write failed");
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    int _fd;
    std::string _buf;
};

// Local time without a zone, such as "2024-05-01 13:45:00": 19 characters and the terminator,
// which fit the 32-byte buffer. localtime_r fills the caller's own struct, so concurrent calls do
// not share a result.
std::string local_date_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at the start of `s` that encodes a character XML
// allows, 0 when there is none (bad byte, overlong form, surrogate, U+FFFE/U+FFFF, beyond
// U+10FFFF).
std::size_t xml_char_length(std::string_view s) {
    // `s` must not be empty, as its first byte is read unchecked; nzb_xml_escape calls this only
    // with at least one byte left.
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (b0 < 0x80) return 1;  // ASCII controls are handled by the caller
    // The lead byte gives the length and the top bits of the code point. E2 82 AC, for example,
    // starts with n = 3 and cp = 0x2; the two following bytes make it 0x82 and then 0x20AC.
    if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        cp = b0 & 0x07;
    } else {
        // A continuation byte (0x80 to 0xBF) cannot start a sequence, nor can 0xF8 and above.
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, and the loop below relies on
    // this check to stay inside `s`.
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point that needs each length, indexed by n; anything lower is an overlong
    // form. C0 80 decodes to 0, which is below 0x80, and is refused.
    static constexpr char32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN_FOR_LENGTH[n] || cp > 0x10FFFF) return 0;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
    return n;
}

}  // namespace

// Takes raw text: input that is already escaped gets escaped again, so "&amp;" becomes
// "&amp;amp;". Output can be longer than the input, and the reserve is only a starting size.
std::string nzb_xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                // Kept as they are in attribute values too (a parser would turn them into spaces).
                case '\t': out += "&#9;"; break;
                case '\n': out += "&#10;"; break;
                case '\r': out += "&#13;"; break;
                default:
                    // Other control characters cannot appear in XML 1.0 in any form.
                    if (u < 0x20) {
                        out += REPLACEMENT;
                    } else {
                        out += c;
                    }
            }
            ++i;
            continue;
        }
        const std::size_t n = xml_char_length(text.substr(i));
        if (n == 0) {
            out += REPLACEMENT;  // a byte that is not UTF-8
            // Only one byte is skipped, so a valid character right after a broken sequence
            // survives: E2 82 followed by "A" gives two replacement characters and then "A".
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

// The subject of a file entry: that of its first part, "(1/N)" even when part 1 itself
// was not posted (the subject of the lowest part posted, its part counter set to 1).
static std::string first_part_subject(const PostedSegment& lowest) {
    // An article without a subject falls back to the file name, so the entry still names its file.
    if (lowest.subject.empty()) return lowest.filename;
    if (lowest.number == 1) return lowest.subject;
    // With part 3 as the lowest and a subject ending in "(3/12)", the marker is "(3/" and the
    // result ends in "(1/12)". Searching from the end leaves an equal text earlier in the subject,
    // for instance inside the file name, as it is. Without the marker the subject is used
    // unchanged.
    const std::string marker = "(" + std::to_string(lowest.number) + "/";
    const auto at = lowest.subject.rfind(marker);
    if (at == std::string::npos) return lowest.subject;
    return lowest.subject.substr(0, at) + "(1/" + lowest.subject.substr(at + marker.size());
}

namespace {

// Streams the NZB document of `segments` to `fd`; throws on any write error.
void put_nzb(int fd, const std::vector<std::string>& newsgroups, const std::vector<PostedSegment>& segments,
             const std::string& poster) {
    const std::string meta_date = local_date_text();

    // Group by file name: files in order of first appearance, records by index.
    std::vector<std::vector<std::uint32_t>> files;
    {
        // The keys are views into the file names in `segments`, which must stay unchanged while
        // this map lives.
        std::unordered_map<std::string_view, std::size_t> index;
        index.reserve(64);
        for (std::uint32_t i = 0; i < segments.size(); ++i) {
            // files.size() is the position the next group will get, so a new name maps to the
            // group appended on the following line, and a known name keeps its earlier position.
            auto [it, fresh] = index.try_emplace(segments[i].filename, files.size());
            if (fresh) files.emplace_back();
            files[it->second].push_back(i);
        }
    }

    FdWriter w(fd);
    w.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    w.put(NZB_DOCTYPE);
    w.put("\n<nzb xmlns=\"");
    w.put(NZB_XMLNS);
    w.put("\">\n  <head>\n    <meta type=\"date\">");
    w.put_escaped(meta_date);
    w.put("</meta>\n  </head>\n");
    for (auto& recs : files) {
        // Being stable, the sort keeps records with the same part number in the order they were
        // recorded; such duplicates are all listed.
        std::stable_sort(recs.begin(), recs.end(), [&](std::uint32_t a, std::uint32_t b) {
            return segments[a].number < segments[b].number;
        });
        // A group is created together with its first record, so front() exists, and after the sort
        // it is the lowest part.
        const PostedSegment& head = segments[recs.front()];
        w.put("  <file poster=\"");
        w.put_escaped(poster);
        w.put("\" date=\"");
        // Unix time at which this entry is written, so entries of one document may differ by a
        // second or more.
        w.put(std::to_string(static_cast<long long>(std::time(nullptr))));
        w.put("\" subject=\"");
        w.put_escaped(first_part_subject(head));
        w.put("\">\n");
        if (newsgroups.empty()) {
            w.put("    <groups/>\n");
        } else {
            w.put("    <groups>\n");
            for (const auto& g : newsgroups) {
                if (g.empty()) {
                    w.put("      <group/>\n");
                    continue;
                }
                w.put("      <group>");
                w.put_escaped(g);
                w.put("</group>\n");
            }
            w.put("    </groups>\n");
        }
        w.put("    <segments>\n");
        for (std::uint32_t i : recs) {
            const PostedSegment& s = segments[i];
            w.put("      <segment bytes=\"");
            w.put(std::to_string(s.bytes));
            w.put("\" number=\"");
            w.put(std::to_string(s.number));
            // An article without an identifier is still listed with its size and number, as an
            // element without text.
            if (s.message_id.empty()) {
                w.put("\"/>\n");
                continue;
            }
            w.put("\">");
            w.put_escaped(s.message_id);
            w.put("</segment>\n");
        }
        w.put("    </segments>\n  </file>\n");
    }
    w.put("</nzb>\n");
    // Needed before the caller measures, syncs or closes the descriptor: the tail of the document
    // is still in the buffer until now.
    w.flush();
}

}  // namespace

std::string nzb_document(const std::vector<std::string>& newsgroups, const std::vector<PostedSegment>& segments,
                         const std::string& poster) {
    // An anonymous in-memory file lets put_nzb serve this case with the same code as a file on
    // disk. It has no name in any folder and disappears when the descriptor is closed.
    const int fd = ::memfd_create("nzb", MFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot make the NZB document");
    std::string out;
    try {
        put_nzb(fd, newsgroups, segments, poster);
        // The end offset is the document's size. The descriptor's position is then at the end,
        // which is why the reads below use pread with explicit offsets.
        const off_t size = ::lseek(fd, 0, SEEK_END);
        if (size < 0) throw std::system_error(errno, std::generic_category(), "NZB document");
        out.resize(static_cast<std::size_t>(size));
        std::size_t got = 0;
        while (got < out.size()) {
            const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::system_error(errno ? errno : EIO, std::generic_category(), "NZB document");
            got += static_cast<std::size_t>(n);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return out;
}

namespace {

// A new owner-only file beside `output_path` under a hidden working name, filled by `fill`
// (given the open descriptor) and flushed; its path. Nothing is left when a step fails.
template <typename Fill>
std::filesystem::path write_new_beside(const std::filesystem::path& output_path, Fill&& fill) {
    namespace fs = std::filesystem;
    fs::path parent = output_path.parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    // The temporary file lies in the target's own folder so that a later rename stays within one
    // file system; across two, rename fails. For "out/a.nzb" the template is
    // "out/.a.nzb.tmp-XXXXXX".
    std::string tmpl = (parent.empty() ? fs::path(".") : parent).string() + "/." +
                       output_path.filename().string() + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tmpl);
    // mkstemp has replaced the six X characters in `tmpl`, so this is the name of the file really
    // created.
    const fs::path tmp_path = tmpl;
    try {
        // The NZB's name will carry the archive password: readable by its owner only.
        if (::fchmod(fd, 0600) != 0) throw std::system_error(errno, std::generic_category(), "NZB chmod failed");
        fill(fd);
        // The content has to reach the disk before the caller renames the file; otherwise a power
        // loss could leave the final name on an incomplete document.
        if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "NZB fsync failed");
        if (::close(fd) != 0) {
            // The descriptor counts as released even when close reports an error, so the handler
            // below must not close it again: its number may already belong to another thread's
            // file.
            fd = -1;
            throw std::system_error(errno, std::generic_category(), "NZB close failed");
        }
        fd = -1;
    } catch (...) {
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        // The error_code form does not throw, so a failed removal cannot replace the original
        // error.
        fs::remove(tmp_path, ec);
        throw;
    }
    return tmp_path;
}

}  // namespace

std::filesystem::path write_document_beside(const std::string& document, const std::filesystem::path& output_path) {
    return write_new_beside(output_path, [&](int fd) {
        std::size_t done = 0;
        while (done < document.size()) {
            const ssize_t n = ::write(fd, document.data() + done, document.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "NZB write failed");
            done += static_cast<std::size_t>(n);
        }
    });
}

std::filesystem::path write_nzb_beside(const std::vector<std::string>& newsgroups,
                                       const std::vector<PostedSegment>& segments,
                                       const std::filesystem::path& output_path, const std::string& poster) {
    // The lambda may hold references because it is run before write_new_beside returns.
    return write_new_beside(output_path, [&](int fd) { put_nzb(fd, newsgroups, segments, poster); });
}

std::filesystem::path _generate_nzb(const std::vector<std::string>& newsgroups,
                                    const std::vector<PostedSegment>& segments,
                                    const std::filesystem::path& output_path,
                                    const std::string& poster) {
    namespace fs = std::filesystem;
    const fs::path tmp_path = write_nzb_beside(newsgroups, segments, output_path, poster);
    try {
        // Replaces an existing target in one step: a reader opens either the old document or the
        // complete new one.
        fs::rename(tmp_path, output_path);
    } catch (...) {
        std::error_code ec;
        fs::remove(tmp_path, ec);
        throw;
    }
    // Make the rename itself durable.
    const fs::path parent = output_path.parent_path();
    int dfd = ::open((parent.empty() ? fs::path(".") : parent).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure to open or sync the folder is not reported, since the complete NZB already stands
    // under its final name.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    logging::get("src.engine.native_uploader")->info("NZB generated: {}", output_path.filename().string());
    return output_path;
}

bool lacks_room(const std::exception& e) {
    // Filesystem exceptions derive from std::system_error and are covered here as well.
    if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
        const auto cond = sys->code().default_error_condition();
        // std::errc has no name for an exceeded quota, so EDQUOT is compared by its number.
        return cond == std::errc::no_space_on_device || cond == std::error_condition(EDQUOT, std::generic_category());
    }
    if (const auto* db = dynamic_cast<const DatabaseError*>(&e)) {
        // SQLITE_FULL, and SQLITE_IOERR: the journal or the pages could not be written.
        return db->code() == 13 || db->code() == 10;
    }
    return false;
}

std::optional<std::string> write_waiting_for_room(const std::function<void()>& write, const NzbSpaceWait& wait) {
    // `until` takes precedence over `space_wait`. It is a fixed moment, so several writes given
    // the same one share a single wait, whereas `space_wait` starts anew with each call.
    const auto give_up = wait.until ? *wait.until : std::chrono::steady_clock::now() + wait.space_wait;
    for (;;) {
        std::string error;
        try {
            // Runs at least once, even when the deadline has already passed, and again after each
            // pause, so `write` must be repeatable. As the time is checked only after a failure, a
            // pause that ends past the deadline is still followed by one last try.
            write();
            return std::nullopt;
        } catch (const std::exception& e) {
            if (!lacks_room(e)) throw;
            error = e.what();
        }
        if (std::chrono::steady_clock::now() >= give_up) return error;
        if (wait.waiting) wait.waiting(error);
        // Without a `pause` function there is no waiting: the first lack of room is returned as
        // the error.
        if (!wait.pause || !wait.pause()) return error;
    }
}

std::vector<std::filesystem::path> rescue_folders(const std::filesystem::path& own, const std::filesystem::path& beside,
                                                  const std::filesystem::path& full) {
    namespace fs = std::filesystem;
    std::vector<fs::path> all{own};
    if (!beside.empty()) all.push_back(beside);
    if (const char* home = std::getenv("HOME"); home && *home) {
        std::error_code ec;
        const fs::path docs = fs::path(home) / "Documents";
        // The folder is only named here, not created.
        all.push_back((fs::is_directory(docs, ec) ? docs : fs::path(home)) / "Corvan rescue");
    }
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (!ec) {
        // The temp folder is open to every user, and an NZB carries the archive password:
        // a folder of this user's own, made private and used only while it is (not one
        // somebody else made beforehand, opened up or put there as a link).
        const fs::path mine = temp / ("corvan-rescue-" + std::to_string(::geteuid()));
        (void)::mkdir(mine.c_str(), 0700);
        struct stat st {};
        // The mkdir result is ignored because the folder normally exists from an earlier run; this
        // check decides in both cases. lstat looks at the entry itself, so a link is not taken for
        // a directory. Mode 0700 passes, while 0755 leaves 055 under the mask and drops the
        // folder.
        if (::lstat(mine.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0) {
            all.push_back(mine);
        }
    }
    // The device of a folder, or of its nearest existing parent.
    auto device = [](fs::path p) -> std::optional<dev_t> {
        // Rescue folders may not exist yet, so the walk goes up until stat succeeds. It ends at
        // the root, which is its own parent, or at the empty path when a relative path runs out.
        for (; !p.empty(); p = p.parent_path()) {
            struct stat st {};
            if (::stat(p.c_str(), &st) == 0) return st.st_dev;
            if (p == p.parent_path()) break;
        }
        return std::nullopt;
    };
    const auto full_dev = full.empty() ? std::nullopt : device(full);
    std::vector<fs::path> roomy, same;
    for (const auto& f : all) {
        // Paths are compared as written, and the first mention of a folder keeps its place.
        if (std::find(roomy.begin(), roomy.end(), f) != roomy.end() ||
            std::find(same.begin(), same.end(), f) != same.end())
            continue;
        (full_dev && device(f) == full_dev ? same : roomy).push_back(f);
    }
    roomy.insert(roomy.end(), same.begin(), same.end());
    return roomy;
}

KeptNzb keep_posted_nzb(const std::function<std::filesystem::path(const std::filesystem::path&)>& write,
                        const std::filesystem::path& folder, const std::vector<std::filesystem::path>& rescues,
                        const NzbSpaceWait& wait) {
    // Every article is on the server: a full disk costs a wait, never the post.
    KeptNzb kept;
    try {
        // `path` is set only when a write succeeds, as a throwing `write` never reaches the
        // assignment.
        const auto error = write_waiting_for_room([&] { kept.path = write(folder); }, wait);
        if (!error) return kept;
        kept.error = *error;
    } catch (const std::system_error& e) {
        kept.error = e.what();
    }
    // The own folder cannot take it: the first rescue folder that can keeps it.
    std::string errors;
    for (const auto& rescue : rescues) {
        try {
            // Each rescue folder gets a single try without a wait. On success `error` stays
            // filled, so the caller can tell why the own folder was passed over.
            kept.path = write(rescue);
            kept.recovered = true;
            return kept;
        } catch (const std::exception& e) {
            errors += fmt::format("{}{}: {}", errors.empty() ? "" : "; ", rescue.string(), e.what());
        }
    }
    throw NzbKeepError(fmt::format("NZB write failed: {} (nor into {})", kept.error, errors));
}

}  // namespace corvan

#pragma once

// Writes the NZB 1.1 index of an upload's posted articles.
//
// The document is streamed straight to a temporary file next to the target (grouping
// needs only an index per record, never a copy of the XML), flushed with fsync and
// renamed over the target, so a reader never sees a half-written NZB and a failed
// write leaves neither a partial file nor a changed old one behind.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvan {

// One posted article as the NZB lists it.
struct PostedSegment {
    std::string message_id;  // without angle brackets
    std::int64_t bytes = 0;  // size of the whole article as posted
    int number = 0;          // part number within its file, from 1
    std::string filename;    // the file it belongs to; files are grouped by it
    std::string subject;     // the article's subject
};

inline constexpr const char* NZB_XMLNS = "http://www.newzbin.com/DTD/2003/nzb";
inline constexpr const char* NZB_DOCTYPE =
    "<!DOCTYPE nzb PUBLIC \"-//newzBin//DTD NZB 1.1//EN\" "
    "\"http://www.newzbin.com/DTD/nzb/nzb-1.1.dtd\">";

// Makes `text` safe for XML 1.0 text and attribute values: escapes &, <, > and " (the
// apostrophe stays), writes TAB, LF and CR as character references, and replaces what XML
// cannot carry in any form (other control characters, bytes that are not UTF-8,
// surrogates, U+FFFE/U+FFFF) with U+FFFD. The result is always well-formed.
std::string nzb_xml_escape(std::string_view text);

// Writes the NZB for `segments` into a fresh hidden file beside `output_path`
// ("." + name + ".tmp-" + 6 characters, mode 0600, missing folders created), flushed and
// closed, and returns its path: the caller puts it in place by one rename (or removes it).
// Throws on any error (errno in the std::system_error); nothing is left behind then.
std::filesystem::path write_nzb_beside(const std::vector<std::string>& newsgroups,
                                       const std::vector<PostedSegment>& segments,
                                       const std::filesystem::path& output_path, const std::string& poster);

// Writes the NZB for `segments` to `output_path` (missing folders are created, an
// existing file is replaced atomically, mode 0600) and returns the path. Files appear in
// the order of their first recorded article, segments sorted by number (stable); a
// file's subject is that of its first part, "(1/N)". Throws
// on any error; nothing is left at the path or beside it then.
std::filesystem::path _generate_nzb(const std::vector<std::string>& newsgroups,
                                    const std::vector<PostedSegment>& segments,
                                    const std::filesystem::path& output_path,
                                    const std::string& poster);

// The NZB document write_nzb_beside writes, in memory.
std::string nzb_document(const std::vector<std::string>& newsgroups, const std::vector<PostedSegment>& segments,
                         const std::string& poster);
// Writes `document` to a temporary file beside output_path (flushed with fsync, mode
// 0600) and returns its path; on any error nothing is left and it throws.
std::filesystem::path write_document_beside(const std::string& document, const std::filesystem::path& output_path);

// Where keep_posted_nzb put an NZB, and why its own folder did not take it.
struct KeptNzb {
    std::filesystem::path path;
    bool recovered = false;  // written into the rescue folder
    std::string error;       // the last write error of the own folder (empty: none)
};

// How the last writes of a job wait out a full disk: at most `space_wait` (or until
// `until` when it is set: every last write of one job shares one wait); `waiting` is told
// (with the write error) before every step, `pause` waits one step and returns false when
// the caller was stopped.
struct NzbSpaceWait {
    std::chrono::milliseconds space_wait{std::chrono::minutes(10)};
    std::optional<std::chrono::steady_clock::time_point> until;
    std::function<void(const std::string& error)> waiting;
    std::function<bool()> pause;
};

// Neither the own folder nor a rescue folder took the NZB (the message names the errors).
struct NzbKeepError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// True when `e` says the disk (or the quota) has no room: ENOSPC, EDQUOT, or SQLite's
// "database or disk is full" and the write errors it reports with it.
bool lacks_room(const std::exception& e);

// Runs `write` until it succeeds, waiting out a full disk as `wait` says. Returns the last
// error when the disk is still full once the wait is over (std::nullopt: written); any
// other exception of `write` passes through untouched.
std::optional<std::string> write_waiting_for_room(const std::function<void()>& write, const NzbSpaceWait& wait);

// Where the last writes of a job go when their own folder has no room, in this order:
// `own` (the data folder's rescue folder), the folder beside the job's source (`beside`,
// may be empty), a folder "Corvan rescue" in the user's Documents (or home) folder, and
// <temp>/corvan-rescue-<uid> (made 0700; left out when it is not a real folder of this
// user closed to everybody else). A folder on the same file system as `full` (the one
// that had no room; may be empty) comes last: it would be full too.
std::vector<std::filesystem::path> rescue_folders(const std::filesystem::path& own, const std::filesystem::path& beside,
                                                  const std::filesystem::path& full);

// Keeps the NZB of a post whose every article is on the server: `write(folder)` writes it
// into `folder` and returns its path (std::system_error on an I/O error, leaving nothing).
// A full disk (ENOSPC, EDQUOT) in `folder` is waited out as `wait` says; failing that, or
// on another I/O error, it is written into the first of `rescues` that takes it. Throws
// NzbKeepError when none does; any other exception of `write` passes through untouched.
KeptNzb keep_posted_nzb(const std::function<std::filesystem::path(const std::filesystem::path&)>& write,
                        const std::filesystem::path& folder, const std::vector<std::filesystem::path>& rescues,
                        const NzbSpaceWait& wait);

}  // namespace corvan

#pragma once

// PartFile: the local side of one fetched file. The bytes go into a part file of its own
// beside the target ("<name>.<6 random characters>.part", created new with O_EXCL), so a
// download never truncates or writes into a file that was there before, nor into the part
// file of another download in the same folder. Only the complete file is moved to the
// target's name (`finish`), never over an existing file: when the name is taken it gets
// the first free "stem (n)suffix" ("other.txt" -> "other (1).txt"). A part file that is
// not finished is removed by the destructor.
//
// Threads: one owner; the descriptor may be written from several threads at distinct
// offsets (pwrite). Failures: the constructor and `finish` throw
// std::filesystem::filesystem_error; nothing else throws.

#include <filesystem>

namespace corvan::remote {

class PartFile {
public:
    explicit PartFile(std::filesystem::path target);
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    int fd() const { return _fd; }
    const std::filesystem::path& path() const { return _part; }
    const std::filesystem::path& target() const { return _target; }

    // Closes the descriptor; 0, or the errno of a failed close (a late write error).
    int close();

    // Closes the file if still open and moves it to the target's name, or to the first free
    // numbered name when that is taken; returns the path it now has.
    std::filesystem::path finish();

private:
    std::filesystem::path _target;
    std::filesystem::path _part;
    int _fd = -1;
    bool _finished = false;
};

}  // namespace corvan::remote

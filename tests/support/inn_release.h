#pragma once

// A release as this program posts one, for the download tests: a folder packed into a
// password-protected split 7z archive (encrypted headers) with PAR2 recovery files,
// posted to the INN test server over TLS with login by NativeUploader, which writes the
// NZB. Also the damage a test needs: NZB segments that point at articles nobody posted.
//
// Threads: the calling test's thread. Failures: std::runtime_error when a tool or the
// upload fails (the caller's test then fails with the message).

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace corvan::test {

struct PostedRelease {
    std::filesystem::path content;  // the original folder, named "Release"
    std::filesystem::path nzb;      // the NZB the uploader wrote
};

// Posts `files` to INN over TLS with login; returns the NZB the upload wrote to `nzb_out`.
std::filesystem::path post_to_inn(const std::vector<std::filesystem::path>& files,
                                  const std::filesystem::path& nzb_out);

// Packs a small "Release" folder (a payload, a nested archive in a sub-folder, a hidden
// file; `seed` varies the bytes) below `work` and posts it. Needs 7zz, par2 and INN.
PostedRelease post_protected_release(const std::filesystem::path& work, const std::string& password,
                                     unsigned seed = 1);

// Like post_protected_release, but the archive holds loose files (a payload and a text
// file at its top, no folder): the download gathers them in a folder named after the NZB.
PostedRelease post_protected_loose_release(const std::filesystem::path& work, const std::string& password,
                                           unsigned seed = 1);

// A copy of the NZB text in which each (file name, segment number) of `holes` points at
// a message-id that was never posted.
std::string with_missing_articles(std::string nzb_text, const std::vector<std::pair<std::string, int>>& holes);

}  // namespace corvan::test

#pragma once

// Helpers of the end-to-end tests: test data, and fetching what an NZB lists back
// from the INN test server.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace corvan::test {

// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t n, unsigned seed);

// Sets every file's modification time five minutes back, so the I/O check's
// stability watch passes at once.
void age_tree(const std::filesystem::path& root);

// Relative path -> content of every regular file below `root`.
std::map<std::string, std::string> tree_contents(const std::filesystem::path& root);

struct NzbArticle {
    std::string file;  // the name quoted in the subject (the =ybegin name may hold spaces)
    int number = 0;
    std::string message_id;
};

// Every segment an NZB written by the uploader lists, in file and segment order.
std::vector<NzbArticle> read_nzb(const std::filesystem::path& nzb);

// Fetches every article of the NZB over INN's plain reading port, checks each part's
// CRC and number, and returns file name -> rebuilt bytes.
std::map<std::string, std::string> fetch_files_from_inn(const std::filesystem::path& nzb);

// The number of the newest article of `group` on INN (0 when the group is empty).
long long inn_group_high(const std::string& group);

// How many articles of `group` numbered above `after` carry `text` in their subject: what
// reached the server, counted whatever the NZB says.
int count_inn_articles(const std::string& group, long long after, const std::string& text);

// fetch_files_from_inn, with the files written into `out`.
void download_nzb(const std::filesystem::path& nzb, const std::filesystem::path& out);

}  // namespace corvan::test

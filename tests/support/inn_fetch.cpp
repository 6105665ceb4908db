/*
 * Makes test data and reads back over NNTP what an upload left on the server. read_nzb flattens
 * the NZB into segments, fetch_files_from_inn downloads and decodes them and joins them per file,
 * and download_nzb saves the result. The two group queries need no NZB: inn_group_high gives a
 * mark from which count_inn_articles can later count. Failed checks are recorded as non-fatal
 * gtest failures, so a caller can get partial results back.
 */
#include "support/inn_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>

#include "engine/nntp/nntp_connection.h"
#include "engine/codec/yenc.h"
#include "support/inn.h"
#include "support/scratch_dir.h"

namespace corvan::test {

namespace fs = std::filesystem;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    // The cast keeps the low 8 bits of each 32-bit draw. With one seed, a shorter string is a
    // prefix of a longer one.
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

void age_tree(const fs::path& root) {
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    // A single file is handled apart because recursive_directory_iterator throws when its root is
    // not a directory.
    if (fs::is_regular_file(root)) {
        fs::last_write_time(root, old);
        return;
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) fs::last_write_time(e.path(), old);
    }
}

std::map<std::string, std::string> tree_contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // Only regular files are entered, so an empty folder leaves no trace in the map. Keys use
        // forward slashes.
        if (e.is_regular_file()) out[e.path().lexically_relative(root).generic_string()] = testing::read_file(e.path());
    }
    return out;
}

std::vector<NzbArticle> read_nzb(const fs::path& nzb) {
    const std::string text = testing::read_file(nzb);
    std::vector<NzbArticle> out;
    const std::regex file_re("<file [^>]*subject=\"([^\"]*)\">([\\s\\S]*?)</file>");
    const std::regex seg_re("<segment bytes=\"\\d+\" number=\"(\\d+)\">([^<]+)</segment>");
    const std::regex name_re("&quot;(.*)&quot;");
    for (std::sregex_iterator f(text.begin(), text.end(), file_re), end; f != end; ++f) {
        const std::string subject = (*f)[1];
        std::smatch name;
        EXPECT_TRUE(std::regex_search(subject, name, name_re)) << subject;
        // The body needs a named string that outlives the inner loop, since the regex iterators
        // point into it.
        const std::string body = (*f)[2];
        for (std::sregex_iterator s(body.begin(), body.end(), seg_re); s != end; ++s) {
            out.push_back({name[1].str(), std::stoi((*s)[1]), (*s)[2]});
        }
    }
    return out;
}

std::map<std::string, std::string> fetch_files_from_inn(const fs::path& nzb) {
    auto reader = NntpConnection::open(INN_HOST, INN_PLAIN_PORT, "", "", false);
    std::map<std::string, std::map<int, std::string>> parts;
    for (const auto& seg : read_nzb(nzb)) {
        reader->putcmd("BODY <" + seg.message_id + ">");
        const std::string resp = reader->getresp();
        EXPECT_EQ(resp.substr(0, 3), "222") << seg.message_id << ": " << resp;
        // A refused article has no body to read, so reading on would wait for lines that never
        // come.
        if (resp.substr(0, 3) != "222") continue;
        std::string body;
        // Lines arrive without their ending, so CRLF is put back for the decoder; a lone dot ends
        // the body.
        for (std::string line; (line = reader->read_line()) != ".";) body += line + "\r\n";
        const auto decoded = decode_article(body);
        EXPECT_TRUE(decoded.crc_ok) << seg.message_id;
        EXPECT_EQ(decoded.info.meta.count("part") ? std::stoi(decoded.info.meta.at("part")) : 0, seg.number)
            << seg.message_id;
        parts[seg.file][seg.number] = decoded.decoded;
    }
    reader->quit();
    std::map<std::string, std::string> files;
    for (const auto& [name, pieces] : parts) {
        // The inner map is ordered by number, so part 2 comes before part 10 whatever order the
        // NZB lists them in.
        for (const auto& [n, data] : pieces) files[name] += data;
    }
    return files;
}

long long inn_group_high(const std::string& group) {
    auto reader = NntpConnection::open(INN_HOST, INN_PLAIN_PORT, "", "", false);
    reader->putcmd("GROUP " + group);
    const std::string resp = reader->getresp();
    reader->quit();
    // "211 count low high group"
    std::smatch m;
    // The third number is captured: "211 3 10 12 group" gives 12.
    if (!std::regex_search(resp, m, std::regex("^211 \\d+ \\d+ (\\d+)"))) {
        ADD_FAILURE() << "GROUP " << group << ": " << resp;
        return 0;
    }
    return std::stoll(m[1]);
}

int count_inn_articles(const std::string& group, long long after, const std::string& text) {
    auto reader = NntpConnection::open(INN_HOST, INN_PLAIN_PORT, "", "", false);
    reader->putcmd("GROUP " + group);
    EXPECT_EQ(reader->getresp().substr(0, 3), "211");
    // The open range starts just past the mark: with `after` 12 it asks for "13-".
    reader->putcmd("HDR Subject " + std::to_string(after + 1) + "-");
    const std::string resp = reader->getresp();
    int count = 0;
    if (resp.substr(0, 3) == "225") {
        for (std::string line; (line = reader->read_line()) != ".";) {
            if (line.find(text) != std::string::npos) ++count;
        }
    } else if (resp.substr(0, 3) != "423") {  // 423: no article in the range
        ADD_FAILURE() << "HDR Subject: " << resp;
    }
    reader->quit();
    return count;
}

void download_nzb(const fs::path& nzb, const fs::path& out) {
    fs::create_directories(out);
    for (const auto& [name, data] : fetch_files_from_inn(nzb)) std::ofstream(out / name, std::ios::binary) << data;
}

}  // namespace corvan::test

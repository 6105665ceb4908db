// Pipelined processing against the INN news server end to end: three sources queued
// together, each packed while the one before it is posted, every article fetched back
// and decoded, the PAR2 set verified by `par2` and the archive extracted with the
// password into exactly what was queued.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <regex>

#include "engine/nntp_connection.h"
#include "engine/processor_fixture.h"
#include "engine/yenc.h"
#include "support/inn.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::ProcessorRig;
using testing::wait_until;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

void age_tree(const fs::path& root) {
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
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
        if (e.is_regular_file()) out[e.path().lexically_relative(root).generic_string()] = testing::read_file(e.path());
    }
    return out;
}

// Fetches every segment the NZB lists over INN's reading port and writes the decoded
// files (named as in the NZB subjects) into `out`.
void download_nzb(const fs::path& nzb, const fs::path& out) {
    const std::string text = testing::read_file(nzb);
    const std::regex file_re("<file [^>]*subject=\"([^\"]*)\">([\\s\\S]*?)</file>");
    const std::regex seg_re("<segment bytes=\"\\d+\" number=\"(\\d+)\">([^<]+)</segment>");
    const std::regex name_re("&quot;(.*)&quot;");
    auto reader = NntpConnection::open(test::INN_HOST, test::INN_PLAIN_PORT, "", "", false);
    fs::create_directories(out);
    for (std::sregex_iterator f(text.begin(), text.end(), file_re), end; f != end; ++f) {
        const std::string subject = (*f)[1];
        std::smatch name;
        ASSERT_TRUE(std::regex_search(subject, name, name_re)) << subject;
        std::map<int, std::string> pieces;
        const std::string body = (*f)[2];
        for (std::sregex_iterator s(body.begin(), body.end(), seg_re); s != end; ++s) {
            reader->putcmd("BODY <" + (*s)[2].str() + ">");
            const std::string resp = reader->getresp();
            ASSERT_EQ(resp.substr(0, 3), "222") << resp;
            std::string raw;
            for (std::string line; (line = reader->read_line()) != ".";) raw += line + "\r\n";
            const auto decoded = decode_article(raw);
            EXPECT_TRUE(decoded.crc_ok);
            pieces[std::stoi((*s)[1])] = decoded.decoded;
        }
        std::string data;
        for (const auto& [n, piece] : pieces) data += piece;
        std::ofstream(out / name[1].str(), std::ios::binary) << data;
    }
    reader->quit();
}

ProcessResult run_tool(std::vector<std::string> argv, const fs::path& cwd = {}) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.working_dir = cwd;
    o.keep_lines = 20;
    return run_process(std::move(o));
}

TEST(PipelinedEndToEnd, ThreeSourcesGoToInnAndComeBackIntact) {
    CORVAN_REQUIRE_INN();
    ProcessorRig rig{test::INN_HOST, test::INN_PLAIN_PORT};
    rig.config.update(Json{{"processing_mode", "pipelined"},
                           {"io_protection_enabled", true},
                           {"disk_guard_enabled", true},
                           {"disk_guard_min_free_gb", 1},
                           {"article_size", 200000},
                           {"custom_part_size_mb", 1},
                           {"newsgroups", "alt.binaries.test"}});

    rig.dir.write("src/Album One/track1.flac", random_bytes(1300000, 1));
    rig.dir.write("src/Album One/cover/front.jpg", random_bytes(200000, 2));
    const auto single = rig.dir.write("src/notes 2026.bin", random_bytes(700001, 3));
    rig.dir.write("src/Album Two/track1.flac", random_bytes(900000, 4));
    const std::vector<fs::path> sources = {rig.dir / "src/Album One", single, rig.dir / "src/Album Two"};
    std::vector<std::int64_t> ids;
    for (const auto& s : sources) {
        age_tree(s);
        ids.push_back(rig.queue.add_task(s));
    }

    // While a task posts, the next one is packed.
    std::atomic<int> overlaps{0};
    rig.processor->set_hooks(testing::stage_hook([&](std::int64_t id, PipelineStage stage) {
        if (stage != PipelineStage::UPLOADING || id == ids.back()) return;
        if (wait_until([&] { return rig.status(id + 1) == TaskStatus::WAITING; })) ++overlaps;
    }));
    rig.run_all(ids);
    EXPECT_EQ(overlaps.load(), 2);

    const auto rows = rig.upload_rows();
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto id = ids[i];
        SCOPED_TRACE("task " + std::to_string(id));
        auto task = rig.queue.get_task(id);
        ASSERT_EQ(task->status.load(), TaskStatus::COMPLETED) << task->error_message();
        EXPECT_FALSE(fs::exists(rig.task_dir(id)));
        const std::string password = *task->password_used();
        const std::string header = *task->header_name_used();
        const auto& row = rows[i];
        EXPECT_EQ(std::get<std::string>(row.at("header_name")), header);
        const fs::path nzb = std::get<std::string>(row.at("nzb_path"));
        ASSERT_TRUE(fs::exists(nzb)) << nzb;
        EXPECT_EQ(nzb.filename().string(), task->original_name + " {{ " + password + " }}.nzb");

        const fs::path down = rig.dir / ("down" + std::to_string(id));
        download_nzb(nzb, down);
        std::vector<fs::path> volumes;
        fs::path par2_index;
        for (const auto& e : fs::directory_iterator(down)) {
            const std::string n = e.path().filename().string();
            EXPECT_EQ(n.rfind(header, 0), 0u) << n;
            const bool par2 = n.size() > 5 && n.compare(n.size() - 5, 5, ".par2") == 0;
            if (par2 && n.find(".vol") == std::string::npos) par2_index = e.path();
            if (!par2) volumes.push_back(e.path());
        }
        std::sort(volumes.begin(), volumes.end());
        ASSERT_FALSE(volumes.empty());
        ASSERT_FALSE(par2_index.empty());
        EXPECT_TRUE(run_tool({"par2", "verify", par2_index.string()}, down).ok());

        const fs::path out = rig.dir / ("out" + std::to_string(id));
        const auto x = run_tool({(testing::tool_dir() / "7zz").string(), "x", "-p" + password, "-o" + out.string(), "-y",
                                 volumes.front().string()});
        ASSERT_TRUE(x.ok()) << "7zz exit " << x.exit_code;
        if (fs::is_directory(sources[i])) {
            EXPECT_EQ(tree_contents(out / sources[i].filename()), tree_contents(sources[i]));
        } else {
            EXPECT_EQ(tree_contents(out), (std::map<std::string, std::string>{
                                              {sources[i].filename().string(), testing::read_file(sources[i])}}));
        }
    }
    EXPECT_EQ(std::get<std::int64_t>(rig.db.get_total_stats().at("total_files")), 3);
}

}  // namespace
}  // namespace corvan

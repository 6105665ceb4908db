// The download queue file: layout, encrypted passwords, final states, partial restores
// and a write that fails without harming the file on disk.

#include <signal.h>
#include <sys/resource.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/download/download_queue_file.h"
#include "core/settings/config_manager.h"
#include "core/settings/factory_reset.h"
#include "support/env_override.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Saves download queues to a JSON file, restores them and compares the tasks or the raw bytes. The
// fixture supplies a scratch folder, a settings store whose key protects the passwords, and real
// NZB files, because an entry whose NZB is gone is dropped on restore. Some tests save and then
// restore; others write the JSON by hand to try older or damaged documents. The last tests check
// that a failed save keeps the old file and that a save after a factory reset writes nothing.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The id and size stay at their defaults, as neither is written to the file; restoring numbers the
// tasks anew and estimates the size from the NZB.
DownloadTask task(const fs::path& nzb, std::string name, std::string password = {}, std::string status = {}) {
    DownloadTask t;
    t.nzb = nzb;
    t.name = std::move(name);
    t.output_dir = "/out";
    t.password = std::move(password);
    t.status = std::move(status);
    return t;
}

// The order of the members matters: `tmp` comes first because `cfg` and `file` are built from it,
// and it is destroyed last, after the store that lives inside it.
struct QueueFileTest : ::testing::Test {
    ScratchDir tmp;
    ConfigManager cfg{tmp / "cfg"};
    // Just a path at this point; the first save has to create the data folder itself.
    fs::path file = tmp / "data" / "dl_queue.json";
    fs::path nzb(const std::string& name) {
        // The single segment makes the size of a restored task 1000.
        return tmp.write(fs::path("nzb") / name, R"(<nzb><segment bytes="1000"/></nzb>)");
    }
};

TEST_F(QueueFileTest, LocationFollowsTheDataFolder) {
    testing::EnvOverride home("HOME", tmp.path().string());
    EXPECT_EQ(download_queue_file({}), tmp / ".corvan-uploader" / "dl_queue.json");
    EXPECT_EQ(download_queue_file(tmp / "d"), tmp / "d" / "dl_queue.json");
}

TEST_F(QueueFileTest, LayoutWithoutPassword) {
    save_download_queue(file, {}, &cfg);
    // An empty queue is still written, as an empty list.
    EXPECT_EQ(read(file), "[]");
    save_download_queue(file, {task("/n/a.nzb", "a")}, &cfg);
    // Compared byte for byte: two blanks of indent, fixed key order and no line break at the end.
    // With an empty password there is no password_enc member at all.
    EXPECT_EQ(read(file),
              "[\n  {\n    \"nzb\": \"/n/a.nzb\",\n    \"name\": \"a\",\n    \"output_dir\": \"/out\",\n"
              "    \"password\": \"\",\n    \"status\": \"\"\n  }\n]");
    // Readable and writable by the owner alone, mode 0600.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(QueueFileTest, PasswordIsEncryptedAndNonAsciiEscaped) {
    const std::string pw = "gr\xc3\xbc\xc3\x9f Gott \xf0\x9f\x94\x91";  // "grüß Gott 🔑"
    const auto a = nzb("Sch\xc3\xb6n.nzb");
    save_download_queue(file, {task(a, "Sch\xc3\xb6n", pw)}, &cfg);
    const std::string bytes = read(file);
    EXPECT_EQ(bytes.find(pw), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("gr\\u00fc\\u00df Gott"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find(" Gott"), std::string::npos) << bytes;  // a blank never occurs in a token
    EXPECT_NE(bytes.find("Sch\\u00f6n"), std::string::npos) << bytes;
    // The name holds an umlaut, so this fails as soon as text is written as raw UTF-8.
    for (const unsigned char c : bytes) ASSERT_LT(c, 0x80) << bytes;
    const Json doc = Json::parse(bytes);
    ASSERT_EQ(doc.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc[0].items()) keys.push_back(k);
    // The plain member stays in the layout but empty; the encrypted form has a member of its own
    // right after it.
    EXPECT_EQ(keys, (std::vector<std::string>{"nzb", "name", "output_dir", "password", "password_enc", "status"}));
    EXPECT_EQ(doc[0]["password"], "");

    const auto back = restore_download_queue(file, 1, &cfg);
    EXPECT_FALSE(back.error);
    ASSERT_EQ(back.tasks.size(), 1u);
    EXPECT_EQ(back.tasks[0].password, pw);
    EXPECT_EQ(back.tasks[0].name, "Sch\xc3\xb6n");
    EXPECT_EQ(back.tasks[0].nzb, a);
    // Not taken from the file, whose keys are listed above, but read again from the NZB.
    EXPECT_EQ(back.tasks[0].size, 1000);

    // Another settings key cannot open the token: no password rather than garbage.
    ConfigManager other(tmp / "other");
    // The entry itself must survive: at(0) throws if the task was dropped along with its password.
    EXPECT_EQ(restore_download_queue(file, 1, &other).tasks.at(0).password, "");
}

TEST_F(QueueFileTest, WithoutStoreNoPasswordIsWritten) {
    // Without a store there is no key to encrypt with, so the password is left out and not written
    // in plain form. The task comes back without it.
    save_download_queue(file, {task(nzb("a.nzb"), "a", "secret")}, nullptr);
    EXPECT_EQ(read(file).find("secret"), std::string::npos);
    EXPECT_EQ(read(file).find("password_enc"), std::string::npos);
    EXPECT_EQ(restore_download_queue(file, 1, nullptr).tasks.at(0).password, "");
}

TEST_F(QueueFileTest, PlainPasswordOfAnOlderFileIsRead) {
    const auto a = nzb("a.nzb");
    // No password_enc and no status here, so the plain member is used and the status stays empty.
    Json old = Json::array({{{"nzb", a.string()}, {"name", ""}, {"output_dir", ""}, {"password", "old\xc3\xa9"}}});
    tmp.write("data/dl_queue.json", old.dump(2, ' ', true));
    cfg.set("download_dir", "/srv/dl");
    // The first provider is for uploads only; the second names no usage, which qualifies it for
    // downloads.
    cfg.set("providers", Json::parse(R"([{"usage":"upload","host":"u"},{"host":"d"}])"));
    // The second argument is the id for the first restored task.
    const auto back = restore_download_queue(file, 5, &cfg);
    ASSERT_EQ(back.tasks.size(), 1u);
    const auto& t = back.tasks[0];
    EXPECT_EQ(t.id, 5);
    EXPECT_EQ(t.password, "old\xc3\xa9");
    EXPECT_EQ(t.name, "a");                 // empty name: the NZB's stem
    EXPECT_EQ(t.output_dir, "/srv/dl");     // empty folder: the setting now
    EXPECT_EQ(t.provider["host"], "d");     // chosen again
    EXPECT_EQ(t.status, "");
}

TEST_F(QueueFileTest, FinalStatusSurvivesARestart) {
    const std::vector<DownloadTask> q = {
        task(nzb("c.nzb"), "c", {}, std::string(dl_status::COMPLETED)),
        task(nzb("f.nzb"), "f", {}, std::string(dl_status::FAILED)),
        task(nzb("w.nzb"), "w", {}, std::string(dl_status::EXTRACT_WARN)),
        task(nzb("d.nzb"), "d", {}, std::string(dl_status::DOWNLOADING)),
        task(nzb("q.nzb"), "q", {}, std::string(dl_status::QUEUED)),
        task(nzb("n.nzb"), "n"),
    };
    save_download_queue(file, q, &cfg);
    const auto back = restore_download_queue(file, 1, &cfg);
    ASSERT_EQ(back.tasks.size(), 6u);
    // Only final states come back. Downloading and Queued turn into an empty status with no
    // progress, as that work did not finish. Progress is derived from the status, since the file
    // does not hold it: 100 for Completed and ExtractWarn, 0 for Failed.
    const std::vector<std::pair<std::string, double>> expected = {
        {"Completed", 100.0}, {"Failed", 0.0}, {"ExtractWarn", 100.0}, {"", 0.0}, {"", 0.0}, {"", 0.0}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(q[i].name);
        EXPECT_EQ(back.tasks[i].status, expected[i].first);
        EXPECT_EQ(back.tasks[i].progress, expected[i].second);
        EXPECT_EQ(back.tasks[i].id, static_cast<std::int64_t>(i + 1));
    }
}

TEST_F(QueueFileTest, PartialRestores) {
    const auto a = nzb("a.nzb"), c = nzb("c.nzb");
    struct Case {
        const char* what;
        Json doc;
        std::vector<std::string> names;
        bool error;
    };
    // These entries leave out output_dir, password and status; missing members are no error.
    const Json ea = {{"nzb", a.string()}, {"name", "A"}};
    const Json ec = {{"nzb", c.string()}, {"name", "C"}};
    const Json gone = {{"nzb", (tmp / "gone.nzb").string()}, {"name", "G"}};
    const Json folder = {{"nzb", tmp.path().string()}, {"name", "F"}};
    // Two kinds of trouble are kept apart. An NZB that is missing or is a folder costs just its
    // own entry, and reading goes on without an error. A malformed entry ends the reading with an
    // error but keeps what came before: [ea, ec, 3, ea] gives A and C, not a second A.
    const std::vector<Case> cases = {
        {"second NZB missing: skipped without an id", Json::array({ea, gone, ec}), {"A", "C"}, false},
        {"a folder is not an NZB", Json::array({folder, ea}), {"A"}, false},
        {"third entry not an object", Json::array({ea, ec, 3, ea}), {"A", "C"}, true},
        {"object instead of a list", Json{{"nzb", a.string()}}, {}, true},
        {"a member of the wrong kind", Json::array({ea, {{"nzb", 7}}}), {"A"}, true},
        {"empty list", Json::array(), {}, false},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        tmp.write("data/dl_queue.json", cs.doc.dump());
        const auto back = restore_download_queue(file, 1, &cfg);
        std::vector<std::string> names;
        for (std::size_t i = 0; i < back.tasks.size(); ++i) {
            names.push_back(back.tasks[i].name);
            // Ids have no gaps: with the middle entry skipped, C gets 2 and not 3.
            EXPECT_EQ(back.tasks[i].id, static_cast<std::int64_t>(i + 1));
        }
        EXPECT_EQ(names, cs.names);
        EXPECT_EQ(back.error.has_value(), cs.error);
    }
    tmp.write("data/dl_queue.json", "not json {");
    EXPECT_TRUE(restore_download_queue(file, 1, &cfg).error);
    fs::remove(file);
    // No file at all is a normal start with an empty queue, unlike one that cannot be parsed.
    const auto none = restore_download_queue(file, 1, &cfg);
    EXPECT_TRUE(none.tasks.empty());
    EXPECT_FALSE(none.error);
}

// Lowers the file size limit for the scope, so that every write past `bytes` fails
// (EFBIG) as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &_old);
        // By default SIGXFSZ ends the process. With the signal ignored, the write returns an error
        // that the code under test can handle.
        _old_handler = ::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered; the hard one stays, so the destructor may raise the
        // limit again without privileges.
        rlimit lower = _old;
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    // Limit and signal handler apply to the whole process, so both must be put back for later
    // tests. The limit goes first: the default action is not active again while writes can still
    // exceed it.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &_old);
        ::signal(SIGXFSZ, _old_handler);
    }

private:
    rlimit _old{};
    sighandler_t _old_handler{};
};

TEST_F(QueueFileTest, FailedWriteLeavesTheOldFile) {
    save_download_queue(file, {task(nzb("a.nzb"), "a")}, &cfg);
    const std::string before = read(file);
    std::vector<DownloadTask> longer;
    // Fifty entries need far more room than the single one saved before. Their NZB files are
    // written here, ahead of the limit.
    for (int i = 0; i < 50; ++i) longer.push_back(task(nzb("b.nzb"), "b" + std::to_string(i)));
    {
        // Ten bytes above the old size: enough for a file like the old one, too little for the
        // longer queue, so the write breaks off partway. The inner block ends the limit before the
        // checks.
        FileSizeLimit limit(before.size() + 10);
        EXPECT_ANY_THROW(save_download_queue(file, longer, &cfg));
    }
    EXPECT_EQ(read(file), before);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename().string());
    // The whole folder is compared, so a leftover under any name would show.
    EXPECT_EQ(names, std::vector<std::string>{"dl_queue.json"});  // no temporary file left
}

// The queue file holds encrypted passwords and NZB paths: a save after a factory reset of
// its folder (the download page's shutdown save) does not bring it back.
TEST_F(QueueFileTest, ASaveAfterAFactoryResetOfItsFolderWritesNothing) {
    // This save succeeds, which shows that it is the reset, not the folder or the task, that stops
    // the same call further down.
    save_download_queue(file, {task(nzb("kept.nzb"), "kept", "Secret pw")}, &cfg);
    ASSERT_TRUE(fs::exists(file));
    run_factory_reset(file.parent_path());
    EXPECT_FALSE(fs::exists(file));
    // The save is skipped quietly: an exception here would fail the test.
    save_download_queue(file, {task(nzb("kept.nzb"), "kept", "Secret pw")}, &cfg);
    EXPECT_FALSE(fs::exists(file)) << "the reset folder got its queue file back";
}

}  // namespace
}  // namespace corvan

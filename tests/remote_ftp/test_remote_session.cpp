// RemoteSession and the download worker against the real loopback servers (vsftpd with
// explicit TLS, OpenSSH sshd), as scripts/ftp-setup.sh starts them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "app/remote/ftp_download.h"
#include "app/remote/remote_session.h"
#include "app/sha256.h"
#include "support/ftp_servers.h"
#include "support/ftp_tls_refuser.h"
#include "support/scratch_dir.h"

using namespace corvan;
using namespace corvan::remote;
using corvan::testing::RemoteFolder;
using corvan::testing::ScratchDir;

namespace {

std::string sha256_hex(const std::string& data) {
    Sha256 h;
    h.update(data);
    return h.finish_hex();
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

const FtpListingEntry* find(const std::vector<FtpListingEntry>& v, const std::string& name) {
    for (const auto& e : v)
        if (e.name == name) return &e;
    return nullptr;
}

// Every name in `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct Collected {
    std::mutex m;
    std::vector<std::string> errors;
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> progress;
    DownloadReporter reporter() {
        DownloadReporter r;
        r.progress = [this](const std::string& n, std::int64_t d, std::int64_t t) {
            std::lock_guard l(m);
            progress.emplace_back(n, d, t);
        };
        r.file_error = [this](const std::string& n, const std::string& e) {
            std::lock_guard l(m);
            errors.push_back(n + ": " + e);
        };
        return r;
    }
};

class RemoteSessionTest : public ::testing::TestWithParam<bool> {};

TEST_P(RemoteSessionTest, ConnectListNavigateAndDownloadSizes) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    const bool sftp = GetParam();
    ScratchDir local("corvan-ftp");
    ASSERT_TRUE(corvan::testing::write_test_known_hosts(local / "known_hosts"));
    RemoteFolder folder(user);
    const std::string mib1 = pattern(1048577, 7);
    folder.add_file("empty.bin", "");
    folder.add_file("one.bin", "x");
    folder.add_file("big.bin", mib1);
    folder.add_file("sub dir/inner.txt", "inner");

    auto session = std::make_shared<RemoteSession>(corvan::testing::test_login(user, sftp, local / "known_hosts"));
    RemoteResult r = session->open();
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(session->encrypted()) << "FTPS must be used when the server offers AUTH TLS";

    std::vector<FtpListingEntry> entries;
    const std::string dir = folder.path().string();
    r = session->list(dir, entries);
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_NE(find(entries, "big.bin"), nullptr);
    EXPECT_EQ(find(entries, "big.bin")->size, 1048577);
    ASSERT_NE(find(entries, "sub dir"), nullptr);
    EXPECT_TRUE(find(entries, "sub dir")->is_dir);
    EXPECT_EQ(find(entries, "."), nullptr);

    std::vector<FtpListingEntry> inner;
    r = session->list(join_remote(dir, "sub dir"), inner);
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].name, "inner.txt");

    // A missing folder is the listing's error; the session goes on.
    std::vector<FtpListingEntry> none;
    r = session->list(dir + "/no-such-folder", none);
    EXPECT_EQ(r.error, RemoteError::Remote) << r.message;
    r = session->list(dir, entries);
    EXPECT_TRUE(r.ok()) << r.message;

    FtpDownloadJob job;
    job.remote_dir = dir;
    job.local_dir = (local / "out" / "deeper").string();
    job.use_sftp = sftp;
    job.login = session->login();
    for (const char* n : {"empty.bin", "one.bin", "big.bin"}) job.selected.push_back(*find(entries, n));
    Collected c;
    DownloadSummary s = run_download(job, session, c.reporter());
    EXPECT_EQ(s.ok, 3);
    EXPECT_EQ(s.fail, 0);
    EXPECT_TRUE(c.errors.empty()) << c.errors.front();
    EXPECT_EQ(s.workers, sftp ? 3 : 0);
    EXPECT_EQ(read_all(local / "out/deeper/empty.bin"), "");
    EXPECT_EQ(read_all(local / "out/deeper/one.bin"), "x");
    EXPECT_EQ(sha256_hex(read_all(local / "out/deeper/big.bin")), sha256_hex(mib1));
    EXPECT_FALSE(std::filesystem::exists(local / "out/deeper/big.bin.part"));
    // The last report of every file carries all its bytes.
    for (const char* n : {"empty.bin", "one.bin", "big.bin"}) {
        std::int64_t last = -1;
        for (auto& [name, done, total] : c.progress)
            if (name == n) last = done;
        EXPECT_EQ(last, static_cast<std::int64_t>(read_all(local / "out/deeper" / n).size())) << n;
    }
}

TEST(RemoteSessionRanges, OneSftpFileInRangesOverSeveralConnections) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    ScratchDir local("corvan-ftp");
    ASSERT_TRUE(corvan::testing::write_test_known_hosts(local / "known_hosts"));
    RemoteFolder folder(user);
    const std::string data = pattern(3 * 1048576 + 7, 11);  // ranges of unequal length
    folder.add_file("ranged.bin", data);
    std::ofstream(local / "ranged.bin") << "old";
    std::ofstream(local / "ranged.bin.part") << "old part";
    FtpDownloadJob job;
    job.remote_dir = folder.path().string();
    job.local_dir = local.path().string();
    job.use_sftp = true;
    job.login = corvan::testing::test_login(user, true, local / "known_hosts");
    job.ranged_min_size = 1048576;
    job.selected = {listing_entry("ranged.bin", false, static_cast<std::int64_t>(data.size()))};
    Collected c;
    DownloadSummary s = run_download(job, nullptr, c.reporter());
    EXPECT_EQ(s.ok, 1);
    EXPECT_TRUE(c.errors.empty()) << c.errors.front();
    // The local files of both names stay; the fetched file takes the next free name.
    EXPECT_EQ(read_all(local / "ranged.bin"), "old");
    EXPECT_EQ(read_all(local / "ranged.bin.part"), "old part");
    EXPECT_EQ(sha256_hex(read_all(local / "ranged (1).bin")), sha256_hex(data));
    EXPECT_EQ(s.renamed, (std::vector<std::pair<std::string, std::string>>{{"ranged.bin", "ranged (1).bin"}}));
    ASSERT_FALSE(c.progress.empty());
    EXPECT_EQ(std::get<1>(c.progress.back()), static_cast<std::int64_t>(data.size()));

    // A listed size larger than the file: the missing range fails the file, the old one stays.
    job.selected = {listing_entry("ranged.bin", false, static_cast<std::int64_t>(data.size()) + 4096)};
    std::ofstream(local / "ranged.bin", std::ios::trunc) << "old";
    Collected c2;
    s = run_download(job, nullptr, c2.reporter());
    EXPECT_EQ(s.fail, 1);
    EXPECT_EQ(c2.errors.size(), 1u);
    EXPECT_EQ(read_all(local / "ranged.bin"), "old");
    EXPECT_EQ(names_in(local.path()), (std::vector<std::string>{"known_hosts", "ranged (1).bin", "ranged.bin", "ranged.bin.part"}));
}

TEST(RemoteSessionRanges, FileGrownAfterTheListingIsFetchedWhole) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    ScratchDir local("corvan-ftp");
    ASSERT_TRUE(corvan::testing::write_test_known_hosts(local / "known_hosts"));
    RemoteFolder folder(user);
    const std::string first = pattern(64 << 20, 31), tail = pattern(1048576 + 3, 32);
    const auto remote = folder.add_file("grows.bin", first);
    FtpDownloadJob job;
    job.remote_dir = folder.path().string();
    job.local_dir = local.path().string();
    job.use_sftp = true;
    job.login = corvan::testing::test_login(user, true, local / "known_hosts");
    {
        RemoteSession browsing(job.login);
        ASSERT_TRUE(browsing.open().ok());
        std::vector<FtpListingEntry> entries;
        ASSERT_TRUE(browsing.list(job.remote_dir, entries).ok());
        ASSERT_NE(find(entries, "grows.bin"), nullptr);
        job.selected = {*find(entries, "grows.bin")};
    }
    ASSERT_EQ(job.selected[0].size, static_cast<std::int64_t>(first.size()));
    ASSERT_GE(job.selected[0].size, job.ranged_min_size) << "the file must take the ranged route";
    std::ofstream(remote, std::ios::binary | std::ios::app) << tail;  // grows after the listing

    Collected c;
    DownloadSummary s = run_download(job, nullptr, c.reporter());
    EXPECT_EQ(s.ok, 1);
    EXPECT_TRUE(c.errors.empty()) << c.errors.front();
    const std::string got = read_all(local / "grows.bin");
    EXPECT_EQ(got.size(), first.size() + tail.size());
    EXPECT_EQ(sha256_hex(got), sha256_hex(first + tail));
    ASSERT_FALSE(c.progress.empty());
    EXPECT_EQ(std::get<1>(c.progress.back()), static_cast<std::int64_t>(first.size() + tail.size()));
}

TEST_P(RemoteSessionTest, FailedFileKeepsExistingLocalFileAndOthersGoOn) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    const bool sftp = GetParam();
    ScratchDir local("corvan-ftp");
    ASSERT_TRUE(corvan::testing::write_test_known_hosts(local / "known_hosts"));
    RemoteFolder folder(user);
    folder.add_file("good.bin", "good");
    std::ofstream(local / "gone.bin") << "precious local content";

    FtpDownloadJob job;
    job.remote_dir = folder.path().string();
    job.local_dir = local.path().string();
    job.use_sftp = sftp;
    job.login = corvan::testing::test_login(user, sftp, local / "known_hosts");
    job.selected = {listing_entry("gone.bin", false, 10), listing_entry("good.bin", false, 4),
                    listing_entry("../escape.bin", false, 1), listing_entry("bad\r\nDELE x", false, 1)};
    auto session = std::make_shared<RemoteSession>(job.login);
    ASSERT_TRUE(session->open().ok());
    Collected c;
    DownloadSummary s = run_download(job, session, c.reporter());
    EXPECT_EQ(s.ok, 1);
    EXPECT_EQ(s.fail, 3);
    EXPECT_EQ(c.errors.size(), 3u);
    EXPECT_EQ(s.failed, (std::vector<std::string>{"gone.bin", "../escape.bin", "bad\r\nDELE x"}));
    EXPECT_EQ(read_all(local / "gone.bin"), "precious local content");
    EXPECT_FALSE(std::filesystem::exists(local / "gone.bin.part"));
    EXPECT_EQ(read_all(local / "good.bin"), "good");
    EXPECT_FALSE(std::filesystem::exists(local.path().parent_path() / "escape.bin"));
}

TEST_P(RemoteSessionTest, PartFilesNeverTouchOtherFiles) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    const bool sftp = GetParam();
    ScratchDir local("corvan-ftp");
    ASSERT_TRUE(corvan::testing::write_test_known_hosts(local / "known_hosts"));
    RemoteFolder folder(user);
    const std::string video = pattern(3 * 1048576 + 5, 21), video_part = pattern(2 * 1048576 + 9, 22);
    folder.add_file("v.mkv", video);
    folder.add_file("v.mkv.part", video_part);
    folder.add_file("a.bin", "remote a");
    const std::filesystem::path out = local / "out";
    std::filesystem::create_directories(out);
    std::ofstream(out / "a.bin.part", std::ios::binary) << "the user's own part file";

    FtpDownloadJob job;
    job.remote_dir = folder.path().string();
    job.local_dir = out.string();
    job.use_sftp = sftp;
    job.login = corvan::testing::test_login(user, sftp, local / "known_hosts");
    job.selected = {listing_entry("a.bin", false, 8), listing_entry("v.mkv", false, static_cast<std::int64_t>(video.size())),
                    listing_entry("v.mkv.part", false, static_cast<std::int64_t>(video_part.size()))};
    auto session = std::make_shared<RemoteSession>(job.login);
    ASSERT_TRUE(session->open().ok());
    Collected c;
    DownloadSummary s = run_download(job, session, c.reporter());
    EXPECT_EQ(s.ok, 3);
    EXPECT_TRUE(c.errors.empty()) << c.errors.front();
    EXPECT_EQ(read_all(out / "a.bin.part"), "the user's own part file");
    EXPECT_EQ(read_all(out / "a.bin"), "remote a");
    EXPECT_EQ(sha256_hex(read_all(out / "v.mkv")), sha256_hex(video));
    EXPECT_EQ(sha256_hex(read_all(out / "v.mkv.part")), sha256_hex(video_part));
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"a.bin", "a.bin.part", "v.mkv", "v.mkv.part"}));
}

// A file that changed on the server after the listing the user picked it from: every
// route (FTP, one SFTP file, several SFTP files at once) ends it whole or failed, never
// short under its final name, and a failed one leaves no part file.
TEST_P(RemoteSessionTest, FileChangedAfterItsListingEndsWholeOrFailedNeverShort) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    const bool sftp = GetParam();
    ScratchDir local("corvan-ftp");
    ASSERT_TRUE(corvan::testing::write_test_known_hosts(local / "known_hosts"));
    RemoteFolder folder(user);
    struct Case {
        const char* name;
        std::size_t listed;     // the size the listing showed
        std::size_t at_fetch;   // the size the file has when the fetch starts
        std::size_t grows_by;   // appended once its first bytes have arrived
        bool whole;             // whole (else failed)
    };
    const std::vector<Case> cases = {
        {"shrunk.bin", 8 << 20, 3 << 20, 0, false},
        {"grown.bin", 1 << 20, 21 << 20, 0, true},
        {"growing.bin", 1 << 20, 3 << 20, 18 << 20, true},
    };
    std::map<std::string, std::string> content;  // each file's whole content on the server
    auto prepare = [&](const Case& k) {
        const std::string first = pattern(k.listed, 41);
        folder.add_file(k.name, first);
        content[k.name] = pattern(k.at_fetch + k.grows_by, 42);
        std::filesystem::resize_file(folder.path() / k.name, k.at_fetch);
        std::fstream(folder.path() / k.name, std::ios::in | std::ios::out | std::ios::binary)
            .write(content[k.name].data(), static_cast<std::streamsize>(k.at_fetch));
    };
    FtpDownloadJob job;
    job.remote_dir = folder.path().string();
    job.use_sftp = sftp;
    job.login = corvan::testing::test_login(user, sftp, local / "known_hosts");
    // Each file alone (the sequential route), then all at once (SFTP: one connection each).
    std::vector<std::vector<Case>> runs;
    for (const auto& k : cases) runs.push_back({k});
    runs.push_back(cases);
    int run_no = 0;
    for (const auto& run : runs) {
        const std::filesystem::path out = local / ("out" + std::to_string(run_no++));
        job.local_dir = out.string();
        job.selected.clear();
        std::map<std::string, std::size_t> grows;
        for (const auto& k : run) {
            prepare(k);
            job.selected.push_back(listing_entry(k.name, false, static_cast<std::int64_t>(k.listed)));
            if (k.grows_by) grows[k.name] = k.at_fetch;
        }
        std::mutex m;
        std::vector<std::string> errors;
        DownloadReporter rep;
        rep.progress = [&](const std::string& n, std::int64_t done, std::int64_t) {
            std::lock_guard l(m);
            auto it = grows.find(n);
            if (it == grows.end() || done <= 0) return;
            // The file grows while it is fetched: the rest is appended from the transferring
            // thread, so it is on the server before this transfer's size is judged.
            std::ofstream(folder.path() / n, std::ios::binary | std::ios::app)
                .write(content[n].data() + it->second, static_cast<std::streamsize>(content[n].size() - it->second));
            grows.erase(it);
        };
        rep.file_error = [&](const std::string& n, const std::string& e) {
            std::lock_guard l(m);
            errors.push_back(n + ": " + e);
        };
        auto session = std::make_shared<RemoteSession>(job.login);
        ASSERT_TRUE(session->open().ok());
        DownloadSummary s = run_download(job, session, rep);
        for (const auto& k : run) {
            SCOPED_TRACE(std::string(k.name) + " in a job of " + std::to_string(run.size()));
            const bool failed = std::find(s.failed.begin(), s.failed.end(), k.name) != s.failed.end();
            EXPECT_EQ(failed, !k.whole);
            if (k.whole) {
                const std::string got = read_all(out / k.name);
                EXPECT_EQ(got.size(), content[k.name].size());
                EXPECT_EQ(sha256_hex(got), sha256_hex(content[k.name]));
            } else {
                EXPECT_FALSE(std::filesystem::exists(out / k.name)) << "a short file under its final name";
            }
        }
        std::vector<std::string> expected;
        for (const auto& k : run)
            if (k.whole) expected.push_back(k.name);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(out), expected) << "no part file stays";
        EXPECT_EQ(s.fail, static_cast<int>(errors.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, RemoteSessionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sftp" : "Ftp"; });

// Names with ESC, BEL, TAB and DEL, as sshd lists and serves them: each file is fetched
// whole, saved with "_" in place of each control character, and listed as renamed.
TEST(RemoteSessionNames, ControlCharactersAreReplacedInLocalNames) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    ScratchDir local("corvan-ftp");
    ASSERT_TRUE(corvan::testing::write_test_known_hosts(local / "known_hosts"));
    RemoteFolder folder(user);
    const std::vector<std::pair<std::string, std::string>> names = {
        {"esc\x1b[2Jclear.txt", "esc_[2Jclear.txt"},
        {"bell\x07.txt", "bell_.txt"},
        {"tab\tname.txt", "tab_name.txt"},
        {"del\x7f.txt", "del_.txt"},
        {"line\nbreak.txt", "line_break.txt"},  // listed whole, not as an entry "line"
    };
    for (const auto& [remote, saved] : names) folder.add_file(remote, "content of " + saved);
    auto login = corvan::testing::test_login(user, true, local / "known_hosts");
    RemoteSession browsing(login);
    ASSERT_TRUE(browsing.open().ok());
    std::vector<FtpListingEntry> entries;
    ASSERT_TRUE(browsing.list(folder.path().string(), entries).ok());
    FtpDownloadJob job;
    job.remote_dir = folder.path().string();
    job.local_dir = (local / "out").string();
    job.use_sftp = true;
    job.login = login;
    for (const auto& [remote, saved] : names) {
        ASSERT_NE(find(entries, remote), nullptr) << saved;
        job.selected.push_back(*find(entries, remote));
    }
    for (std::size_t take : {std::size_t{1}, names.size()}) {  // the sequential and the parallel run
        std::filesystem::remove_all(local / "out");
        FtpDownloadJob part = job;
        part.selected.resize(take);
        Collected c;
        DownloadSummary s = run_download(part, nullptr, c.reporter());
        EXPECT_EQ(s.ok, static_cast<int>(take));
        EXPECT_TRUE(c.errors.empty()) << c.errors.front();
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < take; ++i) {
            expected.push_back(names[i].second);
            EXPECT_EQ(read_all(local / "out" / names[i].second), "content of " + names[i].second);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(local / "out"), expected);
        std::vector<std::pair<std::string, std::string>> renamed(names.begin(), names.begin() + take);
        EXPECT_EQ(s.renamed, renamed);
    }
}

// Over FTP a name with a line break cannot be asked for (the command line would end at
// it): the listing shows it whole, and its fetch is refused with that reason, while the
// other files go on.
TEST(RemoteSessionNames, ALineBreakInANameIsRefusedWithItsReasonOverFtp) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    ScratchDir local("corvan-ftp");
    RemoteFolder folder(user);
    folder.add_file("line\nbreak.txt", "broken");
    folder.add_file("plain.txt", "plain");
    auto login = corvan::testing::test_login(user, false, local / "known_hosts");
    auto browsing = std::make_shared<RemoteSession>(login);
    ASSERT_TRUE(browsing->open().ok());
    std::vector<FtpListingEntry> entries;
    ASSERT_TRUE(browsing->list(folder.path().string(), entries).ok());
    ASSERT_NE(find(entries, "line\nbreak.txt"), nullptr) << "the name is not listed whole";
    EXPECT_EQ(find(entries, "line"), nullptr);
    FtpDownloadJob job;
    job.remote_dir = folder.path().string();
    job.local_dir = (local / "out").string();
    job.use_sftp = false;
    job.login = login;
    job.selected = {*find(entries, "line\nbreak.txt"), *find(entries, "plain.txt")};
    Collected c;
    DownloadSummary s = run_download(job, browsing, c.reporter());
    EXPECT_EQ(s.ok, 1);
    ASSERT_EQ(c.errors.size(), 1u);
    EXPECT_EQ(c.errors.front(), "line\nbreak.txt: the name holds a line break, which FTP cannot ask for");
    EXPECT_EQ(names_in(local / "out"), std::vector<std::string>{"plain.txt"});
}

TEST(RemoteSessionHostKeys, UnknownKeyNeedsTheUserThenIsKeptChangedKeyRefused) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    ScratchDir local("corvan-ftp");
    auto login = corvan::testing::test_login(user, true, local / "known_hosts");

    RemoteSession first(login);
    RemoteResult r = first.open();
    ASSERT_EQ(r.error, RemoteError::UnknownHostKey) << r.message;
    ASSERT_EQ(r.fingerprint.rfind("SHA256:", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(local / "known_hosts") &&
                 std::filesystem::file_size(local / "known_hosts") > 0);

    // A fingerprint of another key accepts nothing.
    login.trusted_fingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    EXPECT_EQ(RemoteSession(login).open().error, RemoteError::UnknownHostKey);

    login.trusted_fingerprint = r.fingerprint;
    RemoteSession accepted(login);
    ASSERT_TRUE(accepted.open().ok());
    login.trusted_fingerprint.clear();
    RemoteSession again(login);
    EXPECT_TRUE(again.open().ok()) << "the accepted key is kept in the known-hosts file";

    // Another key stored for this host: refused before the password is sent.
    std::ofstream(local / "known_hosts", std::ios::trunc)
        << "[127.0.0.1]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n";
    RemoteSession changed(login);
    r = changed.open();
    EXPECT_EQ(r.error, RemoteError::HostKeyChanged) << r.message;
    EXPECT_NE(r.fingerprint, "");
}

TEST(RemoteSessionFtps, ReconnectAfterARefusedAuthTlsFailsAndSendsNoLogin) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    ScratchDir local("corvan-ftp");
    RemoteFolder folder(user);
    folder.add_file("f.txt", "content");
    corvan::testing::FtpTlsRefuser relay(corvan::testing::FTP_TEST_PORT);
    auto login = corvan::testing::test_login(user, false, local / "kh");
    login.port = relay.port();
    RemoteSession session(login);
    RemoteResult r = session.open();
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_TRUE(session.encrypted());
    std::vector<FtpListingEntry> entries;
    r = session.list(folder.path().string(), entries);
    ASSERT_TRUE(r.ok()) << r.message;

    // The server drops the connection; the next one refuses TLS.
    relay.drop_and_refuse_tls();
    // The first exchange may still meet the dropped connection; the one after it connects anew.
    for (int attempt = 0; attempt < 2 && relay.refused_connections() == 0; ++attempt)
        r = session.list(folder.path().string(), entries);
    ASSERT_GE(relay.refused_connections(), 1) << "no new connection was made";
    EXPECT_EQ(r.error, RemoteError::Transport) << r.message;
    std::filesystem::path saved;
    r = session.download(remote_file_path(folder.path().string(), "f.txt"), local / "f.txt", {}, {}, &saved);
    EXPECT_EQ(r.error, RemoteError::Transport) << r.message;
    EXPECT_FALSE(std::filesystem::exists(local / "f.txt"));
    for (const std::string& cmd : relay.commands()) {
        EXPECT_EQ(cmd.rfind("USER", 0), std::string::npos) << "sent in clear: " << cmd;
        EXPECT_EQ(cmd.rfind("PASS", 0), std::string::npos) << "sent in clear";
        EXPECT_EQ(cmd.find(user.password), std::string::npos) << "the password was sent in clear";
    }
}

// The SHA-256 fingerprint of a PEM certificate file, computed here on its own.
std::string pem_fingerprint(const std::filesystem::path& pem) {
    FILE* f = std::fopen(pem.c_str(), "r");
    if (!f) return {};
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha256(), md, &n);
    X509_free(cert);
    std::string out = "SHA256:";
    char hex[4];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
        out += hex;
    }
    return out;
}

std::string read_text(const std::filesystem::path& p) { return read_all(p); }

// A server whose certificate no trust store holds is asked about with the certificate's
// fingerprint before anything is sent; accepted, it is used and kept for its host and
// port (data connections included); another certificate there later stops the connection.
TEST(RemoteSessionFtps, UnknownCertificateIsAskedThenKeptAndAChangedOneStops) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    CORVAN_REQUIRE_SELF_SIGNED_FTPS();
    ScratchDir local("corvan-ftp");
    RemoteFolder folder(user);
    folder.add_file("f.txt", "over pinned TLS");
    const std::string fp = pem_fingerprint(corvan::testing::FTPS_SELF_SIGNED_CERT);
    ASSERT_EQ(fp.size(), 7u + 32 * 3 - 1);
    auto login = corvan::testing::test_login(user, false, local / "kh");
    login.port = corvan::testing::FTPS_SELF_SIGNED_PORT;
    login.ca_file.reset();  // the system's trust alone

    RemoteResult r = RemoteSession(login).open();
    ASSERT_EQ(r.error, RemoteError::UnknownCertificate) << r.message;
    EXPECT_EQ(r.fingerprint, fp);
    EXPECT_FALSE(std::filesystem::exists(local / "ftps_hosts"));

    // Accepting another fingerprint accepts nothing.
    login.trusted_fingerprint = "SHA256:" + std::string(95, 'A');
    r = RemoteSession(login).open();
    EXPECT_EQ(r.error, RemoteError::UnknownCertificate) << r.message;
    EXPECT_EQ(r.fingerprint, fp);
    EXPECT_FALSE(std::filesystem::exists(local / "ftps_hosts"));

    login.trusted_fingerprint = fp;
    {
        RemoteSession accepted(login);
        r = accepted.open();
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_TRUE(accepted.encrypted());
        std::filesystem::path saved;
        r = accepted.download(remote_file_path(folder.path().string(), "f.txt"), local / "f.txt", {}, {}, &saved);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(read_all(local / "f.txt"), "over pinned TLS");
    }
    EXPECT_EQ(read_text(local / "ftps_hosts"), "[127.0.0.1]:2123 " + fp + "\n");
    EXPECT_EQ(std::filesystem::status(local / "ftps_hosts").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Kept: the next session asks nothing.
    login.trusted_fingerprint.clear();
    {
        RemoteSession again(login);
        r = again.open();
        ASSERT_TRUE(r.ok()) << r.message;
        std::vector<FtpListingEntry> entries;
        ASSERT_TRUE(again.list(folder.path().string(), entries).ok());
        EXPECT_EQ(entries.size(), 1u);
    }

    // The server at that host and port now shows another certificate (the one of the
    // first vsftpd, issued by the test CA and trusted through it, too): stopped.
    std::ofstream(local / "ftps_hosts", std::ios::trunc) << "[127.0.0.1]:2121 " << fp << "\n";
    auto other = corvan::testing::test_login(user, false, local / "kh");
    r = RemoteSession(other).open();
    EXPECT_EQ(r.error, RemoteError::CertificateChanged) << r.message;
    EXPECT_NE(r.fingerprint, fp);
    EXPECT_EQ(r.fingerprint, pem_fingerprint(corvan::testing::FTP_TEST_DIR / "server.pem"));
    EXPECT_EQ(read_text(local / "ftps_hosts"), "[127.0.0.1]:2121 " + fp + "\n") << "a changed certificate is not kept";
}

// A server remembered with a certificate the system trusted that now shows one no trust
// store holds (a self-signed one, the usual sign of someone in between): that is a
// change, said as such, not the question asked of a server seen for the first time.
TEST(RemoteSessionFtps, ASystemTrustedServerShowingASelfSignedCertificateIsAChange) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    CORVAN_REQUIRE_SELF_SIGNED_FTPS();
    ScratchDir local("corvan-ftp");
    auto login = corvan::testing::test_login(user, false, local / "kh");
    login.port = corvan::testing::FTPS_SELF_SIGNED_PORT;
    login.ca_file.reset();
    std::ofstream(local / "ftps_hosts", std::ios::trunc) << "[127.0.0.1]:" << login.port << " tls\n";

    const RemoteResult r = RemoteSession(login).open();
    EXPECT_EQ(r.error, RemoteError::CertificateChanged) << r.message;
    EXPECT_EQ(r.fingerprint, pem_fingerprint(corvan::testing::FTPS_SELF_SIGNED_CERT));
    EXPECT_NE(r.message.find("changed"), std::string::npos) << r.message;
    EXPECT_EQ(read_text(local / "ftps_hosts"), "[127.0.0.1]:" + std::to_string(login.port) + " tls\n")
        << "a changed certificate is not kept";
}

// Once a server was seen with TLS, no later session logs in to it in clear: a server (or
// someone in between) that refuses "AUTH TLS" on the first connection of a new session
// gets neither the user name nor the password.
TEST(RemoteSessionFtps, ANewSessionToAServerSeenWithTlsNeverLogsInInClear) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    ScratchDir local("corvan-ftp");
    corvan::testing::FtpTlsRefuser relay(corvan::testing::FTP_TEST_PORT);
    auto login = corvan::testing::test_login(user, false, local / "kh");
    login.port = relay.port();
    {
        RemoteSession first(login);
        RemoteResult r = first.open();
        ASSERT_TRUE(r.ok()) << r.message;
        ASSERT_TRUE(first.encrypted());
    }
    relay.drop_and_refuse_tls();
    RemoteSession second(login);
    RemoteResult r = second.open();
    EXPECT_EQ(r.error, RemoteError::TlsRefused) << r.message;
    EXPECT_GE(relay.refused_connections(), 1);
    for (const std::string& cmd : relay.commands()) {
        EXPECT_EQ(cmd.rfind("USER", 0), std::string::npos) << "sent in clear: " << cmd;
        EXPECT_EQ(cmd.rfind("PASS", 0), std::string::npos) << "sent in clear";
        EXPECT_EQ(cmd.find(user.password), std::string::npos) << "the password was sent in clear";
    }
}

TEST(RemoteSessionErrors, WrongPasswordAndRefusedPortAreTransportErrors) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    ScratchDir local("corvan-ftp");
    ASSERT_TRUE(corvan::testing::write_test_known_hosts(local / "known_hosts"));
    for (bool sftp : {false, true}) {
        auto login = corvan::testing::test_login(user, sftp, local / "known_hosts");
        login.password += "-wrong";
        RemoteResult r = RemoteSession(login).open();
        EXPECT_EQ(r.error, RemoteError::Transport) << sftp;
        EXPECT_FALSE(r.message.empty());
    }
    auto login = corvan::testing::test_login(user, false, local / "known_hosts");
    login.port = 1;  // nothing listens there
    EXPECT_EQ(RemoteSession(login).open().error, RemoteError::Transport);
    login.host = "127.0.0.1\r\nQUIT";
    EXPECT_EQ(RemoteSession(login).open().error, RemoteError::BadName);
}

TEST(RemoteSessionCancel, StopDuringTransferLeavesNoFileAndSessionIsReusable) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    ScratchDir local("corvan-ftp");
    ASSERT_TRUE(corvan::testing::write_test_known_hosts(local / "known_hosts"));
    RemoteFolder folder(user);
    folder.add_file("slow.bin", pattern(64 << 20, 3));
    for (bool sftp : {false, true}) {
        auto session = std::make_shared<RemoteSession>(corvan::testing::test_login(user, sftp, local / "known_hosts"));
        ASSERT_TRUE(session->open().ok());
        std::stop_source stop;
        // Stop from inside the transfer, on its first block: no timing involved.
        RemoteResult r = session->download(
            remote_file_path(folder.path().string(), "slow.bin"), local / "slow.bin",
            [&](std::int64_t) { stop.request_stop(); }, stop.get_token());
        EXPECT_EQ(r.error, RemoteError::Cancelled) << r.message;
        EXPECT_FALSE(std::filesystem::exists(local / "slow.bin"));
        EXPECT_FALSE(std::filesystem::exists(local / "slow.bin.part"));
        std::vector<FtpListingEntry> entries;
        r = session->list(folder.path().string(), entries);
        EXPECT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(entries.size(), 1u);
    }
}

TEST(RemoteSessionConcurrency, ListingDuringFtpDownloadWaitsForTheConnection) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    ScratchDir local("corvan-ftp");
    RemoteFolder folder(user);
    const std::string data = pattern(8 << 20, 5);
    folder.add_file("f.bin", data);
    auto session = std::make_shared<RemoteSession>(corvan::testing::test_login(user, false, local / "kh"));
    ASSERT_TRUE(session->open().ok());
    std::atomic<bool> listing_started{false};
    std::vector<FtpListingEntry> entries;
    RemoteResult list_result;
    std::thread lister;
    RemoteResult r = session->download(
        remote_file_path(folder.path().string(), "f.bin"), local / "f.bin",
        [&](std::int64_t) {
            if (!listing_started.exchange(true))
                lister = std::thread([&] { list_result = session->list(folder.path().string(), entries); });
        });
    lister.join();
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(list_result.ok()) << list_result.message;
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(sha256_hex(read_all(local / "f.bin")), sha256_hex(data));
}

TEST(RemoteSessionLarge, SparseFileAbove4GiBOverFtp) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    ScratchDir local("corvan-ftp");
    RemoteFolder folder(user);
    auto src = folder.add_file("sparse.bin", "");
    const std::int64_t size = (4LL << 30) + 4099;
    {
        int fd = ::open(src.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        for (std::int64_t off : {std::int64_t{0}, (std::int64_t{4} << 30) - 1, size - 7}) ASSERT_EQ(::pwrite(fd, "MARKER!", 7, off), 7);
        ::close(fd);
    }
    auto session = std::make_shared<RemoteSession>(corvan::testing::test_login(user, false, local / "kh"));
    ASSERT_TRUE(session->open().ok());
    std::vector<FtpListingEntry> entries;
    ASSERT_TRUE(session->list(folder.path().string(), entries).ok());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size, size);
    RemoteResult r = session->download(remote_file_path(folder.path().string(), "sparse.bin"), local / "sparse.bin", {});
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(local / "sparse.bin")), size);
    // The markers sit where they were written (the 32-bit boundary included), zeros around them.
    std::ifstream got(local / "sparse.bin", std::ios::binary);
    for (std::int64_t off : {std::int64_t{0}, (std::int64_t{4} << 30) - 1, size - 7}) {
        char buf[64] = {};
        got.seekg(off > 16 ? off - 16 : off);
        got.read(buf, 64);
        const std::string window(buf, static_cast<std::size_t>(got.gcount()));
        const std::size_t at = off > 16 ? 16 : 0;
        EXPECT_EQ(window.substr(at, 7), "MARKER!") << off;
        EXPECT_EQ(window.substr(0, at), std::string(at, '\0')) << off;
    }
}

}  // namespace

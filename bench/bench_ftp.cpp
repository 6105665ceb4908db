// FTP / SFTP browser throughput on loopback against the servers of scripts/ftp-setup.sh,
// each figure next to a reference client on the same files in the same run:
//   SFTP: one 1 GiB file and 1,000 files of 100 KiB, this program vs OpenSSH's `sftp`
//   FTP:  the same files, this program vs `curl`
//   listing: a folder of 100,000 entries listed and shown in the browser's table
//            (time to show, memory).
// MB/s are 10^6 bytes per second of wall time; CPU is user+system seconds of the process
// doing the transfer (this program's threads, or the reference client as a child).
// Files live under /tmp and the test user's home and are removed afterwards.
//
// Run: build/bench/bench_ftp   (needs scripts/ftp-setup.sh; QT_QPA_PLATFORM=offscreen)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTableWidget>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/remote/ftp_download.h"
#include "app/remote/remote_session.h"
#include "gui/tabs/remote/ftp_remote_browser.h"

namespace fs = std::filesystem;
using namespace corvan;
using namespace corvan::remote;

namespace {

// Holds what the runs read: the login, the CA certificate, the SSH host key and the client key.
const fs::path TEST_DIR = "/etc/corvan-ftp-test";

// Both values are in seconds.
struct Cost {
    double wall = 0, cpu = 0;
};

// Sums user and system time, with the microsecond parts scaled to seconds. The value is
// cumulative, so callers subtract an earlier reading.
double cpu_of(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

Cost measure_self(const std::function<void()>& fn) {
    // RUSAGE_SELF counts all threads of the process, so work that fn hands to other threads is
    // included as long as it is done before fn returns.
    const double c0 = cpu_of(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_of(RUSAGE_SELF) - c0};
}

// Runs argv as a child (no shell) and measures its wall and CPU time.
Cost measure_child(const std::vector<std::string>& argv, bool* ok) {
    // RUSAGE_CHILDREN covers only children that have ended and been waited for. The second reading
    // must therefore come after waitpid, and subtracting this one removes the clients run earlier.
    const double c0 = cpu_of(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the argument list by this null pointer.
        args.push_back(nullptr);
        int devnull = ::open("/dev/null", O_WRONLY);
        // Only standard output is dropped; error messages of the client still reach the terminal.
        dup2(devnull, 1);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and 127 makes the parent report a failure.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_of(RUSAGE_CHILDREN) - c0};
}

// Reads the current resident size, which can fall again, unlike the peak from getrusage. stol
// skips the blanks after the label and stops before the unit, so "VmRSS:   2048 kB" gives 2048.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Fills the file with xorshift output, which does not compress and differs by seed. The state must
// not be zero, or every word would be zero; seeds 1 to 1001 as used here keep it non-zero.
void fill_file(const fs::path& p, std::uint64_t size, unsigned seed) {
    std::vector<std::uint64_t> buf(1 << 17);
    std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    std::ofstream out(p, std::ios::binary);
    for (std::uint64_t done = 0; done < size;) {
        for (auto& w : buf) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            w = x;
        }
        // The buffer holds 2^17 words of 8 bytes, 1 MiB. The last write is cut to what remains: a
        // 100 KiB file takes one write of 102,400 bytes.
        std::uint64_t n = std::min<std::uint64_t>(size - done, buf.size() * 8);
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

// The rate uses the expected byte count, not what arrived, so it means something only when ok is
// true. Example: 1 GiB in 2 s prints 536.9 MB/s.
void report(const char* what, double bytes, const Cost& c, bool ok = true) {
    std::printf("%-44s %8.1f MB/s  wall %6.2f s  cpu %6.2f s%s\n", what, bytes / 1e6 / c.wall, c.wall, c.cpu,
                ok ? "" : "  (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform plugin when constructed. A value set
    // by the user is kept.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    // Unbuffered output shows each figure at once and leaves no pending text for a forked child to
    // inherit.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::string user, password;
    {
        std::ifstream in(TEST_DIR / "credentials");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("user=", 0) == 0) user = line.substr(5);
            if (line.rfind("password=", 0) == 0) password = line.substr(9);
        }
    }
    // Also taken when the credentials file cannot be opened, as the loop above then reads nothing.
    if (user.empty()) {
        std::fprintf(stderr, "run scripts/ftp-setup.sh first\n");
        return 1;
    }
    // The servers run on this machine, so the files are written straight into the test user's home
    // and only the transfers go through the network stack.
    const fs::path remote_root = fs::path("/home") / user / ("bench-" + std::to_string(getpid()));
    const fs::path local = fs::path("/tmp") / ("corvan-bench-ftp-" + std::to_string(getpid()));
    fs::create_directories(remote_root / "small");
    fs::create_directories(local);
    const std::uint64_t big_size = 1ull << 30;
    const int small_count = 1000;
    const std::uint64_t small_size = 100 * 1024;
    std::printf("preparing files...\n");
    fill_file(remote_root / "big.bin", big_size, 1);
    // Seeds start at 2 because big.bin uses 1, so no two files share their content.
    for (int i = 0; i < small_count; ++i) fill_file(remote_root / "small" / ("f" + std::to_string(i)), small_size, i + 2);
    // The files belong to the user running the benchmark; the test user needs read and search
    // rights on the folders to fetch them.
    fs::permissions(remote_root, fs::perms(0755));
    fs::permissions(remote_root / "small", fs::perms(0755));

    // Known hosts for both clients.
    std::string type, key;
    std::ifstream(TEST_DIR / "host_ed25519.pub") >> type >> key;
    // A host on a port other than 22 is listed as [host]:port. The temporary stream closes at the
    // end of the statement, so the file is complete before a client reads it.
    std::ofstream(local / "known_hosts") << "[127.0.0.1]:2222 " << type << " " << key << "\n";

    RemoteLogin login;
    login.host = "127.0.0.1";
    login.user = user;
    login.password = password;
    login.known_hosts = local / "known_hosts";
    login.ca_file = TEST_DIR / "ca.pem";

    // Captures by reference and copies login at the time of the call, so login.sftp and login.port
    // must be set first. The caller still has to fill in local_dir.
    auto small_job = [&](bool sftp) {
        FtpDownloadJob job;
        job.remote_dir = (remote_root / "small").string();
        job.use_sftp = sftp;
        job.login = login;
        for (int i = 0; i < small_count; ++i)
            job.selected.push_back(listing_entry("f" + std::to_string(i), false, static_cast<std::int64_t>(small_size)));
        return job;
    };
    // Empties the folder, or creates it if absent, so that files left by one run cannot affect the
    // next.
    auto clean = [&](const fs::path& p) {
        std::error_code ec;
        fs::remove_all(p, ec);
        fs::create_directories(p);
    };
    const double small_bytes = double(small_count) * double(small_size);
    // vsftpd answers each command of a TLS session after a delay of its own (tenths of a
    // second), which both clients pay per file: the FTP small-file run takes 100 files.
    constexpr int FTP_SMALL_COUNT = 100;
    const double ftp_small_bytes = double(FTP_SMALL_COUNT) * double(small_size);

    // ---- SFTP -------------------------------------------------------------------------
    login.sftp = true;
    login.port = 2222;
    {
        FtpDownloadJob job;
        job.remote_dir = remote_root.string();
        job.local_dir = (local / "ours").string();
        job.use_sftp = true;
        job.login = login;
        job.selected = {listing_entry("big.bin", false, static_cast<std::int64_t>(big_size))};
        clean(local / "ours");
        DownloadSummary s;
        // No session is passed here; the job carries the login itself. The summary is assigned
        // through the capture so that it can be checked after the timing.
        Cost c = measure_self([&] { s = run_download(job, nullptr, {}); });
        report("SFTP 1 GiB, this program", double(big_size), c, s.ok == 1);
    }
    // ssh refuses a private key that others can read: a private copy.
    fs::copy_file(TEST_DIR / "client_ed25519", local / "client_key");
    fs::permissions(local / "client_key", fs::perms(0600));
    // The list ends with -b on purpose: the batch file must be the next argument appended,
    // followed by the destination. BatchMode stops the client from waiting at a prompt.
    const std::vector<std::string> sftp_base = {"sftp", "-q", "-P", "2222", "-i", (local / "client_key").string(),
                                                "-o", "UserKnownHostsFile=" + (local / "known_hosts").string(),
                                                "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-b"};
    {
        clean(local / "ref");
        std::ofstream(local / "batch1") << "get " << (remote_root / "big.bin").string() << " " << (local / "ref").string() << "/\n";
        auto argv_ = sftp_base;
        argv_.push_back((local / "batch1").string());
        argv_.push_back(user + "@127.0.0.1");
        bool ok = false;
        Cost c = measure_child(argv_, &ok);
        report("SFTP 1 GiB, OpenSSH sftp", double(big_size), c, ok);
    }
    {
        auto job = small_job(true);
        job.local_dir = (local / "ours").string();
        clean(local / "ours");
        DownloadSummary s;
        Cost c = measure_self([&] { s = run_download(job, nullptr, {}); });
        report("SFTP 1000 x 100 KiB, this program (4 conns)", small_bytes, c, s.ok == small_count);
    }
    {
        clean(local / "ref");
        // The wildcard is expanded by sftp itself, as no shell is involved.
        std::ofstream(local / "batch2") << "get " << (remote_root / "small").string() << "/* " << (local / "ref").string() << "/\n";
        auto argv_ = sftp_base;
        argv_.push_back((local / "batch2").string());
        argv_.push_back(user + "@127.0.0.1");
        bool ok = false;
        Cost c = measure_child(argv_, &ok);
        report("SFTP 1000 x 100 KiB, OpenSSH sftp", small_bytes, c, ok);
    }

    // ---- FTP --------------------------------------------------------------------------
    login.sftp = false;
    login.port = 2121;
    {
        // Opened before the clock starts and used for both FTP runs, so this login is not in their
        // figures. The curl figures include process start and login.
        auto session = std::make_shared<RemoteSession>(login);
        if (!session->open().ok()) std::fprintf(stderr, "FTP login failed\n");
        std::printf("FTP session %s\n", session->encrypted() ? "uses TLS (FTPS)" : "is plain");
        FtpDownloadJob job;
        job.remote_dir = remote_root.string();
        job.local_dir = (local / "ours").string();
        job.use_sftp = false;
        job.selected = {listing_entry("big.bin", false, static_cast<std::int64_t>(big_size))};
        clean(local / "ours");
        DownloadSummary s;
        Cost c = measure_self([&] { s = run_download(job, session, {}); });
        report("FTP(S) 1 GiB, this program", double(big_size), c, s.ok == 1);
        auto small = small_job(false);
        // Keeps the first 100 entries, f0 to f99, the same files curl fetches below.
        small.selected.resize(FTP_SMALL_COUNT);
        small.local_dir = (local / "ours").string();
        clean(local / "ours");
        c = measure_self([&] { s = run_download(small, session, {}); });
        report("FTP(S) 100 x 100 KiB, this program", ftp_small_bytes, c, s.ok == FTP_SMALL_COUNT);
    }
    {
        clean(local / "ref");
        // A path in an FTP URL is relative to the login folder; the leading %2F makes it absolute.
        // "/home/u/bench-7" becomes "%2Fhome/u/bench-7", with substr(1) dropping the original
        // slash.
        const std::string url = "ftp://127.0.0.1:2121/%2F" + remote_root.string().substr(1);
        std::vector<std::string> base = {"curl", "-sS", "--ssl", "--cacert", (TEST_DIR / "ca.pem").string(), "--netrc-file",
                                         (local / "netrc").string()};
        {
            // The inner block closes the stream, so the login is on disk before curl starts. Using
            // a file keeps the password out of the argument list, which other processes can read.
            std::ofstream netrc(local / "netrc");
            netrc << "machine 127.0.0.1 login " << user << " password " << password << "\n";
        }
        fs::permissions(local / "netrc", fs::perms(0600));
        auto a = base;
        a.insert(a.end(), {"-o", (local / "ref" / "big.bin").string(), url + "/big.bin"});
        bool ok = false;
        Cost c = measure_child(a, &ok);
        report("FTP(S) 1 GiB, curl", double(big_size), c, ok);
        clean(local / "ref");
        // Starting again from base drops the output and URL of the big file.
        a = base;
        a.push_back("--create-dirs");
        // Each -o pairs with one URL. Passing all of them to a single process lets curl reuse its
        // connection instead of logging in for each file.
        for (int i = 0; i < FTP_SMALL_COUNT; ++i) {
            a.push_back("-o");
            a.push_back((local / "ref" / ("f" + std::to_string(i))).string());
            a.push_back(url + "/small/f" + std::to_string(i));
        }
        c = measure_child(a, &ok);
        report("FTP(S) 100 x 100 KiB, curl (one process)", ftp_small_bytes, c, ok);
    }
    fs::remove_all(remote_root / "small");
    fs::remove(remote_root / "big.bin");
    clean(local / "ours");
    clean(local / "ref");

    // ---- listing 100,000 entries ------------------------------------------------------
    fs::create_directories(remote_root / "many");
    // Each temporary stream creates an empty file and closes it at once, so open descriptors do
    // not pile up.
    for (int i = 0; i < 100000; ++i) std::ofstream(remote_root / "many" / ("entry-" + std::to_string(i) + ".bin"));
    fs::permissions(remote_root / "many", fs::perms(0755));
    for (bool sftp : {true, false}) {
        login.sftp = sftp;
        login.port = sftp ? 2222 : 2121;
        auto session = std::make_shared<RemoteSession>(login);
        session->open();
        auto entries = std::make_shared<std::vector<FtpListingEntry>>();
        // Fills entries before the first memory reading below, so the reported growth leaves out
        // the listing itself.
        Cost list_cost = measure_self([&] {
            session->list((remote_root / "many").string(), *entries);
            sort_listing(*entries);
        });
        TabContext ctx;
        FtpRemoteBrowser page(ctx);
        page.resize(1200, 800);
        page.show();
        // Lets the empty page finish its first layout and painting, which keeps that work out of
        // the table's time and memory.
        QApplication::processEvents();
        // Hands the open session to the page directly, so no login through the interface is
        // needed.
        page._ftp_conn = session;
        const long rss0 = rss_kib();
        Cost show_cost = measure_self([&] {
            page._ftp_populate_table(1, QString::fromStdString((remote_root / "many").string()), entries);
            // Runs the events that filling the table has queued, so the time covers showing the
            // rows as well as creating them.
            QApplication::processEvents();
        });
        const long rss1 = rss_kib();
        std::printf("%s listing of %zu entries: list+sort %.2f s, table %.2f s (cpu %.2f s), memory +%ld MiB\n",
                    sftp ? "SFTP" : "FTP ", entries->size(), list_cost.wall, show_cost.wall, show_cost.cpu,
                    (rss1 - rss0) / 1024);
        // The page gives up its share before it is destroyed; the local pointer keeps the session
        // alive until the end of the pass.
        page._ftp_conn.reset();
    }
    fs::remove_all(remote_root);
    fs::remove_all(local);
    return 0;
}

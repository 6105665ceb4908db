#pragma once

// A scripted NNTP reading server on 127.0.0.1 for download tests, plus helpers
// that build yEnc articles and NZB files.
//
// The server answers the download dialogue (greeting, MODE READER, AUTHINFO,
// BODY) from articles held in memory and lets a test script the faults a real
// server will not produce on demand, per BODY request: a refusal (430), a
// delay (for time-outs and late replies), an end of stream in the middle of a
// reply, an endless body, a reply for another article, a damaged body. Each
// connection is served by its own thread, owned and joined by the server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace corvan::test {

struct ReaderAction {
    enum class Kind {
        Normal,     // "222 0 <id>" and the body
        Missing,    // "430 No Such Article"
        Delay,      // wait `delay`, then answer normally (a late reply)
        CloseMid,   // send the status line and half the body, then close
        Close,      // close the connection without a word
        Oversize,   // "222" and a body of `size` bytes without an end
        WrongId,    // answer with the article `other_id` (status and body)
        Damaged,    // the body with one data byte changed (CRC no longer matches)
        Status,     // send `text` as the status line, no body
    };
    Kind kind = Kind::Normal;
    std::chrono::milliseconds delay{0};
    std::size_t size = 0;
    std::string other_id;
    std::string text;
    // Called before the reply is sent, outside the server's lock: a test may block
    // here until it lets the reply go.
    std::function<void()> before_reply;
};

class FakeNntpReader {
public:
    struct Options {
        std::string greeting = "200 fake reader ready";
        std::string username;  // non-empty: AUTHINFO is checked
        std::string password;
        SSL_CTX* tls = nullptr;  // not owned
    };
    // Called for every BODY request: session number (from 1), message-id without
    // brackets, and how many times this id was requested before (0 for the first).
    using Script = std::function<ReaderAction(int session, const std::string& id, int previous)>;

    FakeNntpReader();
    explicit FakeNntpReader(Options options);
    ~FakeNntpReader();
    FakeNntpReader(const FakeNntpReader&) = delete;
    FakeNntpReader& operator=(const FakeNntpReader&) = delete;

    std::uint16_t port() const { return _port; }

    // Article bodies as posted: CR LF lines, not yet dot-stuffed, no final ".".
    void add_article(const std::string& id, std::string body);
    void set_script(Script script);

    int body_requests(const std::string& id) const;
    int total_body_requests() const;
    int connections() const { return _accepted.load(); }
    int max_concurrent() const { return _max_open.load(); }
    int open_connections() const { return _open.load(); }
    std::vector<std::string> commands() const;

    void stop();

private:
    void _accept_loop(std::stop_token st);
    void _serve(std::stop_token st, int fd, int session);

    Options _options;
    int _listen_fd = -1;
    std::uint16_t _port = 0;
    std::atomic<int> _accepted{0};
    std::atomic<int> _open{0};
    std::atomic<int> _max_open{0};
    std::atomic<bool> _stopping{false};
    mutable std::mutex _mu;
    std::map<std::string, std::string> _articles;
    std::map<std::string, int> _requests;
    std::vector<std::string> _commands;
    std::vector<int> _fds;
    Script _script;
    std::vector<std::jthread> _threads;
    std::jthread _acceptor;
};

// One yEnc article body per part of `data` (parts of `part_size` bytes), as the
// upload side writes them: =ybegin part/total/line/size/name, =ypart begin/end,
// the data, =yend size/part/pcrc32.
std::vector<std::string> make_yenc_articles(const std::string& name, const std::string& data, std::size_t part_size);

// A file of an NZB to write: subject (the name in quotes), segments in order.
struct NzbTestFile {
    std::string name;
    std::vector<std::string> message_ids;
    std::vector<std::int64_t> bytes;  // optional, same length as message_ids
};
std::string make_nzb_xml(const std::vector<NzbTestFile>& files, const std::string& password_meta = {});

// Adds every part of `data` to `server` as articles "<name>.<part>@test" and
// returns the NZB entry for it.
// `id_tag` keeps the ids of two entries with the same name apart.
NzbTestFile serve_file(FakeNntpReader& server, const std::string& name, const std::string& data,
                       std::size_t part_size, const std::string& id_tag = {});

// Deterministic pseudo-random bytes.
std::string test_bytes(std::size_t n, std::uint32_t seed);

}  // namespace corvan::test

#pragma once

// A small scripted NNTP server on 127.0.0.1 (ephemeral port) for the faults a real
// news server will not produce on demand: chosen 4xx/5xx replies, connection resets,
// silence, truncated lines.
//
// Without rules it behaves like a plain posting and reading server: greeting 200,
// CAPABILITIES, MODE READER, AUTHINFO USER/PASS, POST (stores the article), ARTICLE,
// BODY, HEAD, STAT, GROUP, DATE, QUIT. Rules change that per command: each rule has a
// case-insensitive prefix of the command line and an action, applied at most `times`
// times (-1: always). Two pseudo commands match events rather than lines:
//   "<greeting>"  when a client connects (before the greeting is sent);
//   "<article>"   after a POSTed article's final "." line (before the 240 reply).
// A handler callback sees every line (and the two events) before the rules and may
// return an action of its own.
//
// The server runs an acceptor thread and one thread per session, all owned and joined
// by stop() (called by the destructor).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace corvan::test {

struct FakeNntpAction {
    enum class Kind {
        Reply,     // send `text` + CR LF (several lines may be joined by CR LF)
        Reset,     // abort the connection with a TCP reset
        Silent,    // never answer again; keep the connection open and drain input
        Truncate,  // send `text` without line end, then close
        Close,     // close the connection without a word
        Default,   // do what the server would do without the rule
    };
    Kind kind = Kind::Default;
    std::string text;

    static FakeNntpAction reply(std::string line) { return {Kind::Reply, std::move(line)}; }
    static FakeNntpAction reset() { return {Kind::Reset, {}}; }
    static FakeNntpAction silent() { return {Kind::Silent, {}}; }
    static FakeNntpAction truncate(std::string partial) { return {Kind::Truncate, std::move(partial)}; }
    static FakeNntpAction close() { return {Kind::Close, {}}; }
    static FakeNntpAction pass() { return {Kind::Default, {}}; }
};

class FakeNntpServer {
public:
    struct Options {
        std::string greeting = "200 fake news server ready, posting ok";
        bool list_reader = true;          // CAPABILITIES lists READER
        std::string username;             // non-empty: AUTHINFO required for POST/ARTICLE
        std::string password;
        SSL_CTX* tls = nullptr;           // server context: TLS from the first byte (not owned)
        // IPv4 address to listen on (another address than loopback for servers inside a
        // test's own network namespace; the socket lives in the creating thread's namespace).
        std::string bind_address = "127.0.0.1";
    };
    // Called with the session number (from 1) and the line (or pseudo command).
    using Handler = std::function<std::optional<FakeNntpAction>(int session, const std::string& line)>;

    FakeNntpServer();
    explicit FakeNntpServer(Options options);
    ~FakeNntpServer();
    FakeNntpServer(const FakeNntpServer&) = delete;
    FakeNntpServer& operator=(const FakeNntpServer&) = delete;

    std::uint16_t port() const { return _port; }

    void add_rule(std::string prefix, FakeNntpAction action, int times = -1);
    void clear_rules();
    void set_handler(Handler handler);

    // Everything received so far, one entry per command line (article lines excluded).
    std::vector<std::string> commands() const;
    // Command lines starting with `prefix` (case-insensitive).
    int count_commands(const std::string& prefix) const;
    // Articles accepted (240 sent), unstuffed, CR LF line ends, in order of acceptance.
    std::vector<std::string> articles() const;
    // Every article received after POST, accepted or not.
    int articles_received() const;
    std::optional<std::string> article_by_id(const std::string& message_id) const;
    // Stores an article (CR LF line ends, not dot-stuffed) for ARTICLE/BODY/HEAD/STAT
    // under `message_id` with its angle brackets ("<id@host>").
    void add_article(const std::string& message_id, std::string article);
    int connections_accepted() const { return _accepted.load(); }
    // Bytes read from every session so far (commands and articles, as they came in).
    std::int64_t bytes_received() const { return _bytes_in.load(); }
    int open_sessions() const { return _open.load(); }
    // The most sessions that were open at once; a session counts as closed from the
    // moment its QUIT arrives (before the 205 reply), so a client that waits for that reply
    // before it connects again is never counted twice.
    int peak_sessions() const { return _peak.load(); }

    // Waits until `pred` holds (checked on every server event and every 10 ms).
    bool wait_for(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Closes the listener and every session and joins all threads. Idempotent.
    void stop();

private:
    struct Session;
    void _accept_loop(std::stop_token st);
    void _serve(std::stop_token st, std::shared_ptr<Session> s);
    std::optional<FakeNntpAction> _match(int session, const std::string& line);
    void _notify();

    Options _options;
    int _listen_fd = -1;
    std::uint16_t _port = 0;
    std::atomic<int> _accepted{0};
    std::atomic<int> _open{0};
    std::atomic<int> _live{0};
    std::atomic<int> _peak{0};
    std::atomic<std::int64_t> _bytes_in{0};
    std::atomic<bool> _stopping{false};

    mutable std::mutex _mu;
    mutable std::condition_variable _cv;
    struct Rule {
        std::string prefix;
        FakeNntpAction action;
        int times;
    };
    std::vector<Rule> _rules;
    Handler _handler;
    std::vector<std::string> _commands;
    std::vector<std::string> _articles;
    std::map<std::string, std::string> _by_id;
    int _received = 0;
    std::vector<std::shared_ptr<Session>> _sessions;
    std::vector<std::jthread> _threads;
    std::jthread _acceptor;
};

// A self-signed certificate and key made with the OpenSSL API for TLS tests.
struct TestCertificate {
    std::string cert_pem;
    std::string key_pem;
    // Writes cert_pem to `path` (to use the certificate as a trusted CA).
    void write_cert(const std::string& path) const;
    // A server context that presents this certificate. Caller owns it.
    SSL_CTX* make_server_ctx() const;
};
// `common_name` and DNS/IP names: entries that parse as an IP address go to IP SANs.
TestCertificate make_test_certificate(const std::string& common_name,
                                      const std::vector<std::string>& alt_names);

}  // namespace corvan::test

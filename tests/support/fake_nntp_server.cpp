/*
 * Speaks enough NNTP for a client to log in, post articles and fetch them back, over TLS if a
 * context is given, while a test can replace replies with faults. Each connection has its own
 * thread, which asks _match before the greeting, before answering a command and after receiving an
 * article; the built-in answer applies only when no other action comes back. Rules, the handler,
 * the command log, articles and sessions are shared under one mutex, and a condition variable
 * wakes tests waiting in wait_for. The last part makes a self-signed certificate and the TLS
 * context that the server options can take.
 */
#include "support/fake_nntp_server.h"
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace corvan::test {

namespace {

// Compares without regard to case. An empty prefix matches every line, so a rule with one also
// catches the "<greeting>" and "<article>" points of a session.
bool iprefix(const std::string& line, const std::string& prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// A line without a blank is taken whole, since find then returns npos and substr runs to the end.
std::string upper_word(const std::string& line) {
    std::string w = line.substr(0, line.find(' '));
    std::transform(w.begin(), w.end(), w.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return w;
}

// Keeps all that follows the first blank, in its original case. Applied twice it takes AUTHINFO
// apart: "AUTHINFO USER me" gives "USER me", and that gives "me".
std::string arg_of(const std::string& line) {
    auto sp = line.find(' ');
    return sp == std::string::npos ? std::string() : line.substr(sp + 1);
}

// Returns the first header of that name, whatever its case, without leading blanks, or an empty
// string. The search ends at the blank line, so a line in the body that looks like a header is not
// found.
std::string header_value(const std::string& article, const std::string& name) {
    std::size_t pos = 0;
    while (pos < article.size()) {
        std::size_t eol = article.find("\r\n", pos);
        if (eol == std::string::npos) eol = article.size();
        if (eol == pos) break;  // end of headers
        std::string line = article.substr(pos, eol - pos);
        if (iprefix(line, name + ":")) {
            std::string v = line.substr(name.size() + 1);
            while (!v.empty() && v.front() == ' ') v.erase(v.begin());
            return v;
        }
        pos = eol + 2;
    }
    return {};
}

}  // namespace

// State of one connection, owned jointly by its thread and the server's session list. The list
// keeps its reference until stop(), so the socket stays open after the thread has ended; actions
// that must show the client an end of stream therefore call shutdown themselves.
struct FakeNntpServer::Session {
    int id = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    std::string rbuf;
    bool authed = false;
    std::string user;
    // Points to the server's total of received bytes. Under TLS these are the decrypted bytes.
    std::atomic<std::int64_t>* bytes_in = nullptr;

    ~Session() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    // Returns false on end of stream or error.
    bool read_line(std::string& line) {
        // Waits without a time limit. A blocked read ends when the client hangs up or when stop()
        // shuts the socket down.
        for (;;) {
            auto nl = rbuf.find('\n');
            if (nl != std::string::npos) {
                line = rbuf.substr(0, nl);
                rbuf.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            char buf[65536];
            int n;
            if (ssl) {
                n = SSL_read(ssl, buf, sizeof buf);
            } else {
                n = static_cast<int>(::recv(fd, buf, sizeof buf, 0));
                // A signal that interrupts the call is no end of stream, so the read is simply
                // repeated.
                if (n < 0 && errno == EINTR) continue;
            }
            if (n <= 0) return false;
            if (bytes_in) *bytes_in += n;
            rbuf.append(buf, static_cast<std::size_t>(n));
        }
    }
    bool send(const std::string& data) {
        std::size_t off = 0;
        while (off < data.size()) {
            int n;
            if (ssl) {
                n = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
            } else {
                // MSG_NOSIGNAL turns a write to a closed connection into an error return instead
                // of a SIGPIPE that would end the test process.
                n = static_cast<int>(::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL));
                if (n < 0 && errno == EINTR) continue;
            }
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool reply(const std::string& line) { return send(line + "\r\n"); }
    void reset() {
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::shutdown(fd, SHUT_RDWR);
    }
};

FakeNntpServer::FakeNntpServer() : FakeNntpServer(Options{}) {}

// Listens on a port chosen by the kernel and starts the accept thread last, when the port is
// known. The failure paths close the socket by hand, because the destructor does not run for an
// object whose constructor throws.
FakeNntpServer::FakeNntpServer(Options options) : _options(std::move(options)) {
    _listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_listen_fd < 0) throw std::runtime_error("fake server: socket failed");
    int one = 1;
    ::setsockopt(_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // inet_pton takes only a numeric IPv4 address, so a host name such as "localhost" ends in the
    // exception.
    if (::inet_pton(AF_INET, _options.bind_address.c_str(), &addr.sin_addr) != 1) {
        ::close(_listen_fd);
        throw std::runtime_error("fake NNTP server: bad bind address " + _options.bind_address);
    }
    addr.sin_port = 0;
    if (::bind(_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(_listen_fd, 64) != 0) {
        ::close(_listen_fd);
        throw std::runtime_error("fake server: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    _port = ntohs(addr.sin_port);
    _acceptor = std::jthread([this](std::stop_token st) { _accept_loop(st); });
}

FakeNntpServer::~FakeNntpServer() {
    stop();
}

// Works in a fixed order: join the acceptor so that no session is added, shut the sockets down so
// that blocked reads return, join the threads, then drop the sessions. A second call returns at
// once.
void FakeNntpServer::stop() {
    if (_stopping.exchange(true)) return;
    _acceptor.request_stop();
    if (_acceptor.joinable()) _acceptor.join();
    std::vector<std::jthread> threads;
    {
        std::lock_guard lk(_mu);
        for (auto& s : _sessions) ::shutdown(s->fd, SHUT_RDWR);
        // The threads are moved out so that they can be joined without the lock. Sessions take it
        // themselves to log commands, and joining them while holding it would deadlock.
        threads = std::move(_threads);
    }
    for (auto& t : threads) {
        t.request_stop();
        if (t.joinable()) t.join();
    }
    {
        std::lock_guard lk(_mu);
        // Dropping the list's references closes the sockets, now that no session thread is left to
        // use them.
        _sessions.clear();
    }
    if (_listen_fd >= 0) {
        ::close(_listen_fd);
        _listen_fd = -1;
    }
}

void FakeNntpServer::_accept_loop(std::stop_token st) {
    while (!st.stop_requested()) {
        pollfd pfd{_listen_fd, POLLIN, 0};
        // The wait is limited to 50 ms so that a stop request is seen even when nobody connects.
        int rc = ::poll(&pfd, 1, 50);
        if (rc <= 0) continue;
        int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Turns off the collecting of small packets, so that short replies leave at once and do
        // not add delays to a test's timing.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto s = std::make_shared<Session>();
        s->fd = fd;
        s->bytes_in = &_bytes_in;
        // Session numbers start at 1, in the order of acceptance; handlers receive this number.
        s->id = ++_accepted;
        ++_open;
        const int live = ++_live;
        // Lifts the peak to `live` if that is higher. A failed exchange reloads `peak`, so the
        // comparison is made again with the current value.
        for (int peak = _peak.load(); live > peak && !_peak.compare_exchange_weak(peak, live);) {
        }
        std::lock_guard lk(_mu);
        _sessions.push_back(s);
        // The lambda holds its own reference to the session, which keeps it alive for as long as
        // the thread runs.
        _threads.emplace_back([this, s](std::stop_token tst) { _serve(tst, s); });
        _cv.notify_all();
    }
}

// Rules are tried in the order they were added. `times` says how often one applies: a negative
// number sets no limit, and 0 means it does not match.
void FakeNntpServer::add_rule(std::string prefix, FakeNntpAction action, int times) {
    std::lock_guard lk(_mu);
    _rules.push_back({std::move(prefix), std::move(action), times});
}

void FakeNntpServer::clear_rules() {
    std::lock_guard lk(_mu);
    _rules.clear();
}

void FakeNntpServer::set_handler(Handler handler) {
    std::lock_guard lk(_mu);
    _handler = std::move(handler);
}

// Asks the handler first, then the rules; the first match wins. An action of kind Default leaves
// the built-in answer in place but still uses up one turn of its rule. So a Default rule for POST
// with times 1, followed by a Close rule for POST, lets the first post through and cuts off the
// second.
std::optional<FakeNntpAction> FakeNntpServer::_match(int session, const std::string& line) {
    Handler handler;
    {
        std::lock_guard lk(_mu);
        // The handler is copied and called without the lock, so it may itself use methods that
        // take it, such as commands() or add_rule().
        handler = _handler;
    }
    if (handler) {
        if (auto a = handler(session, line)) return a;
    }
    std::lock_guard lk(_mu);
    for (auto& r : _rules) {
        // A used-up rule stays in the list and is passed over, which lets a later rule with the
        // same prefix take its place.
        if (r.times == 0) continue;
        if (iprefix(line, r.prefix)) {
            if (r.times > 0) --r.times;
            return r.action;
        }
    }
    return std::nullopt;
}

void FakeNntpServer::_notify() {
    _cv.notify_all();
}

std::vector<std::string> FakeNntpServer::commands() const {
    std::lock_guard lk(_mu);
    return _commands;
}

int FakeNntpServer::count_commands(const std::string& prefix) const {
    std::lock_guard lk(_mu);
    return static_cast<int>(std::count_if(_commands.begin(), _commands.end(),
                                          [&](const std::string& c) { return iprefix(c, prefix); }));
}

std::vector<std::string> FakeNntpServer::articles() const {
    std::lock_guard lk(_mu);
    return _articles;
}

// Counts articles that arrived in full, including those whose answer a rule then replaced.
// articles() lists only the accepted ones, so the two can differ.
int FakeNntpServer::articles_received() const {
    std::lock_guard lk(_mu);
    return _received;
}

// The lookup is exact. Posted articles are stored under the Message-ID value as it stood in the
// header, and the fetch commands pass their argument on unchanged, so angle brackets count as part
// of the id.
std::optional<std::string> FakeNntpServer::article_by_id(const std::string& message_id) const {
    std::lock_guard lk(_mu);
    auto it = _by_id.find(message_id);
    if (it == _by_id.end()) return std::nullopt;
    return it->second;
}

// Makes an article available for fetching only; it appears neither in articles() nor in
// articles_received().
void FakeNntpServer::add_article(const std::string& message_id, std::string article) {
    std::lock_guard lk(_mu);
    _by_id[message_id] = std::move(article);
}

// The condition is checked at least once, even with a zero timeout.
bool FakeNntpServer::wait_for(const std::function<bool()>& pred,
                              std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // pred runs without the lock, because it will usually call methods that take it. A
    // notification can therefore fall between the check and the wait; the limit of 10 ms below
    // bounds the delay this causes.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lk(_mu);
        _cv.wait_for(lk, std::chrono::milliseconds(10));
    }
    return true;
}

void FakeNntpServer::_serve(std::stop_token st, std::shared_ptr<Session> s) {
    // Keeps two counts: `n` falls when the thread ends, `live` already when the client says QUIT.
    // The flag makes sure that `live` is lowered once, whichever comes first.
    struct OpenCount {
        std::atomic<int>& n;
        std::atomic<int>& live;
        bool counted = true;
        void leave() {
            if (std::exchange(counted, false)) --live;
        }
        ~OpenCount() {
            leave();
            --n;
        }
    } open_count{_open, _live};
    // An exception that left the thread function would end the whole test process through
    // std::terminate.
    try {
        if (_options.tls) {
            s->ssl = SSL_new(_options.tls);
            SSL_set_fd(s->ssl, s->fd);
            // A failed handshake ends the session before _match is asked or a command is logged,
            // so a test sees it only in the connection counts.
            if (SSL_accept(s->ssl) != 1) {
                ERR_clear_error();
                return;
            }
        }
        // Applies an action; returns false when the session must end.
        bool silent = false;
        // True means the session goes on, false that the thread must return. Callers filter out
        // Default beforehand, since only they know the built-in answer.
        auto apply = [&](const FakeNntpAction& a) -> bool {
            switch (a.kind) {
                case FakeNntpAction::Kind::Reply:
                    return s->reply(a.text);
                case FakeNntpAction::Kind::Reset:
                    s->reset();
                    return false;
                case FakeNntpAction::Kind::Silent:
                    // The connection stays open and is still read, but nothing is answered any
                    // more, so the client has to run into its own time-out.
                    silent = true;
                    return true;
                case FakeNntpAction::Kind::Truncate:
                    // The text goes out exactly as given, without an added CR LF, so a reply can
                    // break off in the middle of a line.
                    s->send(a.text);
                    ::shutdown(s->fd, SHUT_RDWR);
                    return false;
                case FakeNntpAction::Kind::Close:
                    ::shutdown(s->fd, SHUT_RDWR);
                    return false;
                case FakeNntpAction::Kind::Default:
                    return true;
            }
            return true;
        };

        // "<greeting>" is a pseudo line: rules and handlers can act on it, but it does not enter
        // the command log.
        auto greet = _match(s->id, "<greeting>");
        if (greet && greet->kind != FakeNntpAction::Kind::Default) {
            if (!apply(*greet)) return;
        } else if (!s->reply(_options.greeting)) {
            return;
        }

        std::string line;
        while (!st.stop_requested() && s->read_line(line)) {
            // Lines that arrive after a Silent action are read and dropped; they are neither
            // logged nor matched.
            if (silent) continue;
            {
                std::lock_guard lk(_mu);
                // Logged before an answer is chosen, so a test can wait for a command whose reply
                // is held back or dropped.
                _commands.push_back(line);
            }
            _notify();
            // An action here replaces the whole command. For POST this means that no article is
            // read: after a scripted 340 the article's lines would be taken as commands.
            if (auto a = _match(s->id, line); a && a->kind != FakeNntpAction::Kind::Default) {
                if (!apply(*a)) return;
                continue;
            }
            const std::string cmd = upper_word(line);
            const std::string arg = arg_of(line);
            // Only posting and the fetch commands look at this; the others answer without a login.
            const bool needs_auth = !_options.username.empty() && !s->authed;
            if (cmd == "CAPABILITIES") {
                std::string caps = "101 Capability list:\r\nVERSION 2\r\n";
                if (_options.list_reader) caps += "READER\r\n";
                // The closing "." has no CR LF of its own because reply() adds it.
                caps += "POST\r\nAUTHINFO USER\r\n.";
                if (!s->reply(caps)) return;
            } else if (cmd == "MODE") {
                if (!s->reply("200 reader mode")) return;
            } else if (cmd == "AUTHINFO") {
                std::string sub = upper_word(arg);
                std::string val = arg_of(arg);
                if (sub == "USER") {
                    s->user = val;
                    if (!s->reply("381 password please")) return;
                } else if (sub == "PASS") {
                    if (s->user == _options.username && val == _options.password) {
                        s->authed = true;
                        if (!s->reply("281 authentication accepted")) return;
                    } else if (!s->reply("481 authentication failed")) {
                        return;
                    }
                } else if (!s->reply("501 syntax error")) {
                    return;
                }
            } else if (cmd == "QUIT") {
                // Must come before the 205 is sent. A client may open its next connection as soon
                // as it reads that reply, and the old session would otherwise still count towards
                // the peak.
                open_count.leave();
                s->reply("205 bye");
                return;
            } else if (cmd == "POST") {
                if (needs_auth) {
                    if (!s->reply("480 authentication required")) return;
                    continue;
                }
                if (!s->reply("340 send article")) return;
                std::string article;
                bool complete = false;
                while (s->read_line(line)) {
                    if (line == ".") {
                        complete = true;
                        break;
                    }
                    // Undoes the sender's dot-stuffing: "..a" is stored as ".a". The lone "." that
                    // ends the article has been handled above.
                    if (line.size() >= 2 && line[0] == '.' ) line.erase(0, 1);
                    article += line;
                    article += "\r\n";
                }
                // The stream ended before the final ".", so the fragment is neither counted nor
                // stored.
                if (!complete) return;
                {
                    std::lock_guard lk(_mu);
                    ++_received;
                }
                _notify();
                // At this point the article has arrived in full but is not stored. A rule for
                // "<article>" can refuse it with a reply of its own, or close the connection so
                // that the client never learns the outcome.
                if (auto a = _match(s->id, "<article>"); a && a->kind != FakeNntpAction::Kind::Default) {
                    if (!apply(*a)) return;
                    continue;
                }
                std::string mid = header_value(article, "Message-ID");
                {
                    std::lock_guard lk(_mu);
                    _articles.push_back(article);
                    // A second post with the same id replaces the entry used for fetching, while
                    // articles() keeps both.
                    if (!mid.empty()) _by_id[mid] = article;
                }
                _notify();
                if (!s->reply("240 article posted ok")) return;
            } else if (cmd == "ARTICLE" || cmd == "BODY" || cmd == "HEAD" || cmd == "STAT") {
                if (needs_auth) {
                    if (!s->reply("480 authentication required")) return;
                    continue;
                }
                auto art = article_by_id(arg);
                if (!art) {
                    if (!s->reply("430 no such article")) return;
                    continue;
                }
                // Finds the end of the last header line. In "A: b\r\n\r\nx" split is 4: the head
                // keeps its CR LF and ends before 6, and the body starts at 8, behind the blank
                // line.
                std::size_t split = art->find("\r\n\r\n");
                std::string head = art->substr(0, split + 2);
                std::string body = split == std::string::npos ? std::string() : art->substr(split + 4);
                std::string content;
                std::string code;
                if (cmd == "ARTICLE") {
                    code = "220";
                    content = *art;
                } else if (cmd == "BODY") {
                    code = "222";
                    content = body;
                } else if (cmd == "HEAD") {
                    code = "221";
                    content = head;
                } else {
                    // STAT only confirms that the article exists, so it sends one line and no
                    // content.
                    if (!s->reply("223 0 " + arg)) return;
                    continue;
                }
                std::string out = code + " 0 " + arg + "\r\n";
                std::size_t pos = 0;
                // Puts the dot-stuffing back that POST removed and ends each line with CR LF, even
                // a last one that had none. For that line pos moves past the end, which stops the
                // loop.
                while (pos < content.size()) {
                    std::size_t eol = content.find("\r\n", pos);
                    if (eol == std::string::npos) eol = content.size();
                    if (content[pos] == '.') out += '.';
                    out.append(content, pos, eol - pos);
                    out += "\r\n";
                    pos = eol + 2;
                }
                out += ".\r\n";
                if (!s->send(out)) return;
            } else if (cmd == "GROUP") {
                if (!s->reply("211 0 0 0 " + arg)) return;
            } else if (cmd == "DATE") {
                if (!s->reply("111 20260101000000")) return;
            } else {
                if (!s->reply("500 unknown command")) return;
            }
        }
    } catch (...) {
        // A broken test client only ends its own session.
    }
}

// ---- certificates -------------------------------------------------------------------

void TestCertificate::write_cert(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << cert_pem;
}

// Builds a server context from the two PEM strings. The caller owns the result and has to release
// it with SSL_CTX_free.
SSL_CTX* TestCertificate::make_server_ctx() const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The BIO reads straight from the string without copying it, so the string must stay unchanged
    // until the BIO is freed.
    BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    // The context takes its own references to certificate and key, which is why both can be freed
    // here right after.
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

// Makes a new RSA key on each call and signs the certificate with that same key. A client accepts
// it only if it is told to trust this very certificate, for example from the file that write_cert
// makes.
TestCertificate make_test_certificate(const std::string& common_name,
                                      const std::vector<std::string>& alt_names) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    // The field counts from zero, so 2 stands for X.509 version 3, the version that allows
    // extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
    // The validity starts an hour in the past, so a small difference between clocks does not make
    // the certificate look not yet valid. It ends 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate needs.
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    auto add_ext = [&](int nid, const std::string& value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
        // A value that OpenSSL cannot parse yields null, and the certificate is then made without
        // that extension.
        if (ext) {
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
    };
    // CA:TRUE lets a client use the certificate as the trusted root of its own chain.
    add_ext(NID_basic_constraints, "critical,CA:TRUE");
    if (!alt_names.empty()) {
        std::string san;
        for (const auto& n : alt_names) {
            unsigned char buf[16];
            bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
            if (!san.empty()) san += ",";
            san += (ip ? "IP:" : "DNS:") + n;
        }
        add_ext(NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers all fields and extensions; a later change
    // would make it invalid.
    X509_sign(x, key, EVP_sha256());
    TestCertificate out;
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long len = BIO_get_mem_data(b, &data);
    // `data` points into the BIO's own memory, so the text must be copied out before the BIO is
    // freed.
    out.cert_pem.assign(data, static_cast<std::size_t>(len));
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    // With no cipher given, the key is written unencrypted, so make_server_ctx can read it without
    // a password.
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    len = BIO_get_mem_data(b, &data);
    out.key_pem.assign(data, static_cast<std::size_t>(len));
    BIO_free(b);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace corvan::test

/*
 * Runs a small news reading server on loopback whose BODY replies a test can script, and builds
 * the yEnc articles and NZB text to go with it. An accept thread starts one thread per connection;
 * each reads commands line by line and, for a BODY request, picks the action under the lock and
 * carries it out after releasing it. Articles, request counts, the command log, the script and the
 * socket list are shared with the test's thread under one mutex, while the connection counters are
 * atomics. The builders at the end touch no socket: serve_file cuts data into articles, stores
 * them in the server and returns the entry that make_nzb_xml writes out.
 */
#include "support/fake_nntp_reader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/codec/crc32.h"
#include "engine/codec/yenc.h"

namespace corvan::test {

namespace {

// Blocking stream over a socket, with TLS when a context is given.
class Stream {
public:
    // The TLS handshake runs here, on the session's own thread, so a slow client does not hold up
    // the acceptor. A failed handshake shows only through ok(), which has to be asked before the
    // first read or write.
    Stream(int fd, SSL_CTX* ctx) : _fd(fd) {
        if (ctx) {
            _ssl = SSL_new(ctx);
            SSL_set_fd(_ssl, fd);
            if (SSL_accept(_ssl) != 1) _ok = false;
        }
    }
    // Frees the TLS object only. The socket belongs to the Closer in _serve, which is declared
    // before the stream and so runs after this.
    ~Stream() {
        if (_ssl) SSL_free(_ssl);
    }
    bool ok() const { return _ok; }
    bool write(std::string_view data) {
        // One call may take only part of the data, so the loop goes on with the rest until nothing
        // is left.
        while (!data.empty()) {
            ssize_t n;
            if (_ssl) {
                // The cap of 1 MiB per call keeps the length within the int that SSL_write takes.
                int r = SSL_write(_ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
                n = r > 0 ? r : -1;
            } else {
                // Without MSG_NOSIGNAL, a client that has hung up would raise SIGPIPE and end the
                // whole test process; with it the call just fails.
                n = ::send(_fd, data.data(), data.size(), MSG_NOSIGNAL);
            }
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads one line (without CR LF); false at the end of the stream.
    bool read_line(std::string& line, const std::stop_token& st) {
        while (true) {
            // Buffered lines go out first, so commands that arrive together in one read are handed
            // out one per call.
            auto nl = _buf.find('\n');
            if (nl != std::string::npos) {
                line = _buf.substr(0, nl);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                _buf.erase(0, nl + 1);
                return true;
            }
            if (st.stop_requested()) return false;
            // Bytes OpenSSL has already decrypted no longer make the socket readable, so poll
            // would wait for nothing while SSL_pending reports some.
            if (!_ssl || SSL_pending(_ssl) == 0) {
                pollfd p{_fd, POLLIN, 0};
                int r = ::poll(&p, 1, 100);
                // A time-out only leads back to the stop check, so an idle session notices a stop
                // request within about 100 ms.
                if (r == 0) continue;
                if (r < 0) return false;
            }
            char tmp[65536];
            ssize_t n;
            if (_ssl) {
                int r = SSL_read(_ssl, tmp, sizeof tmp);
                n = r > 0 ? r : 0;
            } else {
                n = ::recv(_fd, tmp, sizeof tmp, 0);
            }
            if (n <= 0) return false;
            _buf.append(tmp, static_cast<std::size_t>(n));
        }
    }

private:
    int _fd;
    SSL* _ssl = nullptr;
    bool _ok = true;
    std::string _buf;
};

// Doubles the dot at the start of each line and makes sure the text ends in CR LF, so that the
// caller can append the final "." line directly. For example ".a\r\nb" becomes "..a\r\nb\r\n"; an
// empty body stays empty.
std::string stuff(const std::string& body) {
    std::string out;
    out.reserve(body.size() + 64);
    std::size_t pos = 0;
    while (pos < body.size()) {
        auto nl = body.find("\r\n", pos);
        std::size_t end = nl == std::string::npos ? body.size() : nl + 2;
        if (body[pos] == '.') out.push_back('.');
        out.append(body, pos, end - pos);
        pos = end;
    }
    if (!out.empty() && (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)) out += "\r\n";
    return out;
}

}  // namespace

FakeNntpReader::FakeNntpReader() : FakeNntpReader(Options{}) {}

// Returns with the socket already listening, so a client can connect at once. The accept thread
// starts last, when the members it reads are set.
FakeNntpReader::FakeNntpReader(Options options) : _options(std::move(options)) {
    _listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below, so servers
    // running side by side do not collide.
    addr.sin_port = 0;
    if (::bind(_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(_listen_fd, 64) != 0) {
        throw std::runtime_error("fake reader: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    _port = ntohs(addr.sin_port);
    _acceptor = std::jthread([this](std::stop_token st) { _accept_loop(st); });
}

FakeNntpReader::~FakeNntpReader() { stop(); }

// The exchange makes a second call, such as the destructor's after an explicit stop, return at
// once. The acceptor is joined first, so no session can be added while the existing ones are being
// ended.
void FakeNntpReader::stop() {
    if (_stopping.exchange(true)) return;
    _acceptor.request_stop();
    if (_acceptor.joinable()) _acceptor.join();
    {
        // The shutdown wakes threads blocked on their sockets. The lock must be released again
        // before the join below, because each ending session takes it to remove its own socket.
        std::lock_guard lock(_mu);
        for (int fd : _fds) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : _threads) t.request_stop();
    _threads.clear();  // joins
    if (_listen_fd >= 0) ::close(_listen_fd);
    _listen_fd = -1;
}

void FakeNntpReader::add_article(const std::string& id, std::string body) {
    std::lock_guard lock(_mu);
    _articles[id] = std::move(body);
}

void FakeNntpReader::set_script(Script script) {
    std::lock_guard lock(_mu);
    _script = std::move(script);
}

// Counts requests, not deliveries: an id with no stored article is counted too. The find keeps a
// query for an unknown id from adding an entry.
int FakeNntpReader::body_requests(const std::string& id) const {
    std::lock_guard lock(_mu);
    auto it = _requests.find(id);
    return it == _requests.end() ? 0 : it->second;
}

int FakeNntpReader::total_body_requests() const {
    std::lock_guard lock(_mu);
    int n = 0;
    for (auto& [k, v] : _requests) n += v;
    return n;
}

std::vector<std::string> FakeNntpReader::commands() const {
    std::lock_guard lock(_mu);
    return _commands;
}

void FakeNntpReader::_accept_loop(std::stop_token st) {
    int session = 0;
    while (!st.stop_requested()) {
        pollfd p{_listen_fd, POLLIN, 0};
        // The 50 ms limit lets the loop see a stop request even when no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++_accepted;
        int now = ++_open;
        int prev = _max_open.load();
        // Raises the recorded maximum to `now`. A failed exchange reloads prev, and the loop ends
        // once the stored value is at least as large.
        while (now > prev && !_max_open.compare_exchange_weak(prev, now)) {
        }
        ++session;
        // The socket is listed before its thread starts, and the lock is held across both steps,
        // so the session's clean-up finds its entry. Thread objects stay in _threads after their
        // session ends, until stop().
        std::lock_guard lock(_mu);
        _fds.push_back(fd);
        _threads.emplace_back([this, fd, session](std::stop_token t) { _serve(t, fd, session); });
    }
}

void FakeNntpReader::_serve(std::stop_token st, int fd, int session) {
    // Cleans up on each return path of the session. The socket leaves the list before it is
    // closed; in the other order stop() could shut down a descriptor number that the kernel has
    // given to something else.
    struct Closer {
        FakeNntpReader* self;
        int fd;
        ~Closer() {
            {
                std::lock_guard lock(self->_mu);
                self->_fds.erase(std::remove(self->_fds.begin(), self->_fds.end(), fd), self->_fds.end());
            }
            ::close(fd);
            --self->_open;
        }
    } closer{this, fd};
    Stream s(fd, _options.tls);
    if (!s.ok()) return;
    if (!s.write(_options.greeting + "\r\n")) return;
    // With no user name configured, a session counts as logged in from the start.
    bool authed = _options.username.empty();
    std::string user;
    std::string line;
    while (s.read_line(line, st)) {
        {
            std::lock_guard lock(_mu);
            _commands.push_back(line);
        }
        // The upper-case copy serves only to recognise the command. Arguments are cut from the
        // original line, so ids and passwords keep their case.
        std::string upper = line;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        if (upper.rfind("MODE READER", 0) == 0) {
            if (!s.write("200 reader mode\r\n")) return;
        } else if (upper.rfind("AUTHINFO USER ", 0) == 0) {
            // 14 is the length of "AUTHINFO USER ", and of "AUTHINFO PASS " below.
            user = line.substr(14);
            if (!s.write("381 password required\r\n")) return;
        } else if (upper.rfind("AUTHINFO PASS ", 0) == 0) {
            if (user == _options.username && line.substr(14) == _options.password) {
                authed = true;
                if (!s.write("281 authentication accepted\r\n")) return;
            } else {
                if (!s.write("481 Authentication failed\r\n")) return;
            }
        } else if (upper.rfind("QUIT", 0) == 0) {
            s.write("205 bye\r\n");
            return;
        } else if (upper.rfind("BODY ", 0) == 0) {
            if (!authed) {
                if (!s.write("480 authentication required\r\n")) return;
                continue;
            }
            std::string id = line.substr(5);
            // "<a@b>" becomes "a@b", the form in which articles, counters and the script know an
            // id.
            if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
            ReaderAction action;
            std::optional<std::string> body;
            std::optional<std::string> other;
            {
                std::lock_guard lock(_mu);
                // The post-increment gives the script 0 on the first request for an id, 1 on the
                // second.
                int previous = _requests[id]++;
                // The script runs with the lock held, so it must not call methods that take the
                // lock, such as add_article or body_requests. Work that may block or call back
                // belongs in before_reply, which runs after the lock is released.
                if (_script) action = _script(session, id, previous);
                auto it = _articles.find(id);
                if (it != _articles.end()) body = it->second;
                if (!action.other_id.empty()) {
                    auto o = _articles.find(action.other_id);
                    if (o != _articles.end()) other = o->second;
                }
            }
            using K = ReaderAction::Kind;
            if (action.before_reply) action.before_reply();
            if (action.kind == K::Delay) {
                auto until = std::chrono::steady_clock::now() + action.delay;
                // Sleeping in steps of 10 ms lets a stop request cut a long delay short.
                while (std::chrono::steady_clock::now() < until && !st.stop_requested())
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                action.kind = K::Normal;
            }
            if (action.kind == K::Close) return;
            if (action.kind == K::Status) {
                if (!s.write(action.text + "\r\n")) return;
                continue;
            }
            // Oversize and WrongId build their reply without the requested article. For the other
            // kinds that get this far, Damaged and CloseMid included, an unknown id ends in 430.
            if (action.kind == K::Missing || (!body && action.kind != K::Oversize && action.kind != K::WrongId)) {
                if (!s.write("430 No Such Article\r\n")) return;
                continue;
            }
            if (action.kind == K::Oversize) {
                if (!s.write("222 0 <" + id + ">\r\n")) return;
                std::string chunk(64 * 1024, 'x');
                // Sends whole 64 KiB lines, so the size is rounded up: 100000 asks for two chunks,
                // 131072 bytes. No "." line follows, which leaves the client waiting for more.
                for (std::size_t sent = 0; sent < action.size; sent += chunk.size()) {
                    chunk[chunk.size() - 2] = '\r';
                    chunk[chunk.size() - 1] = '\n';
                    if (!s.write(chunk)) return;
                }
                continue;
            }
            if (action.kind == K::WrongId) {
                // Stands in when other_id is not stored. The data byte 'k' is 'A' after yEnc's
                // shift by 42 (65 + 42 = 107).
                if (!other) other = std::string("=ybegin part=1 total=1 line=128 size=1 name=x\r\nk\r\n=yend size=1\r\n");
                if (!s.write("222 0 <" + action.other_id + ">\r\n" + stuff(*other) + ".\r\n")) return;
                continue;
            }
            std::string wire = stuff(*body);
            if (action.kind == K::Damaged) {
                // Change one byte of the first data line (the third line of the body).
                auto p = wire.find("\r\n", wire.find("\r\n") + 2);
                // p is at the CR LF that ends the second line, so p + 3 is the second byte of the
                // third. If there is no such byte, the body goes out unchanged.
                if (p != std::string::npos && p + 3 < wire.size()) {
                    char& c = wire[p + 3];
                    // Two candidates are needed so that the new byte differs even when the old one
                    // is already 'a'.
                    c = (c == 'a') ? 'b' : 'a';
                }
            }
            if (action.kind == K::CloseMid) {
                s.write("222 0 <" + id + ">\r\n" + wire.substr(0, wire.size() / 2));
                return;
            }
            if (!s.write("222 0 <" + id + ">\r\n" + wire + ".\r\n")) return;
        } else {
            if (!s.write("500 unknown command\r\n")) return;
        }
    }
}

// Rounds the number of parts up: 2500 bytes in parts of 1000 give three articles, the last with
// 500 bytes. Empty data still gives one article with an empty part. part_size must not be zero.
std::vector<std::string> make_yenc_articles(const std::string& name, const std::string& data, std::size_t part_size) {
    std::vector<std::string> out;
    const std::size_t total = data.empty() ? 1 : (data.size() + part_size - 1) / part_size;
    for (std::size_t part = 0; part < total; ++part) {
        const std::size_t begin = part * part_size;
        const std::size_t len = std::min(part_size, data.size() - std::min(begin, data.size()));
        const auto* p = reinterpret_cast<const std::uint8_t*>(data.data()) + begin;
        // The buffer starts at the upper bound for this length and is then cut to what the encoder
        // wrote.
        std::string enc(yenc_encode_bound(len), '\0');
        enc.resize(yenc_encode(p, len, reinterpret_cast<std::uint8_t*>(enc.data())));
        // The checksum covers the part's bytes before encoding, as pcrc32 requires.
        const std::uint32_t crc = crc32(p, len);
        std::string body = "=ybegin part=" + std::to_string(part + 1) + " total=" + std::to_string(total) +
                           " line=128 size=" + std::to_string(data.size()) + " name=" + name + "\r\n";
        // yEnc offsets count from 1 and include the end: the second part of 1000 bytes is
        // begin=1001 end=2000.
        body += "=ypart begin=" + std::to_string(begin + 1) + " end=" + std::to_string(begin + len) + "\r\n";
        body += enc + "\r\n";
        body += "=yend size=" + std::to_string(len) + " part=" + std::to_string(part + 1) +
                " pcrc32=" + crc32_hex(crc) + "\r\n";
        out.push_back(std::move(body));
    }
    return out;
}

// Names, ids and the password go into the XML as they are, so a caller must pass them without
// characters that need escaping.
std::string make_nzb_xml(const std::vector<NzbTestFile>& files, const std::string& password_meta) {
    std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n";
    if (!password_meta.empty()) x += "  <head><meta type=\"password\">" + password_meta + "</meta></head>\n";
    for (const auto& f : files) {
        x += "  <file poster=\"tester\" date=\"0\" subject=\"[1/1] - &quot;" + f.name + "&quot; yEnc (1/" +
             std::to_string(f.message_ids.size()) + ")\">\n";
        x += "    <groups><group>alt.binaries.test</group></groups>\n    <segments>\n";
        for (std::size_t i = 0; i < f.message_ids.size(); ++i) {
            // A segment without a recorded size is written as 1000 bytes, so `bytes` may be empty
            // or shorter than the id list.
            const auto bytes = i < f.bytes.size() ? f.bytes[i] : 1000;
            x += "      <segment bytes=\"" + std::to_string(bytes) + "\" number=\"" + std::to_string(i + 1) + "\">" +
                 f.message_ids[i] + "</segment>\n";
        }
        x += "    </segments>\n  </file>\n";
    }
    x += "</nzb>\n";
    return x;
}

NzbTestFile serve_file(FakeNntpReader& server, const std::string& name, const std::string& data,
                       std::size_t part_size, const std::string& id_tag) {
    NzbTestFile f;
    f.name = name;
    auto arts = make_yenc_articles(name, data, part_size);
    for (std::size_t i = 0; i < arts.size(); ++i) {
        // Part 1 of "my file" with no tag gets the id "my_file.1@test": blanks are replaced
        // because a message-id cannot hold them.
        std::string id = id_tag + name + "." + std::to_string(i + 1) + "@test";
        for (auto& c : id) {
            if (c == ' ') c = '_';
        }
        // The size is that of the whole encoded article with its yEnc lines, not of the raw data.
        // It has to be read before the article is moved away below.
        f.bytes.push_back(static_cast<std::int64_t>(arts[i].size()));
        server.add_article(id, std::move(arts[i]));
        f.message_ids.push_back(id);
    }
    return f;
}

// Runs a xorshift generator and keeps the low byte of each state. The same seed gives the same
// bytes, and a shorter result is a prefix of a longer one.
std::string test_bytes(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    // The added 1 turns seed 0 into state 1; from state 0 the shifts would yield nothing but
    // zeros.
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x & 0xff);
    }
    return s;
}

}  // namespace corvan::test

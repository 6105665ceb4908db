/*
 * Hands the arguments of a later start to the primary process through local sockets, one JSON
 * array per connection. On the primary's side listen() opens a server at each place it can, a
 * timer re-creates sockets that vanish, and an accepted connection passes through _track() and
 * _finish() before message_received() is emitted. On the sender's side send_args() checks the
 * folders, connects, checks the peer's user id and writes what absolute_args() and
 * encode_message() produce. Both sides have to use the same place names. listen() expects its
 * caller to hold the lock already, because it removes whatever sits at those names.
 */
#include "core/system/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>

#include "core/system/logging.h"
#include "core/system/secret_mask.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.core.single_instance")

namespace {

// Key of the dynamic property that holds the bytes received so far. Keeping them on the socket
// ties the buffer's life to its connection, so no separate table has to be cleaned up.
constexpr const char* BUFFER_PROPERTY = "_corvan_message";


// The list as it reads in a log line: links with their password registered by value for the
// run and masked, every address taken
// over as the user's (its credentials registered by value for the run) and masked by shape.
std::string describe(const QStringList& args) {
    std::string out = "[";
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        // The link pass runs first and its result feeds the address pass, so each argument gets
        // both before it joins the text.
        out += "'" + secret_mask::take_addresses(logging::take_nzblnk(args[i].toStdString())) + "'";
    }
    return out + "]";
}

// The user id at the other end of a connected local socket, or -1 when unknown.
long long peer_uid(const QLocalSocket& socket) {
    const qintptr fd = socket.socketDescriptor();
    if (fd < 0) return -1;
    // The kernel records these credentials at connect() or listen() time, so they do not depend on
    // anything the peer sends.
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    return static_cast<long long>(cred.uid);
}

// Both ids are widened to long long, so the -1 of an unknown peer cannot equal a real uid and
// counts as foreign.
bool peer_is_us(const QLocalSocket& socket) { return peer_uid(socket) == static_cast<long long>(::getuid()); }

// Whether `dir` is a real folder (not a link) of this user that nobody else can enter.
bool is_private_dir(const QByteArray& dir, QString* why) {
    struct stat st {};
    // lstat() reports a link as the link itself, so a link to a perfectly good folder still fails
    // the S_ISDIR test below.
    if (::lstat(dir.constData(), &st) != 0) {
        *why = QStringLiteral("%1: %2").arg(QString::fromLocal8Bit(dir), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // 077 covers the group and other bits: 0700 & 077 is 0 and passes, while 0750 & 077 is 050 and
    // is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        *why = QStringLiteral("%1 is not a folder private to this user").arg(QString::fromLocal8Bit(dir));
        return false;
    }
    return true;
}

// $XDG_RUNTIME_DIR when it is a private folder of this user, else empty.
QString runtime_place() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QString ignored;
    // The reason is dropped because an unusable runtime folder is no error here: callers go on
    // with the temporary folder. Unlike secure_location(), this creates nothing.
    if (runtime.isEmpty() || !is_private_dir(runtime, &ignored)) return {};
    return QFileInfo(QString::fromLocal8Bit(runtime)).absoluteFilePath();
}

// The folder of our own in the temporary folder `tmp`, which is open to every user: the
// socket goes there, created owner-only and checked by secure_location().
QString temp_place(const QString& tmp) {
    // The uid in the name gives each user a separate folder, so users sharing one temporary folder
    // do not collide.
    return QDir(tmp).filePath(QStringLiteral("corvan-uploader-%1").arg(::getuid()));
}

// Creates the folder of the socket `name` (0700) when missing; false (with the reason)
// when the name is no path or the folder is not private to this user.
bool secure_location(const QString& name, QString* why) {
    // With a bare name Qt would choose the folder itself, and there would be no folder here to
    // create or check.
    if (!name.contains(QLatin1Char('/'))) {
        *why = QStringLiteral("the socket name is not a path");
        return false;
    }
    const QByteArray dir = QFile::encodeName(QFileInfo(name).absolutePath());
    // mkdir() makes the last path component only, and the umask can only narrow 0700. EEXIST is
    // accepted because the folder normally remains from an earlier start; anyone could have made
    // it, so is_private_dir() still has the last word.
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST) {
        *why = QStringLiteral("%1: %2").arg(QString::fromLocal8Bit(dir), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return is_private_dir(dir, why);
}

bool looks_like_url(const QString& arg) {
    const auto pos = arg.indexOf(QStringLiteral("://"));
    // -1 means no "://" and 0 an empty scheme. Leaving here also ensures that arg[0] exists below.
    if (pos <= 0) return false;
    for (qsizetype i = 0; i < pos; ++i) {
        const QChar c = arg[i];
        if (!(c.isLetterOrNumber() || c == u'+' || c == u'-' || c == u'.')) return false;
    }
    return arg[0].isLetter();
}

}  // namespace

SingleInstanceGuard::SingleInstanceGuard(QObject* parent) : SingleInstanceGuard(socket_name(), parent) {}

SingleInstanceGuard::SingleInstanceGuard(QString socket_name, QObject* parent)
    : SingleInstanceGuard(QStringList{std::move(socket_name)}, parent) {}

SingleInstanceGuard::SingleInstanceGuard(QStringList socket_names, QObject* parent) : QObject(parent) {
    for (QString& name : socket_names) _places.push_back(Place{std::move(name)});
    // An empty list falls back to the per-user name, so _places is never empty; server_name() and
    // try_lock() call front() without checking.
    if (_places.empty()) _places.push_back(Place{socket_name()});
}

SingleInstanceGuard::~SingleInstanceGuard() = default;

// Only builds the path; the folder is created later by secure_location(). The name carries no data
// folder digest, so it differs from those of socket_names().
QString SingleInstanceGuard::socket_name() {
    const QString base = QString::fromLatin1(SOCKET_NAME);
    const QString runtime = runtime_place();
    return QDir(runtime.isEmpty() ? temp_place(QDir::tempPath()) : runtime).filePath(base);
}

QStringList SingleInstanceGuard::socket_names(const QString& data_dir) {
    QFileInfo folder(data_dir);
    // Resolving links gives two spellings of one folder the same digest. The result is empty for a
    // folder that does not exist, hence the absolute path as fallback.
    QString path = folder.canonicalFilePath();
    if (path.isEmpty()) path = folder.absoluteFilePath();
    const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(path), QCryptographicHash::Sha256).toHex();
    // 16 hex digits keep 64 bits of the digest and the path short: "/tmp/corvan-uploader-1000/"
    // plus this name is 74 bytes, within the 108 that Linux allows for a socket path.
    const QString base = QString::fromLatin1(SOCKET_NAME) + u'-' + QString::fromLatin1(digest.left(16));
    QStringList out;
    for (const QString& dir : {runtime_place(), temp_place(QDir::tempPath()), temp_place(QStringLiteral("/tmp"))}) {
        if (dir.isEmpty()) continue;
        const QString name = QDir(dir).filePath(base);
        // When the temporary folder is /tmp, the last two candidates are equal. A duplicate must
        // not stay, since listening at it a second time would remove the socket just made.
        if (!out.contains(name)) out << name;
    }
    return out;
}

// One listening place is enough, because a sender tries them all.
bool SingleInstanceGuard::is_listening() const {
    return std::any_of(_places.begin(), _places.end(), [](const Place& p) { return p.server && p.server->isListening(); });
}

bool SingleInstanceGuard::try_lock() {
    // A repeated call must not take the lock again; it only reports whether the sockets are up.
    if (_lock) return is_listening();
    QString why;
    // The folder has to exist and be private before the lock file is created in it.
    if (!secure_location(_places.front().name, &why)) {
        log()->error("Single instance: refusing an unsafe socket location: {}", why.toStdString());
        return false;
    }
    try {
        _lock = InstanceLock::try_take(QFile::encodeName(_places.front().name + QStringLiteral(".lock")).toStdString());
    } catch (const std::exception& e) {
        log()->error("Single instance: {}", e.what());
        return false;
    }
    // An empty result means the lock was not obtained, the normal outcome for a secondary, so
    // nothing is logged.
    if (!_lock) return false;
    if (listen()) return true;
    // Giving the lock back lets another start become primary instead of waiting for one that
    // cannot be reached.
    _lock.reset();
    return false;
}

bool SingleInstanceGuard::listen() {
    bool any = false;
    // The call stands left of ||: with the operands swapped, the first success would short-circuit
    // and leave the remaining places unopened.
    for (Place& place : _places) any = _listen_at(place) || any;
    if (!any) return false;
    // A second listen() renews the servers but keeps the running timer.
    if (!_check_timer) {
        _check_timer = new QTimer(this);
        _check_timer->setInterval(SOCKET_CHECK_MS);
        connect(_check_timer, &QTimer::timeout, this, [this] {
            // Exceptions must not travel from a slot into Qt's event loop, so they end here.
            try {
                _check_sockets();
            } catch (...) {
                log()->warn("Single instance: the socket check failed.");
            }
        });
        _check_timer->start();
    }
    log()->info("Single instance: primary lock acquired.");
    return true;
}

bool SingleInstanceGuard::_listen_at(Place& place) {
    // Reached when a vanished socket is made again or listen() is repeated. deleteLater() puts the
    // deletion off until control is back in the event loop.
    if (place.server) {
        place.server->close();
        place.server->deleteLater();
        place.server = nullptr;
    }
    QString why;
    if (!secure_location(place.name, &why)) {
        log()->error("Single instance: refusing an unsafe socket location: {}", why.toStdString());
        return false;
    }
    // Only the holder of the lock listens, so whatever is left at this name is the socket
    // of a primary that has ended.
    QLocalServer::removeServer(place.name);
    auto* server = new QLocalServer(this);
    // Takes effect only when set before listen().
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // Captures the server and not the place, since place.server may point to a successor by the
    // time the signal is handled.
    connect(server, &QLocalServer::newConnection, this, [this, server] { _on_new_connection(server); });
    if (!server->listen(place.name)) {
        log()->warn("Failed to start local server at {}: {}", place.name.toStdString(), server->errorString().toStdString());
        server->deleteLater();
        return false;
    }
    place.server = server;
    // Device and inode identify this very socket file; the name alone would also match a file put
    // there later.
    struct stat st {};
    if (::lstat(QFile::encodeName(place.name).constData(), &st) == 0) {
        place.dev = static_cast<unsigned long long>(st.st_dev);
        place.ino = static_cast<unsigned long long>(st.st_ino);
    }
    return true;
}

void SingleInstanceGuard::_check_sockets() {
    for (Place& place : _places) {
        if (!place.server) continue;
        struct stat st {};
        // A deleted file makes lstat() fail, and a replaced one shows another inode; either way
        // the place is listened at again.
        const bool there = ::lstat(QFile::encodeName(place.name).constData(), &st) == 0 &&
                           static_cast<unsigned long long>(st.st_dev) == place.dev &&
                           static_cast<unsigned long long>(st.st_ino) == place.ino;
        if (there) continue;
        if (_listen_at(place)) {
            log()->info("Single instance: the socket {} was gone; listening there again.", place.name.toStdString());
        }
    }
}

QStringList SingleInstanceGuard::absolute_args(const QStringList& args, const QString& working_dir) {
    QStringList out;
    out.reserve(args.size());
    const QDir base(working_dir);
    for (const QString& arg : args) {
        if (arg.isEmpty() || arg.startsWith(u'-') || arg.startsWith(QStringLiteral("nzblnk:"), Qt::CaseInsensitive) ||
            looks_like_url(arg) || !QDir::isRelativePath(arg)) {
            out << arg;
        } else {
            out << QDir::cleanPath(base.absoluteFilePath(arg));
        }
    }
    return out;
}

QByteArray SingleInstanceGuard::encode_message(const QStringList& args) {
    static const char* HEX = "0123456789abcdef";
    QByteArray out("[");
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (const QChar ch : args[i]) {
            const char16_t c = ch.unicode();
            switch (c) {
                case u'"': out += "\\\""; break;
                case u'\\': out += "\\\\"; break;
                case u'\n': out += "\\n"; break;
                case u'\r': out += "\\r"; break;
                case u'\t': out += "\\t"; break;
                case u'\b': out += "\\b"; break;
                case u'\f': out += "\\f"; break;
                default:
                    if (c >= 0x20 && c < 0x7f) {
                        out += static_cast<char>(c);
                    } else {
                        // UTF-16 units: characters beyond U+FFFF become a surrogate pair.
                        out += "\\u";
                        out += HEX[(c >> 12) & 0xf];
                        out += HEX[(c >> 8) & 0xf];
                        out += HEX[(c >> 4) & 0xf];
                        out += HEX[c & 0xf];
                    }
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

bool SingleInstanceGuard::send_args(const QStringList& args, const std::function<bool()>& keep_waiting) {
    std::vector<QString> places;
    for (const Place& place : _places) {
        QString why;
        // Also creates a missing folder, so a place counts as usable before any primary has
        // listened there.
        if (secure_location(place.name, &why)) {
            places.push_back(place.name);
        } else {
            log()->error("Single instance: refusing an unsafe socket location: {}", why.toStdString());
        }
    }
    if (places.empty()) return false;
    auto* socket = new QLocalSocket(this);
    // A primary that is still starting has no socket yet, one that is ending has none
    // any more: the places are tried again until one listens, the wait is over or the
    // caller stops it.
    QElapsedTimer waited;
    waited.start();
    bool connected = false;
    bool stopped = false;
    while (!connected) {
        for (const QString& name : places) {
            socket->connectToServer(name);
            if (socket->waitForConnected(CONNECT_TIMEOUT_MS)) {
                connected = true;
                break;
            }
            // Returns the socket to the unconnected state, which the next connectToServer() needs.
            socket->abort();
        }
        // Time is checked after a full round, so each place is tried at least once and the last
        // round may overrun the limit.
        if (connected || waited.elapsed() >= FORWARD_WAIT_MS) break;
        if (keep_waiting && !keep_waiting()) {
            stopped = true;
            break;
        }
        // Connecting to a missing socket fails at once; without the pause the loop would spin. The
        // calling thread is blocked meanwhile.
        QThread::msleep(100);
    }
    if (!connected) {
        if (!stopped) log()->warn("Could not connect to primary instance.");
        socket->deleteLater();
        return false;
    }
    // The arguments may hold links with passwords: they go to our own user only.
    if (!peer_is_us(*socket)) {
        log()->error("Single instance: the socket belongs to another user; nothing was sent.");
        socket->abort();
        socket->deleteLater();
        return false;
    }
    // Paths are resolved here because the primary may have a different working folder.
    const QStringList absolute = absolute_args(args, QDir::currentPath());
    const QByteArray message = encode_message(absolute);
    socket->write(message);
    socket->flush();
    // Large messages need several rounds; the end of the message is the disconnect.
    QElapsedTimer timer;
    timer.start();
    while (socket->bytesToWrite() > 0 && timer.elapsed() < WRITE_TIMEOUT_MS) {
        // Each wait gets only what is left of the budget: after 1500 of 2000 ms, at most 500.
        if (!socket->waitForBytesWritten(static_cast<int>(WRITE_TIMEOUT_MS - timer.elapsed()))) break;
    }
    socket->disconnectFromServer();
    if (socket->state() != QLocalSocket::UnconnectedState) {
        socket->waitForDisconnected(WRITE_TIMEOUT_MS);
    }
    socket->deleteLater();
    // Only the count is logged, since the arguments may hold passwords.
    log()->info("Sent {} arg(s) to primary instance.", args.size());
    return true;
}

void SingleInstanceGuard::cleanup() {
    if (_check_timer) {
        _check_timer->stop();
        _check_timer->deleteLater();
        _check_timer = nullptr;
    }
    for (Place& place : _places) {
        if (!place.server) continue;
        place.server->close();
        place.server->deleteLater();
        place.server = nullptr;
    }
    // Released last, so no other process can take this lock and listen at the same names while the
    // servers are still closing. Does nothing when the caller holds the lock elsewhere.
    _lock.reset();
}

void SingleInstanceGuard::_on_new_connection(QLocalServer* server) {
    try {
        // One signal may stand for several waiting connections, so the queue is emptied. The peer
        // is checked before any of its bytes are read.
        while (server->hasPendingConnections()) {
            QLocalSocket* socket = server->nextPendingConnection();
            if (!socket) continue;
            if (!peer_is_us(*socket)) {
                log()->warn("Single instance: connection from another user refused.");
                socket->abort();
                socket->deleteLater();
                continue;
            }
            _track(socket);
        }
    } catch (const std::exception& e) {
        log()->error("Single instance: connection handling failed: {}", e.what());
    } catch (...) {
        log()->error("Single instance: connection handling failed.");
    }
}

// Collects a connection's bytes as they arrive and handles the message once the
// sender has closed the connection, so a long message is never cut at the first
// chunk. The GUI thread is not blocked while a message is on its way.
void SingleInstanceGuard::_track(QLocalSocket* socket) {
    socket->setProperty(BUFFER_PROPERTY, QByteArray());
    auto append = [this, socket] {
        try {
            QByteArray buffer = socket->property(BUFFER_PROPERTY).toByteArray();
            buffer += socket->readAll();
            // The limit applies to the running total, so an oversized message is dropped while it
            // arrives, not after it is complete.
            if (buffer.size() > MAX_MESSAGE_BYTES) {
                log()->warn("Invalid data from secondary instance: message larger than {} bytes",
                               MAX_MESSAGE_BYTES);
                socket->setProperty(BUFFER_PROPERTY, QByteArray());
                // Marked before abort(), which can emit disconnected() and so enter _finish() at
                // once; the mark makes it discard the message.
                socket->setProperty("_corvan_done", true);
                socket->abort();
                return;
            }
            socket->setProperty(BUFFER_PROPERTY, buffer);
        } catch (...) {
            socket->abort();
        }
    };
    connect(socket, &QLocalSocket::readyRead, this, append);
    connect(socket, &QLocalSocket::disconnected, this, [this, socket, append] {
        try {
            // Bytes may still be waiting in the socket when it disconnects, so they are collected
            // before the message is handled.
            append();
            _finish(socket);
        } catch (const std::exception& e) {
            log()->error("Single instance: message handling failed: {}", e.what());
        } catch (...) {
            log()->error("Single instance: message handling failed.");
        }
    });
    // A sender that never closes its connection is cut off.
    QTimer::singleShot(MESSAGE_TIMEOUT_MS, socket, [socket] {
        if (socket->state() != QLocalSocket::UnconnectedState) socket->abort();
    });
    // Data, and even the disconnect, may have come before the signals were connected. Those
    // signals do not come again, so both cases are handled directly.
    append();
    if (socket->state() == QLocalSocket::UnconnectedState) _finish(socket);
}

void SingleInstanceGuard::_finish(QLocalSocket* socket) {
    // The disconnected() handler and _track() can both get here for one socket; the flag keeps the
    // message from being emitted twice.
    if (socket->property("_corvan_finished").toBool()) return;
    socket->setProperty("_corvan_finished", true);
    const QByteArray bytes = socket->property(BUFFER_PROPERTY).toByteArray();
    const bool refused = socket->property("_corvan_done").toBool();
    // Scheduled before parsing, so every early return below still frees the socket.
    socket->deleteLater();
    if (bytes.isEmpty() || refused) return;  // a connection that sent nothing

    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding happens in the conversion to QString, so hasError() is meaningful only afterwards.
    // Being stateless, the decoder treats a sequence cut off at the end as an error instead of
    // keeping it for a next call.
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        log()->warn("Invalid data from secondary instance: the message is not valid UTF-8");
        return;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        log()->warn("Invalid data from secondary instance: {}", error.errorString().toStdString());
        return;
    }
    if (!doc.isArray()) {
        log()->warn("Invalid data from secondary instance: not a JSON array");
        return;
    }
    QStringList args;
    for (const auto& value : doc.array()) {
        // One element of another type discards the whole message; receivers never get a partial
        // list.
        if (!value.isString()) {
            log()->warn("Invalid data from secondary instance: an argument is not a string");
            return;
        }
        args << value.toString();
    }
    // describe() registers passwords and addresses for masking, so it runs before the receivers of
    // the signal can log the arguments.
    log()->info("Received args from secondary instance: {}", describe(args));
    emit message_received(args);
}

}  // namespace corvan

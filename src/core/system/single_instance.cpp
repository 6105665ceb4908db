#include "core/system/single_instance.h"

#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStringDecoder>
#include <QTimer>

#include "core/system/logging.h"

namespace corvan {

namespace {

constexpr const char* LOGGER_NAME = "src.core.single_instance";
constexpr const char* BUFFER_PROPERTY = "_corvan_message";

std::shared_ptr<spdlog::logger> logger() { return logging::get(LOGGER_NAME); }

// The list as it reads in a log line, links with their password masked.
std::string describe(const QStringList& args) {
    std::string out = "[";
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += "'" + logging::mask_nzblnk_argument(args[i].toStdString()) + "'";
    }
    return out + "]";
}

bool looks_like_url(const QString& arg) {
    const auto pos = arg.indexOf(QStringLiteral("://"));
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
    : QObject(parent), _socket_name(std::move(socket_name)) {}

SingleInstanceGuard::~SingleInstanceGuard() = default;

QString SingleInstanceGuard::socket_name() {
    const QString base = QString::fromLatin1(SOCKET_NAME);
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        const QFileInfo dir(QString::fromLocal8Bit(runtime));
        if (dir.isDir() && dir.isWritable()) return QDir(dir.absoluteFilePath()).filePath(base);
    }
    return base + QLatin1Char('-') + QString::number(::getuid());
}

bool SingleInstanceGuard::is_listening() const { return _server && _server->isListening(); }

bool SingleInstanceGuard::try_lock() {
    auto* probe = new QLocalSocket(this);
    probe->connectToServer(_socket_name);
    if (probe->waitForConnected(PROBE_TIMEOUT_MS)) {
        probe->disconnectFromServer();
        probe->deleteLater();
        return false;
    }
    probe->abort();
    probe->deleteLater();

    // A socket left behind by an instance that ended without closing it.
    QLocalServer::removeServer(_socket_name);
    _server = new QLocalServer(this);
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(_server, &QLocalServer::newConnection, this, &SingleInstanceGuard::_on_new_connection);
    if (!_server->listen(_socket_name)) {
        logger()->warn("Failed to start local server: {}", _server->errorString().toStdString());
        return false;
    }
    logger()->info("Single instance: primary lock acquired.");
    return true;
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

bool SingleInstanceGuard::send_args(const QStringList& args) {
    auto* socket = new QLocalSocket(this);
    socket->connectToServer(_socket_name);
    if (!socket->waitForConnected(CONNECT_TIMEOUT_MS)) {
        logger()->warn("Could not connect to primary instance.");
        socket->abort();
        socket->deleteLater();
        return false;
    }
    const QStringList absolute = absolute_args(args, QDir::currentPath());
    const QByteArray message = encode_message(absolute);
    socket->write(message);
    socket->flush();
    // Large messages need several rounds; the end of the message is the disconnect.
    QElapsedTimer timer;
    timer.start();
    while (socket->bytesToWrite() > 0 && timer.elapsed() < WRITE_TIMEOUT_MS) {
        if (!socket->waitForBytesWritten(static_cast<int>(WRITE_TIMEOUT_MS - timer.elapsed()))) break;
    }
    socket->disconnectFromServer();
    if (socket->state() != QLocalSocket::UnconnectedState) {
        socket->waitForDisconnected(WRITE_TIMEOUT_MS);
    }
    socket->deleteLater();
    logger()->info("Sent {} arg(s) to primary instance.", args.size());
    return true;
}

void SingleInstanceGuard::cleanup() {
    if (!_server) return;
    _server->close();
    _server->deleteLater();
    _server = nullptr;
}

void SingleInstanceGuard::_on_new_connection() {
    try {
        while (_server && _server->hasPendingConnections()) {
            QLocalSocket* socket = _server->nextPendingConnection();
            if (!socket) continue;
            _track(socket);
        }
    } catch (const std::exception& e) {
        logger()->error("Single instance: connection handling failed: {}", e.what());
    } catch (...) {
        logger()->error("Single instance: connection handling failed.");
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
            if (buffer.size() > MAX_MESSAGE_BYTES) {
                logger()->warn("Invalid data from secondary instance: message larger than {} bytes",
                               MAX_MESSAGE_BYTES);
                socket->setProperty(BUFFER_PROPERTY, QByteArray());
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
            append();
            _finish(socket);
        } catch (const std::exception& e) {
            logger()->error("Single instance: message handling failed: {}", e.what());
        } catch (...) {
            logger()->error("Single instance: message handling failed.");
        }
    });
    // A sender that never closes its connection is cut off.
    QTimer::singleShot(MESSAGE_TIMEOUT_MS, socket, [socket] {
        if (socket->state() != QLocalSocket::UnconnectedState) socket->abort();
    });
    append();
    if (socket->state() == QLocalSocket::UnconnectedState) _finish(socket);
}

void SingleInstanceGuard::_finish(QLocalSocket* socket) {
    if (socket->property("_corvan_finished").toBool()) return;
    socket->setProperty("_corvan_finished", true);
    const QByteArray bytes = socket->property(BUFFER_PROPERTY).toByteArray();
    const bool refused = socket->property("_corvan_done").toBool();
    socket->deleteLater();
    if (bytes.isEmpty() || refused) return;  // the probe of a starting instance

    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        logger()->warn("Invalid data from secondary instance: the message is not valid UTF-8");
        return;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        logger()->warn("Invalid data from secondary instance: {}", error.errorString().toStdString());
        return;
    }
    if (!doc.isArray()) {
        logger()->warn("Invalid data from secondary instance: not a JSON array");
        return;
    }
    QStringList args;
    for (const auto& value : doc.array()) {
        if (!value.isString()) {
            logger()->warn("Invalid data from secondary instance: an argument is not a string");
            return;
        }
        args << value.toString();
    }
    logger()->info("Received args from secondary instance: {}", describe(args));
    emit message_received(args);
}

}  // namespace corvan

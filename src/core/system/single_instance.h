#pragma once

// Lets only one copy of the program run per user. The first process (the primary)
// listens on a local socket; a later one (a secondary) connects, sends its
// command-line arguments as one JSON array and ends. The primary turns each message
// into message_received().
//
// The socket is private to the user: it lives in $XDG_RUNTIME_DIR when that is a folder
// of the user's own, otherwise in "corvan-uploader-<uid>" in the temporary folder,
// created owner-only (0700). Both ends refuse a folder that is a link, belongs to someone
// else or is open to others, and check the user id at the other end of each connection
// (SO_PEERCRED): arguments (which may carry passwords) are never sent to, nor taken from,
// another user.
// Wire format: the UTF-8 bytes of a JSON array of strings, ", " between elements,
// every character outside printable ASCII as a \u escape; one message per
// connection, ended by the sender closing the connection.

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

namespace corvan {

class SingleInstanceGuard : public QObject {
    Q_OBJECT

public:
    // Base name of the socket; socket_name() makes it per-user.
    static constexpr const char* SOCKET_NAME = "corvan-uploader-single-instance";

    static constexpr int PROBE_TIMEOUT_MS = 500;
    static constexpr int CONNECT_TIMEOUT_MS = 2000;
    static constexpr int WRITE_TIMEOUT_MS = 2000;
    // A message must have arrived whole (sender disconnected) within this time.
    static constexpr int MESSAGE_TIMEOUT_MS = 5000;
    // Larger messages are refused; thousands of long paths fit easily.
    static constexpr qint64 MAX_MESSAGE_BYTES = 16 * 1024 * 1024;

    explicit SingleInstanceGuard(QObject* parent = nullptr);
    // Same with another socket path (its folder must be private to the user); used by tests.
    SingleInstanceGuard(QString socket_name, QObject* parent);
    ~SingleInstanceGuard() override;

    // True when this process became the primary and listens; false when another
    // instance of this user answered, and also when listening failed or the socket's
    // folder is not private.
    bool try_lock();

    // Sends `args` to the primary after making relative file paths absolute against
    // this process's working folder (links, URLs and options stay as they are).
    // True when the connection was made and the message handed over.
    bool send_args(const QStringList& args);

    // Closes the primary's server; does nothing without one.
    void cleanup();

    // The per-user socket path the program uses.
    static QString socket_name();

    // The wire form of an argument list.
    static QByteArray encode_message(const QStringList& args);

    // `args` with relative paths made absolute against `working_dir`; "nzblnk:"
    // links, URLs ("scheme://...") and options ("-...") are kept unchanged.
    static QStringList absolute_args(const QStringList& args, const QString& working_dir);

    const QString& server_name() const { return _socket_name; }
    bool is_listening() const;

signals:
    void message_received(const QStringList& args);

private slots:
    void _on_new_connection();

private:
    void _track(QLocalSocket* socket);
    // Creates the socket's folder (0700) when missing; false (with the reason) when the
    // name is no path or the folder is not private to this user.
    bool _secure_location(QString* why) const;
    void _finish(QLocalSocket* socket);

    QString _socket_name;
    QLocalServer* _server = nullptr;
};

}  // namespace corvan

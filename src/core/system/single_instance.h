#pragma once

// Carries the arguments of a later start to the running program. Who is the primary is
// decided by a lock, never by whether a socket answers: the program takes the lock on its
// data folder (instance_lock.h) before anything else and then listen()s; a start that
// cannot take it is a secondary, which connects, sends its command-line arguments as one
// JSON array and ends. The primary turns each message into message_received().
//
// Places: one socket name per data folder ("corvan-uploader-single-instance-" and a
// digest of the folder's path), in every place a start may look, since starts differ in
// their environment (su, ssh, cron and some launchers have no XDG_RUNTIME_DIR): in
// $XDG_RUNTIME_DIR when that is a folder of the user's own, and in "corvan-uploader-<uid>"
// in the temporary folder (and in /tmp when that differs), created owner-only (0700). The
// primary listens in all of them, a secondary tries them in turn, and the primary makes a
// socket again when it vanishes (a tmp cleaner). Both ends refuse a folder that is a link,
// belongs to someone else or is open to others, and check the user id at the other end of
// each connection (SO_PEERCRED): arguments (which may carry passwords) are never sent to,
// nor taken from, another user.
//
// try_lock() is the stand-alone form (tests, tools): it takes the lock on "<name>.lock"
// beside the first socket and then listens.
// Wire format: the UTF-8 bytes of a JSON array of strings, ", " between elements,
// every character outside printable ASCII as a \u escape; one message per
// connection, ended by the sender closing the connection.

#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

#include "core/system/instance_lock.h"

class QLocalServer;
class QLocalSocket;
class QTimer;

namespace corvan {

class SingleInstanceGuard : public QObject {
    Q_OBJECT

public:
    // Base name of the socket; socket_name() makes it per-user.
    static constexpr const char* SOCKET_NAME = "corvan-uploader-single-instance";

    static constexpr int CONNECT_TIMEOUT_MS = 2000;
    // A secondary waits this long for the primary's socket: the primary holds the data
    // folder from its first step but listens only once its application object exists.
    static constexpr int FORWARD_WAIT_MS = 30000;
    // How often the primary looks whether its sockets are still there.
    static constexpr int SOCKET_CHECK_MS = 1000;
    static constexpr int WRITE_TIMEOUT_MS = 2000;
    // A message must have arrived whole (sender disconnected) within this time.
    static constexpr int MESSAGE_TIMEOUT_MS = 5000;
    // Larger messages are refused; thousands of long paths fit easily.
    static constexpr qint64 MAX_MESSAGE_BYTES = 16 * 1024 * 1024;

    explicit SingleInstanceGuard(QObject* parent = nullptr);
    // Same with another socket path (its folder must be private to the user); used by tests.
    SingleInstanceGuard(QString socket_name, QObject* parent);
    // The given places, in order (socket_names()).
    SingleInstanceGuard(QStringList socket_names, QObject* parent);
    ~SingleInstanceGuard() override;

    // Takes the lock file beside the first socket and listens: true when this process
    // became the primary and listens; false when another process holds the lock, and
    // also when listening failed or the socket's folder is not private.
    bool try_lock();

    // For the holder of the data folder's lock: listens in every place (a socket left by
    // an ended primary is replaced) and keeps the sockets there. True when at least one
    // place listens.
    bool listen();

    // Sends `args` to the primary after making relative file paths absolute against
    // this process's working folder (links, URLs and options stay as they are). Tries
    // every place in turn, for up to FORWARD_WAIT_MS while no primary answers yet;
    // `keep_waiting`, when given, is asked after each round in vain and ends the wait
    // with false (the caller took the data folder's lock: the primary has ended).
    // True when the connection was made and the message handed over.
    bool send_args(const QStringList& args, const std::function<bool()>& keep_waiting = {});

    // Closes the primary's servers and drops its lock; does nothing without them.
    void cleanup();

    // The per-user socket path in the preferred place ($XDG_RUNTIME_DIR or the private
    // folder in the temporary folder), with the base name SOCKET_NAME.
    static QString socket_name();
    // The places of the socket of the program that holds `data_dir`, preferred first.
    static QStringList socket_names(const QString& data_dir);

    // The wire form of an argument list.
    static QByteArray encode_message(const QStringList& args);

    // `args` with relative paths made absolute against `working_dir`; "nzblnk:"
    // links, URLs ("scheme://...") and options ("-...") are kept unchanged.
    static QStringList absolute_args(const QStringList& args, const QString& working_dir);

    const QString& server_name() const { return _places.front().name; }
    bool is_listening() const;

signals:
    void message_received(const QStringList& args);

private:
    struct Place {
        QString name;
        QLocalServer* server = nullptr;
        // The socket file this process made (device, inode), to notice it gone.
        unsigned long long dev = 0, ino = 0;
    };

    void _on_new_connection(QLocalServer* server);
    void _track(QLocalSocket* socket);
    // Listens at `place` (replacing what is there); false with a log line when it cannot.
    bool _listen_at(Place& place);
    // Makes a socket again that is no longer there.
    void _check_sockets();
    void _finish(QLocalSocket* socket);

    std::vector<Place> _places;
    std::unique_ptr<InstanceLock> _lock;
    QTimer* _check_timer = nullptr;
};

}  // namespace corvan

#pragma once

// A loopback relay in front of a real FTP server that turns hostile on request, for the
// one fault a real server will not produce on demand: a server (or a man in the middle)
// that refuses "AUTH TLS" after the client's connection dropped.
//
// Relaying: each control connection made to `port()` is passed to the server on 127.0.0.1
// byte for byte in both directions (TLS included: the client talks to the real server).
// Data connections go straight to the server (its EPSV answers carry only a port).
// `drop_and_refuse_tls()` closes every relayed connection (the client sees the server drop
// it) and from then on answers each new connection itself: a greeting, every AUTH command
// refused, every other command recorded and refused. `commands()` lists what arrived then.
//
// Threads: one thread with poll over every socket, owned and joined by the destructor.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/system/owned_thread.h"

namespace corvan::testing {

class FtpTlsRefuser {
public:
    explicit FtpTlsRefuser(int server_port);
    ~FtpTlsRefuser();
    FtpTlsRefuser(const FtpTlsRefuser&) = delete;
    FtpTlsRefuser& operator=(const FtpTlsRefuser&) = delete;

    int port() const { return _port; }

    // Closes every relayed connection and refuses TLS from now on; returns once they are closed.
    void drop_and_refuse_tls();

    // Command lines received since the relay turned hostile (CR LF removed), in order.
    std::vector<std::string> commands() const;
    // Connections answered since the relay turned hostile.
    int refused_connections() const;

private:
    void run(std::stop_token stop);

    int _server_port;
    int _listen = -1;
    int _port = 0;
    int _wake[2] = {-1, -1};
    mutable std::mutex _lock;
    std::condition_variable _dropped_cv;
    bool _refusing = false;     // asked by drop_and_refuse_tls
    bool _dropped = false;      // the relayed connections are closed
    std::vector<std::string> _commands;
    int _refused = 0;
    OwnedThread _thread;
};

}  // namespace corvan::testing

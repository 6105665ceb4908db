#pragma once

// QBittorrentAPI: client of a qBittorrent web interface (Web API v2): login, logout, the
// completed torrents, a torrent's file names and its save path. The client is its own
// session: the cookies the server sets (the login's SID above all) are kept in this
// object only, sent with every later request and never logged. The password travels only
// in the login's form body. Names and save paths from the server are checked before a
// caller can join them to a folder: a file name that is absolute or holds a ".." step,
// and a save path that holds a ".." step or a NUL, are refused (dropped, with a warning).
// Only status 200 is an answer; another status gives the empty result without a log line
// (the login writes its warning); failures of the exchange are caught and logged on
// "src.api.qbittorrent_api" with the password masked.
//
// Threads: the session (cookies, `_connected`) is guarded by a mutex; calls may come from
// several threads, each a blocking exchange on its caller's thread.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/api/remote_client.h"
#include "core/system/json.h"

namespace corvan {

class QBittorrentAPI {
public:
    explicit QBittorrentAPI(std::string url, std::string username = {}, std::string password = {});

    void set_net(remote::ClientNet net) { _net = std::move(net); }

    bool connect();
    void disconnect();
    std::vector<Json> get_completed() const;
    std::vector<std::string> get_content_paths(const std::string& torrent_hash) const;
    std::optional<std::string> get_save_path(const std::string& torrent_hash) const;
    bool is_connected() const;

    // Whether a file name from the server may be joined to the save path (relative, no
    // ".." step, no NUL, not empty).
    static bool safe_content_name(const std::string& name);
    // Whether a save path from the server may be used (no ".." step, no NUL).
    static bool safe_save_path(const std::string& path);

    const std::string& url() const { return _url; }

private:
    net::HttpResponse send(net::HttpRequest request) const;

    std::string _url;
    std::string _username;
    std::string _password;
    remote::ClientNet _net;
    mutable std::mutex _mutex;
    mutable std::map<std::string, std::string> _cookies;  // the session; guarded by _mutex
    bool _connected = false;                              // guarded by _mutex
    mutable remote::PlainHttpWarning _plain_http;
};

}  // namespace corvan

#pragma once

// Settings of the application layer that the defaults table does not hold, declared like
// the keys of core/settings/settings_keys.h: the stored name and the default written
// once; reads never throw.

#include "core/settings/settings_keys.h"

namespace corvan::settings {

// The update endpoint (https only).
inline const Key<std::string> UPDATE_URL{"update_url", "https://corvan-uploader.org/api/update.json"};

// The release key that signs every update (PEM, Ed25519). Its default is the project's key.
inline const Key<std::string> UPDATE_PUBLIC_KEY{"update_public_key",
                                                "-----BEGIN PUBLIC KEY-----\n"
                                                "MCowBQYDK2VwAyEAVfGltQ/V/wFkTLuO5gUWcX4484tnWawPwir5VoZ4Zx4=\n"
                                                "-----END PUBLIC KEY-----\n"};

// The Newznab indexer asked first when an nzblnk: link is resolved ("" = not asked).
inline const Key<std::string> NEWZNAB_URL{"newznab_url", ""};
inline const Key<std::string> NEWZNAB_API_KEY{"newznab_api_key", ""};

// ---- Watch folders and notifications --------------------------------------------------
// Folders of `watch_folders` that are listed but not watched (exact texts).
inline const Key<TextList> WATCH_FOLDERS_DISABLED{"watch_folders_disabled", {}};
// Folder path text -> list of newsgroup names ("__none__" alone: explicitly none).
inline const Key<Json> WATCH_FOLDER_NEWSGROUPS{"watch_folder_newsgroups", Json::object()};
// Base addresses of the public notification services (tests point them at loopback).
inline const Key<std::string> NTFY_DEFAULT_URL{"ntfy_default_url", "https://ntfy.sh"};
inline const Key<std::string> TELEGRAM_API_URL{"telegram_api_url", "https://api.telegram.org"};
// ---- FTP / SFTP browser of the remote-input page (the password lives only in this
// encrypted settings document) --------------------------------------------------------------
inline const Key<std::string> REMOTE_FTP_HOST{"remote_ftp_host", ""};
inline const Key<int> REMOTE_FTP_PORT{"remote_ftp_port", 22};
inline const Key<std::string> REMOTE_FTP_USER{"remote_ftp_user", ""};
inline const Key<std::string> REMOTE_FTP_PASS{"remote_ftp_pass", ""};
inline const Key<bool> REMOTE_FTP_SFTP{"remote_ftp_sftp", true};
inline const Key<std::string> REMOTE_FTP_PATH{"remote_ftp_path", ""};
inline const Key<std::string> REMOTE_FTP_LOCAL_DIR{"remote_ftp_local_dir", ""};

// ---- Dashboard --------------------------------------------------------------------------------
// The speed test's endpoint table as data: a list of {"label", "download", "upload"} maps;
// empty (the default) means the built-in table.
inline const Key<Json> SPEEDTEST_SERVERS{"speedtest_servers", Json::array()};

// ---- VPN guard ------------------------------------------------------------------------------
// The external address check after a tunnel comes up: the geolocation service (asked with
// "/json/?fields=query,country,countryCode" appended, plain http as the service offers it)
// and the plain-text address echo asked when it fails. Tests point them at loopback.
inline const Key<std::string> VPN_IP_GEO_URL{"vpn_ip_geo_url", "http://ip-api.com"};
inline const Key<std::string> VPN_IP_ECHO_URL{"vpn_ip_echo_url", "https://api.ipify.org"};

}  // namespace corvan::settings

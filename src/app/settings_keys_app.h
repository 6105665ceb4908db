#pragma once

// Settings of the application layer that the defaults table does not hold: each key is
// named once here with its default. Reads never throw; a stored value of the wrong kind
// reads as the default.

#include <string>

namespace corvan {

class ConfigManager;

namespace app_keys {

// The update endpoint (https only).
inline constexpr const char* UPDATE_URL_KEY = "update_url";
inline constexpr const char* UPDATE_URL_DEFAULT = "https://corvan-uploader.org/api/update.json";

// The release key that signs every update (PEM, Ed25519). Its default is the project's key.
inline constexpr const char* UPDATE_PUBLIC_KEY_KEY = "update_public_key";
inline constexpr const char* UPDATE_PUBLIC_KEY_DEFAULT =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAVfGltQ/V/wFkTLuO5gUWcX4484tnWawPwir5VoZ4Zx4=\n"
    "-----END PUBLIC KEY-----\n";

std::string update_url(const ConfigManager& config);
std::string update_public_key(const ConfigManager& config);

}  // namespace app_keys
}  // namespace corvan

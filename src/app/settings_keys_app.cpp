/*
 * Reads two update settings as text, handing get_string a default and using that default again
 * when the result is empty, so a blank setting counts as unset.
 */
#include "app/settings_keys_app.h"

#include "core/settings/config_manager.h"

namespace corvan::app_keys {

std::string update_url(const ConfigManager& config) {
    const std::string value = config.get_string(UPDATE_URL_KEY, UPDATE_URL_DEFAULT);
    return value.empty() ? UPDATE_URL_DEFAULT : value;
}

std::string update_public_key(const ConfigManager& config) {
    const std::string value = config.get_string(UPDATE_PUBLIC_KEY_KEY, UPDATE_PUBLIC_KEY_DEFAULT);
    return value.empty() ? UPDATE_PUBLIC_KEY_DEFAULT : value;
}

}  // namespace corvan::app_keys

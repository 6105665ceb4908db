#pragma once

// The tables and colours the VPN page, its profile cards and its add-profile dialog share:
// the countries with their flags (the dialog's list follows the table's order), the VPN
// services a profile can name, and the page's colours beyond the common palette.

#include <array>
#include <string_view>

#include "gui/palette.h"

namespace corvan::vpn_page {

struct CountryFlag {
    std::string_view country;  // as a profile stores it
    std::string_view flag;
    const char* key;  // of the name the user reads
};

// Country name, flag (regional-indicator pair; the globe for "Other") and the key of the
// shown name, in list order.
inline constexpr std::array<CountryFlag, 21> FLAGS{{
    {"Netherlands", "\U0001F1F3\U0001F1F1", "vpn.country_nl"},
    {"Germany", "\U0001F1E9\U0001F1EA", "vpn.country_de"},
    {"USA", "\U0001F1FA\U0001F1F8", "vpn.country_us"},
    {"UK", "\U0001F1EC\U0001F1E7", "vpn.country_uk"},
    {"Switzerland", "\U0001F1E8\U0001F1ED", "vpn.country_ch"},
    {"Sweden", "\U0001F1F8\U0001F1EA", "vpn.country_se"},
    {"France", "\U0001F1EB\U0001F1F7", "vpn.country_fr"},
    {"Canada", "\U0001F1E8\U0001F1E6", "vpn.country_ca"},
    {"Japan", "\U0001F1EF\U0001F1F5", "vpn.country_jp"},
    {"Australia", "\U0001F1E6\U0001F1FA", "vpn.country_au"},
    {"Romania", "\U0001F1F7\U0001F1F4", "vpn.country_ro"},
    {"Singapore", "\U0001F1F8\U0001F1EC", "vpn.country_sg"},
    {"Spain", "\U0001F1EA\U0001F1F8", "vpn.country_es"},
    {"Italy", "\U0001F1EE\U0001F1F9", "vpn.country_it"},
    {"Norway", "\U0001F1F3\U0001F1F4", "vpn.country_no"},
    {"Finland", "\U0001F1EB\U0001F1EE", "vpn.country_fi"},
    {"Austria", "\U0001F1E6\U0001F1F9", "vpn.country_at"},
    {"Belgium", "\U0001F1E7\U0001F1EA", "vpn.country_be"},
    {"Poland", "\U0001F1F5\U0001F1F1", "vpn.country_pl"},
    {"Czech Republic", "\U0001F1E8\U0001F1FF", "vpn.country_cz"},
    {"Other", "\U0001F30D", "vpn.country_other"},
}};

inline constexpr std::string_view GLOBE = "\U0001F30D";

// The key of a stored country's shown name; none for an empty or unknown one (shown as stored).
constexpr const char* country_key(std::string_view country) {
    for (const auto& entry : FLAGS) {
        if (entry.country == country) return entry.key;
    }
    return nullptr;
}

// The flag of a country; the globe for an empty or unknown one.
constexpr std::string_view flag_of(std::string_view country) {
    for (const auto& entry : FLAGS) {
        if (entry.country == country) return entry.flag;
    }
    return GLOBE;
}

inline constexpr std::array<std::string_view, 10> VPN_PROVIDERS{
    "Mullvad", "ProtonVPN", "AirVPN", "NordVPN", "Surfshark", "PIA", "Windscribe", "IVPN", "Privado", "Custom"};

// Colours of this page that the common palette lacks.
inline constexpr const char* BG_CARD_ALT = "#13132a";    // status card
inline constexpr const char* BG_CARD_HOVER = "#16162a";  // profile card under the mouse
inline constexpr const char* BG_SELECTED = "#0d2a3a";    // the active profile's card
inline constexpr const char* EMPTY_TEXT = "#444466";     // the empty-list line

}  // namespace corvan::vpn_page

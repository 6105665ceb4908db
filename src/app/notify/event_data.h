#pragma once

// The data map of an event in the order the event defines for its fields (a QVariantMap
// is sorted by name; the notifications show the fields in the event's own order).

#include <QVariantMap>

#include <array>
#include <string>

#include "core/system/json.h"

namespace corvan::webhook {

// `data` as a JSON map of texts: the event's known fields first, in their order, then
// any other fields by name.
Json event_data(const std::string& event_key, const QVariantMap& data);

// Translator keys of the texts the events carry (status lines and error texts). Every
// locale file holds each of them, or a notification shows the bare key.
inline constexpr const char* KEY_UPLOAD_OK = "wh.upload_ok";
inline constexpr const char* KEY_UPLOAD_FAILED = "wh.upload_failed";
inline constexpr const char* KEY_NO_UPLOAD_PROVIDER = "wh.no_upload_provider";
inline constexpr const char* KEY_NO_DOWNLOAD_PROVIDER = "wh.no_download_provider";
inline constexpr const char* KEY_VPN_LOST = "wh.vpn_lost";
inline constexpr const char* KEY_DOWNLOAD_OK = "dl.status_success";
inline constexpr const char* KEY_DOWNLOAD_FAILED = "dl.status_failed_label";
inline constexpr const char* KEY_DOWNLOAD_ERROR = "dl.error_detail";
inline constexpr std::array<const char*, 8> EVENT_TEXT_KEYS{
    KEY_UPLOAD_OK,  KEY_UPLOAD_FAILED, KEY_NO_UPLOAD_PROVIDER, KEY_NO_DOWNLOAD_PROVIDER,
    KEY_VPN_LOST,   KEY_DOWNLOAD_OK,   KEY_DOWNLOAD_FAILED,    KEY_DOWNLOAD_ERROR};

}  // namespace corvan::webhook

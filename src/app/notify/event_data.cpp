/*
 * Turns an event's fields into a JSON map of texts in two passes: first the fields listed for that
 * event, then whatever else the data holds. An unknown event gets only the second pass, so its
 * fields come in name order.
 */
#include "app/notify/event_data.h"

#include <map>
#include <vector>

namespace corvan::webhook {

Json event_data(const std::string& event_key, const QVariantMap& data) {
    static const std::map<std::string, std::vector<const char*>> ORDER{
        {"upload_done", {"filename", "filesize", "status", "duration", "speed", "timestamp"}},
        {"upload_failed", {"filename", "filesize", "status", "error_details", "timestamp"}},
        {"download_done", {"filename", "filesize", "nzb_name", "duration", "speed", "status", "timestamp"}},
        {"download_failed", {"filename", "nzb_name", "status", "error_details", "timestamp"}},
        {"vpn_lost", {"status", "timestamp"}},
        {"watchdog_new", {"filename", "filesize", "timestamp"}},
    };
    Json out = Json::object();
    if (auto it = ORDER.find(event_key); it != ORDER.end()) {
        for (const char* key : it->second) {
            if (data.contains(key)) out[key] = data.value(key).toString().toStdString();
        }
    }
    // Fields already placed keep their position: vpn_lost with host, status and timestamp gives
    // status, timestamp, host.
    for (auto it = data.cbegin(); it != data.cend(); ++it) {
        const std::string key = it.key().toStdString();
        if (!out.contains(key)) out[key] = it.value().toString().toStdString();
    }
    return out;
}

}  // namespace corvan::webhook

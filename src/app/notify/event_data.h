#pragma once

// The data map of an event in the order the event defines for its fields (a QVariantMap
// is sorted by name; the notifications show the fields in the event's own order).

#include <QVariantMap>

#include <string>

#include "core/system/json.h"

namespace corvan::webhook {

// `data` as a JSON map of texts: the event's known fields first, in their order, then
// any other fields by name.
Json event_data(const std::string& event_key, const QVariantMap& data);

}  // namespace corvan::webhook

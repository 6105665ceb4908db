#pragma once

// The narrow seam through which the processor's completion notice reaches a webhook
// sender: the application controller plugs the real dispatcher in; without one the
// notice is not sent.

#include <functional>
#include <string>

#include "core/system/json.h"

namespace corvan {

// Sends `message` to every webhook record of `hooks` (a list of enabled records as the
// settings hold them). May throw; the caller logs the failure.
using WebhookNotifier = std::function<void(const Json& hooks, const std::string& message)>;

}  // namespace corvan

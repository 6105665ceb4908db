/*
 * Turns the public calls into JSON-RPC exchanges that share one path: `_rpc` builds and sends the
 * request and decodes the answer, `result_of` picks out `result`, and the calling method checks
 * its type before use. A failed exchange ends inside `_rpc`, so its callers see just a missing
 * answer. No session is kept: each request carries the credentials itself, and the calls need no
 * order.
 */
#include "app/api/nzbget_api.h"

#include "core/system/logging.h"

CORVAN_MODULE_LOGGER("src.api.nzbget_api")

namespace corvan {

namespace {

using namespace std::chrono_literals;
constexpr const char* LOGGER = "src.api.nzbget_api";

// The answer's `result`, or nothing when there is no answer, it is empty or lacks it.
const Json* result_of(const std::optional<Json>& answer) {
    // The pointer aims into `answer`, so callers hold the answer in a local variable for as long
    // as they use it. A `result` that is JSON null still gives a non-null pointer.
    if (!answer || !answer->is_object() || answer->empty()) return nullptr;
    const auto it = answer->find("result");
    return it == answer->end() ? nullptr : &*it;
}

}  // namespace

NZBGetAPI::NZBGetAPI(std::string url, std::string username, std::string password)
    : _url(remote::strip_trailing_slashes(std::move(url))), _username(std::move(username)), _password(std::move(password)) {}

std::optional<Json> NZBGetAPI::_rpc(const std::string& method, const Json& params) const {
    try {
        _plain_http.check(LOGGER, "NZBGet", _url);
        Json body = Json::object();
        body["method"] = method;
        body["params"] = params.is_array() ? params : Json::array();
        auto request = remote::make_request("POST", _url + "/jsonrpc", 10s, _net);
        request.body = body.dump();
        request.headers.emplace_back("Content-Type", "application/json");
        request.headers.emplace_back("Authorization", "Basic " + remote::base64(_username + ":" + _password));
        const auto response = net::HttpClient::fetch(request);
        if (response.status != 200) return std::nullopt;
        Json answer = remote::decode_json(response.body);
        // Thrown inside the try so that the handler below logs it like a failed exchange.
        if (!answer.is_object()) throw std::runtime_error("NZBGet answer is not a JSON object");
        return answer;
    } catch (const std::exception& e) {
        // Of the methods sent here "append" alone hands over an NZB, so the hint about a possible
        // duplicate belongs to it. The base64 form is masked too, because it decodes straight back
        // to user name and password.
        const std::string unconfirmed = method == "append" ? remote::handoff_unconfirmed(e, "NZBGet") : std::string();
        log()->error("NZBGet RPC error ({}): {}{}", method,
                     remote::mask(e.what(), {_password, remote::base64(_username + ":" + _password)}), unconfirmed);
    }
    return std::nullopt;
}

bool NZBGetAPI::test_connection() const {
    const auto answer = _rpc("version");
    const Json* result = result_of(answer);
    if (!result) return false;
    // `get<std::string>` throws on another type, so a version that is not text is logged as its
    // JSON text.
    log()->info("NZBGet: Connected (v{})", result->is_string() ? result->get<std::string>() : result->dump());
    return true;
}

Json NZBGetAPI::append_params(const std::string& file_name, const std::string& content, const std::string& category,
                              const std::string& password, int priority) {
    Json pp = Json::array();
    // NZBGet reads each member of a parameter object as one name and value.
    if (!password.empty()) pp.push_back(Json{{"*Unpack:Password", password}});
    // The server reads these by position, so the order must stay. File "a.nzb" with the content
    // "M" and defaults gives ["a.nzb", "TQ==", "", 0, false, false, "", 0, "SCORE", []].
    return Json::array({file_name, remote::base64(content), category, priority, false, false, "", 0, "SCORE", pp});
}

std::optional<std::int64_t> NZBGetAPI::send_nzb(const std::filesystem::path& nzb_path, const std::string& category,
                                                const std::string& password, int priority) const {
    std::string content;
    try {
        // Read before the exchange: an unreadable file sends no request.
        content = remote::read_file_bytes(nzb_path);
    } catch (const std::exception& e) {
        log()->error("NZBGet: Send NZB error: {}", remote::mask(e.what(), {_password, password}));
        return std::nullopt;
    }
    const auto answer =
        _rpc("append", append_params(nzb_path.filename().string(), content, category, password, priority));
    const Json* result = result_of(answer);
    // Text, a boolean or a fraction is no ID; 0 and negative numbers are dropped below.
    if (!result || !result->is_number_integer()) return std::nullopt;
    const auto id = result->get<std::int64_t>();
    if (id <= 0) return std::nullopt;
    log()->info("NZBGet: NZB sent → ID {}", id);
    return id;
}

std::vector<Json> NZBGetAPI::result_list(const std::optional<Json>& answer) const {
    const Json* result = result_of(answer);
    if (!result || !result->is_array()) return {};
    return {result->begin(), result->end()};
}

std::vector<Json> NZBGetAPI::get_queue() const {
    const auto answer = _rpc("listgroups");
    return result_list(answer);
}

std::vector<Json> NZBGetAPI::get_history(int limit) const {
    const auto answer = _rpc("history", Json::array({false}));
    auto all = result_list(answer);
    // Without this a limit of -1 would become a huge `std::size_t` and cut nothing; now it gives
    // an empty list. The cut is made here, after the whole history has arrived: of 50 entries a
    // limit of 20 keeps the first 20.
    if (limit < 0) limit = 0;
    if (all.size() > static_cast<std::size_t>(limit)) all.resize(static_cast<std::size_t>(limit));
    return all;
}

std::optional<Json> NZBGetAPI::get_status() const {
    const auto answer = _rpc("status");
    const Json* result = result_of(answer);
    if (!result || result->is_null()) return std::nullopt;
    return *result;
}

}  // namespace corvan

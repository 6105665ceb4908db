#pragma once

// Pieces shared by the NZB sources and the Newznab client: the one shape of an NZB
// request (http/https only, bounded redirects, no step down from https, capped body,
// time-out per network step, stop token), the test that a body is an NZB, and the
// subject match of a search hit, and the masking of a secret in error texts.
//
// Threads: pure functions. Failures: none of these throw; the caller makes the request.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/download/nzb_sources.h"
#include "app/net/http_client.h"
#include "engine/codec/nzb_reader.h"

namespace corvan::nzb_fetch {

// Whether `url` starts with "http://" or "https://" (any letter case).
bool is_http_url(std::string_view url);

// A GET of `url` that returns any status (the caller judges it): connect and each wait
// for data bounded by `timeout`, at most 5 redirects, https only when `url` is https,
// the body capped at MAX_NZB_BODY_BYTES. `user_agent` empty: no User-Agent header.
net::HttpRequest get_request(const std::string& url, const std::string& user_agent, std::chrono::seconds timeout,
                             const NzbNetOptions& net);

// The file entries of `body` when it parses as an NZB with at least one file.
std::optional<std::vector<NZBFile>> parse_nzb_body(std::string_view body);

// Whether one file subject contains `needle`, letter case ignored; an empty needle
// matches any NZB.
bool subjects_contain(const std::vector<NZBFile>& files, std::string_view needle);

// `text` masked by the one masker: every known secret and `secret` by value in each of their
// encodings (secret_mask::mask), then what its addresses carry by shape.
std::string mask_secret(std::string text, const std::string& secret);

}  // namespace corvan::nzb_fetch

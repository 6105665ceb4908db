#pragma once

// The secrets the program knows, masked by their value wherever text goes.
//
// A small registry holds the secret values of each source (a settings store registers its
// feeds' keys, the user ids and passwords in their addresses and the archive password at
// every load and change, see ConfigManager). `mask` replaces every known secret in a text
// by "***", in clear and in every encoding a text can give it: percent-encoded (either
// case, a blank also as "+"), HTML/XML-escaped ("&amp;", "&#38;", "&#x26;"), JSON-escaped
// ("\"", "\u0041"), and any mix of these. It is the one step every outgoing text passes:
// the log root (so every log output and the support page's copy of the log), the feed
// pages' texts and the events' data.
//
// `mask_addresses` masks by shape what an address may carry of a user's: the user info
// ("https://***@host") and every value after "?", "&", ";" or "#" inside an address, with
// or without a "?" before it ("/getnzb/1.nzb&i=***&r=***", "&amp;r=***", "/dl;passkey=***",
// "#apikey=***"). It is for texts made of addresses (the feeds' texts); the log root does
// not apply it, as other subsystems log public addresses with query values of their own.
//
// Threads: any thread; the registry locks itself and `mask` works on a snapshot of it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvan::secret_mask {

// Shorter values are not masked by value: "1" or "100" would mask every number of a text.
inline constexpr std::size_t MIN_SECRET_LENGTH = 4;

// Replaces the secrets registered under `source` (values shorter than MIN_SECRET_LENGTH
// are left out; an empty list drops the source).
void set_source(const std::string& source, std::vector<std::string> secrets);
void drop_source(const std::string& source);
// Every registered secret (each once), longest first.
std::vector<std::string> known();

// `text` with every known secret, and `extra` when given (whatever its length), masked
// by value in each of its encodings.
std::string mask(std::string_view text, std::string_view extra = {});
// `text` with `secret` masked by value in each of its encodings.
std::string mask_value(std::string_view text, std::string_view secret);
// `text` with the user info and the values of every address masked by shape.
std::string mask_addresses(std::string_view text);

// Percent-decoding of a query's text ("+" as a blank), as a form decoder reads it.
std::string percent_decoded(std::string_view text);

// What an address carries of a user's: the user name and password of its user info and
// the value of each key in its query, fragment and path parameters (decoded and as
// written), except the keys that only shape a request ("t", "num", "cat", ...).
std::vector<std::string> address_secrets(std::string_view url);

}  // namespace corvan::secret_mask

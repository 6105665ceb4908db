#pragma once

// The secrets the program knows, masked by their value wherever text goes.
//
// A small registry holds the secret values of each source (a settings store registers its
// feeds' keys, the credentials in their addresses and the archive password at every load and
// change, see ConfigManager; an address the user hands over registers its credentials for
// the run, take_addresses). `mask` replaces every known secret in a text by "***", in clear
// and in every spelling a text can give it, each character on its own and in any mix:
// the bytes in clear or percent-encoded (either case, a blank also as "+"), an HTML/XML
// character reference (decimal "&#228;", hex "&#xE4;", the five of XML and the Latin-1
// names of HTML, "&auml;"), a JSON escape ("\"", "\\", "\/", "\u00e4", a surrogate pair
// beyond the first plane). The clear reading is always one of them: a secret "ab%25cd" or
// "a&amp;bc" is masked as written too. It is the one step every outgoing text passes: the
// log root (so every log output, standard error and the support page's copy of the log),
// the feed and download pages' texts and the events' data.
//
// `mask_addresses` masks by shape what an address may carry of a user's: the user info
// ("https://***@host") and every value after "?", "&", ";" or "#" inside an address, with
// or without a "?" before it ("/getnzb/1.nzb&i=***&r=***", "&amp;r=***", "/dl;passkey=***",
// "#apikey=***"). It is for texts made of addresses (the feeds' and the download page's
// texts, a start's arguments); the log root does not apply it, as other subsystems log
// public addresses with query values of their own.
//
// Which values of an address are registered by value (address_secrets): the user info and
// the values of the keys that name a credential (key, apikey, api_key, r, passkey, token,
// access_token, auth, sig, pass, password, user, username, uid, i), and of any other key
// only a generated token (random_enough: letters and digits mixed, no word separators, so
// never a release or file name). Of the credentials, a number shorter than
// MIN_NUMERIC_SECRET_LENGTH is never registered ("uid=2026" would hide every year "2026" of a
// text; a user id of five digits or more is, at the cost of masking such a number elsewhere),
// nor a word of letters only shorter than MIN_WORD_SECRET_LENGTH ("user=admin", "key=true")
// or one every form fills in ("user=anonymous"); nor is an ordinary value ("mode=full",
// "lang=english", "q=The.Expanse.S01E01.1080p"): inside an address these are masked by shape
// alone.
//
// A hand-over registers at most MAX_SECRETS_PER_HANDOVER values (the first), and
// HANDED_SOURCE holds at most MAX_HANDED_SECRETS (the oldest go first): every text masked
// by value costs its length times the number of secrets, so no intake may grow that number
// without bound.
//
// Both run in time linear in the text (for a given set of secrets).
//
// Threads: any thread; the registry locks itself and `mask` works on a snapshot of it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvan::secret_mask {

// Shorter values are not masked by value: "1" or "100" would mask every number of a text.
inline constexpr std::size_t MIN_SECRET_LENGTH = 4;
// An all-digit credential ("uid=48213") is masked by value from this length on only.
inline constexpr std::size_t MIN_NUMERIC_SECRET_LENGTH = 5;

// A credential of letters only is masked by value from this length on only.
inline constexpr std::size_t MIN_WORD_SECRET_LENGTH = 8;

// Values at least this long, of letters and digits only and both (base64 padding aside),
// that change between letter and digit at least once per RANDOM_SECRET_CHANGES characters
// and have at least RANDOM_SECRET_BITS bits of Shannon entropy per character, count as a
// credential whatever their key.
inline constexpr std::size_t RANDOM_SECRET_LENGTH = 16;
inline constexpr std::size_t RANDOM_SECRET_CHANGES = 4;
inline constexpr double RANDOM_SECRET_BITS = 3.5;

// What one hand-over registers at most, and what HANDED_SOURCE holds at most.
inline constexpr std::size_t MAX_SECRETS_PER_HANDOVER = 32;
inline constexpr std::size_t MAX_HANDED_SECRETS = 128;

// The source under which the credentials of the addresses the user handed over are kept.
inline const std::string HANDED_SOURCE = "handed-over addresses";

// Replaces the secrets registered under `source` (values shorter than MIN_SECRET_LENGTH
// are left out; an empty list drops the source).
void set_source(const std::string& source, std::vector<std::string> secrets);
void drop_source(const std::string& source);
// Adds secrets to those registered under `source` (values shorter than MIN_SECRET_LENGTH
// are left out).
void add_to_source(const std::string& source, std::vector<std::string> secrets);
// Registers secrets the user handed over (an address's credentials, a link's password) for
// the rest of the run under HANDED_SOURCE: the first MAX_SECRETS_PER_HANDOVER of them, the
// source keeping the newest MAX_HANDED_SECRETS.
void take_secrets(std::vector<std::string> secrets);
// Every registered secret (each once), longest first.
std::vector<std::string> known();

// `text` with every known secret, and `extra` when given (whatever its length), masked
// by value in each of its encodings.
std::string mask(std::string_view text, std::string_view extra = {});
// `text` with `secret` masked by value in each of its encodings.
std::string mask_value(std::string_view text, std::string_view secret);
// `text` with the user info and the values of every address masked by shape.
std::string mask_addresses(std::string_view text);

// Percent-decoding of a query's text ("+" as a blank unless !plus_as_blank), as a form
// decoder reads it.
std::string percent_decoded(std::string_view text, bool plus_as_blank = true);

// The credentials an address carries, decoded and as written: the user name and password of
// its user info and the values of its query, fragment and path parameters whose key names
// a credential or that are random enough to be one; never a number shorter than
// MIN_NUMERIC_SECRET_LENGTH nor a short or common word (see above).
std::vector<std::string> address_secrets(std::string_view url);
// Whether `value` looks like a generated credential: RANDOM_SECRET_LENGTH letters and
// digits or more (up to two "=" of base64 padding after them), both, changing between the
// two at least once per RANDOM_SECRET_CHANGES characters, with at least RANDOM_SECRET_BITS
// bits of entropy per character.
bool random_enough(std::string_view value);

// The addresses in a text: each "scheme://" to the next blank, quote or bracket after its
// authority (a bracketed IPv6 host, "https://[2001:db8::5]:5076/...", is the address's).
std::vector<std::string_view> addresses_in(std::string_view text);
// `text` masked by value (mask) and by shape (mask_addresses).
std::string mask_address_text(std::string_view text);
// A text the user handed over (a start's arguments, the download page's address, the
// clipboard's): the credentials of every address in it are registered by value for the
// rest of the run (take_secrets), and the text comes back masked (mask_address_text).
std::string take_addresses(std::string_view text);

}  // namespace corvan::secret_mask

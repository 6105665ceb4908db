#pragma once

// Reader of nzblnk: links ("nzblnk:?t=Title&h=Header&p=Password&g=group"), the
// way forum posts name a download without carrying the NZB.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvan {

struct NzblnkLink {
    std::string title;
    std::string header;
    std::string password;
    std::string group;

    bool operator==(const NzblnkLink&) const = default;
};

// The parsed link, or none when the text is not a link or names neither a
// title nor a header. Never throws for any text; the password is never logged.
std::optional<NzblnkLink> parse_nzblnk(std::string_view uri);

// The first element of a list, or the empty text.
std::string _first(const std::vector<std::string>& lst);

// The link with the value of every password field replaced by "***", for logs.
std::string mask_nzblnk_password(std::string_view link);

// The link (scheme, "//" and "?" kept as written) without its password fields, for a
// text field that must not show the password. Other fields stay as written.
std::string strip_nzblnk_password(std::string_view link);

}  // namespace corvan

#include "utils/nzb_handler.h"

#include <cerrno>
#include <system_error>

#include <unistd.h>

#include "core/system/file_safety.h"
#include "core/system/logging.h"
#include "core/system/text.h"

namespace corvan {

namespace fs = std::filesystem;

CORVAN_MODULE_LOGGER("src.utils.nzb_handler")

namespace {

constexpr int MAX_NAME_ATTEMPTS = 10000;

// Longest file name the folder's file system takes, in bytes.
std::size_t name_max_of(const fs::path& dir) {
    errno = 0;
    const long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    return n > 0 ? static_cast<std::size_t>(n) : 255;
}

// The first `max_bytes` bytes of `text`, never ending inside a UTF-8 sequence.
std::string cut_utf8(const std::string& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

}  // namespace

std::string NZBHandler::tagged_name(const std::string& stem, const std::string& password) {
    return stem + " {{ " + password + " }}.nzb";
}

std::optional<NZBHandler::PasswordNameFlaw> NZBHandler::password_name_flaw(const std::string& password) {
    using Kind = PasswordNameFlaw::Kind;
    if (password.find('\0') != std::string::npos) return PasswordNameFlaw{Kind::Nul};
    for (char c : {'/', '\\', ':'}) {
        if (password.find(c) != std::string::npos) return PasswordNameFlaw{Kind::Character, c};
    }
    // A "{{" or "}}" inside would end the name's tag early or open another: the name would
    // read back as another password, with a piece of this one outside the tag.
    for (char c : {'{', '}'}) {
        if (password.find(std::string(2, c)) != std::string::npos) return PasswordNameFlaw{Kind::Character, c};
    }
    if (password.find("..") != std::string::npos) return PasswordNameFlaw{Kind::DotDot};
    if (password.size() > MAX_PASSWORD_NAME_BYTES) return PasswordNameFlaw{Kind::TooLong};
    return std::nullopt;
}

std::optional<std::string> NZBHandler::password_name_problem(const std::string& password) {
    const auto flaw = password_name_flaw(password);
    if (!flaw) return std::nullopt;
    switch (flaw->kind) {
        case PasswordNameFlaw::Kind::Nul:
            return "The archive password contains a NUL character and cannot be part of the NZB file name";
        case PasswordNameFlaw::Kind::Character: {
            const bool pair = flaw->character == '{' || flaw->character == '}';
            return std::string("The archive password contains '") + std::string(pair ? 2 : 1, flaw->character) +
                   "' and cannot be part of the NZB file name";
        }
        case PasswordNameFlaw::Kind::DotDot:
            return "The archive password contains '..' and cannot be part of the NZB file name";
        case PasswordNameFlaw::Kind::TooLong:
            break;
    }
    return "The archive password is longer than " + std::to_string(MAX_PASSWORD_NAME_BYTES) +
           " bytes and cannot be part of the NZB file name";
}

namespace {

// The next "{{ ... }}" tag of `text` at or after `from`: [open, end). A tag runs from its
// "{{" to the last "}}" before the next "{{" (or the end of the text), so a password that
// itself holds "}}" ("x {{ a}}b }}") stays whole inside its tag; none without a "}}".
std::optional<std::pair<std::size_t, std::size_t>> next_tag(std::string_view text, std::size_t from) {
    for (auto open = text.find("{{", from); open != std::string_view::npos;) {
        const auto next_open = text.find("{{", open + 2);
        const std::string_view span =
            text.substr(open + 2, next_open == std::string_view::npos ? std::string_view::npos : next_open - open - 2);
        const auto close = span.rfind("}}");
        if (close != std::string_view::npos) return std::make_pair(open, open + 2 + close + 2);
        open = next_open;  // a "{{" without its "}}": the next one may open a tag
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> NZBHandler::password_from_name(const std::string& file_name) {
    std::optional<std::string> found;
    for (auto tag = next_tag(file_name, 0); tag; tag = next_tag(file_name, tag->second)) {
        found = trim(std::string_view(file_name).substr(tag->first + 2, tag->second - tag->first - 4));
        if (!found->empty()) break;  // an empty tag ("{{}}") carries none: the next one may
    }
    return found;
}

std::string NZBHandler::hide_password(std::string_view text, const std::string& password) {
    // The known password first: a tag cut differently from it (a "}}" inside) cannot leave
    // a piece of it behind.
    std::string in(text);
    if (!password.empty()) {
        for (auto pos = in.find(password); pos != std::string::npos; pos = in.find(password, pos + 3)) {
            in.replace(pos, password.size(), "***");
        }
    }
    std::string out;
    out.reserve(in.size());
    std::size_t at = 0;
    while (const auto tag = next_tag(in, at)) {
        out.append(in, at, tag->first - at);
        out.append("{{ *** }}");
        at = tag->second;
    }
    out.append(in, at, std::string::npos);
    return out;
}

std::string NZBHandler::without_password(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t at = 0;
    bool cut = false;
    while (const auto tag = next_tag(name, at)) {
        out.append(name.substr(at, tag->first - at));
        // The blanks on both sides of a tag become one.
        while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
        out.push_back(' ');
        cut = true;
        at = tag->second;
        while (at < name.size() && (name[at] == ' ' || name[at] == '\t')) ++at;
    }
    out.append(name.substr(at));
    return cut ? trim(out) : std::string(name);
}

fs::path NZBHandler::tag_with_password(const fs::path& nzb_path, const std::string& password,
                                       const fs::path& output_dir, const std::optional<std::string>& given_stem) {
    if (auto problem = password_name_problem(password)) {
        throw NzbNameError(*problem);
    }
    fs::create_directories(output_dir);
    const std::string stem = given_stem ? *given_stem : nzb_path.stem().string();

    std::error_code ec;
    if (!fs::is_regular_file(nzb_path, ec)) {
        throw fs::filesystem_error("NZB file not found", nzb_path, std::make_error_code(std::errc::no_such_file_or_directory));
    }

    // The source is moved under the first free name. A rename within one file
    // system is atomic and never replaces; across file systems a copy is placed
    // the same way and the source removed afterwards.
    // A name longer than the file system takes would make the move fail after the upload
    // has finished; the stem gives way (cut at a character boundary), the password never.
    const std::size_t name_max = name_max_of(output_dir);
    auto candidate = [&](int n) {
        const std::string suffix = n == 1 ? std::string() : " (" + std::to_string(n) + ")";
        const std::size_t fixed = tagged_name(suffix, password).size();
        if (fixed + 1 > name_max) {
            throw NzbNameError("The archive password is too long to be part of the NZB file name");
        }
        return tagged_name(cut_utf8(stem, name_max - fixed) + suffix, password);
    };

    // move_no_replace flushes a copy across file systems before the source goes.
    fs::path dest;
    for (int n = 1; n <= MAX_NAME_ATTEMPTS && dest.empty(); ++n) {
        const fs::path candidate_path = output_dir / candidate(n);
        if (file_safety::move_no_replace(nzb_path, candidate_path)) dest = candidate_path;
    }
    if (dest.empty()) {
        throw fs::filesystem_error("no free NZB file name", output_dir / tagged_name(stem, "***"),
                                   std::make_error_code(std::errc::file_exists));
    }

    // Not even the password's length or its first and last character are shown.
    log()->info("NZB tagged: {}", hide_password(dest.filename().string()));
    return dest;
}

}  // namespace corvan

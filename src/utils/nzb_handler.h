#pragma once

// Gives a finished upload's NZB its final name, which carries the archive
// password: "<stem> {{ <password> }}.nzb".

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvan {

// The password cannot be part of a file name (path characters).
class NzbNameError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class NZBHandler {
public:
    // Moves nzb_path into output_dir (created when missing) under its
    // password-tagged name and returns the new path. An NZB already there is
    // never replaced: the new one gets the first free name "<stem> (2) {{ ... }}.nzb",
    // "<stem> (3) ...". A password that holds '/', '\\', ':', NUL or "..", or is
    // too long for a file name, is refused with NzbNameError before anything is
    // moved; a stem that would make the name too long for the file system is cut
    // (at a character boundary). Other errors of the file system reach the caller.
    // `stem` names the NZB in place of nzb_path's own stem (a working file whose name says
    // nothing, written beside its place).
    static std::filesystem::path tag_with_password(const std::filesystem::path& nzb_path,
                                                   const std::string& password,
                                                   const std::filesystem::path& output_dir,
                                                   const std::optional<std::string>& stem = std::nullopt);

    // The tagged file name for a stem and a password.
    static std::string tagged_name(const std::string& stem, const std::string& password);

    // Longest password carried in an NZB file name: with the tag around it, it leaves
    // room in a 255-byte file name for a stem and a " (n)" suffix.
    static constexpr std::size_t MAX_PASSWORD_NAME_BYTES = 200;

    // What keeps a password out of an NZB file name: a NUL, one of '/', '\\', ':' (in
    // `character`), a "{{" or "}}" (`character` '{' or '}': it would break the name's tag),
    // "..", or more than MAX_PASSWORD_NAME_BYTES bytes.
    struct PasswordNameFlaw {
        enum class Kind { Nul, Character, DotDot, TooLong };
        Kind kind;
        char character = 0;
    };
    static std::optional<PasswordNameFlaw> password_name_flaw(const std::string& password);

    // Why a password cannot be carried in an NZB file name (the flaw above in words),
    // or none when it can. Meant for callers that want to refuse such a password before
    // packing.
    static std::optional<std::string> password_name_problem(const std::string& password);

    // The password carried in a tagged name: the text of its first tag that is not empty,
    // blanks at both ends removed (empty when every tag is empty); none without a tag. A tag runs from its "{{" to the last "}}" before the
    // next "{{" (or the end), so a password holding "}}" reads back whole and a name
    // carrying the tag twice ("X {{ pw }} {{ pw }}") gives it once.
    static std::optional<std::string> password_from_name(const std::string& file_name);

    // `text` (a name, a path or an error text holding them) with every occurrence of
    // `password` replaced by "***" and then every "{{ ... }}" tag by "{{ *** }}": the form in
    // which a tagged name may be shown in a table row or a log line.
    static std::string hide_password(std::string_view text, const std::string& password = {});

    // `name` with every "{{ ... }}" tag taken out, the blanks where a tag stood folded into
    // one and blanks at both ends removed: the name of what an NZB holds (its content
    // folder, its content name), which never carries the password.
    static std::string without_password(std::string_view name);
};

}  // namespace corvan

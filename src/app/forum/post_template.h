#pragma once

// Post data of a finished upload and the placeholder rendering of posting templates.
//
// Rendering is one pass over the template: each "{key}" of the post data is replaced by
// its value, and a value is never searched again (a file named "x {password}" does not
// pull the password in). Values are escaped for the template's format: HTML escapes
// "&<>\"'", BBCode writes "[" and "]" as character references so a value cannot open or
// close a tag; a placeholder inside a link (a run of text that begins with a scheme such
// as "nzblnk:" or "https:") is percent-encoded instead. Subjects are plain text: line
// breaks become blanks.
//
// Threads: any; pure functions.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvan::forum {

// The ten values of one finished upload, in this order: title, filename, password,
// header, filesize, nzb_name, date, newsgroup, description, nfo_content.
using TemplateData = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* PLACEHOLDER_NAMES[] = {"title",    "filename", "password",  "header",      "filesize",
                                                   "nzb_name", "date",     "newsgroup", "description", "nfo_content"};

enum class TemplateFormat { BBCode, HTML, Text };

// "HTML" is HTML; anything else is BBCode.
TemplateFormat format_from_name(std::string_view name);

std::string render_template(std::string_view tpl, const TemplateData& data, TemplateFormat format);

}  // namespace corvan::forum

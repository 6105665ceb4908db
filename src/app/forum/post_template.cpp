#include "app/forum/post_template.h"

#include <cctype>

#include "app/forum/charset.h"

namespace corvan::forum {

namespace {

std::string escape(std::string_view value, TemplateFormat format) {
    std::string out;
    for (char c : value) {
        switch (format) {
            case TemplateFormat::HTML:
                switch (c) {
                    case '&': out += "&amp;"; break;
                    case '<': out += "&lt;"; break;
                    case '>': out += "&gt;"; break;
                    case '"': out += "&quot;"; break;
                    case '\'': out += "&#39;"; break;
                    default: out += c;
                }
                break;
            case TemplateFormat::BBCode:
                if (c == '[') {
                    out += "&#91;";
                } else if (c == ']') {
                    out += "&#93;";
                } else {
                    out += c;
                }
                break;
            case TemplateFormat::Text:
                out += (c == '\r' || c == '\n') ? ' ' : c;
                break;
        }
    }
    return out;
}

bool is_delimiter(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '[' || c == ']' || c == '"' || c == '\'' || c == '<' ||
           c == '>';
}

// Whether position `pos` of the output lies inside a link: the text since the last
// delimiter begins with "scheme:".
bool inside_link(const std::string& out) {
    std::size_t start = out.size();
    while (start > 0 && !is_delimiter(out[start - 1])) --start;
    // "[url=https://..." : the link starts after "=".
    std::string_view run(out.data() + start, out.size() - start);
    if (const auto eq = run.find('='); eq != std::string_view::npos && run.find(':') > eq &&
                                       run.substr(0, eq).find_first_of("/?&") == std::string_view::npos) {
        run.remove_prefix(eq + 1);
    }
    std::size_t i = 0;
    if (run.empty() || !std::isalpha(static_cast<unsigned char>(run[0]))) return false;
    while (i < run.size() && (std::isalnum(static_cast<unsigned char>(run[i])) || run[i] == '+' || run[i] == '-' || run[i] == '.')) ++i;
    if (i >= run.size() || run[i] != ':') return false;
    // "http://...", or a scheme that has no "//" part ("nzblnk:?t=...", "magnet:?xt=...").
    if (run.substr(i, 3) == "://") return true;
    std::string scheme;
    for (char c : run.substr(0, i)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "nzblnk" || scheme == "magnet" || scheme == "mailto" || scheme == "news";
}

}  // namespace

TemplateFormat format_from_name(std::string_view name) {
    return name == "HTML" ? TemplateFormat::HTML : TemplateFormat::BBCode;
}

std::string render_template(std::string_view tpl, const TemplateData& data, TemplateFormat format) {
    std::string out;
    out.reserve(tpl.size() + 256);
    std::size_t i = 0;
    while (i < tpl.size()) {
        if (tpl[i] == '{') {
            const auto close = tpl.find('}', i + 1);
            if (close != std::string_view::npos) {
                const std::string_view key = tpl.substr(i + 1, close - i - 1);
                const std::pair<std::string, std::string>* found = nullptr;
                for (const auto& entry : data) {
                    if (entry.first == key) {
                        found = &entry;
                        break;
                    }
                }
                if (found) {
                    if (format != TemplateFormat::Text && inside_link(out)) {
                        out += percent_encode(found->second);
                    } else {
                        out += escape(found->second, format);
                    }
                    i = close + 1;
                    continue;
                }
            }
        }
        out += tpl[i++];
    }
    return out;
}

}  // namespace corvan::forum

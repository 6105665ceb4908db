#include "app/watch/watch_paths.h"

#include <algorithm>
#include <cctype>

#include "core/system/file_safety.h"

namespace fs = std::filesystem;

namespace corvan::watch {

namespace {

std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& c : p.lexically_normal()) {
        if (!c.empty()) parts.push_back(c.string());  // a trailing separator gives an empty one
    }
    return parts;
}

}  // namespace

bool path_within(const fs::path& folder, const fs::path& item) {
    if (folder.empty()) return false;
    const auto f = components(folder);
    const auto i = components(item);
    if (f.size() > i.size()) return false;
    for (std::size_t k = 0; k < f.size(); ++k) {
        if (f[k] != i[k]) return false;
    }
    return true;
}

std::optional<std::vector<std::string>> newsgroups_for(const Json& map, const fs::path& item) {
    if (!map.is_object()) return std::nullopt;
    std::optional<std::vector<std::string>> best;
    std::size_t best_depth = 0;
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (!it->is_array() || !path_within(it.key(), item)) continue;
        const std::size_t depth = components(it.key()).size();
        if (best && depth <= best_depth) continue;
        std::vector<std::string> groups;
        for (const auto& g : *it) {
            if (g.is_string()) groups.push_back(g.get<std::string>());
        }
        best = std::move(groups);
        best_depth = depth;
    }
    return best;
}

bool unfinished_name(std::string_view name) {
    static constexpr std::string_view SUFFIXES[] = {".part", ".crdownload", ".partial", ".!qb", ".tmp"};
    if (name.starts_with(".~") || name.starts_with("~$") || file_safety::is_partial_name(name)) return true;
    const auto ends_with = [name](std::string_view suffix) {
        if (name.size() <= suffix.size()) return false;
        const auto tail = name.substr(name.size() - suffix.size());
        return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
        });
    };
    return std::any_of(std::begin(SUFFIXES), std::end(SUFFIXES), ends_with);
}

}  // namespace corvan::watch

#pragma once

// Path rules of the watch folders: whether an item lies in a folder (whole path
// components, so /data/up never contains /data/upload/x) and which folder's newsgroups an
// item gets (the longest matching folder wins, whatever the stored order).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/system/json.h"

namespace corvan::watch {

// True when `item` is `folder` or lies below it, compared component by component after
// lexical normalisation (a trailing separator does not matter; links are not resolved).
bool path_within(const std::filesystem::path& folder, const std::filesystem::path& item);

// The value of the entry of `map` (folder text -> list of newsgroup names) whose folder is
// the longest one containing `item`; nothing when no folder contains it. An empty list or
// the marker list ["__none__"] is returned as stored.
std::optional<std::vector<std::string>> newsgroups_for(const Json& map, const std::filesystem::path& item);

// True when `name` marks a download or copy still running: it ends in ".part",
// ".crdownload", ".partial", ".!qB" or ".tmp" (any letter case), or begins with ".~" or
// "~$", or is the program's own partial name (file_safety::is_partial_name: a download or
// move filling it). Such an entry is renamed when it is complete.
bool unfinished_name(std::string_view name);

}  // namespace corvan::watch

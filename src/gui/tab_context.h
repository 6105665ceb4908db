#pragma once

// TabContext: what every page of the main window is built from. The window fills one
// record before it builds the first page and hands the same record to every page
// constructor. A missing entry is a null pointer (or an empty path); pages treat it as none.
// The objects behind the pointers belong to start-up and outlive the window.
//
// Pages that own timers give each one an object name of the form "_<name>_timer" and the
// page as parent; the window stops exactly those timers when it closes for good.

#include <filesystem>
#include <string_view>

#include <QString>

#include "i18n/translator.h"

namespace corvan {

class ConfigManager;
class Database;
class SecurityManager;

struct TabContext {
    ConfigManager* config = nullptr;
    Database* database = nullptr;
    SecurityManager* security = nullptr;
    std::filesystem::path app_root;
    std::filesystem::path data_dir;
    Translator* tr = nullptr;

    // The translated text of `key` (the key itself without a translator).
    QString t(std::string_view key, const TrArgs& values = {}) const;
};

}  // namespace corvan

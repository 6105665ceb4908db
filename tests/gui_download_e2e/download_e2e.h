#pragma once

// What the download page's end-to-end tests share: one release posted to INN per test
// program, settings that point the download side at INN and at the test's folders, and
// the download queue file as the program leaves it behind.
//
// Threads: the test's main thread. Failures: posting throws std::runtime_error.

#include <algorithm>
#include <filesystem>
#include <string>

#include "app/download/download_task.h"
#include "core/settings/config_manager.h"
#include "core/settings/provider.h"
#include "support/inn.h"
#include "support/inn_release.h"
#include "support/scratch_dir.h"

namespace corvan::dl_e2e {

inline constexpr const char* ARCHIVE_PASSWORD = "Inn-Test pw!";
// The NZB's file name as a user keeps it: the archive password in braces.
inline constexpr const char* NZB_NAME = "Release {{Inn-Test pw!}}.nzb";

// One release posted per test program; every case downloads it through its own NZB.
inline const test::PostedRelease& posted_release() {
    static testing::ScratchDir work("corvan-dl-e2e-post");
    static const test::PostedRelease release = test::post_protected_release(work.path(), ARCHIVE_PASSWORD, 7);
    return release;
}

// INN over TLS with login as the only provider; downloads, the engine's temporary files
// and the NZB cache in folders below `root`. The page's engine trusts the test CA through
// SSL_CERT_FILE, which the caller sets in the environment the download runs in.
inline void point_downloads_at_inn(ConfigManager& cfg, const std::filesystem::path& root) {
    ProviderRecord inn;
    inn.name = "Local INN";
    inn.host = test::INN_TLS_HOST;
    inn.port = test::INN_TLS_PORT;
    inn.ssl = true;
    inn.connections = 4;
    inn.username = test::INN_USER;
    inn.password = test::INN_PASSWORD;
    write_providers(cfg, {inn});
    cfg.update(Json{{"download_dir", (root / "downloads").string()},
                    {"dl_temp_dir", (root / "dl_tmp").string()},
                    {"dl_nzb_dir", (root / "nzb_cache").string()},
                    // The disk guards judge this machine's disk, not the download; their own
                    // tests cover them.
                    {"dl_disk_guard_enabled", false}});
}

// The entries of a download queue file (dl_queue.json); none while it is missing or
// unreadable.
inline Json queue_entries(const std::filesystem::path& file) {
    const Json parsed = Json::parse(testing::read_file(file), nullptr, false);
    return parsed.is_array() ? parsed : Json::array();
}

// True once the queue file lists `count` tasks and every one has reached its end state.
// The page writes that state when the download's last step is over, so a window closed
// after it finds no download running (the payload file alone appears before the
// download's last steps, the program would then rightly ask before quitting).
inline bool queue_ended(const std::filesystem::path& file, std::size_t count) {
    const Json q = queue_entries(file);
    return q.size() == count && std::all_of(q.begin(), q.end(), [](const Json& e) {
               return e.is_object() && is_final_status(e.value("status", std::string()));
           });
}

}  // namespace corvan::dl_e2e

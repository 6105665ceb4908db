// The controller's forum auto-post: after each finished upload, the post data of the
// upload go to the manual queue of the poster page (one signal per manual profile) and to
// the auto-post worker (one job with every automatic profile).

#include <QJsonDocument>

#include <chrono>
#include <ctime>

#include "app/app_controller.h"
#include "app/forum/forum_auto_poster.h"
#include "app/forum/forum_store.h"
#include "app/forum/post_template.h"
#include "core/settings/settings_keys.h"
#include "core/system/logging.h"
#include "engine/tasks/queue_manager.h"

CORVAN_MODULE_LOGGER("src.core.app_controller")

namespace corvan {

namespace {

// Converts by writing the record out as JSON text and letting Qt parse it again, so nested values
// arrive as QVariant maps and lists; a record that is not a JSON object gives an empty map.
QVariantMap to_variant_map(const Json& record) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(record.dump())).toVariant().toMap();
}

// The task's own newsgroups, else the configured ones (as the processor posts them).
std::string task_newsgroups(const UploadTask& task, const ConfigManager* config) {
    // Blank names and "__none__" are dropped before the emptiness test below, so a task list of
    // just "__none__" counts as no list and the configured groups apply. With "a.b" and "__none__"
    // the result is "a.b", and the configuration is not read.
    std::vector<std::string> groups;
    if (task.newsgroups) {
        for (const auto& g : *task.newsgroups) {
            if (!g.empty() && g != "__none__") groups.push_back(g);
        }
    }
    if (groups.empty() && config) {
        for (const auto& g : settings::get(config, settings::NEWSGROUPS)) {
            if (!g.empty() && g != "__none__") groups.push_back(g);
        }
    }
    std::string out;
    // The comma goes in front of each name but the first: "a.b" and "c.d" give "a.b,c.d", and no
    // groups give an empty text.
    for (const auto& g : groups) out += (out.empty() ? "" : ",") + g;
    return out;
}

std::string local_date() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    // localtime_r fills the caller's own struct, so the result does not depend on the static
    // buffer that localtime shares between threads.
    localtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &tm);
    return buffer;
}

}  // namespace

// Sorts the enabled profiles by mode first, so the post data are built only if some profile will
// use them. A profile whose mode is neither "auto" nor "manual" gets nothing.
void AppController::_trigger_auto_post(const UploadTask& task) {
    try {
        Json autos = Json::array();
        std::vector<Json> manuals;
        for (const auto& profile : forum::read_profiles(_config)) {
            if (!forum::profile_enabled(profile)) continue;
            const std::string mode = forum::normalize_mode(profile);
            if (mode == "auto") autos.push_back(profile);
            if (mode == "manual") manuals.push_back(profile);
        }
        if (autos.empty() && manuals.empty()) return;
        // Also the base of nzb_name below: header "abc" gives "abc.nzb".
        const std::string header = task.header_name_used().value_or(task.original_name);
        const forum::TemplateData data{
            {"title", task.original_name},
            {"filename", task.source_path.empty() ? task.original_name : task.source_path.filename().string()},
            {"password", task.password_used().value_or("")},
            {"header", header},
            {"filesize", _format_size(task.file_size)},
            {"nzb_name", header + ".nzb"},
            {"date", local_date()},
            {"newsgroup", task_newsgroups(task, _config)},
            {"description", ""},
            {"nfo_content", ""}};
        QVariantMap data_map;
        for (const auto& [key, value] : data) data_map.insert(QString::fromStdString(key), QString::fromStdString(value));
        for (const auto& profile : manuals) {
            emit forum_post_queued(data_map, to_variant_map(profile));
            log()->info("Post queued (manual): '{}' → {}", task.original_name, forum::text_field(profile, "name", "?"));
        }
        // Skipped when there are just manual profiles, so the worker gets no job without a
        // profile. The move is the last use of autos.
        if (!autos.empty()) _forum_poster->enqueue(data, std::move(autos));
    } catch (const std::exception& e) {
        // Errors end here and do not reach the caller; manual posts already signalled stay queued.
        log()->error("Forum auto-post failed: {}", e.what());
    }
}

}  // namespace corvan

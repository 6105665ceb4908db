#include "app/feeds/feed_handoff.h"

#include <QVariantMap>

#include "core/system/logging.h"

CORVAN_MODULE_LOGGER("src.core.app_controller")

namespace corvan::feeds {

QVariantList entries_to_variant(const std::vector<PollEntry>& entries) {
    QVariantList out;
    for (const auto& e : entries) {
        QVariantMap m;
        m["nzb_path"] = QString::fromStdString(e.nzb_path.string());
        m["dl_dir"] = QString::fromStdString(e.dl_dir);
        m["title"] = QString::fromStdString(e.title);
        m["size_str"] = QString::fromStdString(e.size_str);
        m["guid"] = QString::fromStdString(e.guid);
        m["kind"] = e.kind == FeedKind::Rss ? QStringLiteral("rss") : QStringLiteral("newznab");
        out.push_back(m);
    }
    return out;
}

std::vector<PollEntry> entries_from_variant(const QVariantList& list) {
    std::vector<PollEntry> out;
    for (const QVariant& v : list) {
        const QVariantMap m = v.toMap();
        PollEntry e;
        e.nzb_path = m.value("nzb_path").toString().toStdString();
        e.dl_dir = m.value("dl_dir").toString().toStdString();
        e.title = m.value("title").toString().toStdString();
        e.size_str = m.value("size_str").toString().toStdString();
        e.guid = m.value("guid").toString().toStdString();
        e.kind = m.value("kind").toString() == QLatin1String("newznab") ? FeedKind::Newznab : FeedKind::Rss;
        if (!e.nzb_path.empty()) out.push_back(std::move(e));
    }
    return out;
}

std::vector<PollEntry> hand_off(const std::vector<PollEntry>& entries, const QueueNzb& queue,
                                const std::filesystem::path& data_dir) {
    std::vector<PollEntry> queued;
    for (const auto& e : entries) {
        try {
            queue(QString::fromStdString(e.nzb_path.string()),
                  e.dl_dir.empty() ? std::filesystem::path() : std::filesystem::path(e.dl_dir));
            queued.push_back(e);
        } catch (const std::exception& ex) {
            log()->error("Auto-enqueue error: {}", ex.what());
        } catch (...) {
            log()->error("Auto-enqueue error.");
        }
    }
    try {
        mark_handed_off(data_dir, queued);
    } catch (const std::exception& ex) {
        log()->error("Feed history update failed: {}", ex.what());
    }
    return queued;
}

}  // namespace corvan::feeds

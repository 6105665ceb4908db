#include "app/feeds/feed_poll.h"

#include <unordered_set>

#include "app/feeds/feed_history.h"
#include "core/system/logging.h"

CORVAN_MODULE_LOGGER("src.engine.newznab_poller")

namespace corvan::feeds {

namespace fs = std::filesystem;

fs::path history_path(const fs::path& data_dir, FeedKind kind) {
    return data_dir / (kind == FeedKind::Rss ? RSS_HISTORY_FILE : NZN_HISTORY_FILE);
}

PollOutcome poll_feed(const FeedRecord& record, const PollOptions& options) {
    PollOutcome out;
    try {
        const bool newznab = record.kind == FeedKind::Newznab;
        const std::string url =
            newznab ? build_rss_feed_url(record.url, record.api_key, record.categories, record.limit) : record.url;
        if (newznab) log()->info("Newznab polling: {}", mask_feed_secrets(record.url, record.api_key));
        std::string body;
        try {
            body = fetch_feed(url, options.net);
        } catch (const std::exception& e) {
            out.error = mask_feed_secrets(e.what(), record.api_key);
            log()->error("{} poll error: {}", newznab ? "Newznab" : "RSS [" + record.display_name() + "]", *out.error);
            return out;
        }
        ParsedFeed parsed = parse_rss(body);
        if (!parsed.well_formed) {
            log()->error("Newznab RSS parse error: {}", parsed.error);
        }
        out.total = static_cast<int>(parsed.items.size());

        const auto history = FeedHistory::open(history_path(options.data_dir, record.kind));
        std::vector<std::string> guids;
        guids.reserve(parsed.items.size());
        for (const auto& item : parsed.items) guids.push_back(item.guid);
        const std::vector<bool> seen = history->seen_flags(guids);
        std::vector<NewznabItem> fresh;
        std::unordered_set<std::string> taken;
        for (std::size_t i = 0; i < parsed.items.size(); ++i) {
            if (seen[i] || !taken.insert(parsed.items[i].guid).second) continue;
            fresh.push_back(std::move(parsed.items[i]));
        }
        out.new_count = static_cast<int>(fresh.size());
        if (fresh.empty()) {
            log()->debug("{}: no new items ({} in all).", newznab ? "Newznab" : "RSS", out.total);
            return out;
        }
        log()->info("{}: {} new item(s) found (of {} in all).", newznab ? "Newznab" : "RSS", fresh.size(),
                    out.total);

        FilterResult filtered = apply_filter(fresh, FeedItemFilter::of(record, options.limit_items && !newznab));
        if (options.record_rejected && !filtered.rejected.empty()) {
            std::vector<std::string> dropped;
            for (const auto& item : filtered.rejected) dropped.push_back(item.guid);
            history->add(dropped);
        }
        out.accepted = std::move(filtered.accepted);
        if (options.fetch_nzbs && !out.accepted.empty()) {
            const std::string dl_dir = record.dl_dir.empty() ? options.fallback_dl_dir : record.dl_dir;
            out.fetched = fetch_items(out.accepted, record.kind, dl_dir, options.data_dir, options.net);
        }
    } catch (const std::exception& e) {
        out.error = mask_feed_secrets(e.what(), record.api_key);
        log()->error("Feed poll of {} failed: {}", record.display_name(), *out.error);
    }
    return out;
}

std::vector<PollEntry> fetch_items(const std::vector<NewznabItem>& items, FeedKind kind, const std::string& dl_dir,
                                   const fs::path& data_dir, const FeedNet& net) {
    std::vector<PollEntry> out;
    const fs::path cache = data_dir / NZB_CACHE_DIR;
    for (const auto& item : items) {
        if (net.stop.stop_requested()) break;
        NzbFetchResult r = download_nzb(item, cache, net);
        if (!r.path) continue;
        out.push_back(PollEntry{*r.path, dl_dir, item.title, item.size_str(), item.guid, kind});
    }
    return out;
}

void mark_handed_off(const fs::path& data_dir, const std::vector<PollEntry>& entries) {
    std::vector<std::string> rss, nzn;
    for (const auto& e : entries) (e.kind == FeedKind::Rss ? rss : nzn).push_back(e.guid);
    if (!rss.empty()) FeedHistory::open(history_path(data_dir, FeedKind::Rss))->add(rss);
    if (!nzn.empty()) FeedHistory::open(history_path(data_dir, FeedKind::Newznab))->add(nzn);
}

}  // namespace corvan::feeds

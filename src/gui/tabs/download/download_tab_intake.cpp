// NZB intake of the download page: the NZB field, the clipboard watcher, queueing a
// local NZB, fetching an NZB address and resolving nzblnk: links (both on owned network
// threads), and the choice of the download provider.

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <system_error>

#include "app/settings_keys_app.h"
#include "core/settings/settings_keys.h"
#include "core/system/logging.h"
#include "core/system/owned_thread.h"
#include "core/system/secret_mask.h"
#include "core/system/queued_handover.h"
#include "engine/codec/nzb_reader.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/widgets/queue_table.h"
#include "utils/nzb_handler.h"
#include "utils/nzblnk_parser.h"
#include "utils/utf8.h"

CORVAN_MODULE_LOGGER("src.gui.tabs.download_tab")

namespace corvan {
namespace fs = std::filesystem;

namespace {

bool is_web_address(const QString& lower) {
    return lower.startsWith(QLatin1String("http://")) || lower.startsWith(QLatin1String("https://"));
}

bool is_link_text(const QString& lower) { return lower.startsWith(QLatin1String("nzblnk:")); }

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

// ---------------------------------------------------------------------------- providers

void DownloadTab::_load_providers() { _provider_indices = choose_download_provider(_config).indices; }

Json DownloadTab::_get_selected_provider() {
    ProviderChoice choice = choose_download_provider(_config);
    _provider_indices = std::move(choice.indices);
    return std::move(choice.provider);
}

// ---------------------------------------------------------------------------- local NZB folders

std::optional<fs::path> DownloadTab::_search_local_nzb(const std::string& header, const std::string& title) const {
    std::vector<fs::path> folders{download_data_base(_data_dir) / "nzb"};
    for (const auto* key : {&settings::NZB_OUTPUT_DIR, &settings::DL_NZB_DIR}) {
        const std::string folder = _config ? settings::get(*_config, *key) : std::string();
        std::error_code ec;
        if (!folder.empty() && fs::is_directory(folder, ec)) folders.emplace_back(folder);
    }
    return search_local_nzb(header, title, folders);
}

// ---------------------------------------------------------------------------- the NZB field

void DownloadTab::_on_nzb_changed(const QString& text) {
    const QString path = text.trimmed();
    const QString lower = path.toLower();
    const bool address = is_web_address(lower) && lower.contains(QLatin1String(".nzb"));
    const std::optional<NzblnkLink> parsed = is_link_text(lower) ? parse_nzblnk(path.toStdString()) : std::nullopt;
    if (parsed && !parsed->password.empty()) {
        // A link's password is shown only in the password field: it moves there and the
        // link stays in the NZB field without it (the change handler runs again).
        _password_input->setText(QString::fromStdString(parsed->password));
        _nzb_path->setText(QString::fromStdString(strip_nzblnk_password(path.toStdString())));
        return;
    }
    const bool link = parsed.has_value();
    const fs::path file(path.toStdString());
    const bool existing = !path.isEmpty() && regular_file(file);
    const bool nzb_file = existing && path.endsWith(QLatin1String(".nzb"));
    _add_btn->setEnabled(!path.isEmpty() && (nzb_file || address || link));
    if (!existing) return;
    const std::optional<std::string> pw = detect_password(file);
    if (pw && !pw->empty() && _password_input->text().isEmpty()) {
        _password_input->setText(QString::fromStdString(*pw));
        _log(_t("dl.pw_detected", {{"pw", _mask_pw(pw)}}));
    }
}

// The clipboard only fills the NZB field: nothing is fetched, searched or queued from it.
void DownloadTab::_on_clipboard_changed() {
    if (_config && !settings::get(*_config, settings::DL_CLIPBOARD_MONITOR)) return;
    const QClipboard* clipboard = QApplication::clipboard();
    if (!clipboard) return;
    const QString text = clipboard->text().trimmed();
    if (text.isEmpty() || text == _last_clipboard) return;
    const QString lower = text.toLower();
    if (is_link_text(lower)) {
        _last_clipboard = text;
        if (!parse_nzblnk(text.toStdString())) return;
        if (_nzb_path->text().trimmed() != text) _nzb_path->setText(text);
        _log(_t("dl.clipboard_nzblnk"));
        return;
    }
    if (is_web_address(lower) && lower.contains(QLatin1String(".nzb")) && text != _nzb_path->text().trimmed()) {
        _last_clipboard = text;
        _nzb_path->setText(text);
        _log(_t("dl.clipboard_nzb",
                {{"url", utf8_prefix(secret_mask::take_addresses(text.toStdString()), 80) + "..."}}));
    }
}

// ---------------------------------------------------------------------------- queueing

void DownloadTab::add_nzb_file(const QString& path, std::optional<fs::path> output_dir) {
    _nzb_path->setText(path);
    _add_to_queue(std::move(output_dir));
    _sync_clear_btn_state();
}

void DownloadTab::_add_to_queue(std::optional<fs::path> output_dir) {
    try {
        const QString input = _nzb_path->text().trimmed();
        const QString password = _password_input->text().trimmed();
        if (input.isEmpty()) {
            _log(_t("dl.no_nzb"));
            return;
        }
        const QString lower = input.toLower();
        if (is_link_text(lower)) {
            const std::optional<NzblnkLink> link = parse_nzblnk(input.toStdString());
            if (!link) {
                _log(_t("dl.nzb_not_found"));
                return;
            }
            // The link takes the password with it: the fields are free for the next intake
            // while the search runs.
            const QString link_password = link->password.empty() ? password : QString::fromStdString(link->password);
            if (_nzb_path->text().trimmed() == input) _nzb_path->clear();
            if (_password_input->text().trimmed() == link_password) _password_input->clear();
            add_nzblnk({{"title", QString::fromStdString(link->title)},
                        {"header", QString::fromStdString(link->header)},
                        {"password", link_password},
                        {"link", QString::fromStdString(strip_nzblnk_password(input.toStdString()))}});
            return;
        }
        if (is_web_address(lower)) {
            if (_stopped) return;
            const std::string url = input.toStdString();
            const fs::path temp_dir = nzb_download_temp_dir(_data_dir);
            const NzbLog log_line = _queued_nzb_log();
            const std::optional<fs::path> ca = _net_ca_file;
            _start_net_worker("nzb-fetch", [this, url, temp_dir, log_line, ca, password, output_dir,
                                            input](std::stop_token stop) {
                const std::optional<fs::path> local = download_nzb_url(url, temp_dir, log_line, {stop, ca});
                if (!local || stop.stop_requested()) return;
                handover::post_to(
                    this, [this, nzb = *local, password, output_dir, input] {
                        try {
                            _queue_local_nzb(nzb, password, output_dir, input);
                        } catch (const std::exception& e) {
                            log()->error("NZB intake failed: {}", e.what());
                            _log(_t("dl.add_failed", {{"err", e.what()}}));
                        }
                    });
            });
            return;
        }
        const fs::path nzb(input.toStdString());
        if (!regular_file(nzb)) {
            _log(_t("dl.nzb_not_found"));
            return;
        }
        _queue_local_nzb(nzb, password, output_dir, input);
    } catch (const std::exception& e) {
        log()->error("NZB intake failed: {}", e.what());
        _log(_t("dl.add_failed", {{"err", e.what()}}));
    }
}

void DownloadTab::_queue_local_nzb(const fs::path& nzb, const QString& password,
                                   const std::optional<fs::path>& output_dir, const QString& input) {
    if (_hold_until_restored([this, nzb, password, output_dir, input] { _queue_local_nzb(nzb, password, output_dir, input); }))
        return;
    if (!_intake_local_nzb(nzb, password, output_dir).queued()) return;
    if (_nzb_path->text().trimmed() == input) _nzb_path->clear();
    if (_password_input->text().trimmed() == password) _password_input->clear();
}

NzbIntakeResult DownloadTab::_intake_local_nzb(const fs::path& nzb, const QString& password,
                                               const std::optional<fs::path>& output_dir) {
    using Status = NzbIntakeResult::Status;
    if (_stopped) return {Status::Stopped, 0, "the download page is stopping"};
    // A file that is not an NZB is refused here, not when its download fails later.
    PreparedNzb prepared = inspect_nzb(nzb, password.toStdString());
    if (!prepared.ready()) return _refuse_prepared(prepared);
    const Json provider = _get_selected_provider();
    if (!provider_has_host(provider)) return _refuse_without_provider();
    // The same NZB waiting or running already is not queued a second time, and the log says so.
    if (const auto twin = _queued_twin(nzb)) return _refuse_twin(prepared, *twin);
    prepared.copy = copy_into_cache(nzb, nzb_cache_dir(_config, _data_dir), _held_nzbs());
    prepared.size_text = queue_size_text(prepared.bytes, prepared.copy);
    const NzbIntakeResult result = _queue_prepared(prepared, provider, output_dir);
    _save_dl_queue();
    _emit_dl_stats();
    return result;
}

NzbIntakeResult DownloadTab::_refuse_twin(const PreparedNzb& prepared, std::int64_t twin) {
    const std::string name = NZBHandler::hide_password(prepared.nzb.stem().string(), prepared.password);
    _log(_t("dl.already_queued", {{"name", name}, {"id", twin}}));
    return {NzbIntakeResult::Status::Duplicate, twin, "the same NZB is in the download queue already"};
}

NzbIntakeResult DownloadTab::_refuse_prepared(const PreparedNzb& prepared) {
    using Status = NzbIntakeResult::Status;
    const std::string& pw = prepared.password;
    switch (prepared.outcome) {
        case PreparedNzb::Outcome::NotFound:
            _log(_t("dl.nzb_not_found"));
            return {Status::NotFound, 0, prepared.reason};
        case PreparedNzb::Outcome::NotNzb:
            log()->info("Not an NZB: {}: {}", NZBHandler::hide_password(prepared.nzb.string(), pw),
                        NZBHandler::hide_password(prepared.reason, pw));
            _log(_t(prepared.no_articles ? "fx.dl_no_articles" : "fx.dl_not_nzb",
                    {{"name", NZBHandler::hide_password(prepared.nzb.filename().string(), pw)}}));
            return {Status::NotNzb, 0, prepared.reason};
        default: {
            const std::string why = NZBHandler::hide_password(prepared.reason, pw);
            log()->error("NZB intake failed: {}", why);
            _log(_t("dl.add_failed", {{"err", why}}));
            return {Status::Failed, 0, why};
        }
    }
}

std::optional<std::int64_t> DownloadTab::_queued_twin(const fs::path& nzb, std::int64_t since,
                                                      const std::vector<std::int64_t>& skip) const {
    std::error_code ec;
    const auto size = fs::file_size(nzb, ec);
    if (ec) return std::nullopt;
    for (const DownloadTask& task : _dl_queue) {
        if (task.id < since || is_final_status(task.status)) continue;
        // Only an NZB of the same size is read and compared.
        if (const NzbFacts& f = _facts_of(task.nzb); !f.readable || f.size != size) continue;
        if (std::find(skip.begin(), skip.end(), task.id) != skip.end()) continue;
        if (same_nzb_content(task.nzb, nzb)) return task.id;
    }
    return std::nullopt;
}

NzbIntakeResult DownloadTab::_refuse_without_provider() {
    using Status = NzbIntakeResult::Status;
    _log(_t(_provider_indices.empty() ? "dl.no_dl_provider" : "dl.no_provider"));
    return {Status::NoProvider, 0,
            _provider_indices.empty() ? "no provider is set up for downloads" : "the download provider has no server address"};
}

NzbIntakeResult DownloadTab::_queue_prepared(const PreparedNzb& prepared, const Json& provider,
                                             const std::optional<fs::path>& output_dir, bool unanswered) {
    const std::int64_t id = _dl_next_id++;
    if (unanswered) _unanswered_tasks.insert(id);
    // A file new at this path (an earlier task's NZB may have left it): looked at afresh.
    _nzb_facts.erase(prepared.copy.native());
    // A password tag in the NZB's name is never shown in the table or the log.
    const std::string name = NZBHandler::hide_password(prepared.copy.stem().string(), prepared.password);
    _dl_queue.push_back(make_download_task(id, prepared.copy, name, prepared.bytes, provider,
                                           output_dir.value_or(fs::path()), prepared.password, _config));
    _dl_table->add_task_row(id, QString::fromStdString(name), QString::fromStdString(prepared.size_text));
    _log(_t("dl.added_queue", {{"name", name}}));
    _sync_clear_btn_state();
    return {NzbIntakeResult::Status::Queued, id, {}, prepared.copy};
}

void DownloadTab::queue_nzb_files(std::vector<NzbIntakeRequest> batch, NzbBatchDone done) {
    using Status = NzbIntakeResult::Status;
    const auto all = [&batch](Status status, const std::string& why) {
        return std::vector<NzbIntakeResult>(batch.size(), NzbIntakeResult{status, 0, why});
    };
    if (batch.empty()) {
        if (done) done({});
        return;
    }
    if (_stopped) {
        if (done) done(all(Status::Stopped, "the download page is stopping"));
        return;
    }
    // Compared with the whole queue, so only once the file was read; never answered when
    // the page stops first (its caller offers the entries again).
    if (_restoring) {
        auto held = std::make_shared<std::pair<std::vector<NzbIntakeRequest>, NzbBatchDone>>(std::move(batch), std::move(done));
        _hold_until_restored([this, held] { queue_nzb_files(std::move(held->first), std::move(held->second)); });
        return;
    }
    const Json provider = _get_selected_provider();
    if (!provider_has_host(provider)) {
        const NzbIntakeResult refused = _refuse_without_provider();
        if (done) done(all(refused.status, refused.reason));
        return;
    }
    // The checks, the parse, the twin check and the copy of every NZB run on a worker of
    // the page; the interface thread only adds the finished rows, a portion per turn, and
    // writes the queue file once, after the last portion.
    struct Batch {
        std::vector<NzbIntakeRequest> requests;
        std::vector<NzbIntakeResult> results;
        std::vector<std::int64_t> ids;  // the tasks queued so far
        bool queued = false;
        NzbBatchDone done;
    };
    // One request as the worker leaves it: ready to queue, refused, or the twin of a task
    // that waits (`twin_task`) or of an earlier request of the batch (`twin_request`).
    struct Prepared {
        PreparedNzb nzb;
        std::optional<std::int64_t> twin_task;
        std::optional<std::size_t> twin_request;
    };
    auto state = std::make_shared<Batch>();
    state->requests = std::move(batch);
    state->done = std::move(done);
    const fs::path cache = nzb_cache_dir(_config, _data_dir);
    // The tasks that wait or run now, as the single intake looks at them; tasks queued by
    // another batch meanwhile are looked at on the interface thread (numbered from `since`).
    struct Waiting {
        std::int64_t id;
        fs::path nzb;
        std::uintmax_t size;
    };
    std::vector<Waiting> waiting;
    for (const DownloadTask& task : _dl_queue) {
        if (is_final_status(task.status)) continue;
        if (const NzbFacts& f = _facts_of(task.nzb); f.readable) waiting.push_back({task.id, task.nzb, f.size});
    }
    const std::int64_t since = _dl_next_id;
    _start_net_worker("nzb-intake", [this, state, cache, provider, since, waiting = std::move(waiting),
                                     held = _held_nzbs()](std::stop_token stop) mutable {
        constexpr std::size_t PORTION = 20;
        const std::size_t total = state->requests.size();
        // The waiting tasks' NZBs by size: only a file of the same size can be a twin.
        std::multimap<std::uintmax_t, std::int64_t> by_size;
        std::map<std::int64_t, fs::path> waiting_nzb;
        for (const Waiting& w : waiting) {
            by_size.emplace(w.size, w.id);
            waiting_nzb.emplace(w.id, w.nzb);
        }
        std::vector<std::pair<std::size_t, fs::path>> earlier;  // ready requests of this batch
        for (std::size_t first = 0; first < total; first += PORTION) {
            std::vector<Prepared> portion;
            for (std::size_t i = first; i < std::min(total, first + PORTION); ++i) {
                // Stopped: the tasks of earlier portions stay out of the saved queue
                // (_unanswered_tasks), as the batch is never answered.
                if (stop.stop_requested()) return;
                const NzbIntakeRequest& r = state->requests[i];
                Prepared p{inspect_nzb(r.nzb, r.password.trimmed().toStdString()), {}, {}};
                if (p.nzb.ready()) {
                    std::error_code ec;
                    const auto size = fs::file_size(r.nzb, ec);
                    for (auto [at, end] = by_size.equal_range(size); !ec && at != end && !p.twin_task; ++at) {
                        if (same_nzb_content(waiting_nzb[at->second], r.nzb)) p.twin_task = at->second;
                    }
                    for (std::size_t k = 0; !p.twin_task && k < earlier.size(); ++k) {
                        if (same_nzb_content(earlier[k].second, r.nzb)) p.twin_request = earlier[k].first;
                        if (p.twin_request) break;
                    }
                }
                if (p.nzb.ready() && !p.twin_task && !p.twin_request) {
                    copy_prepared(p.nzb, cache, held);
                    if (p.nzb.ready()) {
                        // The later requests' copies never take this one's file.
                        held.insert(held_key(p.nzb.copy).native());
                        earlier.emplace_back(i, r.nzb);
                    }
                }
                portion.push_back(std::move(p));
            }
            const bool last = first + PORTION >= total;
            handover::post_to(this, [this, state, first, last, since, portion = std::move(portion), provider] {
                for (std::size_t k = 0; k < portion.size(); ++k) {
                    const PreparedNzb& p = portion[k].nzb;
                    const NzbIntakeRequest& request = state->requests[first + k];
                    try {
                        std::optional<std::int64_t> twin = portion[k].twin_task;
                        if (const auto at = portion[k].twin_request; at && *at < state->results.size()) {
                            twin = state->results[*at].task_id;
                        }
                        // A task another intake queued since this batch began (this batch's
                        // own were compared on the worker).
                        if (!twin && p.ready()) twin = _queued_twin(request.nzb, since, state->ids);
                        if (_stopped) {
                            state->results.push_back({NzbIntakeResult::Status::Stopped, 0, "the download page is stopping"});
                        } else if (!p.ready()) {
                            state->results.push_back(_refuse_prepared(p));
                        } else if (twin) {
                            state->results.push_back(_refuse_twin(p, *twin));
                        } else {
                            state->results.push_back(_queue_prepared(p, provider, request.output_dir, true));
                            _dl_queue.back().feed_kind = request.feed_kind;
                            _dl_queue.back().feed_guid = request.feed_guid;
                            state->ids.push_back(state->results.back().task_id);
                            state->queued = true;
                        }
                    } catch (const std::exception& e) {
                        const std::string why = NZBHandler::hide_password(e.what(), p.password);
                        log()->error("NZB intake failed: {}", why);
                        state->results.push_back({NzbIntakeResult::Status::Failed, 0, why});
                    }
                }
                if (!last) return;
                for (const std::int64_t id : state->ids) _unanswered_tasks.erase(id);
                const auto answer = [state] {
                    if (state->done) state->done(std::move(state->results));
                };
                if (!state->queued) {
                    answer();
                    return;
                }
                _emit_dl_stats();
                // Answered once the queue file holds the tasks: the caller's own record of
                // what it handed over (a seen list) is never on disk before them.
                _save_dl_queue(answer);
            });
        }
    });
}

// ---------------------------------------------------------------------------- network threads

NzbLog DownloadTab::_queued_nzb_log() {
    return [this](const std::string& key, const TrArgs& values) {
        handover::post_to(this, [this, key, values] { _log(_t(key, values)); });
    };
}

void DownloadTab::_start_net_worker(const char* name, std::function<void(std::stop_token)> work) {
    std::erase_if(_net_workers, [](const auto& w) { return !w->running() && w->join_for(std::chrono::milliseconds(0)); });
    _net_workers.push_back(std::make_unique<OwnedThread>(name, std::move(work)));
}

// ---------------------------------------------------------------------------- nzblnk: links

void DownloadTab::add_nzblnk(const QVariantMap& nzblnk_data) {
    const std::string title = nzblnk_data.value(QStringLiteral("title")).toString().toStdString();
    const std::string header = nzblnk_data.value(QStringLiteral("header")).toString().toStdString();
    QString password = nzblnk_data.value(QStringLiteral("password")).toString();
    if (title.empty() && header.empty()) {
        _log(_t("dl.nzblnk_no_header"));
        return;
    }
    _log(_t("dl.nzblnk_received", {{"title", title}, {"header", utf8_prefix(header, 20) + "..."}}));
    // Each link carries its own password to its task: taken now, never read from the
    // field when the search answers. A link without one takes what the user typed.
    if (password.isEmpty()) password = _password_input->text().trimmed();
    if (_stopped) return;
    _resolve_nzblnk(title, header, password, nzblnk_data.value(QStringLiteral("link")).toString());
}

void DownloadTab::_resolve_nzblnk(const std::string& title, const std::string& header, const QString& password,
                                  const QString& link_text) {
    const std::string query = header.empty() ? title : header;
    const std::string url = settings::get(_config, settings::NEWZNAB_URL);
    const std::string api_key = settings::get(_config, settings::NEWZNAB_API_KEY);
    const ConfigManager* cfg = _config;
    const fs::path data_dir = _data_dir;
    const NzbLog log_line = _queued_nzb_log();
    const std::optional<fs::path> ca = _net_ca_file;
    const PublicSearchHosts hosts = _search_hosts;
    _start_net_worker("nzblnk-search", [=, this](std::stop_token stop) {
        std::optional<fs::path> found;
        try {
            const NzbSearch search{query, query, nzb_cache_dir(cfg, data_dir), log_line, {stop, ca}};
            std::vector<NzbSource> sources;
            if (!url.empty()) sources.emplace_back([&] { return search_newznab(search, url, api_key); });
            sources.emplace_back([&] { return search_binsearch(search, hosts); });
            sources.emplace_back([&] { return search_nzbindex(search, hosts); });
            found = first_found(sources, stop);
        } catch (const std::exception& e) {
            log()->error("nzblnk search failed: {}", e.what());
            found.reset();
        }
        if (stop.stop_requested()) return;
        handover::post_to(
            this,
            [this, found, title, header, password, link_text] {
                _on_nzblnk_result(found, title, header, password, link_text);
            });
    });
}

void DownloadTab::_on_nzblnk_result(const std::optional<fs::path>& found, const std::string& title,
                                    const std::string& header, const QString& password, const QString& link_text) {
    if (found) {
        try {
            QString pw = password;
            if (pw.isEmpty()) {
                const std::optional<std::string> named = detect_password(*found);
                if (named && !named->empty()) pw = QString::fromStdString(*named);
            }
            _queue_local_nzb(*found, pw, std::nullopt, QString());
        } catch (const std::exception& e) {
            log()->error("NZB intake failed: {}", e.what());
            _log(_t("dl.add_failed", {{"err", e.what()}}));
        }
        return;
    }
    const std::string query = header.empty() ? title : header;
    // The entry says whether the link carries a password, never which. Each of its lines
    // is a line of the page log (which shows line breaks in title and header escaped).
    _log(_t("dl.nzblnk_not_found", {{"query", query}}));
    _log("  \U0001F4C4 " + _t("dl.nzblnk_title_label") + ": " + QString::fromStdString(title));
    _log("  \U0001F511 " + _t("dl.nzblnk_header_label") + ": " + QString::fromStdString(header));
    _log("  \U0001F512 " + _t("download.password") + ": " +
         (!password.isEmpty() ? _t("dl.pw_set_label") : QStringLiteral("\u2014")));
    _log("  " + _t("dl.nzblnk_fallback"));
    // Nothing found: the link and its password go back into their fields, so the user can
    // try again or look elsewhere; fields the user has filled meanwhile are left alone.
    if (!link_text.isEmpty() && _nzb_path->text().trimmed().isEmpty()) _nzb_path->setText(link_text);
    if (!password.isEmpty() && _password_input->text().trimmed().isEmpty()) _password_input->setText(password);
}

}  // namespace corvan

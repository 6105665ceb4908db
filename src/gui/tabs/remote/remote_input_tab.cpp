/*
 * Joins the three remote sub-pages in one stack and carries feed entries into the download page's
 * queue. Entries become a QueueBatch call, the download page answers with one result per NZB, and
 * the results go back as outcomes in the same order. Background batches take that path through
 * take_background_batch, which afterwards starts the downloads if asked and sends refusals to the
 * sub-page of their kind. Both feed pages and the hand-offs share one history writer, which
 * shutdown() stops after the sub-pages.
 */
#include "gui/tabs/remote/remote_input_tab.h"

#include <QHBoxLayout>

#include <algorithm>
#include <QPointer>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "core/system/logging.h"
#include "core/system/queued_handover.h"
#include "gui/palette.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/tabs/remote/ftp_remote_browser.h"
#include "gui/tabs/remote/newznab_feed_page.h"
#include "gui/tabs/remote/rss_feed_page.h"

CORVAN_MODULE_LOGGER("src.gui.tabs.remote_input_tab")

namespace corvan {

namespace {

// Logs the file name after masked_title has had it together with the entry's password, not the
// name as it stands.
void log_queued(const feeds::PollEntry& e) {
    log()->info("Feed → Download queue: {}", feeds::masked_title(e.nzb_path.filename().string(), e.password));
}

}  // namespace

// The returned callable may outlive the page, so it holds a QPointer, which turns null when the
// page is destroyed. It can be called for many batches; nothing is kept between calls.
feeds::QueueBatch download_page_batch_queue(DownloadTab* page) {
    return [p = QPointer<DownloadTab>(page)](const std::vector<feeds::PollEntry>& entries,
                                            std::function<void(std::vector<feeds::QueueOutcome>)> answer) {
        if (!p) {
            // The caller still gets its answer, with one refusal per entry: three entries give
            // three outcomes. This answer runs before the call returns, so callers must be ready
            // for it at once.
            answer(std::vector<feeds::QueueOutcome>(entries.size(), feeds::QueueOutcome{false, "no download page"}));
            return;
        }
        std::vector<NzbIntakeRequest> batch;
        batch.reserve(entries.size());
        for (const auto& e : entries) {
            // Stays empty when the entry names no folder, so that "no folder given" differs from
            // an empty path.
            std::optional<std::filesystem::path> dir;
            if (!e.dl_dir.empty()) dir = std::filesystem::path(e.dl_dir);
            batch.push_back({e.nzb_path, QString::fromStdString(e.password), std::move(dir), feeds::kind_name(e.kind), e.guid});
        }
        // The answer comes later, when the caller's vector may be gone, so the lambda keeps its
        // own copy of the entries.
        p->queue_nzb_files(std::move(batch), [entries, answer = std::move(answer)](std::vector<NzbIntakeResult> results) {
            std::vector<feeds::QueueOutcome> outcomes;
            outcomes.reserve(results.size());
            for (std::size_t i = 0; i < results.size(); ++i) {
                const NzbIntakeResult& r = results[i];
                // Results are matched to entries by position. The bound check keeps a longer
                // result list from reading past the entries; the outcomes still cover all results.
                if (r.queued() && i < entries.size()) log_queued(entries[i]);
                outcomes.push_back({r.queued(), r.reason, r.nzb, r.status == NzbIntakeResult::Status::Duplicate});
            }
            answer(std::move(outcomes));
        });
    };
}

namespace {

// The FTP / SFTP sub-page: the remote browser.
QWidget* make_ftp_subpage(const TabContext& ctx, QWidget* parent) { return new FtpRemoteBrowser(ctx, parent); }

constexpr auto SELECTOR_STYLE =
    "QPushButton { background: #1a1a2e; color: #aaaacc; border: 1px solid #2a2a44; border-radius: 6px;"
    " padding: 6px 16px; font-size: 12px; font-weight: bold; }"
    " QPushButton:hover { border-color: #00d4ff; color: #ffffff; }"
    " QPushButton:checked { background: #0f3460; color: #ffffff; border-color: #00d4ff; }";

}  // namespace

RemoteInputTab::RemoteInputTab(const TabContext& ctx, QWidget* parent) : QWidget(parent), _ctx(ctx) {
    setObjectName("remote_input_tab");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 12);
    layout->setSpacing(10);

    auto* title = new QLabel(QStringLiteral("\U0001F517  ") + ctx.t("feeds.page_title"), this);
    // In the accent colour and size of every other page's heading.
    title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: bold; color: %1;").arg(palette::ACCENT));
    auto* subtitle = new QLabel(ctx.t("feeds.page_subtitle"), this);
    subtitle->setStyleSheet(QStringLiteral("font-size: 12px; color: #8888aa;"));
    subtitle->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(subtitle);

    auto* selector = new QHBoxLayout;
    selector->setSpacing(6);
    // The index is shared: names, labels, _buttons and the order of the addWidget calls on the
    // stack must agree, as show_subpage uses one number for button and page.
    const char* names[3] = {"remote_subpage_rss", "remote_subpage_newznab", "remote_subpage_ftp"};
    const QString labels[3] = {QStringLiteral("📡  ") + ctx.t("feeds.rss_feeds"), QStringLiteral("🔍  Newznab"),
                               QStringLiteral("\U0001F4C2  FTP / SFTP")};
    for (int i = 0; i < 3; ++i) {
        _buttons[i] = new QPushButton(labels[i], this);
        _buttons[i]->setObjectName(names[i]);
        _buttons[i]->setCheckable(true);
        _buttons[i]->setCursor(Qt::PointingHandCursor);
        _buttons[i]->setStyleSheet(QString::fromLatin1(SELECTOR_STYLE));
        // Checked state is kept by show_subpage: no exclusive group, so each button is a tab stop.
        connect(_buttons[i], &QPushButton::clicked, this, [this, i] { show_subpage(i); });
        selector->addWidget(_buttons[i]);
    }
    selector->addStretch();
    layout->addLayout(selector);

    _stack = new QStackedWidget(this);
    _rss = new RssFeedPage(ctx, _stack);
    _nzn = new NewznabFeedPage(ctx, _stack);
    _ftp = make_ftp_subpage(ctx, _stack);
    _stack->addWidget(_rss);
    _stack->addWidget(_nzn);
    _stack->addWidget(_ftp);
    layout->addWidget(_stack, 1);
    // Needs all the buttons and stack pages in place, as it sets the checked state of all three
    // buttons.
    show_subpage(0);

    _nzn->load();
    _rss->load();
    _rss->set_history_writer(_history_writer);
    _nzn->set_history_writer(_history_writer);
    // A seen list that could not be written shows on its feed page (the writer's thread is
    // joined in shutdown(), before this page goes).
    _history_writer->set_failure_report([this](const std::filesystem::path& file, const std::string& error) {
        // Posted because the report comes from the writer's thread. The name and the error text
        // are copied, as the call runs later.
        handover::post_to(this, [this, name = file.filename().string(), error] {
            // The file name alone picks the page: the Newznab history file goes to the Newznab
            // page and any other name to the RSS page.
            FeedEditorPage* page = name == feeds::NZN_HISTORY_FILE ? static_cast<FeedEditorPage*>(_nzn)
                                                                   : static_cast<FeedEditorPage*>(_rss);
            if (page) page->show_history_save_failure(name, error);
        });
    });
}

// shutdown() is public and runs here as well, so it has to bear being called a second time.
RemoteInputTab::~RemoteInputTab() { shutdown(); }

void RemoteInputTab::show_subpage(int index) {
    if (index < 0 || index > 2) return;
    // Sets all three buttons anew. A click on the button of the page already shown makes Qt untick
    // it, and this loop ticks it again.
    for (int i = 0; i < 3; ++i) _buttons[i]->setChecked(i == index);
    _stack->setCurrentIndex(index);
}

void RemoteInputTab::set_nzb_queue(const feeds::QueueBatch& queue) {
    _rss->set_queue(queue);
    _nzn->set_queue(queue);
}

// The page is also kept for background batches, which build their queue from _download_page and so
// ignore a queue set through set_nzb_queue alone.
void RemoteInputTab::set_download_page(DownloadTab* page) {
    _download_page = page;
    set_nzb_queue(download_page_batch_queue(page));
}

void RemoteInputTab::take_background_batch(const std::vector<feeds::PollEntry>& entries,
                                           const std::filesystem::path& data_dir,
                                           std::function<void(const feeds::HandoffResult&)> done) {
    // Counted before the hand-off, because the queue answers at once when there is no download
    // page; the count would otherwise drop below its true value for a moment.
    ++_pending_batches;
    feeds::hand_off_batch(entries, download_page_batch_queue(_download_page), data_dir, _history_writer,
                          [self = QPointer<RemoteInputTab>(this), done = std::move(done)](const feeds::HandoffResult& r) {
                              // The answer may come after this page has gone: then the count and
                              // the display are skipped, but `done` is still called.
                              if (self) {
                                  --self->_pending_batches;
                                  self->_after_background_batch(r);
                              }
                              if (done) done(r);
                          });
}

void RemoteInputTab::_after_background_batch(const feeds::HandoffResult& result) {
    // Looks at queued entries only: a batch whose one start_downloads entry was refused does not
    // start the queue.
    const bool start = std::any_of(result.queued.begin(), result.queued.end(),
                                   [](const feeds::PollEntry& e) { return e.start_downloads; });
    if (start && _download_page) _download_page->start_queue_from_feed();
    for (FeedEditorPage* page : {static_cast<FeedEditorPage*>(_rss), static_cast<FeedEditorPage*>(_nzn)}) {
        std::vector<std::pair<feeds::PollEntry, std::string>> refused;
        for (const auto& r : result.refused) {
            if (r.first.kind == page->kind()) refused.push_back(r);
        }
        if (!refused.empty()) page->show_background_refusals(refused);
    }
}

// Sorts the items by their "kind" text. An entry that is no map, or has another kind, matches
// neither page and is not shown.
void RemoteInputTab::show_given_up(const QVariantList& items) {
    for (FeedEditorPage* page : {static_cast<FeedEditorPage*>(_rss), static_cast<FeedEditorPage*>(_nzn)}) {
        QVariantList mine;
        const QString kind = page->kind() == feeds::FeedKind::Rss ? QStringLiteral("rss") : QStringLiteral("newznab");
        for (const QVariant& v : items) {
            if (v.toMap().value("kind").toString() == kind) mine.push_back(v);
        }
        if (!mine.isEmpty()) page->show_background_give_ups(mine);
    }
}

void RemoteInputTab::set_ca_file(const std::optional<std::filesystem::path>& ca) {
    _rss->set_ca_file(ca);
    _nzn->set_ca_file(ca);
}

// The sub-pages stop first, so that their workers no longer produce anything for the history
// writer when it is stopped.
void RemoteInputTab::shutdown() {
    if (_rss) _rss->shutdown();
    if (_nzn) _nzn->shutdown();
    // _ftp is held as a plain QWidget; the cast gives null, and the call is skipped, if
    // make_ftp_subpage returned some other widget.
    if (auto* ftp = qobject_cast<FtpRemoteBrowser*>(_ftp)) ftp->shutdown();
    // What the hand-offs marked is written before the page goes.
    _history_writer->stop();
}

}  // namespace corvan

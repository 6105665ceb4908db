// The remote input page offscreen: the sub-page selector, the feed editors' rules (bad
// input refused with a message and nothing saved), the RSS preview with its kept files,
// picking preview items into the download queue, and the Newznab test and manual poll
// against a loopback HTTPS indexer. Waits are on the page's own state.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <map>

#include "app/feeds/feed_history.h"
#include "feeds/feed_server.h"
#include "gui/main_window.h"
#include "gui/tabs/remote/newznab_feed_page.h"
#include "gui/tabs/remote/remote_input_tab.h"
#include "gui/tabs/remote/rss_feed_page.h"
#include "gui/tabs/remote/rss_preview_model.h"
#include "gui_pages/page_fixture.h"
#include "i18n/shown_numbers.h"
#include "i18n/translator.h"
#include "support/eventually.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using feeds::FeedHistory;
using feeds::FeedKind;

// The preview row of `guid`, or -1.
int row_of(const RssFeedPage* rss, const std::string& guid) {
    // The index returned is also the row number in the preview model and table, so callers pass it
    // straight to set_preview_checked() or index(). The first match wins, and an item without a
    // guid reads as one with an empty guid instead of throwing.
    const auto& items = rss->preview_items();
    for (std::size_t r = 0; r < items.size(); ++r) {
        if (items[r].value("guid", std::string()) == guid) return static_cast<int>(r);
    }
    return -1;
}

// The poll key of the feed whose preview row holds `guid`.
std::string str_of_key(const RssFeedPage* rss, const std::string& guid) {
    // An unknown guid gives an empty key. The check on r has to come before the cast, since -1 as
    // a std::size_t would index far past the end.
    const int r = row_of(rss, guid);
    return r < 0 ? std::string() : rss->preview_items()[static_cast<std::size_t>(r)].value("feed", std::string());
}

// One NZB as the queue stub received it: the path of the file and the folder its download should
// go to.
struct Queued {
    QString nzb;
    fs::path dir;
};

// GoogleTest builds a new fixture for each test, so settings, server and queue start fresh every
// time. The tabs are locals of the test bodies and are destroyed before the rig, the server and
// the queue list they refer to. Keep it that way: the queue callback holds a pointer to the
// fixture.
class RemotePage : public ::testing::Test {
protected:
    testing::PageRig rig{false};
    feeds::test::FeedServer srv;
    std::vector<Queued> queued;

    // Builds the tab on the rig's settings, wired to the loopback server and to a stub queue.
    // Tests that need stored feeds or kept files write them before calling this, so that the page
    // starts with them.
    std::unique_ptr<RemoteInputTab> page() {
        auto tab = std::make_unique<RemoteInputTab>(rig.context());
        // The pages speak HTTPS to the loopback server, so they are given the server's own CA file
        // to verify its certificate against.
        tab->set_ca_file(fs::path(srv.ca));
        // Stands in for the download queue. It records each entry and answers before it returns,
        // with one accepted outcome per entry in the same order, so no test here sees an NZB
        // refused by the queue.
        tab->set_nzb_queue([this](const std::vector<feeds::PollEntry>& entries,
                                  std::function<void(std::vector<feeds::QueueOutcome>)> answer) {
            for (const auto& e : entries) queued.push_back({QString::fromStdString(e.nzb_path.string()), fs::path(e.dl_dir)});
            answer(std::vector<feeds::QueueOutcome>(entries.size(), feeds::QueueOutcome{true, {}}));
        });
        tab->resize(1200, 900);
        tab->show();
        return tab;
    }
    // The folder with the seen lists and the kept preview. Tests read it to check what reached the
    // disk, or fill it before page() to imitate an earlier run.
    fs::path data() { return rig.dir / "data"; }
    // A key that was never saved reads as an empty array, so size() and comparisons work without a
    // null check.
    Json stored(const char* key) { return rig.config.get(key, Json::array()); }
    // The Newznab sub-page with the feed "Loop" (key K) of the loopback indexer saved and
    // its connection tested.
    NewznabFeedPage* connected_loop_feed(RemoteInputTab& tab) {
        // The route carries the whole query, key included, so a successful connection also shows
        // that the page sent the key that was typed in. It must be set before test_connection()
        // runs.
        srv.server.set("/api?t=caps&apikey=K", testing::Route(200, R"(<caps><server title="Loop Indexer"/></caps>)"));
        NewznabFeedPage* nzn = tab.newznab_page();
        nzn->add_feed();
        nzn->name_field()->setText("Loop");
        nzn->url_field()->setText(QString::fromStdString(srv.base()));
        nzn->api_key_field()->setText("K");
        nzn->save_feed();
        nzn->test_connection();
        // EXPECT and not ASSERT: the ASSERT macros return without a value on failure, which does
        // not compile in a function that returns a pointer. After a failure here the caller goes
        // on with an untested connection.
        EXPECT_TRUE(testing::eventually_with_events([&] { return nzn->status_label()->text().contains("Connected to"); }));
        return nzn;
    }
};

// Starts on the RSS sub-page without a click, then follows real mouse clicks. The last two checks
// show that the buttons exclude each other: checking FTP unchecks Newznab.
TEST_F(RemotePage, SelectorButtonsSwitchTheSubPages) {
    auto tab = page();
    EXPECT_EQ(tab->stack()->currentWidget(), tab->rss_page());
    auto* nzn = tab->findChild<QPushButton*>("remote_subpage_newznab");
    auto* ftp = tab->findChild<QPushButton*>("remote_subpage_ftp");
    // Stops the test when a button is missing under its object name, as the clicks below would
    // otherwise go to a null pointer.
    ASSERT_TRUE(nzn && ftp && tab->findChild<QPushButton*>("remote_subpage_rss"));
    QTest::mouseClick(nzn, Qt::LeftButton);
    EXPECT_EQ(tab->stack()->currentWidget(), tab->newznab_page());
    QTest::mouseClick(ftp, Qt::LeftButton);
    EXPECT_EQ(tab->stack()->currentWidget(), tab->ftp_page());
    EXPECT_TRUE(ftp->isChecked());
    EXPECT_FALSE(nzn->isChecked());
}

TEST_F(RemotePage, TheEditorRefusesBadInputWithAMessageAndSavesNothing) {
    auto tab = page();
    RssFeedPage* rss = tab->rss_page();
    rss->add_feed();
    // add_feed() stores a row with a default name at once, before any save. The refusals below are
    // therefore compared with a list of one feed, not with an empty one.
    ASSERT_EQ(stored("remote_rss_feeds").size(), 1u);
    EXPECT_EQ(rss->name_field()->text(), "RSS Feed 1");
    const Json before = stored("remote_rss_feeds");

    // One refused input and the translation key of the message it must give. Every case sets the
    // four fields anew, so nothing carries over from the case before.
    struct Case {
        const char* label;
        const char* url;
        const char* filter;
        int min, max;
        const char* key;
    };
    // Each case breaks a single rule, so the message can be tied to it. "(1080p" has an unclosed
    // group; 700 to 500 is an empty range, while 0 and 0 pass, as the save further down shows;
    // three blanks count as a missing address and not as a malformed one.
    const std::vector<Case> cases = {
        {"no scheme", "indexer.test/rss", "", 0, 0, "feeds.err_url"},
        {"broken regex", "https://indexer.test/rss", "(1080p", 0, 0, "feeds.err_regex"},
        {"min above max", "https://indexer.test/rss", "", 700, 500, "feeds.err_sizes"},
        {"blank address", "   ", "", 0, 0, "feeds.err_required"},
    };
    for (const auto& c : cases) {
        rss->url_field()->setText(c.url);
        rss->filter_field()->setText(c.filter);
        rss->min_size_field()->setValue(c.min);
        rss->max_size_field()->setValue(c.max);
        rss->save_feed();
        EXPECT_EQ(rss->status_label()->text(), rig.tr.t(c.key, {}).c_str()) << c.label;
        EXPECT_TRUE(rss->status_label()->styleSheet().contains("#ff5252")) << c.label;
        // Compares the whole stored list, so a refused save that changed even one field of the
        // existing row would show up.
        EXPECT_EQ(stored("remote_rss_feeds"), before) << c.label;
    }

    // "+ Add feed" made the row; its first save fills that row instead of adding another.
    rss->name_field()->setText("  Nightly  ");
    // The blanks around the name and the address are there on purpose: the store must hold both
    // trimmed, "Nightly" and the address without its outer spaces.
    rss->url_field()->setText(" https://indexer.test/rss?r=KEY ");
    rss->filter_field()->setText("1080p");
    rss->min_size_field()->setValue(0);
    rss->max_size_field()->setValue(0);
    rss->save_feed();
    Json feeds = stored("remote_rss_feeds");
    ASSERT_EQ(feeds.size(), 1u) << "the save added a feed instead of filling the new row";
    EXPECT_EQ(feeds[0]["name"], "Nightly");
    EXPECT_EQ(feeds[0]["url"], "https://indexer.test/rss?r=KEY");
    EXPECT_EQ(feeds[0]["enabled"], true);
    EXPECT_EQ(rss->selected(), 0);
    // Masking concerns the display alone. The stored address checked above still ends in r=KEY,
    // while column 2 of the table shows r=***.
    EXPECT_EQ(rss->feed_table()->item(0, 2)->text().toStdString(), "https://indexer.test/rss?r=***")
        << "the key is masked in the table";

    rss->toggle_feed(0, false);
    EXPECT_EQ(stored("remote_rss_feeds")[0]["enabled"], false);
    rss->save_feed();  // same name and address: an update that keeps the switch
    EXPECT_EQ(stored("remote_rss_feeds").size(), 1u);
    EXPECT_EQ(stored("remote_rss_feeds")[0]["enabled"], false);

    // Name and address together decide between update and addition. With the same address but a
    // new name, the save appends a second feed at index 1 and leaves the first as it was.
    rss->name_field()->setText("Nightly 2");
    rss->save_feed();
    feeds = stored("remote_rss_feeds");
    ASSERT_EQ(feeds.size(), 2u) << "a saved feed whose name changed is added as another";
    EXPECT_EQ(feeds[1]["name"], "Nightly 2");
    EXPECT_EQ(feeds[0]["name"], "Nightly");
}

TEST_F(RemotePage, PreviewPickDownloadAndDismissSurviveARebuild) {
    // The sizes are int shifts: 900 << 20 is 943,718,400 and still fits a 32-bit int, but 2048 <<
    // 20 would overflow. Larger test items need a 64-bit literal.
    srv.feed("/rss", {{"Show.S01E01.1080p", "e1", "/nzb/e1", 800 << 20},
                      {"Show.S01E02.1080p", "e2", "/nzb/e2", 900 << 20},
                      {"Show.S01E03.720p", "e3", "/nzb/e3", 800 << 20},
                      {"Show.S01E04.1080p", "e4", "/nzb/e4", 700 << 20}});
    // The filter is upper case while the titles have "1080p", so the match must ignore case. It
    // drops e3 (720p) and leaves e1, e2 and e4 as rows 0, 1 and 2. The empty dl_dir makes the feed
    // fall back to the general download_dir set next.
    rig.config.set("remote_rss_feeds", Json::array({Json{{"name", "Shows"}, {"url", srv.base() + "/rss"}, {"enabled", true},
                                                         {"auto_dl", false}, {"name_filter", "1080P"}, {"dl_dir", ""}}}));
    rig.config.set("download_dir", (rig.dir / "dl").string());
    {
        // The inner scope destroys this first tab at its end, so the second tab below can only
        // show what was kept outside the widgets.
        auto tab = page();
        RssFeedPage* rss = tab->rss_page();
        ASSERT_NE(rss->auto_timer(), nullptr);
        // Half an hour, 1,800,000 ms. The test checks the interval and then calls
        // auto_poll_preview() itself instead of waiting for the timer.
        EXPECT_EQ(rss->auto_timer()->interval(), 30 * 60 * 1000);
        rss->auto_poll_preview();
        ASSERT_TRUE(testing::eventually_with_events([&] { return rss->preview_model()->rowCount() == 3; }));
        rss->auto_poll_preview();  // the same items again: no second row
        // The row count is already 3, so it cannot tell when the second poll is done. The test
        // waits for the workers and then runs the pending events, so that results still on their
        // way to the page are in before the rows are counted.
        ASSERT_TRUE(testing::eventually_with_events([&] { return rss->workers_idle(); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(rss->preview_model()->rowCount(), 3);
        // Row 1 is e2 and column 2 the size: 943,718,400 / 1,048,576 = 900.
        EXPECT_EQ(rss->preview_model()->index(1, 2).data().toString(), "900 MB");
        EXPECT_EQ(FeedHistory::open(data() / "rss_history.json")->size(), 0u) << "a preview records nothing";

        // No row is ticked yet, so this must give the "none selected" message and start no
        // download.
        rss->download_selected();
        EXPECT_TRUE(rss->status_label()->text().contains(rig.tr.t("feeds.rss_none_selected", {}).c_str()));
        rss->set_preview_checked(1, true);
        rss->download_selected();
        ASSERT_TRUE(testing::eventually_with_events([&] { return queued.size() == 1; }));
        EXPECT_TRUE(queued[0].nzb.endsWith("Show.S01E02.1080p.nzb"));
        EXPECT_EQ(queued[0].dir, rig.dir / "dl");
        // The guid enters the seen list with the handover, not with the preview. The list is
        // opened again here to read what was saved.
        EXPECT_TRUE(FeedHistory::open(data() / "rss_history.json")->contains("e2"));
        EXPECT_TRUE(rss->status_label()->styleSheet().contains("#00e676"));

        // The handed-over item left the preview: a second click hands nothing over again.
        ASSERT_EQ(rss->preview_model()->rowCount(), 2);
        // With e2 gone the rows close up: e1 stays at 0 and e4 moves from 2 to 1. Row numbers
        // taken before a handover are stale afterwards.
        EXPECT_EQ(rss->preview_model()->index(0, 1).data().toString(), "Show.S01E01.1080p");
        EXPECT_EQ(rss->preview_model()->index(1, 1).data().toString(), "Show.S01E04.1080p");
        rss->download_selected();
        EXPECT_TRUE(rss->status_label()->text().contains(rig.tr.t("feeds.rss_none_selected", {}).c_str()));
        ASSERT_TRUE(testing::eventually_with_events([&] { return rss->workers_idle(); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(queued.size(), 1u);
        EXPECT_EQ(srv.hits("/nzb/e2"), 1);

        // Row 0 is e1. Removing it also notes its guid as dismissed, which is what keeps the next
        // poll from listing it again.
        rss->set_preview_checked(0, true);
        rss->remove_selected_preview();
        EXPECT_EQ(rss->preview_model()->rowCount(), 1);
        EXPECT_EQ(rss->dismissed().count("e1"), 1u);
    }
    auto again = page();
    RssFeedPage* rss = again->rss_page();
    // The kept rows arrive some time after construction. Counting them before preview_restored()
    // could find an empty model.
    ASSERT_TRUE(testing::eventually_with_events([&] { return rss->preview_restored(); }));
    ASSERT_EQ(rss->preview_model()->rowCount(), 1) << "the preview is kept";
    EXPECT_EQ(rss->preview_model()->index(0, 1).data().toString(), "Show.S01E04.1080p");
    // The feed still offers its four items. e1 is dismissed, e2 is in the seen list, e3 fails the
    // filter and e4 is already listed, so the count must stay at 1.
    rss->auto_poll_preview();
    ASSERT_TRUE(testing::eventually_with_events([&] { return rss->workers_idle(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(rss->preview_model()->rowCount(), 1) << "a dismissed or handed-over item came back";
}

// A preview row kept from an earlier run shows its size as the interface writes sizes
// now, not the text it was stored with in another language ("3 MB" beside "3 МБ").
TEST_F(RemotePage, AKeptPreviewRowShowsItsSizeInTheCurrentLanguage) {
    fs::create_directories(data());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the page reads it. The first row keeps a size in bytes, 3 << 20 = 3,145,728, next to
    // its text; the second has the text alone.
    std::ofstream(data() / "rss_preview.json")
        << Json::array({Json{{"title", "Kept.Row"}, {"size", 3 << 20}, {"size_str", "3 MB"}, {"guid", "k1"},
                             {"nzb_url", srv.base() + "/nzb/k1"}, {"feed", ""}},
                        Json{{"title", "Old.Row"}, {"size_str", "7 MB"}, {"guid", "k2"}, {"nzb_url", ""}, {"feed", ""}}})
               .dump();
    // The number style is shared by the whole process, so the old one is saved here and put back
    // below for the tests that follow.
    const NumberStyle before = shown_numbers();
    set_shown_numbers(NumberStyle::of(Translator(fs::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "ru")));
    auto tab = page();
    RssFeedPage* rss = tab->rss_page();
    // The rows are made once the files have been read on the page's worker.
    ASSERT_TRUE(testing::eventually_with_events([&] { return rss->preview_restored(); }));
    // The style is restored before the cells are read, yet "3 МБ" is still expected: the size text
    // is fixed when a row is made, not when it is shown.
    set_shown_numbers(before);
    const QAbstractItemModel* table = rss->preview_model();
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->index(0, 2).data().toString().toStdString(), "3 МБ");
    EXPECT_EQ(table->index(1, 2).data().toString().toStdString(), "7 MB");  // no size kept: the stored text
}

TEST_F(RemotePage, ASelectedFeedShowsOnlyItsOwnPreviewItems) {
    srv.feed("/a", {{"From.A.1080p", "a1", "/nzb/a1", 5 << 20}});
    srv.feed("/b", {{"From.B.1080p", "b1", "/nzb/b1", 5 << 20}});
    rig.config.set("remote_rss_feeds",
                   Json::array({Json{{"name", "A"}, {"url", srv.base() + "/a"}, {"enabled", true}, {"auto_dl", false}},
                                Json{{"name", "B"}, {"url", srv.base() + "/b"}, {"enabled", true}, {"auto_dl", false}}}));
    auto tab = page();
    RssFeedPage* rss = tab->rss_page();
    rss->auto_poll_preview();
    ASSERT_TRUE(testing::eventually_with_events([&] { return rss->preview_model()->rowCount() == 2; }));
    // Selecting a feed hides rows in the table view and leaves the model alone. Model and view
    // share row numbers, so the titles come from the model and the visibility from the table.
    auto visible = [&] {
        QStringList titles;
        for (int r = 0; r < rss->preview_model()->rowCount(); ++r) {
            if (!rss->preview_table()->isRowHidden(r)) titles << rss->preview_model()->index(r, 1).data().toString();
        }
        return titles;
    };
    EXPECT_EQ(visible().size(), 2) << "no feed selected: every item";
    // Changing the current cell selects a feed the way a click in the table does. Row 1 is feed B,
    // row 0 feed A.
    rss->feed_table()->setCurrentCell(1, 1);
    EXPECT_EQ(visible(), QStringList{"From.B.1080p"});
    rss->feed_table()->setCurrentCell(0, 1);
    EXPECT_EQ(visible(), QStringList{"From.A.1080p"});

    // Only what is in sight is picked.
    rss->select_all_preview();
    rss->download_selected();
    // Waits for idle workers as well as for the first NZB. Otherwise a wrongly picked b1 could
    // still be on its way when the counts are checked.
    ASSERT_TRUE(testing::eventually_with_events([&] { return queued.size() == 1 && rss->workers_idle(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(queued[0].nzb.endsWith("From.A.1080p.nzb"));
    EXPECT_EQ(srv.hits("/nzb/b1"), 0);
}

// An item a background poll has already queued stays in the preview marked as queued;
// "Download selected" on it says so instead of dropping it in silence, and the preview's
// count tells this feed's new items from the rows of every feed.
TEST_F(RemotePage, ThePreviewMarksQueuedItemsAndCountsPerFeed) {
    srv.feed("/a", {{"From.A.One", "a1", "/nzb/a1", 5 << 20}, {"From.A.Two", "a2", "/nzb/a2", 5 << 20}});
    srv.feed("/b", {{"From.B.One", "b1", "/nzb/b1", 5 << 20}});
    rig.config.set("remote_rss_feeds",
                   Json::array({Json{{"name", "A"}, {"url", srv.base() + "/a"}, {"enabled", true}, {"auto_dl", false}},
                                Json{{"name", "B"}, {"url", srv.base() + "/b"}, {"enabled", true}, {"auto_dl", false}}}));
    auto tab = page();
    RssFeedPage* rss = tab->rss_page();
    rss->auto_poll_preview();
    // Both feeds must be in and the workers idle, so that no late poll result replaces the status
    // that show_preview() sets below.
    ASSERT_TRUE(testing::eventually_with_events([&] { return rss->preview_model()->rowCount() == 3 && rss->workers_idle(); }));
    QCoreApplication::processEvents();

    // One more item of feed B: one new, two of B's rows listed, four rows in all.
    feeds::NewznabItem extra;
    extra.title = "From.B.Two";
    extra.guid = "b2";
    extra.nzb_url = srv.base() + "/nzb/b2";
    extra.size = 5 << 20;
    // Called directly, as a finished poll would do it. The key is taken from b1's row, which makes
    // b2 count for the same feed; under another key the number of this feed's rows would not reach
    // 2.
    rss->show_preview(2, 1, {extra}, str_of_key(rss, "b1"));
    EXPECT_EQ(rss->status_label()->text().toStdString(),
              "1 new item from this feed in the preview (rows of this feed: 2; of all feeds: 4).");

    // A background poll queues a1: the seen list holds it.
    FeedHistory::open(data() / "rss_history.json")->add({"a1"});
    // Two feeds fill this preview, so the row is looked up by guid and not assumed.
    const int row = row_of(rss, "a1");
    ASSERT_GE(row, 0);
    rss->set_preview_checked(row, true);
    rss->download_selected();
    ASSERT_TRUE(testing::eventually_with_events([&] { return rss->workers_idle(); }));
    QCoreApplication::processEvents();
    // The seen list has to be consulted before the fetch, not just before the handover: the server
    // must see no request for a1.
    EXPECT_EQ(srv.hits("/nzb/a1"), 0) << "a queued item was fetched again";
    EXPECT_TRUE(queued.empty());
    const QString status = rss->status_label()->text();
    EXPECT_TRUE(status.contains(rig.tr.t("feeds.already_queued", {{"count", 1}, {"list", "From.A.One"}}).c_str()))
        << status.toStdString();
    ASSERT_EQ(row_of(rss, "a1"), row) << "the queued item left the preview without a word";
    ASSERT_TRUE(rss->preview_model()->index(row, 3).isValid());
    // Column 3 carries the queued mark. It is filled for a1 and stays empty for a2, though both
    // come from the same feed.
    EXPECT_EQ(rss->preview_model()->index(row, 3).data().toString(), rig.tr.t("feeds.preview_queued", {}).c_str());
    const int other = row_of(rss, "a2");
    ASSERT_TRUE(rss->preview_model()->index(other, 3).isValid());
    EXPECT_TRUE(rss->preview_model()->index(other, 3).data().toString().isEmpty()) << "an unqueued item is marked queued";
}

TEST_F(RemotePage, AnUnreadableSeenListStopsThePollsUntilTheUserResetsIt) {
    fs::create_directories(data());
    // The JSON breaks off inside the array. It must be treated as unreadable, not as an empty
    // list, because an empty list would make every item look new.
    std::ofstream(data() / "rss_history.json") << "{\"seen\": [\"x\",";
    srv.feed("/rss", {{"Item.1080p", "i1", "/nzb/i1", 5 << 20}});
    rig.config.set("remote_rss_feeds",
                   Json::array({Json{{"name", "F"}, {"url", srv.base() + "/rss"}, {"enabled", true}, {"auto_dl", false}}}));
    auto tab = page();
    RssFeedPage* rss = tab->rss_page();
    // isVisibleTo() asks whether the button would show if the page did, so the answer does not
    // depend on the state of the windows above it.
    EXPECT_TRUE(testing::eventually_with_events([&] { return rss->history_reset_button()->isVisibleTo(rss); }));
    EXPECT_TRUE(rss->status_label()->text().contains("rss_history.json")) << rss->status_label()->text().toStdString();
    rss->auto_poll_preview();
    ASSERT_TRUE(testing::eventually_with_events([&] { return rss->workers_idle(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(srv.hits("/rss"), 0) << "a feed was polled over an unreadable seen list";
    EXPECT_EQ(rss->preview_model()->rowCount(), 0);

    // The reset takes effect before the call returns: the button is hidden and the broken file is
    // set aside under a new name instead of being deleted. The next poll then reaches the server
    // for the first time, hence the single hit.
    rss->reset_history();
    EXPECT_FALSE(rss->history_reset_button()->isVisibleTo(rss));
    EXPECT_TRUE(fs::exists(data() / "rss_history.json.broken"));
    rss->auto_poll_preview();
    ASSERT_TRUE(testing::eventually_with_events([&] { return rss->preview_model()->rowCount() == 1; }));
    EXPECT_EQ(srv.hits("/rss"), 1);
}

TEST_F(RemotePage, NewznabTestAndManualPollHandTheNzbsToTheQueueWithTheFeedFolder) {
    const std::string key = "S3CRET";
    srv.server.set("/api?t=caps&apikey=S3CRET", testing::Route(200, R"(<caps><server title="Loop Indexer"/></caps>)"));
    // The feed is registered under the complete query, so finding it shows that the page put the
    // address together exactly like this, with the trimmed key.
    srv.feed("/rss?t=-2&dl=1&i=1&r=S3CRET&num=100", {{"Movie.2026.1080p", "m1", "/get/m1", 4 << 20}});
    auto tab = page();
    NewznabFeedPage* nzn = tab->newznab_page();
    // Nothing has been tested yet, so the poll is refused with a message that asks for the
    // connection test.
    nzn->poll_now();
    EXPECT_TRUE(nzn->status_label()->text().contains(rig.tr.t("feeds.nzn_test_required", {}).c_str()));
    nzn->add_feed();
    nzn->name_field()->setText("Loop");
    nzn->url_field()->setText(QString::fromStdString(srv.base()));
    // The key is typed with a blank on each side and must be stored without them.
    nzn->api_key_field()->setText(QString::fromStdString(" " + key + " "));
    nzn->dl_dir_field()->setText(QString::fromStdString((rig.dir / "movies").string()));
    nzn->save_feed();
    EXPECT_EQ(stored("remote_nzn_feeds").back()["api_key"], key);

    // Server text is shown as it stands, never read as markup.
    srv.server.set("/api?t=caps&apikey=S3CRET",
                   testing::Route(200, R"(<error code="100" description="&lt;b&gt;Bad key&lt;/b&gt;"/>)"));
    nzn->test_connection();
    ASSERT_TRUE(testing::eventually_with_events([&] { return nzn->status_label()->text().contains("API error"); }));
    EXPECT_EQ(nzn->status_label()->text(), QString::fromUtf8("❌ API error 100: <b>Bad key</b>"));
    // A QLabel left at its default format guesses whether its text is rich text and would render
    // the <b>. The plain text format rules that out.
    EXPECT_EQ(nzn->status_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(tab->rss_page()->status_label()->textFormat(), Qt::PlainText);

    srv.server.set("/api?t=caps&apikey=S3CRET", testing::Route(200, R"(<caps><server title="Loop Indexer"/></caps>)"));
    nzn->test_connection();
    ASSERT_TRUE(testing::eventually_with_events([&] { return nzn->status_label()->text().contains("Connected to"); }));
    EXPECT_EQ(nzn->status_label()->text(), QString::fromUtf8("✅ Connected to: Loop Indexer"));

    nzn->poll_now();
    // The button is disabled before poll_now() returns. The later waits rely on this: an enabled
    // button after a call means that the poll has ended.
    EXPECT_FALSE(nzn->poll_button()->isEnabled());
    ASSERT_TRUE(testing::eventually_with_events([&] { return queued.size() == 1; }));
    EXPECT_TRUE(nzn->poll_button()->isEnabled());
    // The feed's own folder travels with the NZB to the queue.
    EXPECT_EQ(queued[0].dir, rig.dir / "movies");
    EXPECT_TRUE(FeedHistory::open(data() / "newznab_history.json")->contains("m1"));
    EXPECT_FALSE(nzn->status_label()->text().contains(QString::fromStdString(key)));

    // The feed still lists m1, but its guid is in the seen list now. The NZB is not requested
    // again, so its hit count stays at 1.
    nzn->poll_now();
    ASSERT_TRUE(testing::eventually_with_events([&] { return nzn->poll_button()->isEnabled(); }));
    EXPECT_EQ(queued.size(), 1u) << "the next poll fetches nothing again";
    EXPECT_EQ(srv.hits("/get/m1"), 1);
}

// A manual poll whose only new item cannot be fetched: the item was new all the same, so
// the status says that it could not be fetched, not that nothing new came.
TEST_F(RemotePage, AManualPollCountsANewItemThatFailedAsNew) {
    srv.feed("/rss?t=-2&dl=1&i=1&r=K&num=100", {{"Release2", "r2", "/get/r2", 4 << 20}});
    // The feed itself can be read; just the NZB of its one item answers 503. The poll thus finds a
    // new item and fails on the fetch.
    srv.server.set("/get/r2", testing::Route(503, "busy"));
    auto tab = page();
    NewznabFeedPage* nzn = connected_loop_feed(*tab);

    nzn->poll_now();
    ASSERT_TRUE(testing::eventually_with_events([&] { return nzn->poll_button()->isEnabled(); }));
    EXPECT_EQ(srv.hits("/get/r2"), 1);
    const std::string status = nzn->status_label()->text().toStdString();
    EXPECT_EQ(status.find(rig.tr.t("feeds.no_results", {{"total", 1}})), std::string::npos) << status;
    // rfind() with position 0 can match at the start alone, so this demands that the status begins
    // with the failure message. Further text may follow it.
    EXPECT_EQ(status.rfind(rig.tr.t("feeds.fetch_failed", {{"count", 1}}), 0), 0u) << status;
    EXPECT_TRUE(queued.empty());
}

// An item that the page's own "Poll now" parks is listed on the page with "Retry parked
// items" at once, not only after a background poll parks something.
TEST_F(RemotePage, AnItemParkedByTheManualPollIsListedAtOnce) {
    srv.feed("/rss?t=-2&dl=1&i=1&r=K&num=100", {{"Stuck.Manual", "sm", "/get/sm", 4 << 20}});
    srv.server.set("/get/sm", testing::Route(503, "busy"));
    auto tab = page();
    NewznabFeedPage* nzn = connected_loop_feed(*tab);

    // The item fails on every poll and must be parked by the last one, not earlier: the label is
    // checked as hidden before each poll, the final one included.
    for (int poll = 1; poll <= feeds::PARK_AFTER_POLLS; ++poll) {
        // isHidden() looks at the label's own flag. isVisible() would be false in any case,
        // because the Newznab sub-page is not the current page of the stack here.
        EXPECT_TRUE(nzn->parked_label()->isHidden()) << poll;
        nzn->poll_now();
        ASSERT_TRUE(testing::eventually_with_events([&] { return nzn->poll_button()->isEnabled(); })) << poll;
    }
    // Until it is parked, a failed item is fetched anew by each poll, one request per poll.
    EXPECT_EQ(srv.hits("/get/sm"), feeds::PARK_AFTER_POLLS);
    ASSERT_FALSE(nzn->parked_label()->isHidden()) << "the parked item is not listed";
    EXPECT_TRUE(nzn->parked_label()->text().contains("Stuck.Manual")) << nzn->parked_label()->text().toStdString();
    EXPECT_FALSE(nzn->retry_parked_button()->isHidden());
}

// "Retry parked items" whose item another poll has queued meanwhile says that it was
// already queued, not "No new NZBs (1 item in the feed)" with the number of parked items.
TEST_F(RemotePage, ARetryOfAnItemQueuedMeanwhileSaysItWasAlreadyQueued) {
    srv.feed("/rss?t=-2&dl=1&i=1&r=K&num=100", {{"Stuck.Then.Queued", "sq", "/get/sq", 4 << 20}});
    srv.server.set("/get/sq", testing::Route(503, "busy"));
    auto tab = page();
    NewznabFeedPage* nzn = connected_loop_feed(*tab);
    for (int poll = 1; poll <= feeds::PARK_AFTER_POLLS; ++poll) {
        nzn->poll_now();
        ASSERT_TRUE(testing::eventually_with_events([&] { return nzn->poll_button()->isEnabled(); })) << poll;
    }
    ASSERT_FALSE(nzn->retry_parked_button()->isHidden());

    // feed() also serves the NZBs of its items, so this replaces the 503 answer. If the queue
    // stays empty now, the seen list is the reason and not another failed fetch.
    srv.feed("/rss?t=-2&dl=1&i=1&r=K&num=100", {{"Stuck.Then.Queued", "sq", "/get/sq", 4 << 20}});
    // Plays the part of the other poll: the guid is recorded as seen without the page being told.
    FeedHistory::open(data() / "newznab_history.json")->add({"sq"});
    nzn->retry_parked();
    ASSERT_TRUE(testing::eventually_with_events([&] { return nzn->workers_idle(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(queued.empty());
    const std::string status = nzn->status_label()->text().toStdString();
    EXPECT_EQ(status.find(rig.tr.t("feeds.no_results", {{"total", 1}})), std::string::npos) << status;
    EXPECT_NE(status.find(rig.tr.t("feeds.already_queued", {{"count", 1}, {"list", "Stuck.Then.Queued"}})), std::string::npos)
        << status;
}

// On the common laptop screen and on a larger one, every control of both feed sub-pages is
// in view without scrolling: nothing lies outside the window or is cut off by a scrolling
// area. Screenshots of both sizes go to the build tree (feed_page_<w>x<h>_<page>.png).
TEST_F(RemotePage, BothFeedPagesFitTheirControlsInViewAtCommonScreenSizes) {
    srv.feed("/rss", {{"Show.S01E01.1080p", "e1", "/nzb/e1", 800 << 20}, {"Show.S01E02.1080p", "e2", "/nzb/e2", 900 << 20}});
    rig.config.set("remote_rss_feeds", Json::array({Json{{"name", "Shows"}, {"url", srv.base() + "/rss"}, {"enabled", true},
                                                         {"auto_dl", false}}}));
    // Object names of the controls to check, grouped by sub-page. Renaming a widget in the pages
    // breaks the lookup below, and a control that is not listed here is not checked.
    const std::map<std::string, std::vector<const char*>> controls = {
        {"rss",
         {"rss_feed_table", "rssAddBtn", "rss_name", "rss_url", "rss_dl_dir", "rss_name_filter", "rss_auto_dl", "rssSaveBtn",
          "rssPollBtn", "rss_preview_table", "rssSelAllBtn", "rssDlSelBtn", "rssRmSelBtn", "rss_status"}},
        {"newznab",
         {"nzn_feed_table", "nznAddBtn", "nzn_name", "nzn_url", "nzn_api_key", "nzn_categories", "nzn_dl_dir",
          "nzn_name_filter", "nzn_auto_dl", "nznSaveBtn", "nznTestBtn", "nznPollBtn", "nzn_status"}},
    };
    for (const QSize size : {QSize(1366, 768), QSize(1600, 1000)}) {
        // Uses the whole main window instead of page(), since the window's other parts take room
        // from the feed pages. Each size gets a new window on the same settings and data folder.
        MainWindow window(testing::build_dir(), data(), nullptr, rig.config, &rig.db, &rig.tr);
        window.resize(size);
        window.show();
        auto* remote = window.findChild<RemoteInputTab*>();
        ASSERT_TRUE(remote);
        window.pages()->setCurrentWidget(remote);
        remote->rss_page()->set_ca_file(fs::path(srv.ca));
        remote->rss_page()->auto_poll_preview();
        // Waits for both preview rows, so that the layout is measured with a filled table.
        ASSERT_TRUE(testing::eventually_with_events([&] { return remote->rss_page()->preview_model()->rowCount() == 2; }));
        for (const auto& [sub, names] : controls) {
            remote->show_subpage(sub == "rss" ? 0 : 1);
            QCoreApplication::processEvents();
            // Qt does not make a window smaller than its minimum size. If the content asked for
            // more than, say, 1366x768, the window would have grown and the checks below would
            // pass at the wrong size.
            ASSERT_EQ(window.size(), size);
            const std::string at = std::to_string(size.width()) + "x" + std::to_string(size.height()) + " " + sub;
            for (const char* name : names) {
                auto* w = remote->findChild<QWidget*>(name);
                ASSERT_TRUE(w) << name;
                EXPECT_TRUE(w->isVisible()) << at << ": " << name << " hidden";
                // Mapped to window coordinates, so that it can be compared with the window and
                // with every ancestor.
                const QRect in_window(w->mapTo(&window, QPoint(0, 0)), w->size());
                EXPECT_TRUE(window.rect().contains(in_window)) << at << ": " << name << " lies outside the window";
                QRect shown = in_window;
                // Cuts the rectangle down by each ancestor in turn. A button from y 700 to 730 in
                // a scroll viewport that ends at 720 keeps just its upper 20 pixels and no longer
                // equals its full rectangle, although it lies inside the window and counts as
                // visible.
                for (QWidget* p = w->parentWidget(); p && p != &window; p = p->parentWidget()) {
                    shown &= QRect(p->mapTo(&window, QPoint(0, 0)), p->size());
                }
                EXPECT_EQ(shown, in_window) << at << ": " << name << " is cut off (scrolled out of view)";
            }
            window.grab().save(QString::fromStdString(
                (testing::build_dir() / ("feed_page_" + std::to_string(size.width()) + "x" + std::to_string(size.height()) +
                                         "_" + sub + ".png"))
                    .string()));
        }
        // Called while the window and its page still exist; both are destroyed at the end of this
        // pass, before the next size builds its own.
        remote->shutdown();
    }
}

}  // namespace
}  // namespace corvan

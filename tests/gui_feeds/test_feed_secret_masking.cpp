// No secret the program knows reaches any text that goes out, whatever the shape of the
// address that carries it: the real scheduler polls a loopback indexer (default settings,
// the program's own log file) whose NZB addresses carry the feed's key, user id and
// password, the Newznab key and the archive password in every shape indexers give them,
// each answered 404 or 500; the log file, the feed page's texts, the support page's copy of
// the log and an event's notification then hold none of them, in any encoding.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QTableWidget>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "app/feeds/feed_handoff.h"
#include "app/startup.h"
#include "app/feeds/feed_scheduler.h"
#include "app/notify/webhook_dispatcher.h"
#include "core/system/logging.h"
#include "core/system/queued_handover.h"
#include "core/system/single_instance.h"
#include "support/packing_paths.h"
#include "utils/process.h"
#include "feeds/feed_server.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/tabs/remote/remote_input_tab.h"
#include "gui/tabs/remote/rss_feed_page.h"
#include "gui/tabs/support/support_tab.h"
#include "gui_pages/page_fixture.h"
#include "support/env_override.h"
#include "support/process_until.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string KEY = "9f3bc2e8a41d7065";  // the RSS feed's own key (r=)
const std::string UID = "48213907";          // its user id (i=)
const std::string USER = "feeduser";         // the user info of its address
const std::string PASS = "Fe3d:Pass";
const std::string NZN_KEY = "c0ffee5eed1234ab";  // a Newznab indexer's API key
const std::string ARCHIVE = "Arch&ve pw+1";      // the archive password of the settings

std::string pct(const std::string& s, bool lower) {
    static const char* HEX[] = {"0123456789ABCDEF", "0123456789abcdef"};
    std::string out;
    for (const unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[lower][c >> 4];
            out += HEX[lower][c & 15];
        }
    }
    return out;
}

std::string html(const std::string& s) {
    std::string out;
    for (const char c : s) out += c == '&' ? std::string("&amp;") : std::string(1, c);
    return out;
}

// Every form in which a secret could stand in a text.
std::vector<std::string> forms(const std::string& secret) {
    std::string plus = pct(secret, false);
    for (std::size_t at; (at = plus.find("%20")) != std::string::npos;) plus.replace(at, 3, "+");
    return {secret, pct(secret, false), pct(secret, true), html(secret), plus};
}

struct Shape {
    const char* what;
    std::string title;
    std::string address;  // as the feed document writes it (XML-escaped)
};

class FeedSecretMasking : public ::testing::Test {
protected:
    testing::ScratchDir home{"corvan-feed-mask-home"};
    testing::ScopedEnv env{{"HOME", home.path().string()}};
    testing::PageRig rig;
    feeds::test::FeedServer srv;
    fs::path data = rig.dir / "data";
    std::vector<std::shared_ptr<spdlog::sinks::sink>> saved_sinks = logging::root_sink()->sinks();
    std::unique_ptr<DownloadTab> page;
    std::unique_ptr<RemoteInputTab> remote;
    std::unique_ptr<feeds::FeedScheduler> scheduler;

    void TearDown() override {
        if (scheduler) scheduler->stop(30s);
        if (remote) remote->shutdown();
        if (page) page->shutdown();
        logging::root_sink()->set_sinks(saved_sinks);
    }

    std::string with_user(const std::string& base) const {
        return "https://" + USER + ":" + pct(PASS, false) + "@" + base.substr(std::string("https://").size());
    }
    std::vector<Shape> shapes() const {
        const std::string b = srv.base();
        return {
            {"no ?", "Row.NoQuery", "/getnzb/0001.nzb&amp;i=" + UID + "&amp;r=" + KEY},
            {"&amp; in the address", "Row.Amp", "/getnzb/0002.nzb&amp;amp;i=" + UID + "&amp;amp;r=" + KEY},
            {"; in a path", "Row.Semicolon", "/dl;passkey=" + KEY + "/0003.nzb"},
            {"fragment", "Row.Fragment", "/getnzb/0004.nzb#apikey=" + KEY},
            {"key as a path segment", "Row.PathKey", "/getnzb/" + NZN_KEY + ".nzb"},
            {"user info", "Row.UserInfo", with_user(b) + "/nzb/0006"},
            {"percent-encoded", "Row.Encoded", "/unpack/" + pct(ARCHIVE, false) + "/0007.nzb?u=" + pct(UID, true)},
            {"mixed encodings", "Row.Mixed", "/unpack/Arch&amp;amp;ve%20pw%2b1/0008.nzb"},
        };
    }
};

TEST_F(FeedSecretMasking, NoKnownSecretReachesTheLogThePageTheSupportCopyOrAnEvent) {
    logging::setup_logging(data);  // as the program starts: <data>/logs/corvan.log
    rig.config.set("manual_password", ARCHIVE);
    const std::string feed_url = with_user(srv.base()) + "/rss?t=-2&dl=1&i=" + UID + "&r=" + KEY + "&num=100";
    const std::vector<Shape> rows = shapes();
    std::vector<feeds::test::FeedItemSpec> items;
    for (std::size_t i = 0; i < rows.size(); ++i) items.push_back({rows[i].title, "mask-" + std::to_string(i), rows[i].address, 1 << 20});
    const std::string document = feeds::test::rss_body(items, srv.base());
    std::atomic<int> n{0};
    srv.server.set_handler([&document, &n](const testing::HttpRequest& r) {
        if (r.path() == "/rss") return testing::Route(200, document);
        return (n++ % 2) ? testing::Route(500, "internal error") : testing::Route(404, "no such NZB");
    });
    rig.config.set("remote_rss_feeds", Json::array({Json{{"name", "Masked"}, {"url", feed_url}, {"enabled", true},
                                                         {"auto_dl", true}, {"interval", 30}}}));
    rig.config.set("remote_nzn_feeds", Json::array({Json{{"name", "Idx"}, {"url", srv.base()}, {"api_key", NZN_KEY},
                                                         {"enabled", false}}}));

    // Wired as the main window wires it.
    TabContext ctx = rig.context();
    ctx.app_root = testing::build_dir();
    page = std::make_unique<DownloadTab>(ctx);
    EXPECT_TRUE(corvan::testing::process_until([&] { return page->restore_done(); })) << "the download queue was never read";
    page->set_shared_safeguards(&rig.controller->connection_budget(), &rig.controller->sevenz_mutex());
    remote = std::make_unique<RemoteInputTab>(ctx);
    remote->set_download_page(page.get());
    scheduler = std::make_unique<feeds::FeedScheduler>(
        rig.config, data, [r = remote.get(), d = data](std::vector<feeds::PollEntry> entries) {
            handover::post_to(r, [r, d, entries] { r->take_background_batch(entries, d); });
        });
    scheduler->set_report([r = remote.get()](const feeds::FeedRecord& record, const std::vector<feeds::FetchFailure>& failures) {
        const QVariantList shown = feeds::given_up_to_variant(record, failures);
        handover::post_to(r, [r, shown] { r->show_given_up(shown); });
    });
    scheduler->set_ca_file(fs::path(srv.ca));
    ASSERT_EQ(scheduler->tick(), 1);
    ASSERT_TRUE(testing::process_until([&] { return scheduler->idle(); }, 120s));
    RssFeedPage* rss = remote->rss_page();
    ASSERT_TRUE(testing::process_until(
        [&] { return rss->status_label()->text().contains(QString::fromStdString(rows.back().title)); }, 60s))
        << rss->status_label()->text().toStdString();
    rss->load();

    // The sinks, each as its user meets it.
    std::map<std::string, std::string> sinks;
    logging::root_sink()->flush();
    {
        std::ifstream in(data / "logs" / "corvan.log");
        std::ostringstream text;
        text << in.rdbuf();
        sinks["log file"] = text.str();
    }
    std::string page_text = rss->status_label()->text().toStdString() + "\n" + rss->parked_label()->text().toStdString();
    for (int row = 0; row < rss->feed_table()->rowCount(); ++row) {
        for (int col = 0; col < rss->feed_table()->columnCount(); ++col) {
            if (const auto* cell = rss->feed_table()->item(row, col)) page_text += "\n" + cell->text().toStdString();
        }
    }
    sinks["feed page"] = page_text;
    SupportTab support(ctx);
    support._load_log();
    support._copy_log_content();
    sinks["support copy"] = QApplication::clipboard()->text().toStdString();
    {
        // An event that carries the failures' own texts, unmasked, to a loopback webhook.
        testing::HttpServer hooks(testing::HttpServer::Tls::Yes);
        const std::string hooks_ca = (home / "hooks-ca.pem").string();
        hooks.write_ca(hooks_ca);
        rig.config.set("webhooks", Json::array({Json{{"id", "m"}, {"name", "mask"}, {"provider", "Custom"},
                                                     {"enabled", true}, {"events", Json::array({"upload_failed"})},
                                                     {"data_fields", Json::array({"filename", "error_details"})}, {"url", hooks.url("/hook")}}}));
        webhook::Endpoints ep;
        ep.ca_file = hooks_ca;
        WebhookDispatcher dispatcher(&rig.config, ep);
        std::string raw;
        for (const auto& s : rows) raw += s.title + ": HTTP status 404 from " + s.address + "; ";
        raw += feed_url;
        dispatcher.fire_event("upload_failed", Json{{"filename", "Row.Event"}, {"error_details", raw}});
        ASSERT_TRUE(hooks.wait_for_requests(1));
        dispatcher.stop(30s);
        const auto bodies = hooks.bodies();
        ASSERT_FALSE(bodies.empty());
        sinks["event"] = bodies.front();
    }

    std::vector<std::string> secrets = {KEY, UID, USER, PASS, NZN_KEY, ARCHIVE};
    for (const auto& [sink, text] : sinks) {
        SCOPED_TRACE(sink);
        // Each failure reached the sink: its absence of secrets is no accident.
        for (const auto& s : rows) {
            if (sink == "event") break;
            EXPECT_NE(text.find(s.title), std::string::npos) << s.what << " never reached it\n" << text;
        }
        for (const auto& secret : secrets) {
            for (const auto& form : forms(secret)) {
                EXPECT_EQ(text.find(form), std::string::npos) << "\"" << form << "\" shows\n" << text;
            }
        }
    }
    EXPECT_NE(sinks["event"].find("Row.Event"), std::string::npos) << sinks["event"];
}

// The credentials of one set of handed-over addresses.
struct Handed {
    std::string key, uid, user, pass, random;
};

// Every shape in which a user hands an NZB address over, with the set's credentials.
std::vector<std::string> handed_addresses(const std::string& base, const Handed& h) {
    const std::string host = base.substr(std::string("https://").size());
    return {
        "https://" + h.user + ":" + pct(h.pass, false) + "@" + host + "/get.nzb?passkey=" + h.key,
        base + "/getnzb/0001.nzb&i=" + h.uid + "&r=" + h.key,
        base + "/dl;passkey=" + h.key + "/0003.nzb",
        base + "/getnzb/0004.nzb#apikey=" + h.key,
        base + "/get.nzb?key=" + h.key + "&uid=" + h.uid + "&mode=full",
        base + "/get.nzb?token=" + h.key + "&user=" + h.user + "&pass=" + pct(h.pass, true),
        base + "/get.nzb?t=get&h=" + h.random,
    };
}

// The addresses a user hands over (to a second start of the program, which forwards them to
// the running one; to the download page by its address field and by the clipboard) reach
// no sink in clear: the log file, standard error, the page log, the support page's copy of
// the log and an event's notification. Each intake registers its addresses' credentials
// itself: the second start and the page get credentials of their own.
TEST_F(FeedSecretMasking, AnAddressTheUserHandsOverReachesNoSinkInClear) {
    const fs::path err_file = home / "stderr.txt";
    std::fflush(stderr);
    const int saved_err = ::dup(2);
    {
        const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ::dup2(fd, 2);
        ::close(fd);
    }
    struct RestoreErr {
        int fd;
        ~RestoreErr() {
            std::fflush(stderr);
            ::dup2(fd, 2);
            ::close(fd);
        }
    } restore_err{saved_err};
    logging::setup_logging(data);  // as the program starts: <data>/logs/corvan.log and standard error
    srv.server.set_handler([](const testing::HttpRequest&) { return testing::Route(404, "no such NZB"); });
    const Handed second{"7d1e5a9c03b2f864", "55102938", "handuser", "H4nd:Pass!", "0c9a8f7e6d5b4a39281f"};
    const Handed typed{"b8e2c4a61f9d0357", "66203149", "pageuser", "P4ge:Pass!", "1d0b9f8e7c6a5b4a3928"};
    const Handed copied{"e3a9b1c7d5f20486", "77304251", "clipuser", "C1ip:Pass!", "2e1c0a9f8d7b6c5b4a39"};

    // The second start's arguments, received by the running program's guard and handed on as
    // the main window takes them.
    testing::ScratchDir sockets("corvan-mask-si");
    const QString name = QString::fromStdString((sockets / "corvan-uploader-single-instance-test-mask").string());
    SingleInstanceGuard guard(name, nullptr);
    ASSERT_TRUE(guard.try_lock());
    std::vector<QStringList> received;
    QObject::connect(&guard, &SingleInstanceGuard::message_received, [&received](const QStringList& args) {
        logging::get(startup::MAIN_LOGGER)->info("Received args from secondary instance: {}", startup::describe_list(args));
        received.push_back(args);
    });
    {
        ProcessOptions opts;
        opts.argv = {testing::helper_program("single_instance_peer"), name.toStdString(), "send"};
        for (const auto& a : handed_addresses(srv.base(), second)) opts.argv.push_back(a);
        Process peer(std::move(opts));
        std::string error;
        ASSERT_TRUE(peer.start(&error)) << error;
        ASSERT_TRUE(testing::process_until([&] { return !received.empty() && !peer.running(); }, 60s));
        peer.wait();
    }

    // The download page: each address typed into its field, and one copied to the clipboard.
    TabContext ctx = rig.context();
    ctx.app_root = testing::build_dir();
    page = std::make_unique<DownloadTab>(ctx);
    EXPECT_TRUE(corvan::testing::process_until([&] { return page->restore_done(); })) << "the download queue was never read";
    page->set_nzb_net(fs::path(srv.ca), {});
    const auto typed_addresses = handed_addresses(srv.base(), typed);
    for (const auto& a : typed_addresses) page->add_nzb_file(QString::fromStdString(a));
    const auto copied_addresses = handed_addresses(srv.base(), copied);
    QApplication::clipboard()->setText(QString::fromStdString(copied_addresses.front()));
    const auto answers = [&] { return page->log_output()->toPlainText().count(QStringLiteral("404")); };
    ASSERT_TRUE(testing::process_until([&] { return answers() >= static_cast<qsizetype>(typed_addresses.size()); }, 120s))
        << page->log_output()->toPlainText().toStdString();

    std::map<std::string, std::string> sinks;
    logging::root_sink()->flush();
    std::fflush(stderr);
    sinks["log file"] = testing::read_file(data / "logs" / "corvan.log");
    sinks["standard error"] = testing::read_file(err_file);
    sinks["page log"] = page->log_output()->toPlainText().toStdString();
    {
        SupportTab support(ctx);
        support._load_log();
        support._copy_log_content();
        sinks["support copy"] = QApplication::clipboard()->text().toStdString();
    }
    {
        testing::HttpServer hooks(testing::HttpServer::Tls::Yes);
        const std::string hooks_ca = (home / "hooks-ca.pem").string();
        hooks.write_ca(hooks_ca);
        rig.config.set("webhooks", Json::array({Json{{"id", "m"}, {"name", "mask"}, {"provider", "Custom"},
                                                     {"enabled", true}, {"events", Json::array({"download_failed"})},
                                                     {"data_fields", Json::array({"filename", "error_details"})}, {"url", hooks.url("/hook")}}}));
        webhook::Endpoints ep;
        ep.ca_file = hooks_ca;
        WebhookDispatcher dispatcher(&rig.config, ep);
        std::string raw;
        for (const Handed* h : {&second, &typed}) {
            for (const auto& a : handed_addresses(srv.base(), *h)) raw += "HTTP status 404 from " + a + "; ";
        }
        raw += "HTTP status 404 from " + copied_addresses.front();
        dispatcher.fire_event("download_failed", Json{{"filename", "Row.Event"}, {"error_details", raw}});
        ASSERT_TRUE(hooks.wait_for_requests(1));
        dispatcher.stop(30s);
        const auto bodies = hooks.bodies();
        ASSERT_FALSE(bodies.empty());
        sinks["event"] = bodies.front();
    }

    for (const auto& [sink, text] : sinks) {
        SCOPED_TRACE(sink);
        // The lines reached the sink: the absence of the credentials is no accident.
        if (sink != "event" && sink != "page log") {
            EXPECT_NE(text.find("Received args from secondary instance"), std::string::npos) << text;
        }
        if (sink != "event") EXPECT_NE(text.find("0004.nzb"), std::string::npos) << text;
        // Of the clipboard's set, only the first address (user info and passkey) was handed over.
        for (const Handed* h : {&second, &typed, &copied}) {
            const std::vector<std::string> credentials =
                h == &copied ? std::vector<std::string>{h->key, h->user, h->pass}
                             : std::vector<std::string>{h->key, h->uid, h->user, h->pass, h->random};
            for (const std::string& secret : credentials) {
                for (const auto& form : forms(secret)) {
                    EXPECT_EQ(text.find(form), std::string::npos) << "\"" << form << "\" shows\n" << text;
                }
            }
        }
    }
    EXPECT_NE(sinks["event"].find("Row.Event"), std::string::npos) << sinks["event"];
}

}  // namespace
}  // namespace corvan

// The provider page: the stored list shown as rows and written back once per change, with
// each provider's credentials kept at its position; adding and removing; and the
// connection test against INN and a scripted server, off the interface thread.

#include <gtest/gtest.h>

#include "engine/safeguards/connection_budget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <optional>

#include "core/settings/provider.h"
#include "gui/tabs/settings/provider_tab.h"
#include "gui/widgets/header_fit.h"
#include "page_fixture.h"
#include "support/reply_gate.h"
#include "support/click_reveal.h"
#include "support/fake_nntp_server.h"
#include "support/inn.h"
#include "support/log_capture.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::PageRig;

constexpr const char* LOGGER = ProviderTab::LOGGER_NAME;

struct ProviderPage {
    PageRig rig{false};
    std::unique_ptr<ProviderTab> page;

    explicit ProviderPage(const Json& stored = nullptr, bool translated = true) {
        if (!stored.is_null()) rig.config.set("providers", stored);
        page = std::make_unique<ProviderTab>(rig.context(translated));
    }
    Json stored() const { return rig.config.get("providers"); }
    QTableWidget& table() { return *page->table(); }
    QString cell(int row, int col) { return table().item(row, col) ? table().item(row, col)->text() : QString(); }
    QCheckBox* ssl_box(int row) { return table().cellWidget(row, ProviderTab::COL_SSL)->findChild<QCheckBox*>(); }
    QComboBox* usage_box(int row) { return qobject_cast<QComboBox*>(table().cellWidget(row, ProviderTab::COL_USAGE)); }
    QPushButton* delete_button(int row) {
        return qobject_cast<QPushButton*>(table().cellWidget(row, ProviderTab::COL_ACTIONS));
    }
    // The row's × clicked and its question answered yes.
    void remove(int row) {
        delete_button(row)->click();
        ASSERT_NE(page->message_box(), nullptr);
        page->message_box()->button(QMessageBox::Yes)->click();
        testing::process_until([&] { return page->message_box() == nullptr; });
    }
    // The settings file's bytes: a save always writes a new token.
    std::string config_file() const { return testing::read_file(rig.dir / "cfg" / "config.json"); }
};

int saves(const LogCapture& logs) {
    return static_cast<int>(logs.from("src.core.config_manager", "Config saved").size());
}

Json three_with_credentials() {
    return Json::array({{{"name", "A"}, {"host", "a.example"}, {"username", "ua"}, {"password", "pa"}},
                        {{"name", "B"}, {"host", "b.example"}, {"username", "ub"}, {"password", "pb"}},
                        {{"name", "C"}, {"host", "c.example"}, {"username", "uc"}, {"password", " pc "}}});
}

// ---- form and rows ----------------------------------------------------------------------------

TEST(ProviderTabForm, FreshPageShowsTheDefaults) {
    ProviderPage p(nullptr, false);
    EXPECT_EQ(p.table().rowCount(), 0);
    EXPECT_EQ(p.table().columnCount(), 8);
    EXPECT_EQ(p.table().horizontalHeaderItem(0)->text(), "prov.col_name");
    EXPECT_EQ(p.page->port_spin()->value(), 563);
    EXPECT_EQ(p.page->connections_spin()->value(), 10);
    EXPECT_EQ(p.page->speed_spin()->text(), "prov.unlimited");
    EXPECT_EQ(p.page->speed_spin()->maximum(), 1000000);
    EXPECT_TRUE(p.page->ssl_checkbox()->isChecked());
    EXPECT_EQ(p.page->usage_combo()->currentData().toString(), "both");
    EXPECT_EQ(p.page->pass_input()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(p.page->add_button()->objectName(), "primaryButton");
    // The short columns follow their widest text; the actions column is fixed, as wide as
    // its buttons need and its header asks for.
    for (int col = 2; col < 6; ++col) {
        EXPECT_EQ(p.table().horizontalHeader()->sectionResizeMode(col), QHeaderView::ResizeToContents) << col;
    }
    EXPECT_EQ(p.table().horizontalHeader()->sectionResizeMode(6), QHeaderView::Fixed);
    EXPECT_GE(p.table().columnWidth(6), 110);
    EXPECT_EQ(p.table().horizontalHeader()->sectionResizeMode(7), QHeaderView::Fixed);
    EXPECT_EQ(p.table().columnWidth(7), std::max(70, header_text_width(p.table().horizontalHeader(), 7)));
}

// The provider password can be shown and hidden again with the eye on its field.
TEST(ProviderTabForm, ThePasswordFieldHasAVisibleRevealToggle) {
    ProviderPage p;
    p.page->resize(1000, 700);
    p.page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(p.page.get()));
    p.page->pass_input()->setText("s3cret");
    testing::click_reveal(p.page->pass_input());
    EXPECT_EQ(p.page->pass_input()->echoMode(), QLineEdit::Normal);
    testing::click_reveal(p.page->pass_input());
    EXPECT_EQ(p.page->pass_input()->echoMode(), QLineEdit::Password);
}

TEST(ProviderTabRows, StoredRecordsLoadWithDefaultsAndOlderWordsWithoutAWrite) {
    struct Case {
        Json stored;
        const char* usage;  // the item the row's usage box shows
    };
    const Case cases[] = {
        {Json::object(), "both"},           {{{"usage", "Beides"}}, "both"},   {{{"usage", "Both"}}, "both"},
        {{{"usage", "Upload"}}, "upload"},  {{{"usage", "Download"}}, "download"},
        {{{"usage", "upload"}}, "upload"},  {{{"usage", "UPLOAD"}}, "both"},   {{{"usage", "beides"}}, "both"},
        {{{"usage", 7}}, "both"},
    };
    Json list = Json::array();
    for (const auto& c : cases) list.push_back(c.stored);
    ProviderPage p(list);
    const std::string before = p.config_file();
    LogCapture logs;
    ProviderTab again(p.rig.context());  // loading writes and logs nothing
    EXPECT_EQ(p.config_file(), before);
    EXPECT_TRUE(logs.from(LOGGER, "Provider table cell").empty());

    ASSERT_EQ(p.table().rowCount(), static_cast<int>(std::size(cases)));
    EXPECT_EQ(p.cell(0, 0), "");
    EXPECT_EQ(p.cell(0, 2), "563");
    EXPECT_TRUE(p.ssl_box(0)->isChecked());
    EXPECT_EQ(p.cell(0, 4), "10");
    EXPECT_EQ(p.cell(0, 5), "Unlimited");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(p.usage_box(static_cast<int>(i))->currentData().toString().toStdString(), cases[i].usage) << i;
    }
    // The first save writes every row with usage keys and all nine fields.
    p.ssl_box(0)->setChecked(false);
    const Json stored = p.stored();
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(stored[i]["usage"], cases[i].usage) << i;
    std::vector<std::string> keys;
    for (auto it = stored[0].begin(); it != stored[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "host", "port", "ssl", "connections", "speed_limit_kbps", "usage",
                                              "username", "password"}));
    EXPECT_EQ(stored[0]["ssl"], false);
}

// A speed cell takes the limit however its unit is written, in KB/s (1024 bytes) or MB/s, in
// English or in the program's language; a text that is no speed is no limit of 0 but is
// refused (the page says why and keeps the limit).
TEST(ProviderTabRows, SpeedCellTexts) {
    struct Case {
        const char* lang;  // the translator's language; none: no translator
        const char* text;
        std::optional<std::int64_t> kbps;  // none: refused
    };
    const std::optional<std::int64_t> refused;
    const Case cases[] = {
        {nullptr, "unlimited", 0},     {nullptr, "UNLIMITED", 0},      {nullptr, "0", 0},
        {nullptr, "", 0},              {nullptr, "  ", 0},             {nullptr, "500", 500},
        {nullptr, " 750 ", 750},       {nullptr, "500 KB/s", 500},     {nullptr, "500KB/s", 500},
        {nullptr, "500 kb/s", 500},    {nullptr, "500k", 500},         {nullptr, "500 K", 500},
        {nullptr, "500 KB", 500},      {nullptr, "500kib/s", 500},     {nullptr, "500 KiB", 500},
        {nullptr, "0 KB/s", 0},        {nullptr, "2 MB/s", 2048},      {nullptr, "2MB", 2048},
        {nullptr, "1,5 MB/s", 1536},   {nullptr, "1.5m", 1536},        {nullptr, "0.25 MiB/s", 256},
        {nullptr, "1 000", 1000},      {nullptr, "fast", refused},     {nullptr, "Unbegrenzt", refused},
        {nullptr, "500 kbit/s", refused}, {nullptr, "500 GB/s", refused}, {nullptr, "-5", refused},
        {nullptr, "1.5", refused},     {nullptr, "1,000", refused},    {nullptr, "1.5 KB/s", refused},
        {nullptr, "1.125 MB/s", refused}, {nullptr, "2. MB/s", refused}, {nullptr, "KB/s", refused},
        {nullptr, "500 KB/s/s", refused}, {nullptr, "prov.unlimited", refused},
        {"en", "Unlimited", 0},        {"de", "Unbegrenzt", 0},        {"de", "unbegrenzt", 0},
        {"de", "500 KB/s", 500},       {"de", "Unlimited", 0},         {"fr", "Illimité", 0},
        {"fr", "500 Ko/s", 500},       {"fr", "500ko", 500},           {"fr", "1,5 Mo/s", 1536},
        {"ru", "Без ограничения", 0},  {"ru", "500 КБ/с", 500},        {"ru", "500 кб/с", 500},
        {"ru", "2 МБ/с", 2048},        {"ru", "500 КБ/s", 500},        {"ru", "быстро", refused},
        {"es", "Sin límite", 0},       {"it", "Illimitato", 0},        {"nl", "Onbeperkt", 0},
        {"fr", "500 Mo/s/s", refused},
    };
    const std::filesystem::path locales = std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales";
    std::map<std::string, std::unique_ptr<Translator>> translators;
    for (const Case& c : cases) {
        const Translator* tr = nullptr;
        if (c.lang) {
            auto& slot = translators[c.lang];
            if (!slot) slot = std::make_unique<Translator>(locales, c.lang);
            tr = slot.get();
        }
        EXPECT_EQ(ProviderTab::speed_from_text(QString::fromUtf8(c.text), tr), c.kbps)
            << (c.lang ? c.lang : "-") << " \"" << c.text << '"';
    }

    ProviderPage p(Json::array({{{"name", "S"}, {"host", "s"}, {"speed_limit_kbps", 250}}}));
    EXPECT_EQ(p.cell(0, 5), "250");
    // Stored as the number, which the cell then shows alone.
    for (const auto& [typed, kbps] : {std::pair{"1200 KB/s", 1200}, {"500KB/s", 500}, {"500 kb/s", 500},
                                      {"500k", 500}, {"2 MB/s", 2048}}) {
        p.table().item(0, 5)->setText(typed);
        EXPECT_EQ(p.stored()[0]["speed_limit_kbps"], kbps) << typed;
        EXPECT_EQ(p.cell(0, 5), QString::number(kbps)) << typed;
        EXPECT_EQ(p.page->message_box(), nullptr) << typed;
    }
    p.table().item(0, 5)->setText("Unlimited");
    EXPECT_EQ(p.stored()[0]["speed_limit_kbps"], 0);
    // Whatever stands for no limit, the cell then says so.
    for (const char* none : {"0", ""}) {
        p.table().item(0, 5)->setText("300");
        p.table().item(0, 5)->setText(none);
        EXPECT_EQ(p.stored()[0]["speed_limit_kbps"], 0) << none;
        EXPECT_EQ(p.cell(0, 5), "Unlimited") << none;
    }
    // A text that is no speed, or a speed past the range, is refused with the reason: the
    // limit stays, and the cell shows it again.
    const std::pair<const char*, const char*> refusals[] = {{"fast", "is not a speed"},
                                                             {"500 kbit/s", "is not a speed"},
                                                             {"1,000", "is not a speed"},
                                                             {"2000000", "0 to 1000000"},
                                                             {"2000 MB/s", "0 to 1000000"}};
    for (const auto& [typed, reason] : refusals) {
        p.table().item(0, 5)->setText("300");
        p.table().item(0, 5)->setText(typed);
        EXPECT_EQ(p.stored()[0]["speed_limit_kbps"], 300) << typed;
        EXPECT_EQ(p.cell(0, 5), "300") << typed;
        ASSERT_NE(p.page->message_box(), nullptr) << typed;
        EXPECT_TRUE(p.page->message_box()->text().contains(reason)) << p.page->message_box()->text().toStdString();
        EXPECT_TRUE(p.page->message_box()->text().contains(QStringLiteral("The value 300 stays."))) << typed;
        // Named by the field's label, not by the column's abbreviated header.
        EXPECT_TRUE(p.page->message_box()->text().startsWith(QStringLiteral("Speed limit: ")))
            << p.page->message_box()->text().toStdString();
        p.page->message_box()->close();
    }
}

TEST(ProviderTabRows, EachEditSavesTheWholeListOnceAndKeepsCredentials) {
    ProviderPage p(three_with_credentials());
    LogCapture logs;
    p.table().item(1, 1)->setText("  b2.example ");
    EXPECT_EQ(saves(logs), 1);
    ASSERT_EQ(logs.from(LOGGER, "Provider table cell").size(), 1u);
    EXPECT_EQ(logs.from(LOGGER, "Provider table cell").front().message,
              "Provider table cell [1,1] changed \u2014 saving.");
    Json stored = p.stored();
    EXPECT_EQ(stored[1]["host"], "  b2.example ");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stored[i]["username"], three_with_credentials()[i]["username"]);
    EXPECT_EQ(stored[2]["password"], " pc ");

    p.table().item(0, 2)->setText(" 587 ");
    EXPECT_EQ(p.stored()[0]["port"], 587);
    p.ssl_box(2)->setChecked(false);
    p.usage_box(1)->setCurrentIndex(2);
    EXPECT_EQ(saves(logs), 4);
    stored = p.stored();
    EXPECT_EQ(stored[2]["ssl"], false);
    EXPECT_EQ(stored[1]["usage"], "download");
    EXPECT_TRUE(logs.never_contains("pb"));
}

// A count changed in a row reaches the connection budget at once: the running users of the
// host follow it, and a connection test of that host shares by it, not by the form's count.
TEST(ProviderTabRows, AChangedCountReachesTheConnectionBudgetAtOnce) {
    ProviderPage p(three_with_credentials());
    ConnectionBudget budget;
    p.page->set_connection_budget(&budget);
    auto upload = budget.acquire("b.example", 10, "upload");
    ASSERT_EQ(upload.count(), 10);
    budget.register_callback("b.example", "upload", [&] {
        upload.shrink_to(budget.get_current_budget("b.example", 10, "upload"));
    });
    p.table().item(1, ProviderTab::COL_CONNECTIONS)->setText("1");
    EXPECT_EQ(p.stored()[1]["connections"], 1);
    EXPECT_EQ(budget.count(" B.example"), 1);
    EXPECT_EQ(upload.count(), 1);
    // The test of that host typed into the form with the spin box's 10: no room beside the upload.
    EXPECT_EQ(budget.acquire("b.example", 10, "test", "both", std::chrono::milliseconds(0)).count(), 0);
    EXPECT_EQ(budget.granted_total("b.example"), 1);
}

TEST(ProviderTabRows, PortsAndConnectionsOutsideTheFormRangeAreRefused) {
    ProviderPage p(Json::array({{{"name", "R"}, {"host", "r"}, {"port", 119}, {"connections", 20}}}));
    const std::pair<int, const char*> edits[] = {{2, "0"}, {2, "70000"}, {2, "abc"}, {4, "0"}, {4, "101"}, {4, "x"}};
    for (const auto& [col, text] : edits) {
        p.table().item(0, col)->setText(text);
        EXPECT_EQ(p.stored()[0]["port"], 119) << text;
        EXPECT_EQ(p.stored()[0]["connections"], 20) << text;
        EXPECT_EQ(p.cell(0, col), col == 2 ? "119" : "20") << text;
        // The refusal is said, naming the range and the value that stays.
        ASSERT_NE(p.page->message_box(), nullptr) << text;
        EXPECT_TRUE(p.page->message_box()->text().contains(col == 2 ? "1 to 65535" : "1 to 100")) << text;
        EXPECT_TRUE(p.page->message_box()->text().contains(col == 2 ? "119" : "20")) << text;
        p.page->message_box()->close();
    }
}

TEST(ProviderTabRows, ARowWithoutServerIsNeverChosenForWork) {
    ProviderPage p(Json::array({{{"name", "first"}, {"host", "one.example"}, {"usage", "both"}},
                                {{"name", "second"}, {"host", "two.example"}, {"usage", "both"}}}));
    p.table().item(0, 1)->setText("   ");
    const auto list = read_providers(p.rig.config);
    EXPECT_EQ(list[0].host, "   ");  // stored as typed
    EXPECT_EQ(first_upload_provider(list)->name, "second");
    EXPECT_EQ(first_download_provider(list)->name, "second");
    p.table().item(1, 1)->setText("");
    EXPECT_FALSE(first_upload_provider(read_providers(p.rig.config)));
}

TEST(ProviderTabRows, AddStoresCredentialsAndResetsTheForm) {
    ProviderPage p(three_with_credentials());
    LogCapture logs;
    p.page->name_input()->setText("  INN ");
    p.page->host_input()->setText(" 127.0.0.1 ");
    p.page->port_spin()->setValue(119);
    p.page->ssl_checkbox()->setChecked(false);
    p.page->user_input()->setText(" user ");
    p.page->pass_input()->setText(" secret word ");
    p.page->connections_spin()->setValue(4);
    p.page->speed_spin()->setValue(2500);
    p.page->usage_combo()->setCurrentIndex(1);
    p.page->add_button()->click();

    EXPECT_EQ(saves(logs), 1);
    ASSERT_EQ(p.table().rowCount(), 4);
    EXPECT_EQ(p.cell(3, 0), "INN");
    EXPECT_EQ(p.cell(3, 5), "2500");
    EXPECT_FALSE(p.ssl_box(3)->isChecked());
    const Json added = p.stored()[3];
    EXPECT_EQ(added["host"], "127.0.0.1");
    EXPECT_EQ(added["port"], 119);
    EXPECT_EQ(added["username"], "user");
    EXPECT_EQ(added["password"], " secret word ");
    EXPECT_EQ(added["connections"], 4);
    EXPECT_EQ(added["speed_limit_kbps"], 2500);
    EXPECT_EQ(added["usage"], "upload");
    EXPECT_EQ(p.stored()[0]["password"], "pa");
    EXPECT_EQ(logs.from(LOGGER, "Provider added").front().message, "Provider added: INN (127.0.0.1)");
    EXPECT_TRUE(logs.never_contains("secret word"));

    EXPECT_TRUE(p.page->name_input()->text().isEmpty());
    EXPECT_TRUE(p.page->pass_input()->text().isEmpty());
    EXPECT_EQ(p.page->port_spin()->value(), 563);
    EXPECT_EQ(p.page->connections_spin()->value(), 10);
    EXPECT_EQ(p.page->speed_spin()->value(), 0);
    EXPECT_EQ(p.page->usage_combo()->currentIndex(), 0);
    EXPECT_TRUE(p.page->ssl_checkbox()->isChecked());  // a matching pair again: TLS on 563

    // A name or server of blanks only is refused with a message; nothing changes.
    p.page->name_input()->setText("   ");
    p.page->host_input()->setText("news.example");
    p.page->add_button()->click();
    ASSERT_NE(p.page->message_box(), nullptr);
    EXPECT_EQ(p.page->message_box()->text(), "Please enter a name and a server.");
    EXPECT_EQ(p.table().rowCount(), 4);
    EXPECT_EQ(p.page->host_input()->text(), "news.example");
    EXPECT_EQ(saves(logs), 1);
}

// Switching TLS moves a port left at one default to the other (563 with TLS, 119 without);
// a port of the user's own stays.
TEST(ProviderTabForm, SwitchingTlsMovesADefaultPortToTheOtherDefault) {
    ProviderPage p;
    QSpinBox* port = p.page->port_spin();
    QCheckBox* tls = p.page->ssl_checkbox();
    ASSERT_TRUE(tls->isChecked());
    ASSERT_EQ(port->value(), 563);
    tls->setChecked(false);
    EXPECT_EQ(port->value(), 119);
    tls->setChecked(true);
    EXPECT_EQ(port->value(), 563);
    port->setValue(8563);
    tls->setChecked(false);
    EXPECT_EQ(port->value(), 8563);
    port->setValue(8119);
    tls->setChecked(true);
    EXPECT_EQ(port->value(), 8119);
}

// The × asks first: No (or Escape) keeps the provider and its login.
TEST(ProviderTabRows, TheDeleteButtonAsksBeforeAProviderAndItsLoginGo) {
    ProviderPage p(three_with_credentials());
    for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
        p.delete_button(1)->click();
        QMessageBox* box = p.page->message_box();
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->text().contains("\u201cB\u201d")) << box->text().toStdString();
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
        EXPECT_EQ(p.stored().size(), 3u);  // nothing goes before the answer
        box->button(answer)->click();
        testing::process_until([&] { return p.page->message_box() == nullptr; });
    }
    const Json stored = p.stored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["name"], "A");
    EXPECT_EQ(stored[1]["name"], "C");
}

TEST(ProviderTabRows, RemovingTheFirstKeepsTheOthersWithTheirOwnCredentials) {
    ProviderPage p(three_with_credentials());
    LogCapture logs;
    p.remove(0);
    EXPECT_EQ(saves(logs), 1);
    ASSERT_EQ(p.table().rowCount(), 2);
    Json stored = p.stored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["name"], "B");
    EXPECT_EQ(stored[0]["password"], "pb");
    EXPECT_EQ(stored[1]["username"], "uc");
    EXPECT_EQ(logs.from(LOGGER, "Provider removed").front().message, "Provider removed at row 0");

    p.table().item(1, 0)->setText("C renamed");  // later saves keep the pairing
    EXPECT_EQ(p.stored()[1]["password"], " pc ");
    p.remove(1);  // rebound to its new row
    stored = p.stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["name"], "B");
    EXPECT_EQ(stored[0]["username"], "ub");
}

// ---- connection test -------------------------------------------------------------------------

// A loopback port that nothing listens on.
// A loopback port that refuses connections: bound but never listening, and held for the
// life of the object so that no other process can take it meanwhile.
class ClosedPort {
public:
    ClosedPort() : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
    }
    ~ClosedPort() { ::close(_fd); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return _port; }

private:
    int _fd;
    int _port = 0;
};

struct TestRun {
    bool ok = false;
    std::string text;
};

// Fills the form, clicks the test button and waits for the test's own report.
TestRun run_test(ProviderPage& p, const std::string& host, int port, bool ssl, const std::string& user = {},
                 const std::string& password = {}) {
    p.page->host_input()->setText(QString::fromStdString(host));
    p.page->port_spin()->setValue(port);
    p.page->ssl_checkbox()->setChecked(ssl);
    p.page->user_input()->setText(QString::fromStdString(user));
    p.page->pass_input()->setText(QString::fromStdString(password));
    QSignalSpy done(p.page.get(), &ProviderTab::connection_test_finished);
    p.page->test_button()->click();
    EXPECT_TRUE(done.count() == 1 || done.wait(60000)) << "no test result";
    if (done.isEmpty()) return {};
    return {done.front().at(0).toBool(), done.front().at(1).toString().toStdString()};
}

TEST(ProviderConnectionTest, AgainstInn) {
    CORVAN_REQUIRE_INN();
    struct Case {
        const char* name;
        const char* host;
        int port;
        bool ssl;
        const char* user;
        const char* password;
        bool trust_test_ca;
        bool ok;
        const char* text;  // part of the box text
    };
    const Case cases[] = {
        {"plain, no login", test::INN_HOST, test::INN_PLAIN_PORT, false, "", "", false, true, "Server: 20"},
        {"tls with login", test::INN_TLS_HOST, test::INN_TLS_PORT, true, test::INN_USER, test::INN_PASSWORD, true, true,
         "Connected to localhost:563 in "},
        {"tls, wrong password", test::INN_TLS_HOST, test::INN_TLS_PORT, true, test::INN_USER, "not-the-password", true,
         false, "481"},
        {"tls, untrusted certificate", test::INN_TLS_HOST, test::INN_TLS_PORT, true, test::INN_USER,
         test::INN_PASSWORD, false, false, "certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderPage p;
        NntpConnectOptions options;
        if (c.trust_test_ca) options.extra_ca_file = test::INN_CA_FILE;
        p.page->set_connect_options(options);
        LogCapture logs;
        const TestRun run = run_test(p, c.host, c.port, c.ssl, c.user, c.password);
        EXPECT_EQ(run.ok, c.ok) << run.text;
        EXPECT_NE(run.text.find(c.text), std::string::npos) << run.text;
        ASSERT_NE(p.page->message_box(), nullptr);
        EXPECT_EQ(p.page->message_box()->icon(), c.ok ? QMessageBox::Information : QMessageBox::Critical);
        const std::string where = std::string(c.host) + ":" + std::to_string(c.port);
        EXPECT_EQ(logs.from(LOGGER, "Testing NNTP connection to").front().message,
                  "Testing NNTP connection to " + where + " (SSL=" + (c.ssl ? "True" : "False") + ")");
        EXPECT_EQ(logs.from(LOGGER, c.ok ? "NNTP test OK: " + where + " (" : "NNTP test FAILED: " + where + " \u2014 ")
                      .size(),
                  1u);
        if (*c.password) {
            EXPECT_TRUE(logs.never_contains(c.password));
        }
        EXPECT_TRUE(p.page->test_button()->isEnabled());
        EXPECT_TRUE(p.rig.config.get("providers").empty());  // the test stores nothing
    }
}

// Once a result is shown the test has ended for the page, even while its thread is still
// returning: a click right after it starts the next test (or says what is missing).
TEST(ProviderConnectionTest, ClosedPortAndMissingServer) {
    ProviderPage p;
    const ClosedPort closed;
    for (int round = 0; round < 5; ++round) {
        LogCapture tested;
        const TestRun run = run_test(p, "127.0.0.1", closed.port(), false);
        EXPECT_FALSE(run.ok) << round;
        EXPECT_NE(run.text.find("Connection refused"), std::string::npos) << run.text;
        EXPECT_FALSE(p.page->test_running()) << round;
        EXPECT_EQ(tested.from(LOGGER, "Testing NNTP connection to").size(), 1u) << round;
    }

    LogCapture logs;
    p.page->host_input()->setText("   ");
    p.page->test_button()->click();
    EXPECT_FALSE(p.page->test_running());
    ASSERT_NE(p.page->message_box(), nullptr);
    EXPECT_EQ(p.page->message_box()->text(), "Please enter a server, or select a saved provider in the list.");
    EXPECT_TRUE(logs.from(LOGGER, "Testing").empty());
}

// With the form naming no server, the test goes to the saved provider selected in the list,
// with its stored login (which the list does not show); a server typed into the form still
// wins, and with no row (or rows of several providers) selected the page says what to do.
TEST(ProviderConnectionTest, ASelectedSavedProviderIsTestedWithItsStoredLogin) {
    CORVAN_REQUIRE_INN();
    const Json saved = Json::array({
        {{"name", "plain"}, {"host", test::INN_HOST}, {"port", test::INN_PLAIN_PORT}, {"ssl", false}},
        {{"name", "tls"}, {"host", test::INN_TLS_HOST}, {"port", test::INN_TLS_PORT}, {"ssl", true},
         {"username", test::INN_USER}, {"password", test::INN_PASSWORD}},
        {{"name", "wrong login"}, {"host", test::INN_TLS_HOST}, {"port", test::INN_TLS_PORT}, {"ssl", true},
         {"username", test::INN_USER}, {"password", "not-the-password"}},
    });
    struct Case {
        int row;
        bool ok;
        const char* where;
        const char* text;  // part of the box text
    };
    const std::string plain = std::string(test::INN_HOST) + ":" + std::to_string(test::INN_PLAIN_PORT);
    const std::string tls = std::string(test::INN_TLS_HOST) + ":" + std::to_string(test::INN_TLS_PORT);
    const Case cases[] = {{0, true, plain.c_str(), "Server: 20"},
                          {1, true, tls.c_str(), "Connected to localhost:563 in "},
                          {2, false, tls.c_str(), "481"}};
    ProviderPage p(saved);
    NntpConnectOptions options;
    options.extra_ca_file = test::INN_CA_FILE;
    p.page->set_connect_options(options);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        p.table().clearSelection();
        p.table().setCurrentCell(c.row, ProviderTab::COL_NAME);
        LogCapture logs;
        const TestRun run = run_test(p, "", 563, true);
        EXPECT_EQ(run.ok, c.ok) << run.text;
        EXPECT_NE(run.text.find(c.text), std::string::npos) << run.text;
        ASSERT_EQ(logs.from(LOGGER, "Testing NNTP connection to").size(), 1u);
        EXPECT_NE(logs.from(LOGGER, "Testing NNTP connection to").front().message.find(c.where), std::string::npos);
        EXPECT_TRUE(logs.never_contains(test::INN_PASSWORD));
        p.page->message_box()->close();
    }
    // The form's server wins over the selection.
    p.table().setCurrentCell(1, ProviderTab::COL_NAME);
    const TestRun typed = run_test(p, test::INN_HOST, test::INN_PLAIN_PORT, false);
    EXPECT_TRUE(typed.ok) << typed.text;
    EXPECT_NE(typed.text.find("Connected to " + plain), std::string::npos) << typed.text;
    p.page->message_box()->close();
    // Nothing selected, or cells of two rows: nothing to test.
    for (const bool two_rows : {false, true}) {
        p.table().clearSelection();
        if (two_rows) {
            p.table().item(0, ProviderTab::COL_NAME)->setSelected(true);
            p.table().item(1, ProviderTab::COL_HOST)->setSelected(true);
        }
        p.page->host_input()->clear();
        LogCapture logs;
        p.page->test_button()->click();
        EXPECT_FALSE(p.page->test_running()) << two_rows;
        ASSERT_NE(p.page->message_box(), nullptr) << two_rows;
        EXPECT_EQ(p.page->message_box()->text(), "Please enter a server, or select a saved provider in the list.");
        EXPECT_TRUE(logs.from(LOGGER, "Testing").empty()) << two_rows;
        p.page->message_box()->close();
    }
    EXPECT_EQ(p.stored(), saved);  // the tests store nothing
}

TEST(ProviderConnectionTest, RunsOffTheInterfaceThreadAndShowsServerTextAsText) {
    // The server holds its greeting until the test releases it: the click must return and
    // the page stay usable meanwhile.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    test::FakeNntpServer server;
    server.set_handler([released](int, const std::string& line) -> std::optional<test::FakeNntpAction> {
        if (line == "<greeting>") released.wait();
        if (line == "QUIT") return test::FakeNntpAction::reply("500 <b>no</b> goodbye");
        return std::nullopt;
    });
    ProviderPage p;
    p.page->host_input()->setText("127.0.0.1");
    p.page->port_spin()->setValue(server.port());
    p.page->ssl_checkbox()->setChecked(false);
    QSignalSpy done(p.page.get(), &ProviderTab::connection_test_finished);
    p.page->test_button()->click();
    EXPECT_TRUE(p.page->test_running());
    EXPECT_FALSE(p.page->test_button()->isEnabled());
    p.page->test_button()->click();  // a second test does not start meanwhile
    release.set_value();
    ASSERT_TRUE(done.wait(60000));
    EXPECT_EQ(done.size(), 1);
    EXPECT_EQ(server.connections_accepted(), 1);
    // A refused QUIT fails the test; the reply is shown as plain text.
    EXPECT_FALSE(done.front().at(0).toBool());
    ASSERT_NE(p.page->message_box(), nullptr);
    EXPECT_EQ(p.page->message_box()->textFormat(), Qt::PlainText);
    EXPECT_NE(p.page->message_box()->text().indexOf("500 <b>no</b> goodbye"), -1);
}

// A server that accepts and then says nothing: the test ends within the connect time with
// a clear time-out, also when the silence comes after the greeting (at QUIT).
TEST(ProviderConnectionTest, ASilentServerGivesAClearTimeOutWithinTheConnectTime) {
    for (const char* silent_at : {"<greeting>", "QUIT"}) {
        SCOPED_TRACE(silent_at);
        test::FakeNntpServer server;
        const std::string when = silent_at;
        server.set_handler([when](int, const std::string& line) -> std::optional<test::FakeNntpAction> {
            if (line == when) return test::FakeNntpAction::silent();
            return std::nullopt;
        });
        ProviderPage p;
        NntpConnectOptions options;
        options.connect_timeout = std::chrono::milliseconds(300);  // io_timeout stays at its 120 s
        p.page->set_connect_options(options);
        const TestRun run = run_test(p, "127.0.0.1", server.port(), false);
        EXPECT_FALSE(run.ok);
        EXPECT_NE(run.text.find("no answer within 1 s"), std::string::npos) << run.text;
        EXPECT_TRUE(p.page->test_button()->isEnabled());
    }
}

// Closing the page while a test waits on a silent server cancels the test at once: the
// page does not wait for the connect time (here far longer than any test run).
TEST(ProviderConnectionTest, ClosingThePageCancelsAWaitingTest) {
    test::FakeNntpServer server;
    server.set_handler([](int, const std::string& line) -> std::optional<test::FakeNntpAction> {
        if (line == "<greeting>") return test::FakeNntpAction::silent();
        return std::nullopt;
    });
    auto p = std::make_unique<ProviderPage>();
    NntpConnectOptions options;
    options.connect_timeout = std::chrono::hours(1);
    p->page->set_connect_options(options);
    p->page->host_input()->setText("127.0.0.1");
    p->page->port_spin()->setValue(server.port());
    p->page->ssl_checkbox()->setChecked(false);
    p->page->test_button()->click();
    ASSERT_TRUE(p->page->test_running());
    ASSERT_TRUE(test::wait_until([&] { return server.connections_accepted() == 1; }));
    p.reset();  // joins the test's thread: without the cancel this waits for the hour
    EXPECT_EQ(server.connections_accepted(), 1);
}

}  // namespace
}  // namespace corvan

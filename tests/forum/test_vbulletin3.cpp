// The vBulletin 3 engine against the stand-in board: login verdicts, new-thread verdicts,
// what goes over the wire (form fields, charset, cookies), and the HTTPS board.

#include <gtest/gtest.h>

#include "app/forum/board_page.h"
#include "app/forum/vbulletin3.h"
#include "support/engine_text.h"
#include "support/forum_board.h"
#include "support/scratch_dir.h"

namespace corvan::forum {
namespace {

using testing::ForumBoard;

struct LoginCase {
    const char* name;
    ForumBoard::LoginReply reply;
    const char* password;
    bool ok;
    std::string message;
};

TEST(VBulletin3Login, VerdictTable) {
    const LoginCase cases[] = {
        {"success", ForumBoard::LoginReply::Normal, "geheim", true, testing::de_text("autopost.forum_login_ok")},
        {"wrong password", ForumBoard::LoginReply::Normal, "falsch", false,
         testing::de_text("autopost.forum_login_bad_credentials")},
        {"guest cookies and a thank-you page only", ForumBoard::LoginReply::GuestOnly, "geheim", false,
         testing::de_text("autopost.forum_login_no_session")},
        {"captcha page", ForumBoard::LoginReply::Captcha, "geheim", false,
         testing::de_text("autopost.forum_login_no_session")},
        {"strike limit", ForumBoard::LoginReply::StrikeLimit, "geheim", false,
         testing::de_text("autopost.forum_login_no_session")},
        {"english board", ForumBoard::LoginReply::English, "geheim", true, testing::de_text("autopost.forum_login_ok")},
        {"english board, wrong password", ForumBoard::LoginReply::English, "nope", false,
         testing::de_text("autopost.forum_login_bad_credentials")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForumBoard board;
        board.set_login_reply(c.reply);
        VBulletin3Engine engine;
        const auto result = engine.login(board.base_url() + "//", "anna", c.password);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(testing::shown_de(result.message), c.message);
        EXPECT_EQ(engine.is_logged_in(), c.ok);
        const auto requests = board.requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[0].target, "/forum/index.php");
        EXPECT_EQ(requests[1].method, "POST");
        EXPECT_EQ(requests[1].target, "/forum/login.php?do=login");
        // The index visit's guest cookie goes along with the login form.
        EXPECT_NE(requests[1].headers.at("cookie").find("bbsessionhash=guest"), std::string::npos);
        EXPECT_EQ(requests[1].body, std::string("vb_login_username=anna&vb_login_password=") + c.password +
                                        "&do=login&cookieuser=1&s=&securitytoken=guest");
    }
}

// A board that refuses the login with an error box of its own (a locked account) is
// quoted, cut as the new-thread errors are, instead of "login state unclear".
TEST(VBulletin3Login, TheBoardsOwnRefusalIsShown) {
    ForumBoard board;
    board.set_login_reply(ForumBoard::LoginReply::ErrorBox);
    VBulletin3Engine engine;
    const auto result = engine.login(board.base_url(), "anna", "geheim");
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(engine.is_logged_in());
    std::string box = ForumBoard::locked_account_text();
    box.pop_back();  // the page's text without its trailing blank
    const std::string cut = board_page::cap_text(box);
    ASSERT_EQ(cut.size(), board_page::MAX_ERROR_CHARS + std::string("…").size());
    EXPECT_EQ(corvan::testing::shown_de(result.message), "Anmeldung vom Forum abgelehnt: " + cut);
    EXPECT_EQ(corvan::testing::shown_en(result.message), "Login refused by the board: " + cut);
}

TEST(VBulletin3Login, UnreachableBoardAndHttpErrors) {
    VBulletin3Engine engine;
    const auto refused = engine.login("http://127.0.0.1:1/forum", "anna", "x");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(testing::shown_de(refused.message).rfind("Verbindungsfehler: ", 0), 0u) << refused.message;

    ForumBoard board;
    VBulletin3Engine other;
    const auto missing = other.login(board.base_url() + "/nothing-here", "anna", "geheim");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(testing::shown_de(missing.message), "HTTP-Fehler 404: Not Found");
}

TEST(VBulletin3Login, TestConnectionReportsCharsetAndLogsOut) {
    ForumBoard board(false, "UTF-8");
    VBulletin3Engine engine;
    const auto ok = engine.test_connection(board.base_url(), "anna", "geheim");
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(testing::shown_de(ok.message), testing::de_text("autopost.forum_logged_in_as", {{"user", "anna"}, {"charset", "utf-8"}}));
    EXPECT_FALSE(engine.is_logged_in());
    EXPECT_FALSE(engine.has_cookie("bbuserid"));
    const auto bad = engine.test_connection(board.base_url(), "anna", "nein");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(testing::shown_de(bad.message), testing::de_text("autopost.forum_login_bad_credentials"));
}

TEST(VBulletin3Login, UmlautAccountInTheBoardsCharset) {
    for (const std::string charset : {"ISO-8859-1", "UTF-8"}) {
        SCOPED_TRACE(charset);
        ForumBoard board(false, charset);
        // An ISO-8859-1 board keeps the euro sign as the reference its browsers send.
        board.set_account("Jörg", charset == "UTF-8" ? "Paß€" : "Paß&#8364;");
        VBulletin3Engine engine;
        EXPECT_TRUE(engine.login(board.base_url(), "Jörg", "Paß€").ok);
        const auto post = board.requests().at(1);
        if (charset == "UTF-8") {
            EXPECT_NE(post.body.find("vb_login_username=J%C3%B6rg&vb_login_password=Pa%C3%9F%E2%82%AC"),
                      std::string::npos);
            EXPECT_EQ(post.headers.at("content-type"), "application/x-www-form-urlencoded; charset=utf-8");
        } else {
            // The euro sign is outside ISO-8859-1: sent as a character reference.
            EXPECT_NE(post.body.find("vb_login_username=J%F6rg&vb_login_password=Pa%DF%26%238364%3B"),
                      std::string::npos);
            EXPECT_EQ(post.headers.at("content-type"), "application/x-www-form-urlencoded; charset=iso-8859-1");
        }
    }
}

struct PostCase {
    const char* name;
    ForumBoard::PostReply reply;
    bool ok;
    std::string message;
    bool thread;
};

TEST(VBulletin3Post, VerdictTable) {
    const PostCase cases[] = {
        {"redirect to the thread", ForumBoard::PostReply::Redirect, true, testing::de_text("autopost.forum_thread_posted"), true},
        {"refresh to the thread", ForumBoard::PostReply::Refresh, true, testing::de_text("autopost.forum_thread_posted"), true},
        {"error div and a thread link elsewhere", ForumBoard::PostReply::ErrorWithLink, false,
         "Forum-Fehler: Der Titel ist zu kurz.", false},
        {"long page without thread", ForumBoard::PostReply::LongPage, false,
         "Thread-Erstellung fehlgeschlagen: Die Antwort des Forums enthielt weder eine Weiterleitung noch einen Link "
         "zu einem Thread.",
         false},
        {"flood limit", ForumBoard::PostReply::FloodLimit, false,
         "Forum-Fehler: Dieses Forum erfordert, dass Sie 30 Sekunden zwischen den Beiträgen warten.", false},
        {"no permission", ForumBoard::PostReply::NoPermission, false, "Keine Berechtigung zum Posten in diesem Forum.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForumBoard board;
        board.set_post_reply(c.reply);
        VBulletin3Engine engine;
        ASSERT_TRUE(engine.login(board.base_url(), "anna", "geheim").ok);
        const auto result = engine.post_thread("12", "Titel", "Text");
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.flood, c.reply == ForumBoard::PostReply::FloodLimit);
        EXPECT_EQ(testing::shown_de(result.message), c.message);
        EXPECT_EQ(board.threads().size(), c.thread ? 1u : 0u);
        if (c.thread) {
            const std::string expected = board.base_url() + "/showthread.php?t=100";
            ASSERT_TRUE(result.thread_url);
            EXPECT_EQ(result.thread_url->substr(0, expected.size()), expected);
        } else {
            EXPECT_FALSE(result.thread_url);
        }
        EXPECT_TRUE(engine.is_logged_in());
    }
}

// A board writes its flood refusal as it likes: umlauts as named or numeric references, a
// no-break space between the words. The error text reads as a person reads it, and the
// refusal is recognised in each spelling (a kept post then waits its gap instead of failing).
TEST(BoardPage, AFloodRefusalIsRecognisedHoweverTheBoardSpellsIt) {
    struct Case {
        const char* what;
        const char* box;
        bool flood;
    };
    const std::string shown = "Bitte warten Sie 30 Sekunden zwischen den Beitr\u00E4gen.";
    const Case cases[] = {
        {"plain UTF-8", "Bitte warten Sie 30 Sekunden zwischen den Beitr\u00E4gen.", true},
        {"named reference", "Bitte warten Sie 30 Sekunden zwischen den Beitr&auml;gen.", true},
        {"decimal reference", "Bitte warten Sie 30 Sekunden zwischen den Beitr&#228;gen.", true},
        {"hexadecimal reference", "Bitte warten Sie 30 Sekunden zwischen den Beitr&#xE4;gen.", true},
        {"no-break space as a reference", "Bitte warten Sie 30 Sekunden zwischen&nbsp;den Beitr&auml;gen.", true},
        {"no-break space as a character", "Bitte warten Sie 30 Sekunden zwischen\u00A0den Beitr&#228;gen.", true},
        {"spread over lines and tags", "Bitte warten Sie 30 Sekunden\n  zwischen <b>den</b>\tBeitr&auml;gen.", true},
        {"another refusal", "Der Titel ist zu kurz &amp; nichtssagend.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string page = std::string("<html><body><div class=\"standard_error\">") + c.box + "</div></body></html>";
        const auto text = board_page::error_text(page);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.flood ? shown : std::string("Der Titel ist zu kurz & nichtssagend."));
        EXPECT_EQ(board_page::is_flood_refusal(*text), c.flood);
        if (std::string_view(c.box).find('<') == std::string_view::npos) {
            EXPECT_EQ(board_page::is_flood_refusal(c.box), c.flood) << "the raw text of the box";
        }
    }
}

// Pages far larger than a board's usual ones: the readers search them without recursion
// (a backtracking pattern overflowed the stack here) and the error text stays short.
TEST(VBulletin3Post, OversizedPagesGiveAClearError) {
    std::string box_text;
    for (int i = 0; i < 15; ++i) box_text += "Fehler im Beitrag. ";
    box_text += "Fehler im Beitr…";
    const PostCase cases[] = {
        {"error box of 200 KB never closed", ForumBoard::PostReply::HugeErrorBox, false, "", false},
        {"security token of 1 MB", ForumBoard::PostReply::HugeFormValue, false,
         testing::de_text("autopost.forum_no_security_token"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForumBoard board;
        board.set_post_reply(c.reply);
        VBulletin3Engine engine;
        ASSERT_TRUE(engine.login(board.base_url(), "anna", "geheim").ok);
        const auto result = engine.post_thread("12", "Titel", "Text");
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(corvan::testing::shown_de(result.message),
                  !c.message.empty() ? c.message : "Forum-Fehler: " + box_text);
        EXPECT_FALSE(result.thread_url);
        EXPECT_TRUE(board.threads().empty());
    }
}

TEST(VBulletin3Post, FormFieldsInOrderAndCharsetOfTheBoard) {
    ForumBoard board(false, "ISO-8859-1");
    VBulletin3Engine engine;
    ASSERT_TRUE(engine.login(board.base_url(), "anna", "geheim").ok);
    const auto result = engine.post_thread("12", "Grüße 5 € 日本", "Größe: 1 GB\n[b]ö[/b]");
    ASSERT_TRUE(result.ok) << result.message;
    const auto requests = board.requests();
    const auto& post = requests.back().method == "POST" ? requests.back() : requests.at(requests.size() - 2);
    ASSERT_EQ(post.target, "/forum/newthread.php?do=postthread&f=12");
    EXPECT_EQ(post.body.substr(post.body.find("&do=")),
              "&do=postthread&f=12&securitytoken=1700000000-abcdef0123456789&posthash=0123456789abcdef0123456789abcdef"
              "&poststarttime=1700000001&iconid=0&parseurl=1&emailupdate=0&sbutton=Thema+erstellen");
    EXPECT_EQ(post.body.rfind("subject=Gr%FC%DFe+5+%26%238364%3B+%26%2326085%3B%26%2326412%3B&message=Gr%F6%DFe", 0), 0u)
        << post.body;
    const auto threads = board.threads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0].subject, "Grüße 5 &#8364; &#26085;&#26412;");
    EXPECT_EQ(threads[0].message, "Größe: 1 GB\n[b]ö[/b]");
    EXPECT_EQ(threads[0].forum, "12");
}

TEST(VBulletin3Post, UtfBoardDeclaredOnlyInThePage) {
    ForumBoard board(false, "UTF-8");
    board.set_charset_in_header(false);
    VBulletin3Engine engine;
    ASSERT_TRUE(engine.login(board.base_url(), "anna", "geheim").ok);
    EXPECT_EQ(engine.charset(), "utf-8");
    ASSERT_TRUE(engine.post_thread("3", "Grüße €", "ok").ok);
    EXPECT_EQ(board.threads().at(0).subject, "Grüße €");
}

TEST(VBulletin3Post, NotLoggedInSendsNothingAndForumNumberIsEncoded) {
    ForumBoard board;
    VBulletin3Engine engine;
    const auto result = engine.post_thread("1", "s", "m");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(testing::shown_de(result.message), testing::de_text("autopost.forum_not_logged_in"));
    EXPECT_TRUE(board.requests().empty());

    ASSERT_TRUE(engine.login(board.base_url(), "anna", "geheim").ok);
    engine.post_thread("1&do=x", "s", "m");
    bool seen = false;
    for (const auto& r : board.requests()) {
        if (r.target.find("newthread.php") != std::string::npos) {
            EXPECT_NE(r.target.find("f=1%26do%3Dx"), std::string::npos) << r.target;
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
    engine.logout();
    EXPECT_FALSE(engine.is_logged_in());
    EXPECT_EQ(testing::shown_de(engine.post_thread("1", "s", "m").message), testing::de_text("autopost.forum_not_logged_in"));
}

TEST(VBulletin3Post, HttpsBoardWithTheTestCa) {
    ForumBoard board(true);
    testing::ScratchDir dir("corvan-forum-ca");
    const auto ca = (dir / "ca.pem").string();
    board.write_ca(ca);
    EngineOptions options;
    options.ca_file = ca;
    VBulletin3Engine engine(options);
    ASSERT_TRUE(engine.login(board.base_url(), "anna", "geheim").ok);
    const auto result = engine.post_thread("4", "Sicher", "über TLS");
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(board.threads().size(), 1u);

    // Without the CA the board's certificate is refused.
    VBulletin3Engine untrusting;
    const auto refused = untrusting.login(board.base_url(), "anna", "geheim");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(testing::shown_de(refused.message).rfind("Verbindungsfehler: ", 0), 0u);
}

TEST(VBulletin3Post, ReadersOfTheForm) {
    EXPECT_EQ(VBulletin3Engine::_extract_security_token(R"(<input value="t-1"   name="securitytoken">)"), "t-1");
    EXPECT_EQ(VBulletin3Engine::_extract_security_token(R"(<input name="securitytoken" id="x" value="t">)"), "");
    EXPECT_EQ(VBulletin3Engine::_extract_security_token(R"(<input name="securitytoken" value="">)"), "");
    EXPECT_EQ(VBulletin3Engine::_extract_hidden_field(R"(<input name="posthash" value="">)", "posthash"), "");
    EXPECT_EQ(VBulletin3Engine::_extract_hidden_field(R"(<input value="9" name="poststarttime">)", "poststarttime"), "9");
    EXPECT_EQ(VBulletin3Engine::_extract_hidden_field(R"(<input value="a" x="b"  name="posthash">)", "posthash"), "");
    EXPECT_EQ(VBulletin3Engine::_extract_hidden_field(R"(<i name="posthash" value="1"><i name="posthash" value="2">)",
                                                      "posthash"),
              "1");
    EXPECT_EQ(VBulletin3Engine::_extract_security_token(
                  "<i name=\"securitytoken\" value=\"" + std::string(5000, 'x') + "\"><i value=\"ok\" name=\"securitytoken\">"),
              "ok");
}

}  // namespace
}  // namespace corvan::forum

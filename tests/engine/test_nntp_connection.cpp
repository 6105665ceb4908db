// The NNTP client connection against the scripted fake server: the opening dialogue,
// reply classification, line limits, time-outs and TLS verification.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "engine/nntp/nntp_connection.h"
#include "support/fake_nntp_server.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

using test::FakeNntpAction;
using test::FakeNntpServer;

// Both limits are two seconds, so a dialogue that stalls ends in an error instead of holding up
// the test run. Tests that provoke a time-out set shorter limits of their own.
NntpConnectOptions quick() {
    NntpConnectOptions o;
    o.connect_timeout = std::chrono::milliseconds(2000);
    o.io_timeout = std::chrono::milliseconds(2000);
    return o;
}

// Each row opens one connection and compares the whole list of commands the server recorded, so a
// missing, extra or reordered command fails the row.
TEST(NntpConnection, OpeningDialogueFollowsCapabilitiesAndLogin) {
    struct Case {
        const char* name;
        bool list_reader;
        std::string user, pass;
        // The first "mode reader" is answered with 480, which makes the client log in and then
        // send "mode reader" again.
        bool reader_480_first;
        std::vector<std::string> expected;  // command words in order
    };
    // In the last row the 480 interrupts the reader switch: the client logs in, asks for the
    // capabilities anew, still finds no reader listed, repeats "mode reader" and asks once more.
    // That makes seven commands.
    const std::vector<Case> cases{
        {"reader listed, no login", true, "", "", false, {"CAPABILITIES"}},
        {"reader missing", false, "", "", false, {"CAPABILITIES", "mode reader", "CAPABILITIES"}},
        {"password without user sends no AUTHINFO", true, "", "secret", false, {"CAPABILITIES"}},
        {"login", true, "bob", "pw", false,
         {"CAPABILITIES", "authinfo user bob", "authinfo pass pw", "CAPABILITIES"}},
        {"mode reader waits for login", false, "bob", "pw", true,
         {"CAPABILITIES", "mode reader", "authinfo user bob", "authinfo pass pw", "CAPABILITIES",
          "mode reader", "CAPABILITIES"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNntpServer::Options opt;
        opt.list_reader = c.list_reader;
        opt.username = c.user.empty() ? "" : c.user;
        opt.password = c.pass;
        FakeNntpServer server(opt);
        // The rule is limited to one use; the repeated "mode reader" after the login must succeed
        // for the expected list to hold.
        if (c.reader_480_first) server.add_rule("mode reader", FakeNntpAction::reply("480 login first"), 1);
        auto conn = NntpConnection::open("127.0.0.1", server.port(), c.user, c.pass, false, quick());
        // Ends the session with a QUIT, which is why the last recorded command is dropped before
        // the comparison.
        conn->quit();
        auto cmds = server.commands();
        // Calling pop_back on an empty vector is undefined, so an empty record has to stop the
        // test here.
        ASSERT_FALSE(cmds.empty());
        cmds.pop_back();  // QUIT
        EXPECT_EQ(cmds, c.expected);
    }
}

TEST(NntpConnection, RefusedLoginsRaiseTheMatchingError) {
    struct Case {
        const char* name;
        std::string pass;
        std::string pass_reply;  // empty: server's default
        int expected;            // 0 reply error, 1 temporary, 2 permanent
    };
    // Only 281 completes a login. A 250 is in the success range, yet it is raised as a permanent
    // error carrying the reply's text. In the first row the server asks for a password and the
    // client has none to send.
    const std::vector<Case> cases{
        {"381 without a password", "", "", 0},
        {"481 to the password", "pw", "481 bad password", 1},
        {"502 to the password", "pw", "502 no permission", 2},
        {"2xx other than 281", "pw", "250 odd", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNntpServer server;
        if (!c.pass_reply.empty()) server.add_rule("authinfo pass", FakeNntpAction::reply(c.pass_reply));
        // Handlers are tried from top to bottom, so the two specific errors stand before the
        // general reply error. Returning normally is a failure too.
        try {
            NntpConnection::open("127.0.0.1", server.port(), "bob", c.pass, false, quick());
            ADD_FAILURE() << "login accepted";
        } catch (const NntpTemporaryError& e) {
            EXPECT_EQ(c.expected, 1) << e.what();
            EXPECT_STREQ(e.what(), c.pass_reply.c_str());
        } catch (const NntpPermanentError& e) {
            EXPECT_EQ(c.expected, 2) << e.what();
            EXPECT_STREQ(e.what(), c.pass_reply.c_str());
        } catch (const NntpReplyError& e) {
            EXPECT_EQ(c.expected, 0) << e.what();
        }
        // The failed connection was closed: the server sees its session end.
        EXPECT_TRUE(server.wait_for([&] { return server.open_sessions() == 0; }));
    }
}

TEST(NntpConnection, GreetingCodesAndReplyClassification) {
    {
        FakeNntpServer::Options opt;
        // 201 has to be accepted as a greeting.
        opt.greeting = "201 posting not allowed";
        FakeNntpServer server(opt);
        EXPECT_NO_THROW(NntpConnection::open("127.0.0.1", server.port(), "", "", false, quick()));
    }
    {
        FakeNntpServer server;
        server.add_rule("<greeting>", FakeNntpAction::reply("400 busy"));
        EXPECT_THROW(NntpConnection::open("127.0.0.1", server.port(), "", "", false, quick()),
                     NntpTemporaryError);
    }
    FakeNntpServer server;
    // The first digit picks the error: 4 is temporary, 5 is permanent, and 9 belongs to no known
    // class and is a protocol error.
    server.add_rule("X1", FakeNntpAction::reply("441 later"));
    server.add_rule("X2", FakeNntpAction::reply("541 never"));
    server.add_rule("X3", FakeNntpAction::reply("999 what"));
    server.add_rule("X4", FakeNntpAction::reply("2" + std::string(2045, 'a')));  // 2046 + CR LF = 2048
    server.add_rule("X5", FakeNntpAction::reply("2" + std::string(2046, 'a')));  // 2049 bytes
    auto conn = NntpConnection::open("127.0.0.1", server.port(), "", "", false, quick());
    // All five commands share one connection, so an error reply must leave it usable. Each putcmd
    // is paired with one getresp, or later replies would be matched to the wrong command. The
    // overlong line comes last, so nothing is read after it.
    conn->putcmd("X1");
    EXPECT_THROW(conn->getresp(), NntpTemporaryError);
    conn->putcmd("X2");
    EXPECT_THROW(conn->getresp(), NntpPermanentError);
    conn->putcmd("X3");
    EXPECT_THROW(conn->getresp(), NntpProtocolError);
    conn->putcmd("X4");
    // The returned text excludes CR LF: one digit plus 2045 letters.
    EXPECT_EQ(conn->getresp().size(), 2046u);
    conn->putcmd("X5");
    try {
        conn->getresp();
        ADD_FAILURE() << "overlong line accepted";
    } catch (const NntpDataError& e) {
        EXPECT_STREQ(e.what(), "line too long");
    }
}

TEST(NntpConnection, SilentOrVanishingServerEndsInConnectionError) {
    NntpConnectOptions o;
    o.connect_timeout = std::chrono::milliseconds(300);
    o.io_timeout = std::chrono::milliseconds(300);
    // The truncated greeting starts with a valid code but has no line end, so it must not count as
    // a greeting.
    const std::vector<std::pair<const char*, FakeNntpAction>> cases{
        {"silent greeting", FakeNntpAction::silent()},
        {"reset", FakeNntpAction::reset()},
        {"truncated greeting", FakeNntpAction::truncate("200 hal")},
    };
    for (const auto& [name, action] : cases) {
        SCOPED_TRACE(name);
        FakeNntpServer server;
        server.add_rule("<greeting>", action);
        EXPECT_THROW(NntpConnection::open("127.0.0.1", server.port(), "", "", false, o), NntpConnectionError);
    }
    // The opening dialogue is bounded by the connect time-out, not the (long) posting
    // time-out: a server that accepts and never greets is given up on quickly.
    {
        NntpConnectOptions slow_io;
        slow_io.connect_timeout = std::chrono::milliseconds(200);
        slow_io.io_timeout = std::chrono::minutes(10);
        FakeNntpServer server;
        server.add_rule("<greeting>", FakeNntpAction::silent());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(NntpConnection::open("127.0.0.1", server.port(), "", "", false, slow_io), NntpConnectionError);
        // One minute lies far above the 200 ms connect limit and far below the ten-minute I/O
        // limit, so a slow machine passes while use of the wrong limit fails.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
    }
    // A silent reply on an open connection: the read gives up after the time-out.
    FakeNntpServer server;
    // Only POST goes unanswered, so the opening succeeds and the time-out falls on the later read.
    server.add_rule("POST", FakeNntpAction::silent());
    auto conn = NntpConnection::open("127.0.0.1", server.port(), "", "", false, o);
    conn->putcmd("POST");
    EXPECT_THROW(conn->getresp(), NntpConnectionError);
}

TEST(NntpConnection, CredentialsWithLineBreaksAreRefusedBeforeConnecting) {
    FakeNntpServer server;
    // CR LF would end the login line early and turn the rest of the name into a command of its
    // own.
    EXPECT_THROW(NntpConnection::open("127.0.0.1", server.port(), "bob\r\nPOST", "pw", false, quick()), NntpError);
    // The explicit length keeps the NUL inside the string; without it the password would be just
    // "p".
    EXPECT_THROW(NntpConnection::open("127.0.0.1", server.port(), "bob", std::string("p\0w", 3), false, quick()),
                 NntpError);
    EXPECT_EQ(server.connections_accepted(), 0);
}

TEST(NntpConnection, TlsVerifiesCertificateAndHostName) {
    testing::ScratchDir dir;
    auto cert = test::make_test_certificate("localhost", {"localhost"});
    const auto ca = (dir / "ca.pem").string();
    // The certificate itself is written as the CA file, which makes it its own trust anchor.
    cert.write_cert(ca);
    SSL_CTX* server_ctx = cert.make_server_ctx();
    {
        FakeNntpServer::Options opt;
        opt.tls = server_ctx;
        FakeNntpServer server(opt);
        NntpConnectOptions o = quick();
        o.extra_ca_file = ca;
        o.extra_ca_only = true;
        auto conn = NntpConnection::open("localhost", server.port(), "", "", true, o);
        EXPECT_TRUE(conn->is_tls());
        conn->quit();

        // Right certificate, wrong name: the handshake fails before any NNTP line.
        EXPECT_THROW(NntpConnection::open("127.0.0.1", server.port(), "", "", true, o), NntpConnectionError);
        // Certificate from an authority nobody trusts.
        NntpConnectOptions untrusted = quick();
        // With no extra CA file, nothing vouches for the test certificate, although the host name
        // matches.
        untrusted.extra_ca_file = std::nullopt;
        EXPECT_THROW(NntpConnection::open("localhost", server.port(), "", "", true, untrusted), std::exception);
        server.stop();
        // Three connections were tried, but only the verified one got as far as sending a command.
        EXPECT_EQ(server.count_commands("CAPABILITIES"), 1);
    }
    // The inner block has already destroyed the server that was using this context.
    SSL_CTX_free(server_ctx);
}

}  // namespace
}  // namespace corvan

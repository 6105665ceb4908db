// The kill switch over a cloud backup, for real (root, network namespaces): the backup page
// posts a backup through a WireGuard tunnel to a news server reachable only through it,
// with a route around the tunnel in place. The tunnel's interface is deleted from outside
// while articles wait for their replies. The backup ends at once, nothing more reaches the
// server, the page says that the kill switch stopped it, no backup starts while the switch
// holds, and the user's resume ends the hold.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QTextEdit>

#include <chrono>
#include <cstdio>
#include <random>

#include "app/backup/backup_time.h"
#include "gui/tabs/backup/cloud_backup_tab.h"
#include "gui_pages/page_fixture.h"
#include "support/http_server.h"
#include "support/reply_gate.h"
#include "support/vpn_namespaces.h"

using namespace corvan;
using namespace corvan::testing;
namespace fs = std::filesystem;

namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

TEST(BackupKillSwitchNamespaces, ATunnelLossStopsAPostingBackupAndThePageSaysWhy) {
    if (auto why = VpnLab::missing(); !why.empty()) GTEST_SKIP() << why;
    ScratchDir work{"corvan-bk-kill"};
    VpnLab lab(work);
    auto nntp = lab.start_nntp();
    // Every article waits, unanswered, until the gate opens: the backup is provably
    // posting when the tunnel dies.
    auto gate = std::make_shared<test::ReplyGate>();
    nntp->set_handler([gate](int, const std::string& line) -> std::optional<test::FakeNntpAction> {
        if (line == "<article>") gate->wait();
        return std::nullopt;
    });
    test::GateOpener opener(gate);
    lab.add_route_around_tunnel();
    HttpServer local;
    local.set_handler([](const HttpRequest& r) {
        if (r.path() == "/json/") return Route(200, R"({"query":"10.77.0.2","country":"Labland"})");
        return Route(200, "ok");
    });

    PageRig rig;  // the controller is made inside the lab's namespace
    rig.config.update(Json{
        {"providers", Json::array({Json{{"name", "tunnel"},
                                        {"host", VpnLab::PEER_TUNNEL_ADDRESS},
                                        {"port", nntp->port()},
                                        {"ssl", false},
                                        {"connections", 2},
                                        {"usage", "upload"},
                                        {"enabled", true}}})},
        {"vpn_type", "wireguard"},
        {"vpn_config_path", lab.client_config().string()},
        {"vpn_ip_geo_url", local.url()},
        {"vpn_ip_echo_url", local.url("/echo")},
    });
    AppController& ctl = *rig.controller;
    ctl.vpn_guard()->set_tunnel_factory(lab.tunnel_factory());
    ctl.start();
    ctl.vpn_connect();
    ASSERT_TRUE(process_until([&] { return ctl.vpn_connected(); }, std::chrono::seconds(60)));

    TabContext ctx = rig.context();
    ctx.app_root = build_dir();
    CloudBackupTab page(ctx);
    page.set_controller(&ctl);
    const fs::path source = work / "photos";
    work.write("photos/a.bin", random_bytes(3'000'000, 7));
    page._on_folder_chosen(QString::fromStdString(source.string()));
    page._bk_password->setText("kill-switch-pw-1");
    page._bk_password2->setText("kill-switch-pw-1");
    page._start_backup();
    ASSERT_TRUE(page.backup_running()) << log_lines(page._log_output).back();

    // Both posting connections wait for a reply: nothing more can arrive until one comes.
    ASSERT_TRUE(process_until([&] { return gate->waiting() >= 2; }, std::chrono::seconds(180)));
    const int accepted = nntp->connections_accepted();
    const int received = nntp->articles_received();
    lab.kill_tunnel();

    ASSERT_TRUE(process_until([&] { return !page.backup_running(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(ctl.kill_switch()->held());
    EXPECT_EQ(count_lines(page._log_output, "Stopped by the VPN kill switch"), 1) << page._log_output->toPlainText().toStdString();
    EXPECT_EQ(count_lines(page._log_output, "Backup failed: photos"), 1);
    EXPECT_TRUE(page.history().empty());

    // The run has ended and its threads are joined; the held replies go out now. Nothing
    // reaches the server any more, though the route around the tunnel would carry it.
    opener.open();
    EXPECT_EQ(nntp->connections_accepted(), accepted);
    EXPECT_EQ(nntp->articles_received(), received);

    // No backup starts while the switch holds.
    page._start_backup();
    EXPECT_FALSE(page.backup_running());
    EXPECT_NE(log_lines(page._log_output).back().find("Not started: the VPN kill switch"), std::string::npos);
    EXPECT_EQ(nntp->connections_accepted(), accepted);

    // The user resumes the uploads: the hold ends.
    ctl.resume_all();
    ASSERT_TRUE(process_until([&] { return !ctl.kill_switch()->held(); }));
    page.shutdown();
    ctl.stop();
    nntp->stop();
}

}  // namespace

// The VPN page's status card for every status the controller publishes, the connect and
// disconnect requests to the guard, and the page without a translator.

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <thread>

#include "engine/tasks/queue_manager.h"
#include "gui/app_look.h"
#include "gui/widgets/kill_switch_notice.h"
#include "gui_vpn/vpn_page_fixture.h"
#include "i18n/translator.h"
#include "support/hostile_texts.h"
#include "support/scripted_tunnels.h"

using namespace corvan;
using namespace corvan::testing;
namespace fs = std::filesystem;

namespace {

struct View {
    QString word;
    QString detail;
    const char* colour;
    bool bold;
};

void expect_view(VpnRig& v, const View& view) {
    EXPECT_EQ(v.page->status_label()->text(), view.word);
    EXPECT_EQ(v.page->status_detail()->text(), view.detail);
    EXPECT_TRUE(v.page->status_label()->styleSheet().contains(view.colour)) << v.page->status_label()->styleSheet().toStdString();
    EXPECT_TRUE(v.page->status_detail()->styleSheet().contains(view.colour));
    EXPECT_EQ(v.page->status_detail()->styleSheet().contains("bold"), view.bold);
}

QStringList log_lines(const VpnRig& v) {
    const QString text = v.log_text();
    return text.isEmpty() ? QStringList{} : text.split('\n');
}

}  // namespace

// A tool's or a server's reply in the VPN page's log is one line, with its outside text
// escaped.
TEST(VpnStatusPanel, RepliesInThePageLogAreOneEscapedLineEach) {
    VpnRig rig;
    QStringList expected = rig.log_text().isEmpty() ? QStringList() : rig.log_text().split('\n');
    for (const auto& h : corvan::testing::hostile_texts()) {
        rig.page->_log(QStringLiteral("ERROR: ") + QString::fromStdString(h.raw));
        expected.append(QStringLiteral("ERROR: ") + QString::fromStdString(h.shown));
    }
    EXPECT_EQ(rig.log_text().split('\n'), expected);
}

TEST(VpnStatusPanel, EveryStatusOfTheControllerHasItsView) {
    const QString sep = QString::fromUtf8("  \u00B7  IP: ");
    struct Case {
        const char* name;
        QVariantMap status;
        const char* word_key;
        QString detail;  // empty: the key named in detail_key
        const char* detail_key;
        const char* colour;
        bool bold;
        int connect_enabled;  // -1: unchanged from the state before (disabled, "connecting" text)
        bool disconnect_enabled;
        QString log;  // the line the status adds (empty: none)
    };
    VpnRig v;
    const QString determining = v.t("vpn.determining_ip");
    const std::vector<Case> cases = {
        {"start refused", {{"connected", false}, {"type", ""}, {"ip", ""}, {"error", "No VPN config file set. Choose one on the VPN page."}},
         "vpn.status_error", "No VPN config file set. Choose one on the VPN page.", nullptr, "#ff1744", false, 1, false,
         "ERROR: No VPN config file set. Choose one on the VPN page."},
        {"starting", {{"connected", false}, {"type", "wireguard"}, {"ip", ""}, {"error", ""}, {"connecting", true}},
         "vpn.status_connecting", v.t("vpn.connecting_to", {{"type", "WIREGUARD"}}), nullptr, "#ffab00", false, -1, false, ""},
        {"connecting with an error text still connecting",
         {{"connected", false}, {"type", "openvpn"}, {"error", "ignored"}, {"connecting", true}}, "vpn.status_connecting",
         v.t("vpn.connecting_to", {{"type", "OPENVPN"}}), nullptr, "#ffab00", false, -1, false, ""},
        {"up with address and country", {{"connected", true}, {"type", "wireguard"}, {"ip", "10.66.0.1 (Sweden)"}, {"error", ""}},
         "vpn.status_connected", "WIREGUARD" + sep + "10.66.0.1 (Sweden)", nullptr, "#00e676", true, 0, true,
         v.t("vpn.connected_via", {{"type", "WIREGUARD"}, {"ip", "10.66.0.1 (Sweden)"}})},
        {"up, address not known yet, no type", {{"connected", true}, {"type", ""}, {"ip", ""}},
         "vpn.status_connected", sep + determining, nullptr, "#00e676", true, 0, true,
         v.t("vpn.connected_via", {{"type", ""}, {"ip", determining.toStdString()}})},
        {"connecting and connected is connected", {{"connected", true}, {"type", "openvpn"}, {"ip", "Unavailable"}, {"connecting", true}},
         "vpn.status_connected", "OPENVPN" + sep + "Unavailable", nullptr, "#00e676", true, 0, true,
         v.t("vpn.connected_via", {{"type", "OPENVPN"}, {"ip", "Unavailable"}})},
        {"address service reply with markup stays text", {{"connected", true}, {"type", "wireguard"}, {"ip", "<img src=x>1.2.3.4"}},
         "vpn.status_connected", "WIREGUARD" + sep + "<img src=x>1.2.3.4", nullptr, "#00e676", true, 0, true,
         v.t("vpn.connected_via", {{"type", "WIREGUARD"}, {"ip", "<img src=x>1.2.3.4"}})},
        {"tunnel error", {{"connected", false}, {"type", "wireguard"}, {"ip", ""}, {"error", "Interface corvan0 vanished"}},
         "vpn.status_error", "Interface corvan0 vanished", nullptr, "#ff1744", false, 1, false, "ERROR: Interface corvan0 vanished"},
        // Connected with an error: the tunnel stands (a disconnect that did not happen) and
        // can be disconnected again.
        {"error while connected", {{"connected", true}, {"error", "handshake lost"}}, "vpn.status_error", "handshake lost",
         nullptr, "#ff1744", false, 1, true, "ERROR: handshake lost"},
        {"a disconnect that did not happen",
         {{"connected", true}, {"type", "wireguard"}, {"ip", "10.66.0.1"},
          {"error", QString::fromStdString(tr_message("vpn.tunnel_still_up", {{"reason", "Request dismissed"}}))}},
         "vpn.status_error", v.t("vpn.tunnel_still_up", {{"reason", "Request dismissed"}}), nullptr, "#ff1744", false, 1,
         true, "ERROR: " + v.t("vpn.tunnel_still_up", {{"reason", "Request dismissed"}})},
        {"tunnel down", {{"connected", false}, {"type", "wireguard"}, {"ip", ""}, {"error", ""}}, "vpn.status_inactive", "",
         "vpn.no_vpn", "#8888aa", false, 1, false, v.t("vpn.disconnected")},
        {"disconnect without a tunnel", {{"connected", false}, {"type", ""}, {"ip", ""}, {"error", ""}}, "vpn.status_inactive",
         "", "vpn.no_vpn", "#8888aa", false, 1, false, v.t("vpn.disconnected")},
        {"empty map", {}, "vpn.status_inactive", "", "vpn.no_vpn", "#8888aa", false, 1, false, v.t("vpn.disconnected")},
    };
    // Every status arrives through the controller's signal, the connected ones from a worker thread.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        v.page->connect_button()->setEnabled(false);
        v.page->connect_button()->setText(v.t("vpn.connecting_label"));
        v.page->disconnect_button()->setEnabled(false);
        const QStringList before = log_lines(v);
        if (c.status.value("connected").toBool()) {
            std::thread worker([&] { emit v.rig.controller->vpn_status_changed(c.status); });
            worker.join();
            ASSERT_TRUE(process_until([&] { return log_lines(v).size() > before.size(); }));
        } else {
            emit v.rig.controller->vpn_status_changed(c.status);
        }
        expect_view(v, {v.t(c.word_key), c.detail_key ? v.t(c.detail_key) : c.detail, c.colour, c.bold});
        EXPECT_EQ(v.page->status_detail()->textFormat(), Qt::PlainText);
        if (c.connect_enabled < 0) {
            EXPECT_FALSE(v.page->connect_button()->isEnabled());
            EXPECT_EQ(v.page->connect_button()->text(), v.t("vpn.connecting_label"));
        } else {
            EXPECT_EQ(v.page->connect_button()->isEnabled(), c.connect_enabled == 1);
            EXPECT_EQ(v.page->connect_button()->text(), v.t(c.connect_enabled ? "vpn.connect_btn" : "vpn.connected_label"));
        }
        EXPECT_EQ(v.page->disconnect_button()->isEnabled(), c.disconnect_enabled);
        const QStringList after = log_lines(v);
        if (c.log.isEmpty()) {
            EXPECT_EQ(after, before);
        } else {
            ASSERT_EQ(after.size(), before.size() + 1);
            EXPECT_EQ(after.back(), c.log);
        }
    }
}

TEST(VpnStatusPanel, ConnectAndDisconnectGoToTheGuard) {
    VpnRig v;
    // A new page: inactive, connect enabled, disconnect disabled.
    expect_view(v, {v.t("vpn.status_inactive"), v.t("vpn.no_vpn"), "#8888aa", false});
    EXPECT_TRUE(v.page->connect_button()->isEnabled());
    EXPECT_FALSE(v.page->disconnect_button()->isEnabled());

    // No guard bound: one log line, nothing else.
    v.page->set_vpn_control(nullptr);
    v.page->_connect_vpn();
    v.page->_disconnect_vpn();
    EXPECT_EQ(v.log_text(), v.t("vpn.controller_not_ready"));
    EXPECT_TRUE(v.page->connect_button()->isEnabled());

    FakeGuard& guard = v.guard;
    v.page->set_vpn_control(&guard);
    v.page->_connect_vpn();
    EXPECT_EQ(guard.connects, 0);
    EXPECT_TRUE(v.log_text().endsWith(v.t("vpn.select_profile_first")));
    EXPECT_EQ(v.get("vpn_active_profile_id"), Json(""));

    const fs::path conf = v.write("wg.conf", wireguard_text());
    ASSERT_EQ(v.add({"Office", 1, QString::fromStdString(conf.string())}), nullptr);
    // Something else changed the flat keys since the selection: connect copies the profile again.
    v.rig.config.update(Json{{"vpn_type", "openvpn"}, {"vpn_config_path", "/elsewhere.ovpn"}});
    v.page->connect_button()->click();
    EXPECT_EQ(guard.connects, 1);
    EXPECT_EQ(v.get("vpn_type"), Json("wireguard"));
    EXPECT_EQ(v.get("vpn_config_path"), Json(conf.string()));
    EXPECT_FALSE(v.page->connect_button()->isEnabled());
    EXPECT_EQ(v.page->connect_button()->text(), v.t("vpn.connecting_label"));
    EXPECT_FALSE(v.page->disconnect_button()->isEnabled());
    EXPECT_TRUE(v.log_text().endsWith(v.t("vpn.connect_to_name", {{"name", "Office"}})));

    emit v.rig.controller->vpn_status_changed({{"connected", true}, {"type", "wireguard"}, {"ip", "10.66.0.1"}});
    v.page->disconnect_button()->click();
    v.page->disconnect_button()->click();  // a second click asks again
    EXPECT_EQ(guard.disconnects, 2);
    EXPECT_EQ(v.log_text().count(v.t("vpn.disconnecting")), 2);
    EXPECT_TRUE(v.page->disconnect_button()->isEnabled());  // until the status says the tunnel is down

    // A selected id that is no longer stored: the log names "?" and the guard is asked anyway.
    v.page->_select_profile("gone0000");
    v.page->_connect_vpn();
    EXPECT_EQ(guard.connects, 2);
    EXPECT_TRUE(v.log_text().endsWith(v.t("vpn.connect_to_name", {{"name", "?"}})));
}

TEST(VpnStatusPanel, WithoutTranslatorEveryTextIsItsKey) {
    VpnRig v(false);
    EXPECT_EQ(v.page->status_label()->text(), "vpn.status_inactive");
    EXPECT_EQ(v.page->connect_button()->text(), "vpn.connect_btn");
    EXPECT_NE(v.page->findChild<QLabel*>("vpnNoProfiles"), nullptr);
    v.rig.config.update(Json{{"vpn_profiles", Json::array({Json{{"id", "a1b2c3d4"}, {"name", "N"}}})}});
    v.page->_select_profile("a1b2c3d4");
    v.page->_connect_vpn();
    EXPECT_EQ(v.log_text(), "vpn.connect_to_name");
    v.page->_add_profile();
    ASSERT_NE(v.page->add_dialog(), nullptr);
    EXPECT_EQ(v.page->add_dialog()->windowTitle(), "vpn.dlg_title");
}

// With the controller's own guard: a profile whose file has gone is refused by the guard,
// and its reason reaches the page as the error view; nothing is started.
TEST(VpnStatusPanel, TheControllersGuardRefusesAMissingFileAndThePageShowsWhy) {
    VpnRig v;
    const fs::path conf = v.write("gone.conf", wireguard_text());
    ASSERT_EQ(v.add({"Gone", 1, QString::fromStdString(conf.string())}), nullptr);
    fs::remove(conf);
    v.page->set_controller(v.rig.controller.get());  // binds the controller's guard again
    v.page->connect_button()->click();
    ASSERT_TRUE(process_until([&] { return v.page->status_label()->text() == v.t("vpn.status_error"); }));
    EXPECT_EQ(v.page->status_detail()->text().toStdString(), "Config file not found: " + conf.string());
    EXPECT_TRUE(v.page->connect_button()->isEnabled());
    EXPECT_FALSE(v.page->disconnect_button()->isEnabled());
    EXPECT_FALSE(v.rig.controller->vpn_connected());
}

// A tunnel that was up ends by itself and the kill switch trips: the status card shows
// when the tunnel was lost and that the uploads are paused (plain text, logged once), after
// the down record too, until the user resumes the queue or a tunnel is up again.
TEST(VpnStatusPanel, ALossThatTrippedTheKillSwitchIsShownUntilResumeOrReconnect) {
    for (const bool by_reconnect : {false, true}) {
        SCOPED_TRACE(by_reconnect ? "ended by a reconnect" : "ended by the user's resume");
        VpnRig v;
        AppController& ctl = *v.rig.controller;
        ScriptedTunnels tunnels(ctl, v.rig.config, v.rig.dir);
        KillSwitchNotice* notice = v.page->kill_notice();
        ASSERT_NE(notice, nullptr);
        EXPECT_TRUE(notice->isHidden());

        ctl.vpn_connect();
        tunnels.last().report_up();
        ASSERT_TRUE(process_until([&] { return v.page->status_label()->text() == v.t("vpn.status_connected"); }));
        EXPECT_TRUE(notice->isHidden());
        ctl.resume_all();

        tunnels.last().report_down();
        ASSERT_TRUE(process_until([&] { return !notice->isHidden(); }));
        EXPECT_TRUE(ctl.queue().is_globally_paused());
        const auto since = ctl.kill_switch()->held_since();
        ASSERT_TRUE(since);
        const QString time = KillSwitchNotice::time_text(*since);
        EXPECT_EQ(notice->text(), v.t("vpn.kill_switch_tripped", {{"time", time.toStdString()}}));
        EXPECT_TRUE(notice->text().contains(time));
        EXPECT_EQ(notice->textFormat(), Qt::PlainText);
        EXPECT_EQ(v.page->status_label()->text(), v.t("vpn.status_inactive"));
        EXPECT_EQ(v.log_text().count(notice->text()), 1);

        if (by_reconnect) {
            ctl.vpn_connect();
            tunnels.last().report_up();
            ASSERT_TRUE(process_until([&] { return notice->isHidden(); }));
            EXPECT_TRUE(ctl.queue().is_globally_paused());  // the guard never resumes the queue
        } else {
            ctl.resume_all();
            ASSERT_TRUE(process_until([&] { return notice->isHidden(); }));
        }
        EXPECT_FALSE(ctl.kill_switch()->held());
    }
}

// The kill switch's hold ends only on the up record of a tunnel that came up: a loss
// reported as an error trips it, and a "still up" record that follows (the teardown of
// the lost tunnel did not end its root side) says connected with its reason, but keeps
// the hold; the next tunnel's up ends it.
TEST(VpnStatusPanel, TheKillSwitchHoldEndsOnlyOnARealUp) {
    VpnRig v;
    AppController& ctl = *v.rig.controller;
    ScriptedTunnels tunnels(ctl, v.rig.config, v.rig.dir);
    ctl.vpn_connect();
    tunnels.last().report_up();
    ASSERT_TRUE(process_until([&] { return ctl.vpn_guard()->last_status().value("connected").toBool(); }));
    tunnels.last().report_lost("WireGuard tunnel lost: the interface corvan0 is gone");
    ASSERT_TRUE(process_until([&] { return ctl.kill_switch()->held(); }));
    tunnels.last().report_still_up(
        QString::fromStdString(tr_message("vpn.tunnel_still_up", {{"reason", "the root helper did not end"}})));
    ASSERT_TRUE(process_until([&] { return ctl.vpn_guard()->last_status().value("connected").toBool(); }));
    EXPECT_TRUE(ctl.kill_switch()->held()) << "a tunnel that is still up after a loss ended the hold";
    ctl.vpn_connect();
    tunnels.last().report_up();
    ASSERT_TRUE(process_until([&] { return !ctl.kill_switch()->held(); }));
}

// The page as large as the program's window gives it on a screen of 1366x768 and one of
// 1600x1000 (less the sidebar and the title bar), under the program's style sheet: a
// refused Connect says why beside the button, in the status card, in view; with two
// profiles the page needs no scrolling; a new attempt takes the note away.
TEST(VpnStatusPanel, ThePageFitsAndARefusedConnectIsSaidBesideTheButton) {
    qApp->setStyleSheet(load_style_sheet(std::filesystem::path(CORVAN_SOURCE_DIR)));
    for (const QSize size : {QSize(1146, 700), QSize(1380, 930)}) {
        SCOPED_TRACE(size.width());
        VpnRig v;
        v.page->resize(size);
        v.page->show();
        auto* scroll = v.page->findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        v.page->connect_button()->click();
        QApplication::processEvents();
        QLabel* note = v.page->connect_note();
        ASSERT_NE(note, nullptr);
        EXPECT_TRUE(note->isVisible());
        EXPECT_EQ(note->text(), v.t("vpn.select_profile_first"));
        auto* card = v.page->findChild<QFrame*>("vpnStatusCard");
        ASSERT_NE(card, nullptr);
        EXPECT_TRUE(card->isAncestorOf(note) && card->isAncestorOf(v.page->connect_button()));
        const QRect shown(note->mapTo(scroll->viewport(), QPoint(0, 0)), note->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(shown));
        EXPECT_TRUE(v.log_text().endsWith(v.t("vpn.select_profile_first")));  // and in the log

        for (const char* name : {"Office", "Home"}) {
            const fs::path conf = v.write(std::string(name) + ".conf", wireguard_text());
            ASSERT_EQ(v.add({name, 1, QString::fromStdString(conf.string())}), nullptr);
        }
        QApplication::processEvents();
        EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << "the page scrolls at " << size.height();

        v.page->connect_button()->click();
        EXPECT_EQ(v.guard.connects, 1);
        EXPECT_FALSE(note->isVisible());
    }
    qApp->setStyleSheet(QString());
}

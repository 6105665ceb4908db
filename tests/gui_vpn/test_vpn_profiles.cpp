// The VPN page's profile list over a real settings store: adding through the dialog,
// selecting by a press on a card, deleting, the copy into the flat keys the guard reads,
// the password kept only in the encrypted settings document, and the configuration
// check of the selected profile (the OpenVPN script warning).

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/settings/settings_keys.h"
#include "gui/tabs/vpn/vpn_profile_card.h"
#include "gui_vpn/vpn_page_fixture.h"

using namespace corvan;
using namespace corvan::testing;
namespace fs = std::filesystem;

namespace {

// Gathers the five flat keys into one object, so a single EXPECT_EQ compares the whole copy and a
// mismatch prints all of it.
Json flat(const VpnRig& v) {
    return Json{{"vpn_active_profile_id", v.get("vpn_active_profile_id")},
                {"vpn_type", v.get("vpn_type")},
                {"vpn_config_path", v.get("vpn_config_path")},
                {"vpn_auth_user", v.get("vpn_auth_user")},
                {"vpn_auth_pass", v.get("vpn_auth_pass")}};
}

// The expected counterpart of flat(). An empty fs::path turns into "" here, which is how the
// cleared state is written down after the active profile is deleted.
Json flat_of(const std::string& id, const char* type, const fs::path& path, const char* user, const char* pass) {
    return Json{{"vpn_active_profile_id", id},
                {"vpn_type", type},
                {"vpn_config_path", path.string()},
                {"vpn_auth_user", user},
                {"vpn_auth_pass", pass}};
}

// One bool per card, in the order of cards(). A card counts as selected when it has a dot, so this
// reads what is drawn and not the stored active id.
std::vector<bool> selection(const VPNTab& page) {
    std::vector<bool> out;
    for (auto* card : page.cards()) out.push_back(card->dot() != nullptr);
    return out;
}

// Binary mode and stream iterators keep line endings, whitespace and zero bytes as they are, so a
// search in the result covers the file's exact content.
std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// The steps build on one another: each add, press or delete starts from the state the previous one
// left, and after each the stored list, the flat keys or the drawn selection are compared again.
// Reordering them changes the expected values.
TEST(VpnProfiles, AddSelectAndDeleteKeepTheFlatKeysInStep) {
    VpnRig v;
    ASSERT_TRUE(v.page->cards().empty());
    ASSERT_NE(v.page->findChild<QLabel*>("vpnNoProfiles"), nullptr);
    EXPECT_EQ(v.page->findChild<QLabel*>("vpnNoProfiles")->text(), v.t("vpn.no_profiles"));

    const fs::path ovpn = v.write("home.ovpn", "client\nremote 10.0.0.1 1194\n");
    const fs::path conf = v.write("office.conf", wireguard_text());
    // Name, path and user carry outer spaces that must be trimmed: "  Home  " is stored as "Home"
    // and " alice " as "alice". The 0 selects openvpn, as the 1 of the second profile below
    // selects wireguard; the last two numbers end up as AirVPN and Germany.
    ASSERT_EQ(v.add({"  Home  ", 0, "  " + QString::fromStdString(ovpn.string()) + " ", " alice ", " s3cret pw ", 2, 1}),
              nullptr);
    const Json list1 = v.get("vpn_profiles");
    ASSERT_EQ(list1.size(), 1u);
    const std::string home = list1[0]["id"];
    // The length is checked on its own because an empty id would also pass the hex digit check
    // that follows.
    EXPECT_EQ(home.size(), 8u);
    EXPECT_EQ(home.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::vector<std::string> keys;
    for (const auto& [k, _] : list1[0].items()) keys.push_back(k);
    // The expected names are not in alphabetical order (id comes before auth_pass), so this fixes
    // the order of the fields in the record as well as their set.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "provider", "protocol", "country", "config_path",
                                              "auth_user", "auth_pass"}));
    EXPECT_EQ(list1[0]["name"], "Home");
    EXPECT_EQ(list1[0]["provider"], "AirVPN");
    EXPECT_EQ(list1[0]["country"], "Germany");
    EXPECT_EQ(list1[0]["auth_pass"], " s3cret pw ");  // a password is kept as typed
    EXPECT_EQ(flat(v), flat_of(home, "openvpn", ovpn, "alice", " s3cret pw "));
    EXPECT_EQ(v.page->selected_id().toStdString(), home);
    EXPECT_EQ(selection(*v.page), (std::vector<bool>{true}));
    EXPECT_TRUE(v.log_text().contains(v.t("vpn.profile_added", {{"name", "Home"}})));

    // A second profile becomes the active one.
    ASSERT_EQ(v.add({"Office", 1, QString::fromStdString(conf.string()), "", "", 0, 5}), nullptr);
    // A new profile is appended, so the second one is at index 1 and Home keeps index 0.
    const std::string office = v.get("vpn_profiles")[1]["id"];
    // Office has no credentials, and its empty strings must overwrite alice and her password in
    // the flat keys; otherwise the guard would read one profile's path with another's login.
    EXPECT_EQ(flat(v), flat_of(office, "wireguard", conf, "", ""));
    EXPECT_EQ(selection(*v.page), (std::vector<bool>{false, true}));

    // A right-button press on the first card selects it (the card is deleted later, by the rebuild).
    QTest::mousePress(v.page->cards()[0], Qt::RightButton);
    EXPECT_EQ(flat(v), flat_of(home, "openvpn", ovpn, "alice", " s3cret pw "));
    // Objects released with deleteLater() go away only when their DeferredDelete event is
    // delivered. No event loop runs here, so the event is sent by hand, and the selection is then
    // read with the replaced cards gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(selection(*v.page), (std::vector<bool>{true, false}));

    // Deleting the inactive one changes nothing of the selection.
    v.page->cards()[1]->delete_button()->click();
    EXPECT_EQ(v.get("vpn_profiles").size(), 1u);
    EXPECT_EQ(flat(v), flat_of(home, "openvpn", ovpn, "alice", " s3cret pw "));

    // Deleting the active one clears the copy: no path, user or password outlives it.
    v.page->cards()[0]->delete_button()->click();
    EXPECT_EQ(v.get("vpn_profiles"), Json::array());
    // Four of the five keys end up empty; vpn_type still reads "openvpn".
    EXPECT_EQ(flat(v), flat_of("", "openvpn", fs::path(), "", ""));
    EXPECT_TRUE(v.page->selected_id().isEmpty());
    EXPECT_TRUE(v.page->cards().empty());

    // The store reloads the same state from its file.
    ConfigManager again(v.rig.dir / "cfg");
    EXPECT_EQ(again.get("vpn_auth_pass"), Json(""));
    EXPECT_EQ(again.get("vpn_profiles"), Json::array());
}

TEST(VpnProfiles, PasswordOnlyInTheEncryptedDocumentAndNeverShown) {
    VpnRig v;
    const fs::path ovpn = v.write("p.ovpn", "client\n");
    const std::string password = "Pl41n-Pa55word-Marker";
    // This dialog is opened only to look at the password field's echo mode, and is closed again
    // before add() creates the profile.
    v.page->_add_profile();
    AddProfileDialog* dlg = v.page->add_dialog();
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->pass_edit->echoMode(), QLineEdit::Password);
    dlg->close();
    ASSERT_EQ(v.add({"P", 0, QString::fromStdString(ovpn.string()), "bob", QString::fromStdString(password)}), nullptr);
    // Shows that the password really reached the store. Without this, the searches below would
    // also pass if it had simply been lost.
    EXPECT_EQ(v.get("vpn_auth_pass"), Json(password));
    v.page->_connect_vpn();  // the connect path logs the profile, never its password
    // The walk starts at the rig's root directory, which contains the store's cfg directory, so
    // every regular file under it is searched and not just the settings document.
    for (const auto& entry : fs::recursive_directory_iterator(v.rig.dir.path())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(file_bytes(entry.path()).find(password), std::string::npos) << entry.path();
    }
    EXPECT_FALSE(v.log_text().contains(QString::fromStdString(password)));
    // Only the middle part of the password is looked for, so a label showing a shortened form that
    // contains it fails too.
    for (auto* label : v.page->findChildren<QLabel*>()) EXPECT_FALSE(label->text().contains("Pa55word"));
}

// Uses PageRig and builds the page by hand, because the records must already be in the store when
// the page's constructor reads them.
TEST(VpnProfiles, DuplicateIdsAndStoredActiveIdAtStart) {
    PageRig rig;
    const Json a = Json{{"id", "dup00001"}, {"name", "A"}, {"protocol", "wireguard"}, {"config_path", "/a.conf"},
                        {"auth_user", "u"}, {"auth_pass", "p"}};
    Json b = a;
    b["name"] = "B";
    b["config_path"] = "/b.conf";
    const Json c = Json{{"id", "other001"}, {"name", "C"}, {"config_path", "/c.ovpn"}};
    // The stored path belongs to none of the three records, so a copy made while loading would
    // show up as a changed vpn_config_path.
    rig.config.update(Json{{"vpn_profiles", Json::array({a, b, c})},
                           {"vpn_active_profile_id", "dup00001"},
                           {"vpn_config_path", "/kept-from-last-time.conf"}});
    VPNTab page(rig.context());
    // Loading draws the stored choice and leaves the flat keys alone.
    EXPECT_EQ(selection(page), (std::vector<bool>{true, true, false}));
    EXPECT_EQ(rig.config.get("vpn_config_path"), Json("/kept-from-last-time.conf"));
    page._select_profile("dup00001");  // the first record's data
    EXPECT_EQ(rig.config.get("vpn_config_path"), Json("/a.conf"));
    EXPECT_EQ(rig.config.get("vpn_auth_pass"), Json("p"));
    page._select_profile("no-such1");  // only the active id moves
    EXPECT_EQ(rig.config.get("vpn_active_profile_id"), Json("no-such1"));
    EXPECT_EQ(rig.config.get("vpn_config_path"), Json("/a.conf"));
    EXPECT_EQ(selection(page), (std::vector<bool>{false, false, false}));
    // The active id is "no-such1" at this point. The duplicate is made active again so that the
    // delete below also has a flat copy to clear.
    page._select_profile("dup00001");
    page._delete_profile("dup00001");  // both records go, and the copy with them
    // Deleting goes by id and not by position: of the three records both with "dup00001" are
    // removed, which leaves one.
    ASSERT_EQ(rig.config.get("vpn_profiles").size(), 1u);
    EXPECT_EQ(rig.config.get("vpn_profiles")[0]["id"], "other001");
    EXPECT_EQ(rig.config.get("vpn_config_path"), Json(""));
    EXPECT_EQ(rig.config.get("vpn_auth_user"), Json(""));
}

TEST(VpnProfiles, CardShowsFlagProtocolAndBadge) {
    struct Case {
        Json record;
        bool selected;
        QString title;
        QString detail;
        QString badge;
        const char* badge_colour;
    };
    const QString sep = QString::fromUtf8("  \u00B7  ");
    // The rows cover the fallbacks. A missing name gives "Unnamed", a missing protocol counts as
    // OpenVPN, and a missing or unknown country gets the globe. Empty parts keep their separators,
    // so the record with only an id reads sep + sep + "OPENVPN". "WireGuard" is matched whatever
    // its case, and an unknown protocol such as "ikev2" is shown in capitals with the OpenVPN
    // colour.
    const std::vector<Case> cases = {
        {Json{{"id", "1"}, {"name", "Stockholm"}, {"provider", "Mullvad"}, {"country", "Sweden"}, {"protocol", "wireguard"}},
         true, QString::fromUtf8("\U0001F1F8\U0001F1EA  Stockholm"), "Mullvad" + sep + "Sweden" + sep + "WIREGUARD", "WireGuard",
         "#00e676"},
        {Json{{"id", "2"}}, false, QString::fromUtf8("\U0001F30D  Unnamed"), sep + sep + "OPENVPN", "OpenVPN", "#00d4ff"},
        {Json{{"id", "3"}, {"name", "<b>x</b>"}, {"country", "Atlantis"}, {"protocol", "WireGuard"}}, false,
         QString::fromUtf8("\U0001F30D  <b>x</b>"), sep + "Atlantis" + sep + "WIREGUARD", "WireGuard", "#00e676"},
        {Json{{"id", "4"}, {"country", "Other"}, {"protocol", "ikev2"}}, false, QString::fromUtf8("\U0001F30D  Unnamed"),
         sep + "Other" + sep + "IKEV2", "IKEV2", "#00d4ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.dump());
        // Declared before the card because its callbacks hold references to both strings, which
        // must outlive it. They are new for each case, so an id from the previous one cannot
        // satisfy a check.
        QString clicked, deleted;
        VpnProfileCard card(c.record, c.selected, [&](const QString& id) { clicked = id; },
                            [&](const QString& id) { deleted = id; });
        EXPECT_EQ(card.height(), 68);
        EXPECT_EQ(card.title_label()->text(), c.title);
        // With plain text, a name such as <b>x</b> appears literally instead of being rendered as
        // bold.
        EXPECT_EQ(card.title_label()->textFormat(), Qt::PlainText);
        EXPECT_EQ(card.detail_label()->text(), c.detail);
        EXPECT_EQ(card.badge()->text(), c.badge);
        // The badge shows its whole text.
        card.resize(600, 68);
        card.show();
        QApplication::processEvents();
        // The width means something only after the card was shown and its events processed, since
        // the layout is applied then.
        EXPECT_GE(card.badge()->contentsRect().width(), card.badge()->fontMetrics().horizontalAdvance(c.badge));
        card.hide();
        EXPECT_TRUE(card.badge()->styleSheet().contains(c.badge_colour));
        EXPECT_EQ(card.dot() != nullptr, c.selected);
        card.delete_button()->click();
        EXPECT_EQ(deleted.toStdString(), c.record["id"].get<std::string>());
        EXPECT_TRUE(clicked.isEmpty());  // the button's click never selects
        QTest::mousePress(&card, Qt::MiddleButton);
        // deleted already holds the record's id from the click above, so equality means that the
        // press handed the same id to the select callback.
        EXPECT_EQ(clicked, deleted);
    }
}

TEST(VpnProfiles, SelectedOpenVpnConfigThatRunsProgramsIsWarnedOnThePage) {
    VpnRig v;
    const fs::path scripted = v.write("s.ovpn", "client\nscript-security 2\nup /etc/openvpn/up.sh\n");
    const fs::path plain = v.write("plain.ovpn", "client\n");
    // The spy is attached before the profile is added, so a result that arrives during add() is
    // counted too.
    QSignalSpy checked(v.page.get(), &VPNTab::profile_checked);
    ASSERT_EQ(v.add({"Scripted", 0, QString::fromStdString(scripted.string())}), nullptr);
    // wait() reacts only to a further emission, so the count is looked at first; otherwise a check
    // that had already finished would run into the 20 second limit.
    ASSERT_TRUE(checked.count() > 0 || checked.wait(20000));
    // Of the file's three directives, "script-security" and "up" are named, in file order;
    // "client" is not.
    const QString warning = v.t("vpn.script_warning", {{"names", "script-security, up"}});
    EXPECT_FALSE(v.page->warning_label()->isHidden());
    EXPECT_TRUE(v.page->warning_label()->text().endsWith(warning));
    EXPECT_EQ(v.log_text().count(warning), 1);

    ASSERT_EQ(v.add({"Plain", 0, QString::fromStdString(plain.string())}), nullptr);
    // Both conditions are needed: a hidden label alone could be seen while the check is still
    // running, before its result is in.
    ASSERT_TRUE(process_until([&] { return !v.page->checking_config() && v.page->warning_label()->isHidden(); }));

    // Back to the scripted profile, then its file disappears: the page says so.
    const QString scripted_id = QString::fromStdString(v.get("vpn_profiles")[0]["id"].get<std::string>());
    v.page->_select_profile(scripted_id);
    ASSERT_TRUE(process_until([&] { return !v.page->checking_config() && !v.page->warning_label()->isHidden(); }));
    fs::remove(scripted);
    // Selecting the profile that is already active must run the check again, as that is how the
    // removed file gets noticed here.
    v.page->_select_profile(scripted_id);
    const QString missing = v.t("vpn.cfg_missing", {{"path", scripted.string()}});
    ASSERT_TRUE(process_until([&] { return v.page->warning_label()->text().endsWith(missing); }));
    EXPECT_TRUE(v.log_text().contains(missing));
}

TEST(VpnProfiles, KillSwitchIsStoredOnlyWhenTheUserChangesIt) {
    {
        PageRig rig;
        rig.config.set("vpn_kill_switch", false);
        VPNTab page(rig.context());
        EXPECT_FALSE(page.kill_switch()->isChecked());
        // Building the page set the checkbox from the store and must not write anything back.
        EXPECT_EQ(rig.config.get("vpn_kill_switch"), Json(false));
        page.kill_switch()->click();
        EXPECT_EQ(rig.config.get("vpn_kill_switch"), Json(true));
        page.kill_switch()->click();
        EXPECT_EQ(rig.config.get("vpn_kill_switch"), Json(false));
        // A second ConfigManager on the same directory reads what was saved, so the last click is
        // known to have reached the disk and not only the first store's memory.
        EXPECT_EQ(ConfigManager(rig.dir / "cfg").get("vpn_kill_switch"), Json(false));
    }
    // The second argument leaves the page without a settings store. The checkbox then starts
    // checked, and clicking it still works but changes only the widget.
    VpnRig no_store(true, false);
    EXPECT_TRUE(no_store.page->kill_switch()->isChecked());
    no_store.page->kill_switch()->click();
    EXPECT_FALSE(no_store.page->kill_switch()->isChecked());
    EXPECT_EQ(no_store.get("vpn_kill_switch"), Json(true));  // the rig's store was never handed to the page
    EXPECT_TRUE(no_store.page->cards().empty());
}

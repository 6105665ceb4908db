// The add-profile dialog: bad input gets a clear message, the dialog stays open and
// nothing is saved; good input makes one complete record. The protocol switch, the file
// chooser's filter and the fields' trimming.

#include <QFileDialog>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "gui_vpn/vpn_page_fixture.h"

using namespace corvan;
using namespace corvan::testing;
namespace fs = std::filesystem;

TEST(AddProfileDialog, BadInputIsRefusedWithAClearMessageAndNothingSaved) {
    VpnRig v;
    // The whole configuration is compared after each case, so a change to any entry shows up, not
    // just one to the profile list.
    const Json before = v.rig.config.get_all();
    // This and the next text are the sound halves of a WireGuard file. Each bad file below
    // combines one of them with a single fault, so the message can be traced to that fault.
    const std::string peer = std::string("[Peer]\nPublicKey = ") + WG_KEY_B + "\nAllowedIPs = 0.0.0.0/0\n";
    const std::string priv = std::string("[Interface]\nPrivateKey = ") + WG_KEY_A + "\n";
    // A folder with the right suffix, so that the name alone cannot make it pass.
    const fs::path folder = v.rig.dir / "folder.conf";
    fs::create_directories(folder);
    const fs::path nokey = v.write("nokey.conf", "[Interface]\nAddress = 10.0.0.2/32\n" + peer);
    const fs::path nopeer = v.write("nopeer.conf", priv + "Address = 10.0.0.2/32\n");
    const fs::path badkey = v.write("badkey.conf", "[Interface]\nPrivateKey = not-a-key\n" + peer);
    // "abc=" is well-formed Base64 but decodes to two bytes, so it is the length of the key that
    // fails.
    const fs::path badpeer = v.write("badpeer.conf", priv + "[Peer]\nPublicKey = abc=\n");
    const fs::path missing = v.rig.dir / "missing.ovpn";
    struct Case {
        const char* name;
        // Name, index of the protocol (0 OpenVPN, 1 WireGuard) and path of the file.
        DialogInput in;
        QString message;
    };
    auto p = [](const fs::path& f) { return QString::fromStdString(f.string()); };
    // The rows also fix the order of the checks: name, path, file, content. The first row has a
    // missing file too, yet the message is about the name.
    const std::vector<Case> cases = {
        {"blank name", {"   ", 0, p(missing)}, v.t("vpn.dlg_enter_name")},
        {"both blank: the name first", {"", 0, " "}, v.t("vpn.dlg_enter_name")},
        {"blank path", {"Home", 0, "  "}, v.t("vpn.dlg_choose_file")},
        {"missing OpenVPN file", {"Home", 0, p(missing)}, v.t("vpn.cfg_missing", {{"path", missing.string()}})},
        {"missing WireGuard file", {"Home", 1, p(missing)}, v.t("vpn.cfg_missing", {{"path", missing.string()}})},
        {"a folder", {"Home", 1, p(folder)}, v.t("vpn.cfg_not_file", {{"path", folder.string()}})},
        {"WireGuard without private key", {"Home", 1, p(nokey)},
         v.t("vpn.cfg_invalid", {{"detail", "Invalid config: no PrivateKey found."}})},
        {"WireGuard without peer", {"Home", 1, p(nopeer)},
         v.t("vpn.cfg_invalid", {{"detail", "Invalid config: no [Peer] section found."}})},
        {"malformed private key", {"Home", 1, p(badkey)},
         v.t("vpn.cfg_invalid", {{"detail", "Invalid PrivateKey: not a 32-byte Base64 key."}})},
        {"malformed peer key", {"Home", 1, p(badpeer)},
         v.t("vpn.cfg_invalid", {{"detail", "Invalid PublicKey: not a 32-byte Base64 key."}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AddProfileDialog* dlg = v.add(c.in);
        ASSERT_NE(dlg, nullptr) << "the dialog accepted";
        EXPECT_TRUE(dlg->isVisible());
        ASSERT_NE(dlg->warning_box(), nullptr);
        EXPECT_EQ(dlg->warning_box()->text(), c.message);
        // The messages contain a path that was typed in, and plain text shows any markup in it as
        // it stands.
        EXPECT_EQ(dlg->warning_box()->textFormat(), Qt::PlainText);
        // After a refusal the dialog is ready for another try: the button works again and the note
        // about the running check is gone.
        EXPECT_TRUE(dlg->ok_button()->isEnabled());
        EXPECT_TRUE(dlg->check_label()->isHidden());
        EXPECT_EQ(v.rig.config.get_all(), before);
        dlg->reject();
        // Carries out deletions that reject() may have left for the event loop, so that the next
        // row starts without the old dialog. The pointer must not be used after this.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_TRUE(v.page->cards().empty());
    EXPECT_EQ(v.log_text(), "");
}

TEST(AddProfileDialog, FixingTheInputAfterAWarningSavesOnce) {
    VpnRig v;
    const fs::path conf = v.rig.dir / "later.conf";
    // The file does not exist yet, so this first attempt is refused and the dialog is still open
    // when the file is written.
    AddProfileDialog* dlg = v.add({"Later", 1, QString::fromStdString(conf.string())});
    ASSERT_NE(dlg, nullptr);
    std::ofstream(conf) << wireguard_text();
    // The spies are set up after the refused attempt and count only the second one.
    QSignalSpy accepted(dlg, &QDialog::accepted);
    QSignalSpy checked(dlg, &AddProfileDialog::check_finished);
    dlg->ok_button()->click();
    // The click returns before the check is done; its result comes later with check_finished.
    EXPECT_TRUE(dlg->checking());
    EXPECT_FALSE(dlg->ok_button()->isEnabled());  // no second check while one runs
    EXPECT_EQ(dlg->check_label()->text(), v.t("vpn.cfg_checking"));
    ASSERT_TRUE(checked.wait(20000));
    EXPECT_EQ(accepted.count(), 1);
    EXPECT_EQ(v.get("vpn_profiles").size(), 1u);
    EXPECT_EQ(v.get("vpn_type"), Json("wireguard"));
}

// The fields changed while the check runs: the profile keeps the file that was checked.
TEST(AddProfileDialog, TheCheckedFileIsTheOneSaved) {
    VpnRig v;
    const fs::path conf = v.rig.dir / "checked.conf";
    std::ofstream(conf) << wireguard_text();
    // The dialog is filled in by hand here, because the test has to step in between the click and
    // the end of the check.
    v.page->_add_profile();
    AddProfileDialog* dlg = v.page->add_dialog();
    ASSERT_NE(dlg, nullptr);
    dlg->name_edit->setText("Checked");
    dlg->proto_combo->setCurrentIndex(1);
    dlg->path_edit->setText(QString::fromStdString(conf.string()));
    QSignalSpy checked(dlg, &AddProfileDialog::check_finished);
    dlg->ok_button()->click();
    // This has to hold for the test to mean anything: if the check were already over, the changes
    // below would come too late to matter.
    ASSERT_TRUE(dlg->checking());
    // Both fields now disagree with what is being checked. A dialog that read them again at the
    // end would save an OpenVPN profile with a file nobody looked at.
    dlg->path_edit->setText(QString::fromStdString((v.rig.dir / "never-checked.ovpn").string()));
    dlg->proto_combo->setCurrentIndex(0);
    ASSERT_TRUE(checked.wait(20000));
    ASSERT_EQ(v.get("vpn_profiles").size(), 1u);
    EXPECT_EQ(v.get("vpn_profiles")[0]["config_path"], Json(conf.string()));
    // The protocol is the one from the time of the click, index 1, just like the path.
    EXPECT_EQ(v.get("vpn_type"), Json("wireguard"));
}

TEST(AddProfileDialog, ProtocolSwitchKeepsTypedTextAndChangesTheFilter) {
    // Made without a translator, so translated texts appear as their keys, while names such as
    // "Custom" or "Netherlands" are plain text.
    AddProfileDialog dlg;
    EXPECT_EQ(dlg.windowTitle(), "vpn.dlg_title");
    EXPECT_EQ(dlg.provider_combo->count(), 10);
    EXPECT_EQ(dlg.provider_combo->itemText(9), "Custom");
    EXPECT_EQ(dlg.country_combo->count(), 21);
    EXPECT_EQ(dlg.country_combo->itemText(0), QString::fromUtf8("\U0001F1F3\U0001F1F1  Netherlands"));
    EXPECT_EQ(dlg.country_combo->itemText(20), QString::fromUtf8("\U0001F30D  Other"));
    EXPECT_EQ(dlg.path_edit->placeholderText(), "vpn.dlg_ph_ovpn");
    EXPECT_EQ(dlg.browse_filter(), "OpenVPN (*.ovpn);;unit.filter_all");  // no translator: the key
    dlg.show();
    // The spaces are deliberate: the field keeps them, and only the finished profile has them
    // removed.
    dlg.user_edit->setText(" carol ");
    dlg.proto_combo->setCurrentIndex(1);
    EXPECT_TRUE(dlg.user_edit->isHidden());
    EXPECT_TRUE(dlg.pass_label->isHidden());
    EXPECT_EQ(dlg.path_edit->placeholderText(), "vpn.dlg_ph_conf");
    EXPECT_EQ(dlg.browse_filter(), "WireGuard (*.conf);;unit.filter_all");
    dlg._browse();
    ASSERT_NE(dlg.file_dialog(), nullptr);
    EXPECT_TRUE(dlg.file_dialog()->isVisible());  // opened without a nested event loop
    // Stands in for the user's choice in the file dialog. The path is only copied into the field
    // at this point, so the file need not exist.
    emit dlg.file_dialog()->fileSelected("/etc/wireguard/wg0.conf");
    EXPECT_EQ(dlg.path_edit->text(), "/etc/wireguard/wg0.conf");
    dlg.file_dialog()->reject();

    dlg.name_edit->setText(" n ");
    const Json a = dlg.get_profile();
    EXPECT_EQ(a["protocol"], "wireguard");
    EXPECT_EQ(a["auth_user"], "carol");  // typed before the switch, still read
    // The flag and the spaces in the list entry are for display; the profile holds the bare name.
    EXPECT_EQ(a["country"], "Netherlands");
    EXPECT_EQ(a["provider"], "Mullvad");
    // Each call makes a new id, even if no field has changed. The ids are set equal below so that
    // the rest of the two records can be compared whole.
    Json b = dlg.get_profile();
    EXPECT_NE(a["id"], b["id"]);
    b["id"] = a["id"];
    EXPECT_EQ(a, b);
    // Switching back shows the hidden field again with its text untouched, spaces included,
    // although get_profile() has read it twice by now.
    dlg.proto_combo->setCurrentIndex(0);
    EXPECT_FALSE(dlg.user_edit->isHidden());
    EXPECT_EQ(dlg.user_edit->text(), " carol ");
}

// The real program on an X server of its own (Xvfb, xcb) against INN, with the default
// backup options: the user opens the cloud backup page, types the archive password twice,
// adds a source folder through the page's folder chooser and backs it up; after a file
// of the folder changed, the page flags the folder at its next change check (the first
// comes 10 s after the start, so the program is started again, as a user would); then
// the user restores the backup from its NZB into an empty folder, byte for byte.
//
// The window opens at the same place and size on the 1600x1000 screen, so the clicks use
// fixed points; the page is scrolled to its end before the restore card is used. Every
// wait is on a line the program writes to its log; the bounds only guard a hung program.
// Screenshots of the page land in <build>/screenshots/.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "app/settings_keys_app.h"
#include "core/settings/config_manager.h"
#include "support/eventually.h"
#include "support/inn.h"
#include "support/packing_paths.h"
#include "support/scratch_dir.h"
#include "support/program_on_x11.h"
#include "support/virtual_display.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::xdotool;

constexpr const char* PASSWORD = "Xv-backuppage-7#q";

// Fixed points of the 1400x900 window on the 1600x1000 screen.
constexpr int BACKUP_ROW[] = {63, 249};
constexpr int ADD_FOLDER[] = {323, 245};
constexpr int PASSWORD_FIELD[] = {478, 384};
constexpr int REPEAT_FIELD[] = {524, 455};
constexpr int START_WITH_ONE_ROW[] = {1280, 243};
constexpr int PAGE_MIDDLE[] = {800, 500};
// After the page was scrolled to its end (the restore card stands left of the log, above
// the history).
constexpr int RESTORE_NZB[] = {546, 390};
constexpr int RESTORE_PASSWORD[] = {546, 436};
constexpr int RESTORE_DEST[] = {546, 482};
constexpr int RESTORE_BUTTON[] = {312, 553};

std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        out[fs::relative(e.path(), root).string()] = testing::read_file(e.path());
    }
    return out;
}

bool click(const testing::ProgramOnX11& app, const int* at) { return app.click(at[0], at[1]); }
bool type(const testing::ProgramOnX11& app, const int* at, const std::string& text) {
    return click(app, at) && app.key("ctrl+a") && app.type(text);
}

// Fields typed into, then a button whose log line shows that what the fields hold was taken.
// A window slowed far enough (a sanitizer build) can lose typed characters, so a field is
// never trusted to hold what was typed: until the program's own line shows the effect, every
// field is typed again (ctrl+a replaces what it holds) and the button clicked again. A repeat
// on a slow machine changes nothing: the same text replaces the same text, and a click on a
// run under way starts nothing twice. `taken` says whether the line seen shows the fields
// taken right; `refused` (may be empty) names a line that shows them taken wrong.
struct Field {
    const int* at;
    std::string text;
};
bool fill_and_press(const testing::ProgramOnX11& app, const std::vector<Field>& fields, const int* button,
                    const std::function<bool()>& taken, const std::string& refused = {}) {
    const auto guard = std::chrono::steady_clock::now() + testing::PROGRAM_GUARD;
    std::size_t refusals = refused.empty() ? 0 : app.count(refused);
    do {
        for (const auto& f : fields) {
            if (!type(app, f.at, f.text)) return false;
        }
        if (!click(app, button)) return false;
        const bool decided = testing::eventually(
            [&] { return taken() || (!refused.empty() && app.count(refused) > refusals); }, 10s);
        if (decided && taken()) return true;
        if (!refused.empty()) refusals = app.count(refused);
    } while (std::chrono::steady_clock::now() < guard);
    return false;
}
// Pictures of the page land in <build>/screenshots/.
void screenshot(const testing::ProgramOnX11& app, const std::string& name) { app.screenshot(fs::path("screenshots") / name); }

TEST(BackupProgramOnX11, UserBacksUpAFolderSeesAChangeAndRestoresTheBackup) {
    CORVAN_REQUIRE_INN();
    if (auto why = testing::program_test_missing({"7zz", "import"}); !why.empty()) GTEST_SKIP() << why;

    testing::ScratchDir home("corvan-backup-x11");
    const fs::path source = home / "Documents";
    home.write("Documents/notes.txt", "first version of the notes\n");
    std::string binary(300000, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 2654435761u) >> 13);
    home.write("Documents/data.bin", binary);
    const auto backed_up = tree_of(source);
    {
        ConfigManager cfg(home / ".corvan-uploader");
        cfg.update(Json{{"providers", Json::array({Json{{"name", "inn"},
                                                        {"host", test::INN_HOST},
                                                        {"port", test::INN_PLAIN_PORT},
                                                        {"ssl", false},
                                                        {"connections", 2},
                                                        {"usage", "both"},
                                                        {"enabled", true}}})},
                        {"io_protection_enabled", false},
                        {"dl_disk_guard_enabled", false}});
    }

    testing::VirtualDisplay x;

    // ---- first run: password, source, backup
    const auto first = std::make_unique<testing::ProgramOnX11>(home, x.name().value_or(""));
    ASSERT_TRUE(first->start()) << first->output();
    ASSERT_TRUE(click(*first, BACKUP_ROW));
    ASSERT_TRUE(first->log_shows("Page shown: 3"));
    ASSERT_TRUE(click(*first, ADD_FOLDER));
    ASSERT_TRUE(testing::enter_in_dialog(first->display(), "Choose a folder to back up", source.string(), [&] {
        return first->log_shows("Backup source added: " + source.string(), 1, 30s);
    })) << first->output();
    screenshot(*first, "backup_page_source_added.png");
    // The password and its repeat, then the start: a start refused for a lost character (the
    // two fields differ) is typed again. The first click after the chooser closed may only end
    // its completer popup; it is clicked again the same way.
    ASSERT_TRUE(fill_and_press(*first, {{PASSWORD_FIELD, PASSWORD}, {REPEAT_FIELD, PASSWORD}}, START_WITH_ONE_ROW,
                               [&] { return first->count("Backup started") > 0; }))
        << first->output();
    ASSERT_TRUE(first->log_shows("Backup unit finished: Documents", 1, 300s)) << first->output();
    ASSERT_TRUE(first->log_shows("Backup run finished: 1 source(s) ok, 0 failed.", 1, 60s));
    screenshot(*first, "backup_page_backed_up.png");
    ASSERT_TRUE(first->close()) << first->output();

    // ---- a file changes; the next start's change check flags the folder
    home.write("Documents/notes.txt", "second version of the notes, longer\n");
    const auto second = std::make_unique<testing::ProgramOnX11>(home, x.name().value_or(""));
    ASSERT_TRUE(second->start()) << second->output();
    ASSERT_TRUE(click(*second, BACKUP_ROW));
    ASSERT_TRUE(second->log_shows("Backup source changed: " + source.string() + " (1 file(s))", 1, 60s))
        << second->output();
    screenshot(*second, "backup_page_changed.png");

    // ---- restore the backup from its NZB into an empty folder
    std::vector<fs::path> nzbs;
    for (const auto& e : fs::directory_iterator(home / ".corvan-uploader" / "backup_nzb")) nzbs.push_back(e.path());
    ASSERT_EQ(nzbs.size(), 1u);
    const fs::path target = home / "restored";
    // (one move, then the wheel: a --sync move to where the pointer already is never returns)
    ASSERT_TRUE(xdotool(second->display(), {"mousemove", std::to_string(PAGE_MIDDLE[0]), std::to_string(PAGE_MIDDLE[1]),
                                   "click", "--repeat", "15", "--delay", "30", "5"})
                    .ok());
    screenshot(*second, "backup_page_restore_card.png");
    // The restore's three fields, then its button: a restore that did not start (a lost
    // character in the NZB's path), failed (in the password) or went elsewhere (in the
    // destination) is typed again.
    const std::string finished_here = "Restore finished: " + target.string();
    ASSERT_TRUE(fill_and_press(
        *second, {{RESTORE_NZB, nzbs[0].string()}, {RESTORE_PASSWORD, PASSWORD}, {RESTORE_DEST, target.string()}},
        RESTORE_BUTTON,
        [&] {
            // Started: wait for its end, which says where it went.
            if (second->count("Restore started") == 0) return false;
            const auto ends = [&] {
                return second->count("Restore finished") + second->count("Restore failed") +
                       second->count("Restore ended incomplete");
            };
            static_cast<void>(testing::eventually([&] { return ends() >= second->count("Restore started"); }, 300s));
            return second->count(finished_here) > 0;
        }))
        << second->output();
    screenshot(*second, "backup_page_restored.png");
    ASSERT_TRUE(second->close()) << second->output();

    ASSERT_TRUE(fs::is_directory(target / "Documents"));
    EXPECT_EQ(tree_of(target / "Documents"), backed_up);
}

}  // namespace
}  // namespace corvan

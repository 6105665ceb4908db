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

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "app/settings_keys_app.h"
#include "core/settings/config_manager.h"
#include "support/eventually.h"
#include "support/inn.h"
#include "support/packing_paths.h"
#include "support/scratch_dir.h"
#include "support/virtual_display.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::xdotool;

constexpr const char* TITLE = "Corvan Uploader";
constexpr const char* PASSWORD = "Xv-backuppage-7#q";

// Fixed points of the 1400x900 window on the 1600x1000 screen.
constexpr int BACKUP_ROW[] = {63, 249};
constexpr int ADD_FOLDER[] = {323, 245};
constexpr int PASSWORD_FIELD[] = {478, 384};
constexpr int REPEAT_FIELD[] = {524, 455};
constexpr int START_WITH_ONE_ROW[] = {1280, 243};
constexpr int PAGE_MIDDLE[] = {800, 500};
// After the page was scrolled to its end.
constexpr int RESTORE_NZB[] = {800, 486};
constexpr int RESTORE_PASSWORD[] = {800, 532};
constexpr int RESTORE_DEST[] = {800, 578};
constexpr int RESTORE_BUTTON[] = {312, 624};

std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        out[fs::relative(e.path(), root).string()] = testing::read_file(e.path());
    }
    return out;
}

struct Program {
    fs::path log;
    std::string display;
    std::unique_ptr<Process> app;

    bool log_shows(const std::string& needle, std::chrono::seconds bound = 90s) const {
        return testing::eventually([&] { return testing::read_file(log).find(needle) != std::string::npos; }, bound);
    }
    // The end of the program's log, for failure messages.
    std::string tail() const {
        const std::string text = testing::read_file(log);
        return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
    }
    int count(const std::string& needle) const {
        const std::string text = testing::read_file(log);
        int n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    bool click(const int* at) const {
        return xdotool(display, {"mousemove", "--sync", std::to_string(at[0]), std::to_string(at[1]), "click", "1"})
            .ok();
    }
    bool type(const int* at, const std::string& text) const {
        return click(at) && xdotool(display, {"key", "ctrl+a"}).ok() &&
               xdotool(display, {"type", "--delay", "5", text}).ok();
    }
    void screenshot(const std::string& name) const {
        fs::create_directories(testing::build_dir() / "screenshots");
        run_process([&] {
            ProcessOptions o;
            o.argv = {"import", "-window", "root", (testing::build_dir() / "screenshots" / name).string()};
            o.env_set = {{"DISPLAY", display}};
            o.timeout = 30s;
            return o;
        }());
    }
    // Closes the window the way a user does and waits for the program to end.
    void close() {
        const ProcessResult closed = run_process([&] {
            ProcessOptions o;
            o.argv = {testing::helper_program("x_window"), "close", TITLE};
            o.env_set = {{"DISPLAY", display}};
            o.timeout = 30s;
            return o;
        }());
        EXPECT_TRUE(closed.ok()) << closed.describe();
        const auto result = app->wait_for(60s);
        ASSERT_TRUE(result.has_value()) << "the program did not end";
        EXPECT_EQ(result->status_code(), 0) << result->tail(30);
    }
};

Program start(const fs::path& program, const testing::ScratchDir& home, const std::string& display) {
    Program p;
    p.log = home / ".corvan-uploader" / "logs" / "corvan.log";
    p.display = display;
    ProcessOptions opts;
    opts.argv = {program.string()};
    opts.env_set = {{"DISPLAY", display},
                    {"HOME", home.path().string()},
                    {"XDG_RUNTIME_DIR", (home / "run").string()},
                    {"QT_QPA_PLATFORM", "xcb"}};
    opts.env_unset = {"WAYLAND_DISPLAY"};
    opts.keep_lines = 200;
    p.app = std::make_unique<Process>(opts);
    return p;
}

TEST(BackupProgramOnX11, UserBacksUpAFolderSeesAChangeAndRestoresTheBackup) {
    CORVAN_REQUIRE_INN();
    for (const char* tool : {"Xvfb", "xdotool", "7zz", "import"}) {
        if (find_executable(tool).empty()) GTEST_SKIP() << tool << " is missing (scripts/setup.sh installs it)";
    }
    const fs::path program = testing::build_dir() / "corvan";
    ASSERT_TRUE(fs::exists(program)) << "build the program first: " << program;

    testing::ScratchDir home("corvan-backup-x11");
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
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
    const auto display = x.name();
    ASSERT_TRUE(display.has_value()) << "Xvfb did not start";

    // ---- first run: password, source, backup
    Program first = start(program, home, *display);
    ASSERT_TRUE(first.app->start());
    ASSERT_TRUE(first.log_shows("GUI launched")) << first.tail();
    ASSERT_TRUE(xdotool(*display, {"search", "--sync", "--name", TITLE}).ok());
    ASSERT_TRUE(first.click(BACKUP_ROW));
    ASSERT_TRUE(first.log_shows("Page shown: 3"));
    ASSERT_TRUE(first.type(PASSWORD_FIELD, PASSWORD));
    ASSERT_TRUE(first.type(REPEAT_FIELD, PASSWORD));
    ASSERT_TRUE(first.click(ADD_FOLDER));
    ASSERT_TRUE(testing::enter_in_dialog(*display, "Choose a folder to back up", source.string(), [&] {
        return first.log_shows("Backup source added: " + source.string(), 30s);
    })) << first.tail();
    first.screenshot("backup_page_source_added.png");
    // The first click after the chooser closed may only end its completer popup.
    for (int attempt = 0; attempt < 3 && first.count("Backup started") == 0; ++attempt) {
        ASSERT_TRUE(first.click(START_WITH_ONE_ROW));
        first.log_shows("Backup started", 10s);
    }
    ASSERT_TRUE(first.log_shows("Backup unit finished: Documents", 300s)) << first.tail();
    ASSERT_TRUE(first.log_shows("Backup run finished: 1 source(s) ok, 0 failed.", 60s));
    first.screenshot("backup_page_backed_up.png");
    first.close();

    // ---- a file changes; the next start's change check flags the folder
    home.write("Documents/notes.txt", "second version of the notes, longer\n");
    Program second = start(program, home, *display);
    ASSERT_TRUE(second.app->start());
    ASSERT_TRUE(second.log_shows("GUI launched")) << second.tail();
    ASSERT_TRUE(xdotool(*display, {"search", "--sync", "--name", TITLE}).ok());
    ASSERT_TRUE(second.click(BACKUP_ROW));
    ASSERT_TRUE(second.log_shows("Backup source changed: " + source.string() + " (1 file(s))", 60s))
        << second.tail();
    second.screenshot("backup_page_changed.png");

    // ---- restore the backup from its NZB into an empty folder
    std::vector<fs::path> nzbs;
    for (const auto& e : fs::directory_iterator(home / ".corvan-uploader" / "backup_nzb")) nzbs.push_back(e.path());
    ASSERT_EQ(nzbs.size(), 1u);
    const fs::path target = home / "restored";
    // (one move, then the wheel: a --sync move to where the pointer already is never returns)
    ASSERT_TRUE(xdotool(*display, {"mousemove", std::to_string(PAGE_MIDDLE[0]), std::to_string(PAGE_MIDDLE[1]),
                                   "click", "--repeat", "15", "--delay", "30", "5"})
                    .ok());
    second.screenshot("backup_page_restore_card.png");
    ASSERT_TRUE(second.type(RESTORE_NZB, nzbs[0].string()));
    ASSERT_TRUE(second.type(RESTORE_PASSWORD, PASSWORD));
    ASSERT_TRUE(second.type(RESTORE_DEST, target.string()));
    ASSERT_TRUE(second.click(RESTORE_BUTTON));
    ASSERT_TRUE(second.log_shows("Restore started", 30s)) << second.tail();
    ASSERT_TRUE(second.log_shows("Restore finished", 300s)) << second.tail();
    second.screenshot("backup_page_restored.png");
    second.close();

    ASSERT_TRUE(fs::is_directory(target / "Documents"));
    EXPECT_EQ(tree_of(target / "Documents"), backed_up);
}

}  // namespace
}  // namespace corvan

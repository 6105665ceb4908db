// The download queue across a rebuild of the page: what the file keeps, how the restored
// rows look, and that a restored finished task is never started again.

#include <QLabel>
#include <QLineEdit>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/download/download_queue_file.h"
#include "dl_fixture.h"
#include "gui/widgets/queue_table.h"

using namespace corvan;
using namespace corvan::testing;
namespace fs = std::filesystem;

TEST(DownloadQueueFile, ARebuiltPageShowsTheQueueWithNewIdsAndNeverRestartsFinishedTasks) {
    DlRig rig;
    rig.config.update(Json{{"dl_rename_nzb", false}, {"dl_nzb_password", false}});  // the NZB keeps its name
    fs::path file;
    {
        auto page = rig.make_page();
        page->password_input()->setText("pw-\u00e9t\u00e9");
        page->add_nzb_file(QString::fromStdString(rig.served_nzb("A.nzb", "a.bin", 3000).string()));
        page->add_nzb_file(QString::fromStdString(rig.served_nzb("B.nzb", "b.bin", 3000).string()));
        page->add_nzb_file(QString::fromStdString(rig.served_nzb("C.nzb", "c.bin", 3000).string()));
        page->_remove_dl_task(3);
        page->_set_active_for_test(1);
        rig.used = rig.free * 9;  // the queue does not go on by itself here
        page->_on_finished(true, "Content", 1.0, 3000.0);
        page->_remove_dl_task(99);  // a save after the finish keeps its status
        file = page->_get_queue_file();
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(corvan::testing::read_file(file).find("pw-"), std::string::npos);  // the password is not kept in the clear

    rig.used = 0;
    auto page = rig.make_page();
    ASSERT_EQ(page->dl_queue().size(), 2u);
    EXPECT_EQ(page->dl_queue()[0].id, 1);
    EXPECT_EQ(page->dl_queue()[1].id, 2);
    EXPECT_EQ(page->dl_next_id(), 3);
    EXPECT_EQ(page->dl_queue()[0].name, "A");
    EXPECT_EQ(page->dl_queue()[0].password, "pw-\u00e9t\u00e9");
    EXPECT_EQ(page->dl_queue()[0].status, "Completed");
    EXPECT_EQ(page->dl_table()->status_of(1), "Completed");
    EXPECT_EQ(page->dl_table()->status_of(2), "Pending");
    EXPECT_TRUE(log_lines(page->log_output()).empty());
    EXPECT_FALSE(page->dl_active_id().has_value());

    page->_start_single_task(1);
    EXPECT_EQ(count_lines(page->log_output(), en(rig, "dl.task_finished")), 1);
    page->_start_queue();
    EXPECT_EQ(page->dl_active_id(), 2);  // the finished task is passed over
    ASSERT_TRUE(process_until([&] { return task_of(*page, 2)->status == "Completed"; }));
}

TEST(DownloadQueueFile, AnUnreadableFileRestoresNothingAndTheNextSaveReplacesIt) {
    DlRig rig;
    fs::path file;
    {
        auto page = rig.make_page();
        file = page->_get_queue_file();
    }
    rig.dir.write(fs::relative(file, rig.dir.path()), "{ not json");
    auto page = rig.make_page();
    EXPECT_TRUE(page->dl_queue().empty());
    page->add_nzb_file(QString::fromStdString(rig.served_nzb("A.nzb", "a.bin", 3000).string()));
    ASSERT_TRUE(queue_saved(*page));
    auto again = rig.make_page();
    EXPECT_EQ(again->dl_queue().size(), 1u);
}

// A save cut short by a kill leaves its temporary copy of the queue (with the encrypted
// passwords) beside the file; loading the queue removes exactly those copies.
TEST(DownloadQueueFile, LoadingRemovesCopiesThatAnInterruptedSaveLeftBehind) {
    DlRig rig;
    const fs::path data = rig.dir / "data";
    const fs::path outside = rig.dir.write("outside.txt", "not ours");
    for (const char* name : {".dl_queue.json.tmp-Ab12Cd", ".dl_queue.json.tmp-zzzzzz"}) rig.dir.write(fs::path("data") / name, "[]");
    for (const char* name : {".dl_queue.json.tmp-long-name", "dl_queue.json.tmp-Ab12Cd", ".other.json.tmp-Ab12Cd"}) {
        rig.dir.write(fs::path("data") / name, "[]");
    }
    fs::create_symlink(outside, data / ".dl_queue.json.tmp-Link01");

    auto page = rig.make_page();
    EXPECT_FALSE(fs::exists(data / ".dl_queue.json.tmp-Ab12Cd"));
    EXPECT_FALSE(fs::exists(data / ".dl_queue.json.tmp-zzzzzz"));
    for (const char* name : {".dl_queue.json.tmp-long-name", "dl_queue.json.tmp-Ab12Cd", ".other.json.tmp-Ab12Cd"}) {
        EXPECT_TRUE(fs::exists(data / name)) << name;
    }
    EXPECT_TRUE(fs::is_symlink(data / ".dl_queue.json.tmp-Link01"));
    EXPECT_TRUE(fs::exists(outside));
}

// Deleting a selection that holds the running task: the running task stays (the page says
// so) and the count names only the entries that left.
TEST(DownloadQueueFile, DeletingTheSelectionCountsOnlyTheEntriesThatLeave) {
    DlRig rig;
    auto page = rig.make_page();
    rig.used = rig.free * 9;  // the queue does not go on by itself here
    for (const char* name : {"A", "B", "C"}) {
        page->add_nzb_file(QString::fromStdString(rig.served_nzb(std::string(name) + ".nzb", std::string(name) + ".bin", 3000).string()));
    }
    ASSERT_EQ(page->dl_queue().size(), 3u);
    page->_set_active_for_test(1);
    page->dl_table()->set_checked(1, true);
    page->dl_table()->set_checked(2, true);
    page->_delete_selected();

    EXPECT_EQ(page->dl_queue().size(), 2u);
    EXPECT_NE(task_of(*page, 1), nullptr);
    EXPECT_EQ(task_of(*page, 2), nullptr);
    EXPECT_EQ(count_lines(page->log_output(), rig.tr.t("dl.task_active", {{"id", 1}})), 1);
    EXPECT_EQ(count_lines(page->log_output(), rig.tr.t("dl.entries_removed", {{"count", 1}})), 1);
    EXPECT_EQ(count_lines(page->log_output(), rig.tr.t("dl.entries_removed", {{"count", 2}})), 0);

    // Only the running task selected: nothing left, so no count at all.
    page->dl_table()->set_checked(1, true);
    page->_delete_selected();
    EXPECT_EQ(page->dl_queue().size(), 2u);
    EXPECT_EQ(count_lines(page->log_output(), rig.tr.t("dl.entries_removed", {{"count", 0}})), 0);
}

// The page reads its queue file on a thread of its own: it is built before the file is
// read, and what queues or starts a task meanwhile waits for the restored tasks, so it is
// compared with the whole queue (a twin of a restored task is refused) and numbered after
// them. A batch hand-off is answered only once the queue file holds its task.
TEST(DownloadQueueFile, TheFileIsReadOffTheInterfaceThreadAndWhatCameMeanwhileFollowsIt) {
    DlRig rig;
    rig.used = rig.free * 9;  // nothing starts by itself
    const fs::path a = rig.served_nzb("A.nzb", "a.bin", 3000, 1);
    {
        auto first = rig.make_page();
        for (const auto& [name, seed] : {std::pair{"B", 2}, std::pair{"C", 3}}) {
            first->add_nzb_file(QString::fromStdString(rig.served_nzb(std::string(name) + ".nzb", std::string(name) + ".bin", 3000, seed).string()));
        }
        first->add_nzb_file(QString::fromStdString(a.string()));
    }
    const std::string before = read_file(download_queue_file(rig.dir / "data"));

    auto page = std::make_unique<DownloadTab>(rig.context());
    page->set_disk_query([&rig](const fs::path&) { return std::optional<DiskFigures>(DiskFigures{rig.used, rig.free}); });
    EXPECT_FALSE(page->restore_done());
    EXPECT_TRUE(page->dl_queue().empty()) << "the page was built only after its queue file was read";

    const fs::path d = rig.served_nzb("D.nzb", "d.bin", 3000, 4);
    const fs::path e = rig.served_nzb("E.nzb", "e.bin", 3000, 5);
    page->add_nzb_file(QString::fromStdString(a.string()));  // the twin of a restored task
    page->add_nzb_file(QString::fromStdString(d.string()));
    std::optional<std::vector<NzbIntakeResult>> answer;
    std::string file_at_answer;
    page->queue_nzb_files({NzbIntakeRequest{e, {}, std::nullopt, "rss", "guid-E"}}, [&](std::vector<NzbIntakeResult> r) {
        file_at_answer = read_file(download_queue_file(rig.dir / "data"));
        answer = std::move(r);
    });
    page->_toggle_queue();
    EXPECT_TRUE(page->dl_queue().empty()) << "an intake ran before the queue file was read";

    ASSERT_TRUE(process_until([&] { return answer.has_value(); }));
    EXPECT_TRUE(page->restore_done());
    std::vector<std::string> names;
    for (const DownloadTask& t : page->dl_queue()) names.push_back(std::to_string(t.id) + ":" + t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"1:B", "2:C", "3:A", "4:D", "5:E"}));
    EXPECT_EQ(page->dl_table()->task_ids(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    ASSERT_EQ(answer->size(), 1u);
    EXPECT_EQ(answer->at(0).status, NzbIntakeResult::Status::Queued);
    EXPECT_EQ(answer->at(0).task_id, 5);
    EXPECT_NE(file_at_answer.find("guid-E"), std::string::npos) << "answered before the queue file held the task";
    EXPECT_NE(before.find("A"), std::string::npos);
    // The start that came meanwhile ran after the tasks were there (held by the disk guard).
    EXPECT_EQ(count_lines(page->log_output(), en(rig, "dl.queue_empty")), 0);
}

// A page stopped before it took in its queue file (the window closed at once) writes
// nothing: the file still holds every task.
TEST(DownloadQueueFile, APageStoppedBeforeItsQueueWasReadLeavesTheFileAsItWas) {
    DlRig rig;
    {
        auto first = rig.make_page();
        for (const char* name : {"A", "B"}) {
            first->add_nzb_file(QString::fromStdString(rig.served_nzb(std::string(name) + ".nzb", std::string(name) + ".bin", 3000).string()));
        }
    }
    const fs::path file = download_queue_file(rig.dir / "data");
    const std::string before = read_file(file);
    ASSERT_NE(before.find("B.nzb"), std::string::npos);
    {
        DownloadTab page(rig.context());
        page.add_nzb_file(QString::fromStdString(rig.served_nzb("C.nzb", "c.bin", 3000).string()));
        page.shutdown();
    }
    EXPECT_EQ(read_file(file), before);
    auto page = rig.make_page();
    EXPECT_EQ(page->dl_queue().size(), 2u);
}

// The page remembers each queued NZB's size for its twin check. A finished task's NZB is
// renamed after its content, which frees its name in the NZB folder; a later NZB of that
// name is copied there, and its twin is still refused (its size is its own, not the one
// remembered of the file that had the name before).
TEST(DownloadQueueFile, ATwinIsRefusedWhenItsTaskGotTheNameAFinishedTasksNzbLeft) {
    DlRig rig;
    rig.used = rig.free * 9;  // nothing starts by itself
    auto page = rig.make_page();
    page->add_nzb_file(QString::fromStdString(rig.served_nzb("A.nzb", "a.bin", 3000, 1).string()));
    page->add_nzb_file(QString::fromStdString(rig.served_nzb("B.nzb", "b.bin", 3000, 2).string()));  // looks at A's NZB
    page->_set_active_for_test(1);
    page->_on_finished(true, "Content", 1.0, 3000.0);
    ASSERT_EQ(task_of(*page, 1)->nzb.filename(), "Content.nzb");

    const fs::path again = rig.served_nzb("other/A.nzb", "a-second-release-with-a-longer-name.bin", 9000, 3);
    page->add_nzb_file(QString::fromStdString(again.string()));
    ASSERT_EQ(page->dl_queue().size(), 3u);
    EXPECT_EQ(page->dl_queue().back().nzb.filename(), "A.nzb") << "the freed name was not taken again";
    page->add_nzb_file(QString::fromStdString(again.string()));
    EXPECT_EQ(page->dl_queue().size(), 3u) << "the twin of a waiting task was queued";
}

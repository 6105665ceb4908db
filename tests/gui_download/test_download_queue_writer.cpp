// The download queue file's writer: it writes off the interface thread, answers a save
// only once the file holds it (or a later state), tries a failed write again with the
// newest state, and writes the last state when it is flushed.

#include <QObject>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/download/download_queue_writer.h"
#include "support/process_until.h"
#include "support/scratch_dir.h"

using namespace corvan;
using namespace corvan::testing;
namespace fs = std::filesystem;

namespace {

std::vector<QueueFileEntry> queue_of(const std::string& name) { return {QueueFileEntry{"/nzb/" + name + ".nzb", name, "", "", "", "", ""}}; }

// Holds the writer's next write until opened; says when a write waits at it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    void pass() {
        std::unique_lock lock(m);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void wait_for_writer() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return waiting > 0; });
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

struct WriterRig {
    ScratchDir dir{"corvan-queue-writer"};
    QObject context;
    fs::path file = dir / "data" / "dl_queue.json";
    DownloadQueueWriter writer{file, nullptr, &context};
    std::string content() const { return read_file(file); }
};

}  // namespace

TEST(DownloadQueueWriter, ASaveIsAnsweredOnlyOnceTheFileHoldsIt) {
    WriterRig rig;
    auto gate = std::make_shared<Gate>();
    rig.writer.set_before_write([gate] { gate->pass(); });
    bool answered = false;
    rig.writer.save(queue_of("first"), [&] {
        answered = true;
        EXPECT_NE(rig.content().find("first"), std::string::npos);
    });
    gate->wait_for_writer();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(answered) << "answered while the write still waited";
    EXPECT_TRUE(rig.writer.pending());
    EXPECT_FALSE(fs::exists(rig.file));
    gate->release();
    ASSERT_TRUE(process_until([&] { return answered; }));
    EXPECT_FALSE(rig.writer.pending());
}

TEST(DownloadQueueWriter, AFailedWriteIsTriedAgainWithTheNewestStateAndAnsweredWhenItSucceeds) {
    WriterRig rig;
    rig.writer.set_retry_pause(std::chrono::milliseconds(1));
    std::atomic<int> tries{0};
    auto gate = std::make_shared<Gate>();
    rig.writer.set_before_write([&tries, gate] {
        if (++tries <= 2) throw std::runtime_error("No space left on device");
        gate->pass();
    });
    std::vector<std::string> answers;
    rig.writer.save(queue_of("old"), [&] { answers.push_back("old:" + rig.content()); });
    gate->wait_for_writer();  // two writes failed, the third waits
    EXPECT_TRUE(answers.empty()) << "a failed write was answered";
    rig.writer.save(queue_of("new"), [&] { answers.push_back("new:" + rig.content()); });
    gate->release();
    ASSERT_TRUE(process_until([&] { return answers.size() == 2; }));
    // Both are answered after the file held a state at least as new as theirs.
    for (const auto& a : answers) EXPECT_NE(a.find("/nzb/"), std::string::npos) << a;
    ASSERT_TRUE(process_until([&] { return !rig.writer.pending(); }));
    EXPECT_NE(rig.content().find("new"), std::string::npos);
    EXPECT_EQ(rig.content().find("old"), std::string::npos);
}

TEST(DownloadQueueWriter, ABurstOfSavesCostsFewWritesAndEndsWithTheLastState) {
    WriterRig rig;
    auto gate = std::make_shared<Gate>();
    rig.writer.set_before_write([gate] { gate->pass(); });
    int answered = 0;
    for (int i = 0; i < 100; ++i) rig.writer.save(queue_of("state" + std::to_string(i)), [&] { ++answered; });
    gate->release();
    ASSERT_TRUE(process_until([&] { return answered == 100; }));
    EXPECT_LE(rig.writer.writes(), 2u);
    EXPECT_NE(rig.content().find("state99"), std::string::npos);
}

TEST(DownloadQueueWriter, FlushWritesTheLastStateAndAnswersNothingAfterwards) {
    WriterRig rig;
    bool answered = false;
    rig.writer.save(queue_of("one"));
    rig.writer.save(queue_of("last"), [&] { answered = true; });
    rig.writer.flush();
    EXPECT_NE(rig.content().find("last"), std::string::npos);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(answered);
    // After the flush a save writes at once, on the caller's thread.
    bool late = false;
    rig.writer.save(queue_of("after"), [&] { late = true; });
    EXPECT_TRUE(late);
    EXPECT_NE(rig.content().find("after"), std::string::npos);
}

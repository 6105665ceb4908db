// The stage tracker: stage map, signals, log lines and the packing rule of both modes.

#include <gtest/gtest.h>

#include <vector>

#include "engine/tasks/pipeline_manager.h"
#include "support/log_capture.h"

namespace corvan {
namespace {

TEST(PipelineManager, StagesSignalsAndLogLines) {
    PipelineManager pm;
    std::vector<std::pair<qint64, QString>> changes;
    std::vector<std::pair<qint64, QString>> errors;
    // With no receiver object given, the lambda runs directly inside the emit, so the vectors are
    // filled by the time set_stage or fail_task returns and no event loop is needed.
    QObject::connect(&pm, &PipelineManager::stage_changed, [&](qint64 id, QString s) { changes.emplace_back(id, s); });
    QObject::connect(&pm, &PipelineManager::pipeline_error, [&](qint64 id, QString e) { errors.emplace_back(id, e); });
    testing::LogCapture logs;

    // An id that was never set reads as IDLE, so this value alone does not show that a task is
    // tracked.
    EXPECT_EQ(pm.get_stage(4), PipelineStage::IDLE);
    pm.set_stage(4, PipelineStage::PACKING);
    EXPECT_EQ(pm.get_stage(4), PipelineStage::PACKING);
    // ASSERT rather than EXPECT, because indexing changes[0] on an empty vector would be undefined
    // behaviour.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], std::make_pair(qint64{4}, QString("packing")));
    EXPECT_EQ(logs.from("src.engine.pipeline", "Task #4 → stage: packing").size(), 1u);

    pm.complete_task(5);  // no entry before: one is made, no signal
    EXPECT_EQ(pm.get_stage(5), PipelineStage::DONE);
    EXPECT_EQ(changes.size(), 1u);
    EXPECT_EQ(logs.from("src.engine.pipeline", "Task #5 pipeline completed.").size(), 1u);

    pm.fail_task(6);
    EXPECT_EQ(pm.get_stage(6), PipelineStage::FAILED);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], std::make_pair(qint64{6}, QString()));
    auto failed = logs.from("src.engine.pipeline", "Task #6 pipeline failed: ");
    ASSERT_EQ(failed.size(), 1u);
    // Equality pins the whole message: with no error text given, it ends in the colon and one
    // space.
    EXPECT_EQ(failed[0].message, "Task #6 pipeline failed: ");

    pm.cleanup_task(5);
    // Task 99 never had an entry, so cleanup has to accept an unknown id.
    pm.cleanup_task(99);
    EXPECT_EQ(pm.get_stage(5), PipelineStage::IDLE);
}

TEST(PipelineManager, PackingRuleOfEachMode) {
    struct Case {
        PipelineMode mode;
        std::vector<PipelineStage> stages;
        bool can_pack;
    };
    // UPLOADING and CLEANUP block packing in sequential mode but not in pipelined mode, where
    // IO_CHECK and PAR2 still do.
    const std::vector<Case> cases = {
        {PipelineMode::SEQUENTIAL, {}, true},
        {PipelineMode::PIPELINED, {}, true},
        {PipelineMode::SEQUENTIAL, {PipelineStage::UPLOADING}, false},
        {PipelineMode::SEQUENTIAL, {PipelineStage::CLEANUP}, false},
        {PipelineMode::SEQUENTIAL, {PipelineStage::IDLE, PipelineStage::DONE, PipelineStage::FAILED}, true},
        {PipelineMode::PIPELINED, {PipelineStage::UPLOADING, PipelineStage::CLEANUP, PipelineStage::DONE}, true},
        {PipelineMode::PIPELINED, {PipelineStage::UPLOADING, PipelineStage::IO_CHECK}, false},
        {PipelineMode::PIPELINED, {PipelineStage::PAR2}, false},
    };
    for (const auto& c : cases) {
        PipelineManager pm(c.mode);
        std::int64_t id = 1;
        // Each stage gets its own task: {UPLOADING, IO_CHECK} becomes tasks 1 and 2. Under one
        // shared id the later stage would replace the earlier one.
        for (auto s : c.stages) pm.set_stage(id++, s);
        EXPECT_EQ(pm.can_start_packing(), c.can_pack) << to_text(c.mode) << " with " << c.stages.size() << " tasks";
    }
    // A finished task that is set to work again counts again.
    PipelineManager pm;
    pm.complete_task(1);
    EXPECT_TRUE(pm.can_start_packing());
    pm.set_stage(1, PipelineStage::PACKING);
    EXPECT_FALSE(pm.can_start_packing());
}

TEST(PipelineManager, ModeFromSettingAndAssignmentLog) {
    EXPECT_EQ(pipeline_mode_from_setting("pipelined"), PipelineMode::PIPELINED);
    // The match is exact: a capital letter or a leading space is enough to fall back to
    // SEQUENTIAL.
    EXPECT_EQ(pipeline_mode_from_setting("Pipelined"), PipelineMode::SEQUENTIAL);
    EXPECT_EQ(pipeline_mode_from_setting(" pipelined"), PipelineMode::SEQUENTIAL);
    testing::LogCapture logs;
    PipelineManager pm(PipelineMode::PIPELINED);
    // The capture starts before the construction, so this shows that choosing a mode in the
    // constructor logs nothing.
    EXPECT_TRUE(logs.from("src.engine.pipeline").empty());
    // The mode is already PIPELINED here, so set_mode must log even when the value does not
    // change.
    pm.set_mode(PipelineMode::PIPELINED);
    EXPECT_EQ(logs.from("src.engine.pipeline", "Pipeline mode set to: pipelined").size(), 1u);
}

}  // namespace
}  // namespace corvan

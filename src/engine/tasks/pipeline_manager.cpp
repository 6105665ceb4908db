/*
 * Keeps one map entry per task id, overwritten by each stage report and read back by the stage
 * query and the packing check. Finished and failed tasks keep their entry until it is erased
 * explicitly, so the map grows with every task that is not cleaned up. The mode affects only the
 * packing check, not how stages are stored.
 */
#include "engine/tasks/pipeline_manager.h"

#include "core/system/logging.h"
#include "i18n/translator.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.engine.pipeline")

std::string_view to_text(PipelineMode mode) {
    return mode == PipelineMode::PIPELINED ? "pipelined" : "sequential";
}

std::string_view to_text(PipelineStage stage) {
    switch (stage) {
        case PipelineStage::IDLE: return "idle";
        case PipelineStage::IO_CHECK: return "io_check";
        case PipelineStage::DUPE_CHECK: return "dupe_check";
        case PipelineStage::AUTO_INJECT: return "auto_inject";
        case PipelineStage::PACKING: return "packing";
        case PipelineStage::PAR2: return "par2";
        case PipelineStage::UPLOADING: return "uploading";
        case PipelineStage::CLEANUP: return "cleanup";
        case PipelineStage::DONE: return "done";
        case PipelineStage::FAILED: return "failed";
    }
    // Reached only by a value outside the enumerators, for example one made by a cast.
    return "idle";
}

PipelineMode pipeline_mode_from_setting(std::string_view value) {
    return value == "pipelined" ? PipelineMode::PIPELINED : PipelineMode::SEQUENTIAL;
}

PipelineManager::PipelineManager(PipelineMode mode) : QObject(nullptr), _mode(mode) {}

PipelineMode PipelineManager::mode() const {
    std::lock_guard lock(_lock);
    return _mode;
}

void PipelineManager::set_mode(PipelineMode mode) {
    {
        std::lock_guard lock(_lock);
        _mode = mode;
    }
    log()->info("Pipeline mode set to: {}", to_text(mode));
}

PipelineStage PipelineManager::get_stage(std::int64_t task_id) const {
    std::lock_guard lock(_lock);
    auto it = _active_stages.find(task_id);
    return it == _active_stages.end() ? PipelineStage::IDLE : it->second;
}

void PipelineManager::set_stage(std::int64_t task_id, PipelineStage stage) {
    {
        std::lock_guard lock(_lock);
        // Adds or overwrites without checking the order, so a task that was DONE or FAILED can go
        // back to an earlier stage.
        _active_stages[task_id] = stage;
    }
    const auto text = to_text(stage);
    // Emitted after the lock is released: a directly connected receiver that calls get_stage()
    // would otherwise block on the non-recursive mutex.
    emit stage_changed(task_id, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    log()->debug("Task #{} → stage: {}", task_id, text);
}

// True for an empty map. With one task UPLOADING and another DONE, the answer is false in
// sequential mode and true in pipelined mode. Nothing is reserved, so the answer may be outdated
// once the lock is released.
bool PipelineManager::can_start_packing() const {
    std::lock_guard lock(_lock);
    for (const auto& [id, stage] : _active_stages) {
        // Reads the field directly, because mode() would lock the same mutex again.
        if (_mode == PipelineMode::SEQUENTIAL) {
            if (stage != PipelineStage::IDLE && stage != PipelineStage::DONE && stage != PipelineStage::FAILED) {
                return false;
            }
        } else {
            switch (stage) {
                case PipelineStage::PACKING:
                case PipelineStage::PAR2:
                case PipelineStage::IO_CHECK:
                case PipelineStage::DUPE_CHECK:
                case PipelineStage::AUTO_INJECT:
                    return false;
                default:
                    break;
            }
        }
    }
    return true;
}

// Emits no signal, unlike set_stage() and fail_task().
void PipelineManager::complete_task(std::int64_t task_id) {
    {
        std::lock_guard lock(_lock);
        _active_stages[task_id] = PipelineStage::DONE;
    }
    log()->info("Task #{} pipeline completed.", task_id);
}

void PipelineManager::fail_task(std::int64_t task_id, const std::string& error) {
    {
        std::lock_guard lock(_lock);
        // Receivers hear of this through pipeline_error alone; stage_changed is not emitted for
        // FAILED here.
        _active_stages[task_id] = PipelineStage::FAILED;
    }
    emit pipeline_error(task_id, QString::fromStdString(error));
    log()->error("Task #{} pipeline failed: {}", task_id, log_text(error));
}

void PipelineManager::cleanup_task(std::int64_t task_id) {
    std::lock_guard lock(_lock);
    // An unknown id is ignored; afterwards get_stage() reports IDLE for the task.
    _active_stages.erase(task_id);
}

}  // namespace corvan

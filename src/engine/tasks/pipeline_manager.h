#pragma once

// The stage tracker: remembers, per upload task, the processing stage the task reached
// last, announces stage changes and task failures as signals and logs them. It steers
// nothing; the task processor reports every stage here.
//
// Every operation is safe from any thread: one mutex guards the stage map and is held
// only for the read or change itself. Signals are emitted on the calling thread, so
// receivers in other threads use queued connections.

#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <mutex>
#include <semaphore>
#include <string_view>

namespace corvan {

enum class PipelineMode { SEQUENTIAL, PIPELINED };

enum class PipelineStage { IDLE, IO_CHECK, DUPE_CHECK, AUTO_INJECT, PACKING, PAR2, UPLOADING, CLEANUP, DONE, FAILED };

// "sequential" / "pipelined".
std::string_view to_text(PipelineMode mode);
// "idle", "io_check", ..., "failed".
std::string_view to_text(PipelineStage stage);
// "pipelined" (exactly) gives PIPELINED, anything else SEQUENTIAL.
PipelineMode pipeline_mode_from_setting(std::string_view value);

class PipelineManager : public QObject {
    Q_OBJECT

public:
    explicit PipelineManager(PipelineMode mode = PipelineMode::SEQUENTIAL);

    PipelineMode mode() const;
    // Stores the mode and logs "Pipeline mode set to: <mode>".
    void set_mode(PipelineMode mode);

    // The task's last stage; IDLE for a task without an entry.
    PipelineStage get_stage(std::int64_t task_id) const;
    void set_stage(std::int64_t task_id, PipelineStage stage);
    // Sequential: no task in a working stage. Pipelined: no task before its upload.
    bool can_start_packing() const;
    void complete_task(std::int64_t task_id);
    void fail_task(std::int64_t task_id, const std::string& error = {});
    void cleanup_task(std::int64_t task_id);

signals:
    void stage_changed(qint64 task_id, QString stage);
    void pipeline_error(qint64 task_id, QString error);

private:
    mutable std::mutex _lock;
    PipelineMode _mode;
    // Kept for the pipelined halves; the tracker itself never takes them.
    std::counting_semaphore<> _pack_semaphore{1};
    std::counting_semaphore<> _upload_semaphore{1};
    std::map<std::int64_t, PipelineStage> _active_stages;
};

}  // namespace corvan

// The task table with many rows: adding 5,000 rows, a second of status and progress
// updates at 1,000 a second, and removing half of the rows scattered over the table.
// Runs on the offscreen platform; prints milliseconds per phase.

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QElapsedTimer>

#include "gui/widgets/queue_table.h"

using corvan::QueueTable;

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    constexpr int ROWS = 5000;
    QueueTable table;
    table.resize(1200, 800);
    table.show();

    QElapsedTimer clock;
    clock.start();
    for (int id = 1; id <= ROWS; ++id) table.add_task_row(id, QString("task %1").arg(id), "1.0 GB");
    QApplication::processEvents();
    std::printf("add %d rows:             %6lld ms\n", ROWS, static_cast<long long>(clock.restart()));

    // 1,000 updates (status, progress, speed) spread over 50 rows, as a busy queue sends them.
    for (int i = 0; i < 1000; ++i) {
        const int id = 1 + (i % 50);
        table.update_task_row(id, i % 2 ? "Uploading" : "Packing", i / 10.0, QString("%1 MB/s").arg(i % 90));
    }
    QApplication::processEvents();
    std::printf("1000 updates + repaint:  %6lld ms\n", static_cast<long long>(clock.restart()));

    for (int id = 1; id <= ROWS; id += 2) table.update_task_row(id, "Completed", 100);
    clock.restart();
    const int removed = table.remove_completed();
    QApplication::processEvents();
    std::printf("remove %d scattered:   %6lld ms\n", removed, static_cast<long long>(clock.restart()));

    for (int id = 2; id <= ROWS; id += 2) table.remove_task_row(id);
    QApplication::processEvents();
    std::printf("remove %d one by one:  %6lld ms\n", ROWS / 2, static_cast<long long>(clock.restart()));
    return 0;
}

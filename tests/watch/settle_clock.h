#pragma once

// Drives the watch service's settler from a test: its clocks move only when the test says
// so, and a test waits for a pass that saw the file system as it is now.

#include <QCoreApplication>

#include <atomic>
#include <memory>

#include "app/watch/entry_settler.h"
#include "support/process_until.h"

namespace corvan::testing {

// The wall clock stands at the epoch's start (every time stamp lies in the future, so only
// an unchanged look settles an entry), and the steady clock moves when the test says so.
struct FakeSettleClock {
    std::shared_ptr<std::atomic<double>> steady = std::make_shared<std::atomic<double>>(0.0);

    void install(EntrySettler& settler) {
        settler.set_clocks({[] { return 0.0; }, [s = steady] { return s->load(); }});
    }
    double now() const { return steady->load(); }
    void advance(double seconds) { *steady = steady->load() + seconds; }
};

// Runs the event loop until the settler has made a pass that began after this call (it
// saw the file system and the clocks as they are now); what that pass handed on has been
// posted to this thread by then.
inline bool wait_pass(EntrySettler& settler) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    settler.after_pass([done] { *done = true; });
    if (!process_until([&] { return done->load(); })) return false;
    QCoreApplication::processEvents();
    return true;
}

}  // namespace corvan::testing

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <QCoreApplication>

#include "support/roomy_volume.h"

int main(int argc, char** argv) {
    // A peer that closes a socket must give EPIPE, not end the test process (the program
    // ignores SIGPIPE the same way).
    std::signal(SIGPIPE, SIG_IGN);
    // Widgets draw offscreen; helper programs are found through the build folder.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("CORVAN_TEST_BIN_DIR", CORVAN_TEST_BIN_DIR_DEFAULT, 0);
    // Several modules use Qt objects (timers, local sockets); give them an application object.
    QCoreApplication app(argc, argv);
    // Disk guards see a roomy volume, whatever the machine's disk holds.
    const corvan::VolumeUsageStandIn volume(&corvan::testing::roomy_volume);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

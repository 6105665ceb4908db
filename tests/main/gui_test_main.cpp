#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <QApplication>

#include "support/roomy_volume.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Widgets draw offscreen; helper programs are found through the build folder.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("CORVAN_TEST_BIN_DIR", CORVAN_TEST_BIN_DIR_DEFAULT, 0);
    // Widget tests need a QApplication; they run on the offscreen platform.
    QApplication app(argc, argv);
    // Disk guards see a roomy volume, whatever the machine's disk holds.
    const corvan::VolumeUsageStandIn volume(&corvan::testing::roomy_volume);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

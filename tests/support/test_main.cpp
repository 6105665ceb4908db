#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    // Several modules use Qt objects (timers, local sockets); give them an application object.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

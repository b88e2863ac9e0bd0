#include "support/TestHome.h"

#include <QApplication>
#include <QtGlobal>

#include <gtest/gtest.h>

// Every test program runs headless with a real QApplication, so widget tests and
// queued calls to the main thread work without a display.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Before anything reads HOME or the XDG folders: the application object and the first test may
    // already write there.
    const TestHome home;
    if (!home.ok())
        return 1;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Runs the window tests on Qt's offscreen platform unless told otherwise, in
// the look the program itself takes. The platform's own screen, 800 x 600,
// is too small for the window's design place; the tests get a large one.
#include "DesignLook.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || qgetenv("QT_QPA_PLATFORM") == "offscreen")
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" LARGE_OFFSCREEN_SCREEN);
    const bool styleChosen = StyleChosenByUser(argc, argv);
    QApplication application(argc, argv);
    if (!styleChosen)
        UseClassicStyle();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

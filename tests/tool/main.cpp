// Runs the window tests on Qt's offscreen platform unless told otherwise, in
// the look the program itself takes.
#include "DesignLook.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const bool styleChosen = StyleChosenByUser(argc, argv);
    QApplication application(argc, argv);
    if (!styleChosen)
        UseClassicStyle();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

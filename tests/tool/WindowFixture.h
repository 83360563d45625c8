// A test window over the recording fake library, with a notifier that
// records dialogs and error boxes instead of blocking on them.
#pragma once

#include "FakeDeviceLibrary.h"
#include "VeskTest.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <memory>
#include <ostream>
#include <utility>
#include <vector>

// Failure messages show a text as text.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

struct RecordingNotifier : Notifier {
    std::vector<std::pair<DialogKind, QString>> dialogs;
    std::vector<QString> errors;

    void ShowMessageDialog(DialogKind kind, const QString &text) override { dialogs.emplace_back(kind, text); }
    void ShowUnhandledError(const QString &message) override { errors.push_back(message); }
};

class WindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        LastStatus = 0;
        form = std::make_unique<TTestForm>(library.Table(), &notifier);
    }

    // Sets the text of a field as the operator would leave it.
    static void Type(QLineEdit *edit, const QString &text) { edit->setText(text); }

    FakeDeviceLibrary library;
    RecordingNotifier notifier;
    std::unique_ptr<TTestForm> form;
};

// A message box whose window is destroyed from outside (xdotool
// windowclose, a window manager that kills the window) counts as
// dismissed: its modal loop ends as after OK, so that the handler that
// opened it goes on and the window takes input again. X tells the program
// of such a window only in its own events; Qt would wait for the box
// forever.
#pragma once

#include <QAbstractNativeEventFilter>

class DestroyedBoxes : public QAbstractNativeEventFilter {
public:
    // Watches every dialog of the program on X from now on.
    DestroyedBoxes();
    ~DestroyedBoxes() override;
    DestroyedBoxes(const DestroyedBoxes &) = delete;
    DestroyedBoxes &operator=(const DestroyedBoxes &) = delete;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;
};

#include "DestroyedBoxes.h"

#include "DestroyedWindow.h"

#include <QCoreApplication>
#include <QDialog>
#include <QPointer>

DestroyedBoxes::DestroyedBoxes()
{
    QCoreApplication::instance()->installNativeEventFilter(this);
}

DestroyedBoxes::~DestroyedBoxes()
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool DestroyedBoxes::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    const xcb_window_t destroyed = DestroyedWindow(eventType, message);
    QPointer<QDialog> box = destroyed ? qobject_cast<QDialog *>(QWidget::find(destroyed)) : nullptr;
    if (!box || !box->isVisible())
        return false;
    // Never inside the delivery of an X event: the box's loop ends once
    // this event is through. Escape's answer is OK in a box with OK alone.
    // Qt drops the call should the box go first.
    QMetaObject::invokeMethod(box, [box] { box->reject(); }, Qt::QueuedConnection);
    return false;
}

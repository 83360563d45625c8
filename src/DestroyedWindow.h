// Qt draws nothing more on a window that X destroyed and tells the program
// nothing of it; the window's own X events show it.
#pragma once

#include <QByteArray>

#include <xcb/xcb.h>

// The X window that a native event of Qt's says was destroyed, else 0.
inline xcb_window_t DestroyedWindow(const QByteArray &eventType, const void *message)
{
    if (eventType != "xcb_generic_event_t")
        return 0;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & ~0x80) != XCB_DESTROY_NOTIFY)
        return 0;
    return static_cast<const xcb_destroy_notify_event_t *>(message)->window;
}

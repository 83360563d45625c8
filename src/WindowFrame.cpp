/*
 * Measures a window's frame by asking the X server for the property that announces it, and falls
 * back to Qt's margins times the pixel ratio when there is no X connection or no usable property.
 */
#include "WindowFrame.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

template <typename Reply>
using XcbReply = std::unique_ptr<Reply, decltype(&std::free)>;

std::optional<QMargins> announcedFrame(xcb_connection_t *connection, xcb_window_t window)
{
    static constexpr char kName[] = "_NET_FRAME_EXTENTS";
    const XcbReply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof kName - 1, kName), nullptr), &std::free);
    // The request above asks only for an existing atom, so none means that no client has named
    // this property on the server yet.
    if (!atom || atom->atom == XCB_ATOM_NONE)
        return std::nullopt;
    const XcbReply<xcb_get_property_reply_t> property(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 4), nullptr),
        &std::free);
    if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) != 4 * 4)
        return std::nullopt;
    // left, right, top, bottom
    const auto *extents = static_cast<const uint32_t *>(xcb_get_property_value(property.get()));
    // QMargins takes left, top, right, bottom, so the middle two change places: extents 1, 2, 30,
    // 4 become QMargins(1, 30, 2, 4).
    return QMargins(static_cast<int>(extents[0]), static_cast<int>(extents[2]), static_cast<int>(extents[1]),
                    static_cast<int>(extents[3]));
}

} // namespace

QMargins FrameInScreenPixels(const QWidget &window)
{
    const QWindow *handle = window.windowHandle();
    // Without a native window there is no frame yet; returning here also keeps winId() below from
    // creating one.
    if (!handle)
        return {};
    // Qt's offscreen platform offers the interface without a connection.
    const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (xcb_connection_t *connection = x11 ? x11->connection() : nullptr) {
        if (const std::optional<QMargins> frame = announcedFrame(connection, static_cast<xcb_window_t>(window.winId())))
            return *frame;
    }
    return handle->frameMargins() * handle->devicePixelRatio();
}

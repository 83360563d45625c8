// The window manager's frame around a top-level window, in screen pixels.
// The manager draws it at its own size whatever the program's pixel ratio,
// and Qt gives it only in scaled pixels, rounded.
#pragma once

#include <QMargins>

class QWidget;

// On X, as the manager announces it (_NET_FRAME_EXTENTS); elsewhere, or
// before the announcement, Qt's margins times the pixel ratio.
QMargins FrameInScreenPixels(const QWidget &window);

// How the window looks on any desktop: the face it was drawn for and the
// classic frames its panels assume.
#pragma once

#include <QFont>

// The window's face, "MS Sans Serif" with a character height of 11 pixels.
// The face is a bitmap font that fontconfig refuses to list, so its file
// (from Wine's fonts, Debian's fonts-wine) is loaded into the application
// here; without the file the font database picks a substitute. Needs the
// application object. DesignFont() is the face for the primary screen.
QFont DesignFont();
// The bitmap face has glyphs of one size only, and Qt lays text out in
// design pixels but draws it in screen pixels: at a pixel ratio other than
// 1 its glyphs would stand apart at the scaled advances. There the face is
// Wine's Tahoma, an outline face with the same widths at that character
// height, drawn at the scale.
QFont DesignFontAt(qreal pixelRatio);

// Whether the font comes out in the design's own face, so that captions
// take exactly their design widths.
bool IsDesignFace(const QFont &font);

// How much larger than the design's the font's text comes out, by its text
// height against the design's 13 pixels. The outline stand-in at the
// design's character height is the design's size: its widths are, though
// its text height is 11.
double DesignScaleOf(const QFont &font);

// The classic style draws a group box's caption on its frame line, which
// the panels' layout assumes. Qt's own ways of choosing a style (the -style
// argument, QT_STYLE_OVERRIDE) still win: pass the command line as it was
// before the application object took its arguments.
bool StyleChosenByUser(int argc, const char *const *argv);
void UseClassicStyle();

/*
 * Chooses the window's font by pixel ratio, measures how a font really comes out, and switches the
 * widget style. DesignFontAt loads a face's file the first time that face is needed, then builds
 * the font by family name. The measuring functions look at the font as the database resolved it,
 * so a substitute shows up there. StyleChosenByUser only reports; its caller decides whether
 * UseClassicStyle runs.
 */
#include "DesignLook.h"

#include <QApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QStandardPaths>
#include <QStyleFactory>

#include <cstring>

namespace {

const QString kDesignFamily = QStringLiteral("MS Sans Serif");
const QString kOutlineStandIn = QStringLiteral("Tahoma");
constexpr int kDesignCharacterHeight = 11;
constexpr int kDesignTextHeight = 13;

// Below every data folder (~/.local/share, /usr/local/share, /usr/share).
const char *const kFaceFolders[] = {
    "fonts/",
    "fonts/truetype/",
    "wine/fonts/",
};

// The first file of that name that holds the family is loaded; one that
// does not, or that is no font, is passed over.
bool loadFace(const QString &fileName, const QString &family)
{
    QStringList candidates;
    for (const QString &folder : QStandardPaths::standardLocations(QStandardPaths::FontsLocation))
        candidates << folder + QLatin1Char('/') + fileName;
    // Searched folder by folder: a match under "fonts/" in any data folder comes before one under
    // "wine/fonts/".
    for (const char *file : kFaceFolders)
        candidates << QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QLatin1String(file) + fileName);
    // Where a session's data folders leave out /usr/share, Debian's place still counts.
    candidates << QStringLiteral("/usr/share/wine/fonts/") + fileName;
    for (const QString &path : candidates) {
        if (!QFileInfo::exists(path))
            continue;
        const int id = QFontDatabase::addApplicationFont(path);
        if (id >= 0 && QFontDatabase::applicationFontFamilies(id).contains(family))
            return true;
        // Unloaded again, so that a file with the wrong family adds no fonts to the application.
        if (id >= 0)
            QFontDatabase::removeApplicationFont(id);
    }
    return false;
}

QFont atDesignHeight(const QString &family)
{
    QFont font(family);
    // Pixels, not points: a point size would vary with the desktop's DPI.
    font.setPixelSize(kDesignCharacterHeight);
    font.setWeight(QFont::Normal);
    return font;
}

} // namespace

QFont DesignFont()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return DesignFontAt(screen ? screen->devicePixelRatio() : 1.0);
}

QFont DesignFontAt(qreal pixelRatio)
{
    if (qFuzzyCompare(pixelRatio, 1.0)) {
        // Tried once per run, found or not. The result goes unused because the family name is
        // requested either way.
        [[maybe_unused]] static const bool loaded = loadFace(QStringLiteral("ms_sans_serif.ttf"), kDesignFamily);
        return atDesignHeight(kDesignFamily);
    }
    [[maybe_unused]] static const bool loaded = loadFace(QStringLiteral("tahoma.ttf"), kOutlineStandIn);
    return atDesignHeight(kOutlineStandIn);
}

double DesignScaleOf(const QFont &font)
{
    const QFontInfo shown(font);
    if (shown.family() == kOutlineStandIn && shown.pixelSize() == kDesignCharacterHeight)
        return 1.0;
    const int textHeight = QFontMetrics(font).height();
    // A text height of 26 gives 2.0.
    return textHeight == kDesignTextHeight ? 1.0 : double(textHeight) / kDesignTextHeight;
}

bool IsDesignFace(const QFont &font)
{
    return QFontInfo(font).family() == kDesignFamily;
}

bool StyleChosenByUser(int argc, const char *const *argv)
{
    if (!qEnvironmentVariableIsEmpty("QT_STYLE_OVERRIDE"))
        return true;
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        // Qt takes options with one dash or two, so "--style=" is compared from its second dash.
        if (std::strncmp(argument, "--", 2) == 0)
            ++argument;
        // A bare "-style" counts only when a value follows it.
        if (std::strncmp(argument, "-style=", 7) == 0 || (std::strcmp(argument, "-style") == 0 && i + 1 < argc))
            return true;
    }
    return false;
}

void UseClassicStyle()
{
    // A null result leaves the current style in place; otherwise the application takes ownership
    // of the new one.
    if (QStyle *classic = QStyleFactory::create(QStringLiteral("Windows")))
        QApplication::setStyle(classic);
}

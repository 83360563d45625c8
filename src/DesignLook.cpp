#include "DesignLook.h"

#include <QApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QStandardPaths>
#include <QStyleFactory>

#include <cstring>

namespace {

const QString kDesignFamily = QStringLiteral("MS Sans Serif");
constexpr int kDesignCharacterHeight = 11;

// Below every data folder (~/.local/share, /usr/local/share, /usr/share).
const char *const kFaceFiles[] = {
    "fonts/ms_sans_serif.ttf",
    "fonts/truetype/ms_sans_serif.ttf",
    "wine/fonts/ms_sans_serif.ttf",
};

// The first file that holds the face is loaded; one that does not, or
// that is no font, is passed over.
void loadDesignFaceOnce()
{
    [[maybe_unused]] static const bool loaded = [] {
        QStringList candidates;
        for (const QString &folder : QStandardPaths::standardLocations(QStandardPaths::FontsLocation))
            candidates << folder + QStringLiteral("/ms_sans_serif.ttf");
        for (const char *file : kFaceFiles)
            candidates << QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QLatin1String(file));
        // Where a session's data folders leave out /usr/share, Debian's place still counts.
        candidates << QStringLiteral("/usr/share/wine/fonts/ms_sans_serif.ttf");
        for (const QString &path : candidates) {
            if (!QFileInfo::exists(path))
                continue;
            const int id = QFontDatabase::addApplicationFont(path);
            if (id >= 0 && QFontDatabase::applicationFontFamilies(id).contains(kDesignFamily))
                return true;
            if (id >= 0)
                QFontDatabase::removeApplicationFont(id);
        }
        return false;
    }();
}

} // namespace

QFont DesignFont()
{
    loadDesignFaceOnce();
    QFont font(kDesignFamily);
    font.setPixelSize(kDesignCharacterHeight);
    font.setWeight(QFont::Normal);
    return font;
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
        if (std::strncmp(argument, "--", 2) == 0)
            ++argument;
        if (std::strncmp(argument, "-style=", 7) == 0 || (std::strcmp(argument, "-style") == 0 && i + 1 < argc))
            return true;
    }
    return false;
}

void UseClassicStyle()
{
    if (QStyle *classic = QStyleFactory::create(QStringLiteral("Windows")))
        QApplication::setStyle(classic);
}

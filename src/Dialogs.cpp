#include "Dialogs.h"

#include <QFileInfo>
#include <QMessageBox>

MessageBoxNotifier::MessageBoxNotifier(QWidget *window, QString applicationTitle)
    : window_(window), applicationTitle_(std::move(applicationTitle))
{
}

void MessageBoxNotifier::ShowMessageDialog(DialogKind kind, const QString &text)
{
    MakeMessageDialog(window_, kind, text)->exec();
}

void MessageBoxNotifier::ShowUnhandledError(const QString &message)
{
    MakeUnhandledErrorBox(window_, applicationTitle_, message)->exec();
}

QString ApplicationTitleFromPath(const QString &programPath)
{
    const QString fileName = QFileInfo(programPath).fileName();
    const QString base = fileName.left(fileName.indexOf(QLatin1Char('.')));
    return base.left(1) + base.mid(1).toLower();
}

QString UnhandledErrorText(const QString &message)
{
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

namespace {

std::unique_ptr<QMessageBox> makeBox(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                     const QString &text)
{
    auto box = std::make_unique<QMessageBox>(icon, title, text, QMessageBox::Ok, parent);
    box->setWindowModality(Qt::ApplicationModal);
    box->setTextFormat(Qt::PlainText);
    return box;
}

} // namespace

std::unique_ptr<QMessageBox> MakeMessageDialog(QWidget *parent, DialogKind kind, const QString &text)
{
    if (kind == DialogKind::Error)
        return makeBox(parent, QMessageBox::Critical, QStringLiteral("Error"), text);
    return makeBox(parent, QMessageBox::Information, QStringLiteral("Information"), text);
}

std::unique_ptr<QMessageBox> MakeUnhandledErrorBox(QWidget *parent, const QString &applicationTitle,
                                                   const QString &message)
{
    return makeBox(parent, QMessageBox::Critical, applicationTitle, UnhandledErrorText(message));
}

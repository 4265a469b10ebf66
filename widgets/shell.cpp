/*
 * Hands web addresses to the desktop's default handler and starts command lines as detached
 * programs, logging a warning when a program cannot start.
 */
#include "shell.h"

#include "wllog.h"

#include <QDesktopServices>
#include <QProcess>
#include <QUrl>

void DesktopShell::open(QWidget*, const QString& address, const QString&, ShowCommand)
{
    // The browser decides how its window is shown.
    QDesktopServices::openUrl(QUrl::fromUserInput(address));
}

void DesktopShell::run(const QString& commandLine)
{
    // splitCommand follows its quoting rules; an empty line starts nothing.
    QStringList args = QProcess::splitCommand(commandLine);
    if (args.isEmpty())
        return;
    const QString program = args.takeFirst();
    // Detached, the program outlives this one.
    if (!QProcess::startDetached(program, args))
        qCWarning(lcUi).noquote() << "cannot start" << commandLine;
}

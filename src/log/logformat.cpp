#include "log/logformat.h"

#include <QDir>

namespace quorvane::log {

namespace {

const QLatin1StringView FolderSuffix("Log");

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

int twoDigits(const QString &text, int at)
{
    return (text[at].unicode() - '0') * 10 + (text[at + 1].unicode() - '0');
}

} // namespace

QString logFolderName(const QString &copyName)
{
    return copyName + FolderSuffix;
}

QString settingsFileName(const QString &copyName)
{
    return copyName + QLatin1StringView(".ini");
}

QString copyOfLogFolder(const QString &folderName)
{
    if (folderName.size() <= FolderSuffix.size() || !folderName.endsWith(FolderSuffix, Qt::CaseSensitive))
        return {};
    return folderName.chopped(FolderSuffix.size());
}

bool isLogFolder(const QString &folderName)
{
    return !copyOfLogFolder(folderName).isEmpty();
}

QString logFileName(QDate day)
{
    return QStringLiteral("%1%2%3.txt")
        .arg(day.year() % 100, 2, 10, QLatin1Char('0'))
        .arg(day.month(), 2, 10, QLatin1Char('0'))
        .arg(day.day(), 2, 10, QLatin1Char('0'));
}

QDate dateOfLogName(const QString &fileName)
{
    if (fileName.size() != 10 || !fileName.endsWith(QLatin1StringView(".txt"), Qt::CaseSensitive))
        return {};
    for (int i = 0; i < 6; ++i)
        if (!isDigit(fileName[i]))
            return {};
    return QDate(2000 + twoDigits(fileName, 0), twoDigits(fileName, 2), twoDigits(fileName, 4));
}

bool isLogFileName(const QString &fileName)
{
    return dateOfLogName(fileName).isValid();
}

QStringList logFiles(const QString &folder)
{
    QStringList files = QDir(folder).entryList({QStringLiteral("??????.txt")}, QDir::Files, QDir::Name);
    files.removeIf([](const QString &name) { return !isLogFileName(name); });
    return files;
}

} // namespace quorvane::log

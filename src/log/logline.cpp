#include "log/logline.h"

#include "link/protocol.h"

namespace quorvane::log {

QString logFolderName(const QString &baseName) { return baseName + QStringLiteral("Log"); }

QString logFileName(QDate date)
{
    return QStringLiteral("%1%2%3.txt")
        .arg(date.year() % 100, 2, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

QByteArray logLine(QTime time, const std::array<float, 7> &readings)
{
    QByteArray line = '"' + time.toString(QStringLiteral("HH:mm")).toLatin1() + '"';
    for (std::size_t slot = 1; slot <= 6; ++slot)
        line += ',' + protocol::formatSingle(readings[slot], QLatin1Char('.')).toLatin1();
    line += "\r\n";
    return line;
}

} // namespace quorvane::log

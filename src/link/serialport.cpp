#include "link/serialport.h"

#include <QStringList>

namespace quorvane::link {

LineSettings parseLineSettings(const QString &text)
{
    const auto refuse = [&text]() {
        return PortError(InvalidPropertyValue, QStringLiteral("invalid line settings \"%1\"").arg(text));
    };
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        throw refuse();

    LineSettings s;
    bool ok = false;
    s.baud = parts[0].trimmed().toInt(&ok);
    if (!ok || s.baud <= 0)
        throw refuse();

    const QString parity = parts[1].trimmed().toUpper();
    if (parity.size() != 1 || !QStringLiteral("NEOMS").contains(parity))
        throw refuse();
    s.parity = parity.front().toLatin1();

    s.dataBits = parts[2].trimmed().toInt(&ok);
    if (!ok || s.dataBits < 5 || s.dataBits > 8)
        throw refuse();

    const QString stop = parts[3].trimmed();
    if (stop == QLatin1String("1"))
        s.stopBits = 1;
    else if (stop == QLatin1String("2"))
        s.stopBits = 2;
    else if (stop == QLatin1String("1.5"))
        s.stopBits = 3;
    else
        throw refuse();
    return s;
}

} // namespace quorvane::link

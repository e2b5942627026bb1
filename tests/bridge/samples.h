#pragma once

#include <QByteArray>
#include <QLatin1Char>
#include <QString>

// The n-th sample line of a test, as the monitor logs it: its minute and its temperature both
// tell which it was.
inline QByteArray sample(int n)
{
    return QStringLiteral("\"%1:%2\",%3,18,25,45.6,40,60\r\n")
        .arg(n / 60 % 24, 2, 10, QLatin1Char('0'))
        .arg(n % 60, 2, 10, QLatin1Char('0'))
        .arg(20 + n / 10.0)
        .toLatin1();
}

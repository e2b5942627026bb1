#pragma once
// A time zone for a test, checked to have taken: without the zone's data the C library falls
// back to UTC without a word, and a test of the days the clocks change would pass by not having
// any. Restores the zone before on leaving.
#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>

#include <ctime>

class ScopedZone {
public:
    explicit ScopedZone(const QByteArray &zone)
        : m_had(qEnvironmentVariableIsSet("TZ")), m_before(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~ScopedZone()
    {
        if (m_had)
            qputenv("TZ", m_before);
        else
            qunsetenv("TZ");
        tzset();
    }
    ScopedZone(const ScopedZone &) = delete;
    ScopedZone &operator=(const ScopedZone &) = delete;

    // Empty when the zone is Central European: the autumn morning of 2024-10-27 goes from
    // summer (+02:00) to winter time (+01:00).
    [[nodiscard]] static QString berlinTookEffect()
    {
        const int summer = QDateTime(QDate(2024, 10, 27), QTime(1, 0)).offsetFromUtc();
        const int winter = QDateTime(QDate(2024, 10, 27), QTime(4, 0)).offsetFromUtc();
        if (summer == 7200 && winter == 3600)
            return {};
        return QStringLiteral("TZ=Europe/Berlin did not take (offsets %1 s and %2 s; is tzdata installed?)")
            .arg(summer)
            .arg(winter);
    }

private:
    bool m_had;
    QByteArray m_before;
};

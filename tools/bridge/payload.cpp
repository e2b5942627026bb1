#include "payload.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

namespace quorvane::bridge {

namespace {

QString offsetText(int seconds)
{
    const int m = std::abs(seconds) / 60;
    return QStringLiteral("%1%2:%3")
        .arg(seconds < 0 ? QStringLiteral("-") : QStringLiteral("+"))
        .arg(m / 60, 2, 10, QLatin1Char('0'))
        .arg(m % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

QString localMinute(QDate day, QTime minute, std::optional<QDateTime> after, QDateTime *at)
{
    // The instants whose local time reads this minute: one, or two in the repeated hour.
    const QDateTime guess(day, minute, Qt::LocalTime);
    QList<QDateTime> found;
    for (int shift : {-7200, -3600, 0, 3600, 7200}) {
        const int offset = guess.addSecs(shift).offsetFromUtc();
        const QDateTime utc = QDateTime(day, minute, Qt::UTC).addSecs(-offset);
        const QDateTime local = utc.toLocalTime();
        if (local.date() == day && local.time() == minute && !found.contains(utc))
            found << utc;
    }
    std::sort(found.begin(), found.end());
    QDateTime chosen = found.isEmpty() ? guess.toUTC() : found.first();
    if (after && found.size() > 1 && chosen < *after)
        chosen = found.last();
    if (at)
        *at = chosen;
    const int offset = int(chosen.secsTo(QDateTime(day, minute, Qt::UTC)));
    return day.toString(QStringLiteral("yyyy-MM-dd")) + u'T' + minute.toString(QStringLiteral("HH:mm")) + offsetText(offset);
}

QByteArray sampleJson(const QString &time, const QString &file, int line, const log::LogSample &sample)
{
    QJsonObject o{{QStringLiteral("time"), time}, {QStringLiteral("file"), file}, {QStringLiteral("line"), line}};
    for (std::size_t i = 0; i < 6; ++i)
        o.insert(QLatin1String(SampleFields[i]), sample.values[i]);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray discoveryConfig(const DiscoveryTopics &t, std::size_t i)
{
    static const char *const names[6] = {"Temperature", "Temperature low set-point", "Temperature high set-point",
                                         "Humidity",    "Humidity low set-point",    "Humidity high set-point"};
    const bool temperature = i < 3;
    const QString field = QLatin1String(SampleFields[i]);
    QJsonObject o{
        {QStringLiteral("name"), QLatin1String(names[i])},
        {QStringLiteral("unique_id"), t.id + u'_' + field},
        {QStringLiteral("object_id"), t.id + u'_' + field},
        {QStringLiteral("state_topic"), t.state},
        {QStringLiteral("value_template"), QStringLiteral("{{ value_json.%1 }}").arg(field)},
        {QStringLiteral("unit_of_measurement"), temperature ? QStringLiteral("°C") : QStringLiteral("%")},
        {QStringLiteral("device_class"), temperature ? QStringLiteral("temperature") : QStringLiteral("humidity")},
        {QStringLiteral("availability_mode"), QStringLiteral("all")},
        {QStringLiteral("availability"),
         QJsonArray{QJsonObject{{QStringLiteral("topic"), t.status}},
                    QJsonObject{{QStringLiteral("topic"), t.availability}}}},
        {QStringLiteral("payload_available"), QStringLiteral("online")},
        {QStringLiteral("payload_not_available"), QStringLiteral("offline")},
        {QStringLiteral("json_attributes_topic"), t.availability + QStringLiteral("/attributes")},
        {QStringLiteral("device"),
         QJsonObject{{QStringLiteral("identifiers"), QJsonArray{t.id}},
                     {QStringLiteral("name"), t.name},
                     {QStringLiteral("manufacturer"), QStringLiteral("Quorvane")},
                     {QStringLiteral("model"), QStringLiteral("Quorvane monitor")}}},
    };
    if (i % 3 == 0)
        o.insert(QStringLiteral("state_class"), QStringLiteral("measurement"));
    else
        o.insert(QStringLiteral("entity_category"), QStringLiteral("diagnostic"));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray availabilityAttributes(const QString &reason)
{
    QJsonObject o;
    if (!reason.isEmpty())
        o.insert(QStringLiteral("reason"), reason);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace quorvane::bridge

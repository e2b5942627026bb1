#include "payload.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHash>

#include <cstdio>
#include <functional>

namespace quorvane::bridge {

// The offsets from UTC this local minute had: one, or two in the hour a clock goes back.
QList<int> offsetsAt(QDate day, QTime minute)
{
    const QDateTime guess(day, minute, Qt::LocalTime);
    const QDateTime asUtc(day, minute, Qt::UTC);
    QList<int> found;
    for (int shift : {-7200, -3600, 0, 3600, 7200}) {
        const int offset = guess.addSecs(shift).offsetFromUtc();
        const QDateTime local = asUtc.addSecs(-offset).toLocalTime();
        if (local.date() == day && local.time() == minute && !found.contains(offset))
            found << offset;
    }
    if (found.isEmpty()) // a minute the clock skipped: as the system reads it
        found << guess.offsetFromUtc();
    std::sort(found.begin(), found.end(), std::greater<>()); // the earlier instant first
    return found;
}

QString localMinute(QDate day, QTime minute, qint64 *last)
{
    // Looked up once per hour of a day: a time-zone lookup per line would cost more than the
    // rest of the message. An hour whose first and last minute differ is looked up per minute.
    thread_local QHash<qint64, QList<int>> byHour;
    const qint64 hourKey = day.toJulianDay() * 24 + minute.hour();
    QList<int> offsets;
    if (const auto it = byHour.constFind(hourKey); it != byHour.cend()) {
        offsets = *it;
    } else {
        offsets = offsetsAt(day, minute);
        if (offsetsAt(day, QTime(minute.hour(), 0)) == offsetsAt(day, QTime(minute.hour(), 59))) {
            if (byHour.size() > 4096)
                byHour.clear();
            byHour.insert(hourKey, offsets);
        }
    }
    const qint64 asUtc = QDateTime(day, minute, Qt::UTC).toSecsSinceEpoch();
    int offset = offsets.first();
    if (offsets.size() > 1 && *last > asUtc - offset)
        offset = offsets.last();
    *last = asUtc - offset;
    // By hand: Qt's date formatting parses its pattern on every call, at a line's rate.
    const int m = std::abs(offset) / 60;
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d%c%02d:%02d", day.year(), day.month(), day.day(),
                                minute.hour(), minute.minute(), offset < 0 ? '-' : '+', m / 60, m % 60);
    return QString::fromLatin1(text, n);
}

QByteArray sampleJson(const QString &time, const QString &file, int line, const log::LogSample &sample)
{
    QJsonObject o{{QStringLiteral("time"), time}, {QStringLiteral("file"), file}, {QStringLiteral("line"), line}};
    for (std::size_t i = 0; i < log::LoggedValueCount; ++i)
        o.insert(log::LoggedValues[i].name, sample.values[i]);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray discoveryConfig(const DiscoveryTopics &t, std::size_t i)
{
    const log::LoggedValue &value = log::LoggedValues[i];
    const QString field = value.name;
    QJsonObject o{
        {QStringLiteral("name"), value.title},
        {QStringLiteral("unique_id"), t.id + u'_' + field},
        {QStringLiteral("object_id"), t.id + u'_' + field},
        {QStringLiteral("state_topic"), t.state},
        {QStringLiteral("value_template"), QStringLiteral("{{ value_json.%1 }}").arg(field)},
        {QStringLiteral("unit_of_measurement"), QString::fromUtf8(value.quantity->unit)},
        {QStringLiteral("device_class"), value.quantity->name},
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
    if (!value.setPoint)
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

#include "payload.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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
    const int n =
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d%c%02d:%02d", day.year(), day.month(),
                      day.day(), minute.hour(), minute.minute(), offset < 0 ? '-' : '+', m / 60, m % 60);
    return QString::fromLatin1(text, n);
}

QByteArray sampleJson(const QString &time, const QString &file, int line, const log::LogSample &sample)
{
    QJsonObject o{
        {QStringLiteral("time"), time}, {QStringLiteral("file"), file}, {QStringLiteral("line"), line}};
    for (std::size_t i = 0; i < log::LoggedValueCount; ++i)
        o.insert(log::LoggedValues[i].name, sample.values[i]);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Every key as Home Assistant's MQTT documentation has it today: the device, the origin and the
// availability shared at the top, each sensor under "cmps" with its platform ("p"), its unique id
// and the entity id asked for ("default_entity_id", which replaced "object_id").
QByteArray deviceConfig(const RoomDiscovery &room)
{
    const auto available = [](const QString &topic) {
        return QJsonObject{{QStringLiteral("topic"), topic},
                           {QStringLiteral("payload_available"), QStringLiteral("online")},
                           {QStringLiteral("payload_not_available"), QStringLiteral("offline")}};
    };
    QJsonObject components;
    for (const log::LoggedValue &value : log::LoggedValues) {
        const QString field = value.name;
        const QString id = room.id + u'_' + field;
        QJsonObject c{
            {QStringLiteral("p"), QStringLiteral("sensor")},
            {QStringLiteral("name"), value.title},
            {QStringLiteral("unique_id"), id},
            {QStringLiteral("default_entity_id"), QStringLiteral("sensor.") + id},
            {QStringLiteral("value_template"), QStringLiteral("{{ value_json.%1 }}").arg(field)},
            {QStringLiteral("unit_of_measurement"), QString::fromUtf8(value.quantity->unit)},
            {QStringLiteral("device_class"), value.quantity->name},
            {QStringLiteral("json_attributes_topic"), room.availability + QStringLiteral("/attributes")},
        };
        if (!value.setPoint)
            c.insert(QStringLiteral("state_class"), QStringLiteral("measurement"));
        else
            c.insert(QStringLiteral("entity_category"), QStringLiteral("diagnostic"));
        components.insert(field, c);
    }
    const QJsonObject o{
        {QStringLiteral("dev"), QJsonObject{{QStringLiteral("identifiers"), QJsonArray{room.id}},
                                            {QStringLiteral("name"), room.deviceName},
                                            {QStringLiteral("manufacturer"), QStringLiteral("Quorvane")},
                                            {QStringLiteral("model"), QStringLiteral("Quorvane monitor")}}},
        {QStringLiteral("o"), QJsonObject{{QStringLiteral("name"), QStringLiteral("quorvane-bridge")}}},
        {QStringLiteral("cmps"), components},
        {QStringLiteral("state_topic"), room.state},
        {QStringLiteral("availability_mode"), QStringLiteral("all")},
        {QStringLiteral("availability"), QJsonArray{available(room.status), available(room.availability)}},
    };
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray claimJson(const Claim &c)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("bridge"), c.bridge},
                                     {QStringLiteral("pc"), c.pc},
                                     {QStringLiteral("copy"), c.copy},
                                     {QStringLiteral("host"), c.host},
                                     {QStringLiteral("pid"), c.pid},
                                     {QStringLiteral("started"), c.started}})
        .toJson(QJsonDocument::Compact);
}

std::optional<Claim> parseClaim(const QByteArray &payload)
{
    // A bridge's claim is a few hundred bytes. Anyone may publish on the broker, and a claim is
    // kept for as long as it is retained: a huge one is no bridge's and would only take memory.
    if (payload.size() > maxClaimBytes)
        return std::nullopt;
    const QJsonObject o = QJsonDocument::fromJson(payload).object();
    Claim c{o.value(QStringLiteral("bridge")).toString(),  o.value(QStringLiteral("pc")).toString(),
            o.value(QStringLiteral("copy")).toString(),    o.value(QStringLiteral("host")).toString(),
            o.value(QStringLiteral("started")).toString(), qint64(o.value(QStringLiteral("pid")).toDouble())};
    if (c.bridge.isEmpty())
        return std::nullopt;
    return c;
}

QByteArray availabilityAttributes(const QString &reason)
{
    QJsonObject o;
    if (!reason.isEmpty())
        o.insert(QStringLiteral("reason"), reason);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace quorvane::bridge

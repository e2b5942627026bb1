#pragma once
// The messages' bodies, built by Qt's JSON writer: what a name or a file holds is escaped by it,
// never by hand.

#include "log/logline.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

#include <optional>

namespace quorvane::bridge {

// The log's local minute with the offset from UTC it had then: "2026-12-13T14:05+01:00". In
// the hour a clock goes back, the minute happened twice: the earlier is taken unless it falls
// before *last (the copy's previous line, seconds since the epoch; 0: none), since a log only
// moves forward. *last becomes this minute's instant.
[[nodiscard]] QString localMinute(QDate day, QTime minute, qint64 *last);

// One message per line, with the field names the consumer sees.
[[nodiscard]] QByteArray sampleJson(const QString &time, const QString &file, int line,
                                    const log::LogSample &sample);

// Home Assistant's discovery for one room: one retained config holding the device and its six
// sensors (device-based discovery), alive while both the bridge's status and the room's
// availability say so.
struct RoomDiscovery {
    QString id;         // the room's id: its sensors' unique ids and entity ids start with it
    QString deviceName; // what Home Assistant shows
    QString state, status, availability;
};
[[nodiscard]] QByteArray deviceConfig(const RoomDiscovery &room);

// Which bridge publishes a room, retained beside it, so a second bridge on the same room sees it.
struct Claim {
    QString bridge; // the client id
    QString pc, copy, host, started;
    qint64 pid = 0;
};
[[nodiscard]] QByteArray claimJson(const Claim &claim);
inline constexpr qsizetype maxClaimBytes = 4096;
[[nodiscard]] std::optional<Claim> parseClaim(const QByteArray &payload);

// The retained attributes beside a copy's availability: why it is offline, or nothing.
[[nodiscard]] QByteArray availabilityAttributes(const QString &reason);

} // namespace quorvane::bridge

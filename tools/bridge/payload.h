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
[[nodiscard]] QByteArray sampleJson(const QString &time, const QString &file, int line, const log::LogSample &sample);

// Home Assistant's config for the sensor of one logged value of a copy: alive while both the bridge's
// status and the copy's availability say so.
struct DiscoveryTopics {
    QString id, name, state, status, availability;
};
[[nodiscard]] QByteArray discoveryConfig(const DiscoveryTopics &t, std::size_t field);

// The retained attributes beside a copy's availability: why it is offline, or nothing.
[[nodiscard]] QByteArray availabilityAttributes(const QString &reason);

} // namespace quorvane::bridge

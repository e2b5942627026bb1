#pragma once
// One line of the daily sample log: "hh:mm",t,lo,hi,h,lo,hi and CR LF, numbers always with
// "." whatever the user's locale.

#include "log/logformat.h"

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QTime>

#include <QByteArrayView>

#include <array>
#include <optional>

namespace quorvane::log {

// The monitor's readings: slot 0, then the logged values in their order.
using Readings = std::array<float, 1 + LoggedValueCount>;
// readings' slots from 1 on are logged in order.
[[nodiscard]] QByteArray logLine(QTime time, const Readings &readings);

// One line read back: the time column and slots 1 to 6 as the text gave them (read as double,
// so 23.4 stays 23.4 rather than the nearest single).
struct LogSample {
    QTime time;
    std::array<double, LoggedValueCount> values{};
};

// The reverse of logLine, for one line without its CR LF. Strict: seven fields, a quoted
// "hh:mm" of a real time of day, then six numbers with "." as the decimal point and nothing
// else (no blanks, no empty field), each finite as a float (the monitor holds floats). Anything
// else is nullopt: a damaged line, not a sample. The process's locale plays no part.
[[nodiscard]] std::optional<LogSample> parseLogLine(QByteArrayView line);

} // namespace quorvane::log

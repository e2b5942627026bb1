#pragma once
// One line of the daily sample log: "hh:mm",t,lo,hi,h,lo,hi and CR LF, numbers always with
// "." whatever the user's locale.

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QTime>

#include <array>

namespace quorvane::log {

[[nodiscard]] QString logFolderName(const QString &baseName); // "<base>Log"
[[nodiscard]] QString logFileName(QDate date);                // "yymmdd.txt"

// readings holds slots 0 to 6; slots 1 to 6 are logged in order.
[[nodiscard]] QByteArray logLine(QTime time, const std::array<float, 7> &readings);

} // namespace quorvane::log

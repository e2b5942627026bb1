#pragma once
// The log's format as every program that touches it sees it: the monitor writes it, the trend
// and the bridge read it back. A copy of the monitor named <name> keeps its settings in
// <name>.ini and its log in the folder <name>Log beside it, one file a day named <yymmdd>.txt,
// one line a sample holding the values listed here, in this order.

#include <QDate>
#include <QLatin1StringView>
#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>

namespace quorvane::log {

// A copy's files, from its name.
[[nodiscard]] QString logFolderName(const QString &copyName);    // "<name>Log"
[[nodiscard]] QString settingsFileName(const QString &copyName); // "<name>.ini"
// The copy a folder's name belongs to: "<name>Log", case as written, with a name of at least one
// character. Empty for any other folder.
[[nodiscard]] QString copyOfLogFolder(const QString &folderName);
[[nodiscard]] bool isLogFolder(const QString &folderName);

// A day's file, both ways. Strict: six digits of a date that exists, then ".txt"; anything else
// in a log folder (a readme.txt, a 240231.txt, a copy named 240315.txt.bak) is no day.
[[nodiscard]] QString logFileName(QDate day); // "yymmdd.txt"
[[nodiscard]] QDate dateOfLogName(const QString &fileName);
[[nodiscard]] bool isLogFileName(const QString &fileName);
// The day files in a folder, oldest first (by name, which for yymmdd is by day).
[[nodiscard]] QStringList logFiles(const QString &folder);

// What a value measures, and how it is written for a machine (unit) and shown to a person (label).
struct Quantity {
    QLatin1StringView name;  // "temperature"
    QLatin1StringView title; // "Temperature"
    const char *unit;        // UTF-8: "°C", "%"
    const char *label;       // UTF-8: "°C", "%RH"
};
inline constexpr Quantity Temperature{QLatin1StringView("temperature"), QLatin1StringView("Temperature"),
                                      "\u00b0C", "\u00b0C"};
inline constexpr Quantity Humidity{QLatin1StringView("humidity"), QLatin1StringView("Humidity"), "%", "%RH"};

// One logged value: its name wherever a machine reads it (a message's field, a CSV column), its
// title for a person, what it measures, and whether it is a set-point rather than a reading.
struct LoggedValue {
    QLatin1StringView name;
    QLatin1StringView title;
    const Quantity *quantity;
    bool setPoint;
};

// The values of a log line after its time, in the order they stand in it.
inline constexpr std::array<LoggedValue, 6> LoggedValues{{
    {QLatin1StringView("temperature"), QLatin1StringView("Temperature"), &Temperature, false},
    {QLatin1StringView("temperature_low"), QLatin1StringView("Temperature low set-point"), &Temperature,
     true},
    {QLatin1StringView("temperature_high"), QLatin1StringView("Temperature high set-point"), &Temperature,
     true},
    {QLatin1StringView("humidity"), QLatin1StringView("Humidity"), &Humidity, false},
    {QLatin1StringView("humidity_low"), QLatin1StringView("Humidity low set-point"), &Humidity, true},
    {QLatin1StringView("humidity_high"), QLatin1StringView("Humidity high set-point"), &Humidity, true},
}};
inline constexpr std::size_t LoggedValueCount = LoggedValues.size();

} // namespace quorvane::log

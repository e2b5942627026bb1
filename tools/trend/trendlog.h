#pragma once
// A day's sample log read back for the trend: one sample per line, "hh:mm",t,lo,hi,h,lo,hi.
// Damaged lines (a cut-off write, a hand edit) are skipped and counted, never fatal: a log that
// ran for a day is worth showing even with a bad line in it.

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>

namespace quorvane::trend {

struct Sample {
    int minute = 0; // of the day, 0..1439
    double temperature = 0, tempLow = 0, tempHigh = 0;
    double humidity = 0, humLow = 0, humHigh = 0;
};

struct DayLog {
    QList<Sample> samples; // in time order
    int skipped = 0;       // lines that were not samples
    QDate date;            // from the yymmdd file name, when it has one
};

[[nodiscard]] DayLog parseDayLog(const QByteArray &text);

// A stretch of the day with no samples, from the last sample before it to the first after.
struct Gap {
    int from = 0, to = 0; // minutes
};

// The log has minute stamps, and the sample time may be seconds or an hour: a hole counts
// when it is longer than three usual intervals, and never shorter than two minutes, which a
// minute stamp alone can show between two close samples. With too few samples for a usual
// interval, more than five minutes is a hole.
[[nodiscard]] QList<Gap> findGaps(const QList<Sample> &samples);

// The file to show for a path: the file itself, or in a folder the latest day log (yymmdd.txt
// by name, otherwise the newest *.txt). Empty when there is none.
[[nodiscard]] QString logFileFor(const QString &path);

// Reads the file; a missing or unreadable file gives an error text and no samples.
[[nodiscard]] DayLog readDayLog(const QString &file, QString *error = nullptr);

} // namespace quorvane::trend

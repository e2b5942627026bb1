#pragma once
// Sample logs read back for the trend: one sample per line, "hh:mm",t,lo,hi,h,lo,hi, one file a
// day named yymmdd.txt. Damaged lines (a cut-off write, a hand edit) are skipped and counted, never
// fatal: a log that ran for a day is worth showing even with a bad line in it.

#include "log/growingfile.h"
#include "log/logformat.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

class QIODevice;

namespace quorvane::trend {

constexpr int MinutesPerDay = 24 * 60;

// The monitor holds its readings in single precision and logs them with at most seven digits, so
// a float gives back exactly what was logged, at half the memory of a month at a short sample time.
struct Sample {
    int minute = 0; // from midnight of the first day shown: 0..1439 for a day's log
    float temperature = 0, tempLow = 0, tempHigh = 0;
    float humidity = 0, humLow = 0, humHigh = 0;
};

struct DayLog {
    QList<Sample> samples; // in time order
    int skipped = 0;       // lines that were not samples
    QDate date;            // from the yymmdd file name, when it has one
};

[[nodiscard]] DayLog parseDayLog(QByteArrayView text);

// A stretch with no samples, from the last sample before it to the first after.
struct Gap {
    int from = 0, to = 0; // minutes
};

// The log has minute stamps, and the sample time may be seconds or an hour: a hole counts
// when it is longer than three usual intervals, and never shorter than two minutes, which a
// minute stamp alone can show between two close samples. With too few samples for a usual
// interval, more than five minutes is a hole.
[[nodiscard]] QList<Gap> findGaps(const QList<Sample> &samples);

// The day the monitor is writing, of the days that have a log: the latest not after today. A
// day dated later (a PC clock set wrong once, a mistyped name) never hides it; only when every
// day is later, the earliest of them.
[[nodiscard]] QDate latestDay(const QList<QDate> &days, QDate today);

// The file to show for a path: the file itself, or in a folder the latest day log (yymmdd.txt
// by name, as latestDay() chooses, otherwise the newest *.txt). Empty when there is none.
[[nodiscard]] QString logFileFor(const QString &path, QDate today = QDate::currentDate());

// The date a yymmdd.txt name stands for; invalid for any other name.
using log::dateOfLogName;

// The days that have a log in the folder, oldest first.
[[nodiscard]] QList<QDate> logDays(const QString &folder);

// Reads the file; a missing or unreadable file gives an error text and no samples.
[[nodiscard]] DayLog readDayLog(const QString &file, QString *error = nullptr);

// How much is shown at once: the day of the end date, the seven days up to it, or the month up
// to it (from the same day number of the month before, exclusive).
enum class Span { Day, Week, Month };
[[nodiscard]] QDate rangeStart(QDate end, Span span);
[[nodiscard]] QString spanName(Span span);

// One day of a range: where it comes from and which samples are its own.
struct RangeDay {
    QDate date;
    QString file;
    bool present = false; // the file could be read
    int skipped = 0;
    qsizetype first = 0, count = 0; // its samples in RangeLog::samples
    qint64 readTo = 0;              // bytes read, an unfinished last line with them
    qint64 seen = 0;                // the file's size when it was last read
    qint64 modified = 0;            // and its modification time, ms: a hand edit may keep the size
    bool openLine = false;          // the file ended inside a line when it was read
    QString problem{};              // why the file could not be read; empty when it could
    log::GrowingFile reader{};      // where reading stopped, to tell an added-to file from a new one
};

// Days side by side on one time axis; a missing day is a day without samples.
struct RangeLog {
    QList<RangeDay> days;
    QList<Sample> samples; // minutes from the first day's midnight, in time order

    [[nodiscard]] QDate first() const { return days.isEmpty() ? QDate() : days.first().date; }
    [[nodiscard]] int minutes() const { return int(days.size()) * MinutesPerDay; }
    [[nodiscard]] int skipped() const;
    // "cannot read /path/240315.txt: Permission denied", one a day that could not be read.
    [[nodiscard]] QStringList problems() const;
};

[[nodiscard]] RangeLog readRange(const QString &folder, QDate end, Span span);
// A single file of any name as a one-day range.
[[nodiscard]] RangeLog readFileRange(const QString &file);

// Takes up what the monitor appended since the range was read. Lines appended to the last day
// that has samples, or to a later day, are added in place; anything else (a file cut short or
// replaced, an earlier day changed) reads the range again. Returns whether anything changed.
bool refreshRange(RangeLog &range);
// Whether the files still are as they were read (there, of the size read, and not written since).
[[nodiscard]] bool rangeIsCurrent(const RangeLog &range);

// What a user asks of a range: the extremes, the mean of the samples, and the minutes spent
// outside the set-point band. A sample holds until the next one; the last before a hole or the
// end of the range holds one minute; samples that share a minute stamp share its time.
struct SeriesFigures {
    float min = 0, max = 0;
    double mean = 0;
    double minutesBelow = 0, minutesAbove = 0;
};
struct Figures {
    qsizetype samples = 0;
    SeriesFigures temperature, humidity;
};
[[nodiscard]] Figures figuresFor(const QList<Sample> &samples, const QList<Gap> &gaps);

// A header row, then a row a sample: "2024-03-15T14:05" and the six logged values. The decimal
// point is always ".", whatever the user's locale, so the file reads the same everywhere.
bool writeCsv(const RangeLog &range, QIODevice &out);
// All of the bytes, or false with the device's errorString() saying why.
bool writeAll(QIODevice &out, QByteArrayView bytes);

} // namespace quorvane::trend

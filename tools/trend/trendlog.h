#pragma once
// Sample logs read back for the trend: one sample per line, "hh:mm",t,lo,hi,h,lo,hi, one file a
// day named yymmdd.txt. Damaged lines (a cut-off write, a hand edit) are skipped and counted, never
// fatal: a log that ran for a day is worth showing even with a bad line in it.

#include "log/growingfile.h"
#include "log/logformat.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDate>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>

class QIODevice;

namespace quorvane::trend {

constexpr int MinutesPerDay = 24 * 60;

// The monitor holds its readings in single precision and logs them with at most seven digits, so
// a float gives back exactly what was logged, at half the memory of a month at a short sample time.
struct Sample {
    int minute = 0; // real minutes from midnight of the first day shown: 0..1439 for a day's log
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

// A day as the clock on the wall ran through it, in the local zone: 24 hours, or 23 and 25 the
// days the clocks change. The log writes the wall clock's minute; the chart needs the minute's
// place on a time axis that runs evenly.
struct DayClock {
    int length = MinutesPerDay; // minutes from this midnight to the next
    qint64 midnight = 0;        // seconds since the epoch; 0 for a day without a date
    int offset = 0;             // seconds east of UTC at midnight
    bool dated = false;
    // Only for a day the clocks change: each minute of the day's axis as the clock read it and its
    // offset, and each clock minute's first and second place on the axis (-1: none).
    QList<qint16> clockOf, firstAt, secondAt;
    QList<int> offsetOf;

    [[nodiscard]] bool even() const { return clockOf.isEmpty(); }
    // Where a logged minute goes: a repeated minute's first pass, unless that lies before the
    // day's previous line (after, in minutes of the axis), since a log only moves forward. A
    // minute the clock skipped goes where the clock went on.
    [[nodiscard]] int place(int clockMinute, int after) const;
    [[nodiscard]] int clockMinute(int minute) const
    {
        return even() ? minute : clockOf.value(minute, qint16(minute));
    }
    [[nodiscard]] int offsetAt(int minute) const { return even() ? offset : offsetOf.value(minute, offset); }
};
[[nodiscard]] DayClock dayClock(QDate date);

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
    qint64 changed = 0;             // and its status change, ms: a copy put back may keep that time
    bool openLine = false;          // the file ended inside a line when it was read
    QString problem{};              // why the file could not be read; empty when it could
    log::GrowingFile reader{};      // where reading stopped, to tell an added-to file from a new one
    int start = 0;                  // its midnight on the range's time axis, in minutes
    DayClock clock{};
    int lastMinute = -1; // the day's latest line so far, on its own axis, as logged
};

// What the wall clock said at a minute of a range.
struct ClockTime {
    QDate date;     // invalid for a file without a yymmdd name
    int minute = 0; // from the date's midnight as the clock counts: 0..1439
    int offset = 0; // seconds east of UTC
    bool dated = false;
};

// Days side by side on one time axis; a missing day is a day without samples.
struct RangeLog {
    QList<RangeDay> days;
    QList<Sample> samples; // minutes from the first day's midnight, in time order

    [[nodiscard]] QDate first() const { return days.isEmpty() ? QDate() : days.first().date; }
    [[nodiscard]] int minutes() const
    {
        return days.isEmpty() ? 0 : days.last().start + days.last().clock.length;
    }
    // The day a minute of the axis lies in (the last day for a minute past the end).
    [[nodiscard]] qsizetype dayAt(int minute) const;
    [[nodiscard]] ClockTime clockAt(int minute) const;
    [[nodiscard]] int skipped() const;
    // "cannot read /path/240315.txt: Permission denied", one a day that could not be read.
    [[nodiscard]] QStringList problems() const;
};

// Days read once and kept while their files stay as they were read, so that paging back and forth
// reads each file once. Bounded by the samples held, the days used longest ago given up first.
class DayCache {
public:
    explicit DayCache(qsizetype maxSamples = 4'000'000) : m_max(maxSamples) {}
    struct Entry {
        RangeDay day; // first and start 0: its own samples, on its own axis
        QList<Sample> samples;
        quint64 used = 0;
    };
    // The day as kept, when its file is still as it was read.
    [[nodiscard]] const Entry *find(const QString &file);
    void keep(const RangeDay &day, QList<Sample> samples);
    // Every day of a range read elsewhere (ahead of being asked for, on another thread).
    void keepRange(const RangeLog &range);
    [[nodiscard]] bool holds(const QString &file) const { return m_days.contains(file); }
    [[nodiscard]] qsizetype samples() const { return m_held; }

private:
    QHash<QString, Entry> m_days;
    qsizetype m_held = 0, m_max;
    quint64 m_tick = 0;
};

// reuse: the samples of a range no longer shown, whose memory the new range takes over.
[[nodiscard]] RangeLog readRange(const QString &folder, QDate end, Span span, DayCache *cache = nullptr,
                                 QList<Sample> *reuse = nullptr);
// The days from first to last, both included.
[[nodiscard]] RangeLog readDays(const QString &folder, QDate first, QDate last, DayCache *cache = nullptr,
                                QList<Sample> *reuse = nullptr);
// A single file of any name as a one-day range.
[[nodiscard]] RangeLog readFileRange(const QString &file);

// Takes up what the monitor appended since the range was read. Lines appended to the last day
// that has samples, or to a later day, are added in place; anything else (a file cut short or
// replaced, an earlier day changed) reads the range again. Returns whether anything changed.
bool refreshRange(RangeLog &range, DayCache *cache = nullptr);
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

// The holes and the figures of a range kept up to date as the monitor appends, each new line
// costing about what it adds: the same results as findGaps() and figuresFor() over all samples.
class Tally {
public:
    // Takes up the samples after those taken before. False (and nothing taken) when they are not
    // all later, or the usual interval moved so that holes change throughout: tally afresh.
    bool extend(const QList<Sample> &samples);
    // The same for a fresh tally in two steps: count() finds the usual interval (and so what a
    // hole is) in one quick pass; takeUp() the holes and figures, on another thread if need be.
    bool count(const QList<Sample> &samples);
    void takeUp(const QList<Sample> &samples);
    [[nodiscard]] qsizetype taken() const { return m_taken; }
    [[nodiscard]] const QList<Gap> &gaps() const { return m_gaps; }
    // A step between two samples longer than this is a hole.
    [[nodiscard]] int holeLongerThan() const { return m_limit; }
    [[nodiscard]] Figures figures() const;

private:
    // The steps between neighbouring samples from `from` on (the first with the one before it).
    void countSteps(const QList<Sample> &samples, qsizetype from);
    struct Sums {
        SeriesFigures f;
        double sum = 0;
    };
    struct Acc {
        Sums series[2];
        qsizetype samples = 0;
    };
    static void addGroup(const Sample *group, qsizetype size, double minutes, Acc &into);
    [[nodiscard]] int limit() const;

    std::array<qsizetype, 2 * MinutesPerDay> m_counts{};
    QList<int> m_longer;
    qsizetype m_taken = 0, m_counted = 0;
    int m_limit = 5;
    QList<Gap> m_gaps;
    Acc m_acc;
    QList<Sample> m_openGroup; // the last minute stamp's samples: their share waits for the next
};

// A header row, then a row a sample: "2024-03-15T14:05+01:00" (the offset from UTC, which tells
// the two passes of the hour the clocks go back apart; none for a file without a date) and the
// six logged values. The decimal
// point is always ".", whatever the user's locale, so the file reads the same everywhere.
bool writeCsv(const RangeLog &range, QIODevice &out);
// All of the bytes, or false with the device's errorString() saying why.
bool writeAll(QIODevice &out, QByteArrayView bytes);

} // namespace quorvane::trend

#include "trendlog.h"

#include "log/logline.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <future>

#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::trend {

namespace {

// Reads the lines of text into samples, minutes shifted by base. A last line without its line
// end is taken only when toEnd (a file read whole); while the monitor writes, it may be half a
// line. Returns the bytes taken up to the end of the last whole line.
qsizetype takeLines(QByteArrayView text, bool toEnd, int base, QList<Sample> &out, int &skipped, bool *openLine)
{
    const char *const data = text.data();
    qsizetype pos = 0, taken = 0;
    if (openLine)
        *openLine = false;
    while (pos < text.size()) {
        const void *found = std::memchr(data + pos, '\n', std::size_t(text.size() - pos));
        qsizetype end = found ? static_cast<const char *>(found) - data : text.size();
        if (!found) {
            if (!toEnd)
                break;
            if (openLine)
                *openLine = true;
        }
        const qsizetype next = found ? end + 1 : end;
        if (end > pos && data[end - 1] == '\r')
            --end;
        const QByteArrayView line(data + pos, end - pos);
        if (found)
            taken = next;
        pos = next;
        if (std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; }))
            continue;
        const auto parsed = log::parseLogLine(line);
        if (!parsed) {
            ++skipped;
            continue;
        }
        const auto &v = parsed->values;
        static_assert(log::LoggedValueCount == 6, "a Sample holds the six logged values by name");
        out.append(Sample{base + parsed->time.hour() * 60 + parsed->time.minute(), float(v[0]), float(v[1]),
                          float(v[2]), float(v[3]), float(v[4]), float(v[5])});
    }
    return taken;
}

// A clock set back during the day writes out of order; the chart reads left to right.
void sortFrom(QList<Sample> &samples, qsizetype first)
{
    const auto byMinute = [](const Sample &a, const Sample &b) { return a.minute < b.minute; };
    if (!std::is_sorted(samples.begin() + first, samples.end(), byMinute))
        std::stable_sort(samples.begin() + first, samples.end(), byMinute);
}

// A file is read a piece at a time, never all into memory at once: a day at one sample a second
// is about 3 MB, but nothing stops a file from being many times that.
constexpr qint64 Piece = 8 << 20;
// A log line is some 40 bytes. A stretch this long without a line end (a preallocated or
// zero-filled file) is damage: it is counted once and passed over as it is read, never held
// whole, and never read again.
constexpr qsizetype LongStretch = 64 * 1024;

// One read of a day's file, made apart from the range so that days can be read side by side.
struct DayRead {
    bool opened = false;
    QList<Sample> samples; // in time order
    int skipped = 0;
    qint64 size = 0;         // bytes read
    qint64 modified = 0;     // the file's modification time once read, ms
    bool openLine = false;
    bool unreadable = false; // there, but not to be read (no permission, not a file)
    bool replaced = false;   // not the file read last time, or not as it was
    QString problem;         // why it could not be read
    log::GrowingFile file;   // where reading stopped
};

// What the link says, as written (Qt gives it made absolute).
QString linkText(const QString &file)
{
    char target[4096];
    const ssize_t n = ::readlink(QFile::encodeName(file).constData(), target, sizeof target);
    return n < 0 ? QString() : QFile::decodeName(QByteArray(target, n));
}

QString linkProblem(const QString &file)
{
    struct stat st;
    return ::stat(QFile::encodeName(file).constData(), &st) == 0
               ? QStringLiteral("not a file")
               : QString::fromLocal8Bit(std::strerror(errno));
}

qint64 modificationTime(const QFileInfo &info)
{
    return info.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch();
}

// Reads on from where the file's last read stopped. A file that was replaced (an editor's save,
// a copy over it), rewritten or cut is not added to.
DayRead readFile(log::GrowingFile file, int base, bool whole)
{
    using Look = log::GrowingFile::Look;
    DayRead read;
    if (!QFileInfo::exists(file.path()) && QFileInfo(file.path()).isSymLink()) {
        // A link whose file is not there (an archive not mounted) or to itself: the day has a
        // log that cannot be read.
        read.unreadable = true;
        read.problem = QStringLiteral("a link to %1: %2").arg(linkText(file.path()), linkProblem(file.path()));
        return read;
    }
    read.modified = modificationTime(QFileInfo(file.path()));
    const Look look = file.open();
    if (look == Look::Missing)
        return read; // a day without a log
    // A pipe or a device of that name would never end; a folder is no log either.
    if (look == Look::Failed || look == Look::NotPlain) {
        read.size = QFileInfo(file.path()).size();
        read.unreadable = true;
        read.problem = look == Look::NotPlain ? QStringLiteral("not a file")
                                              : QString::fromLocal8Bit(std::strerror(file.error()));
        return read;
    }
    read.opened = true;
    if (look != Look::Readable) {
        read.replaced = true;
        return read;
    }
    const qint64 from = file.readTo();
    for (;;) {
        const qint64 got = file.read(Piece);
        if (got < 0) {
            read.problem = QString::fromLocal8Bit(std::strerror(file.error()));
            break;
        }
        takeLines(file.takeLines(), false, base, read.samples, read.skipped, nullptr);
        if (!file.passingOver() && file.held().size() > LongStretch) {
            ++read.skipped;
            file.passOver();
        }
        if (got == 0)
            break;
    }
    read.size = file.readTo() - from;
    // Read whole, the last line is taken without its line end; while the monitor writes, it may be
    // half a line, so a file that is followed waits for the rest.
    if (whole && !file.passingOver() && read.problem.isEmpty())
        takeLines(file.held(), true, base, read.samples, read.skipped, &read.openLine);
    file.close();
    // Taken after the reading: a line the monitor appends meanwhile makes the file longer than
    // read, which is added in place next time, rather than the same size with another time, which
    // would read everything again.
    read.modified = modificationTime(QFileInfo(file.path()));
    sortFrom(read.samples, 0);
    read.file = std::move(file);
    return read;
}

// Adds a read to its day, which is the last one with samples in the range.
void addRead(RangeDay &day, DayRead &&read, QList<Sample> &samples)
{
    day.problem = read.problem;
    day.modified = read.modified;
    if (!read.opened) {
        // An unreadable file is a day without samples until it changes, not one to try again and again.
        day.present = read.unreadable && QFileInfo(day.file).isFile();
        day.seen = read.size;
        return;
    }
    if (!day.present || day.count == 0)
        day.first = samples.size();
    day.present = true;
    day.reader = std::move(read.file);
    day.seen = day.readTo = day.reader.readTo();
    day.skipped += read.skipped;
    day.openLine = read.openLine;
    samples.append(read.samples);
    day.count += read.samples.size();
    sortFrom(samples, day.first);
}

void readAll(RangeLog &range)
{
    range.samples.clear();
    // Room for every line at its shortest, so a month is never copied while it grows; pages that
    // stay untouched cost no memory.
    qint64 bytes = 0;
    for (RangeDay &day : range.days) {
        day = RangeDay{day.date, day.file};
        day.reader.reset(day.file);
        bytes += std::max<qint64>(QFileInfo(day.file).size(), 0);
    }
    range.samples.reserve(qsizetype(bytes / 21 + 16));
    // Reading is mostly turning text into numbers: a few days at once, one for each processor,
    // taken up in order, so that no more than those few are held twice.
    const qsizetype lanes = std::clamp(QThread::idealThreadCount(), 1, 4);
    std::deque<std::future<DayRead>> reading;
    qsizetype next = 0;
    for (qsizetype i = 0; i < range.days.size(); ++i) {
        for (; next < range.days.size() && next < i + lanes; ++next) {
            // Threads of the pool live on: each reuses the memory its last day gave back.
            auto promise = std::make_shared<std::promise<DayRead>>();
            reading.push_back(promise->get_future());
            QThreadPool::globalInstance()->start([promise, file = range.days[next].file, next] {
                log::GrowingFile from;
                from.reset(file);
                promise->set_value(readFile(std::move(from), int(next) * MinutesPerDay, true));
            });
        }
        addRead(range.days[i], reading.front().get(), range.samples);
        reading.pop_front();
    }
}

} // namespace

DayLog parseDayLog(QByteArrayView text)
{
    DayLog day;
    takeLines(text, true, 0, day.samples, day.skipped, nullptr);
    sortFrom(day.samples, 0);
    return day;
}

QList<Gap> findGaps(const QList<Sample> &samples)
{
    // The usual interval is the median step. Steps are minutes, most of them short: counted
    // by length rather than sorted, a month of two-second samples needs no copy of its steps.
    const qsizetype steps = samples.size() - 1;
    int limit = 5;
    if (steps >= 3) {
        std::array<qsizetype, 2 * MinutesPerDay> counts{};
        QList<int> longer;
        for (qsizetype i = 1; i < samples.size(); ++i) {
            const int step = samples[i].minute - samples[i - 1].minute;
            if (std::size_t(step) < counts.size())
                ++counts[std::size_t(step)];
            else
                longer << step;
        }
        const qsizetype middle = steps / 2;
        qsizetype below = 0;
        int median = -1;
        for (std::size_t length = 0; length < counts.size() && median < 0; ++length) {
            below += counts[length];
            if (below > middle)
                median = int(length);
        }
        if (median < 0) {
            std::nth_element(longer.begin(), longer.begin() + (middle - below), longer.end());
            median = longer[middle - below];
        }
        limit = std::max(3 * median, 2);
    }
    QList<Gap> gaps;
    for (qsizetype i = 1; i < samples.size(); ++i)
        if (samples[i].minute - samples[i - 1].minute > limit)
            gaps << Gap{samples[i - 1].minute, samples[i].minute};
    return gaps;
}

QList<QDate> logDays(const QString &folder)
{
    QList<QDate> days;
    for (const QString &name : log::logFiles(folder))
        days << dateOfLogName(name);
    std::sort(days.begin(), days.end());
    return days;
}

QDate latestDay(const QList<QDate> &days, QDate today)
{
    const auto after = std::upper_bound(days.cbegin(), days.cend(), today);
    if (after != days.cbegin())
        return *(after - 1);
    return days.isEmpty() ? QDate() : days.first();
}

QString logFileFor(const QString &path, QDate today)
{
    const QFileInfo info(path);
    if (!info.isDir())
        return info.exists() ? info.absoluteFilePath() : QString();
    const QDir dir(path);
    const QList<QDate> days = logDays(path);
    if (!days.isEmpty())
        return dir.absoluteFilePath(log::logFileName(latestDay(days, today)));
    const QStringList byTime = dir.entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Time);
    return byTime.isEmpty() ? QString() : dir.absoluteFilePath(byTime.first());
}

DayLog readDayLog(const QString &file, QString *error)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(file, f.errorString());
        return {};
    }
    DayLog day = parseDayLog(f.readAll());
    day.date = dateOfLogName(QFileInfo(file).fileName());
    return day;
}

QDate rangeStart(QDate end, Span span)
{
    switch (span) {
    case Span::Day:
        return end;
    case Span::Week:
        return end.addDays(-6);
    case Span::Month:
        return end.addMonths(-1).addDays(1);
    }
    return end;
}

QString spanName(Span span)
{
    switch (span) {
    case Span::Day:
        return QStringLiteral("day");
    case Span::Week:
        return QStringLiteral("week");
    case Span::Month:
        return QStringLiteral("month");
    }
    return {};
}

int RangeLog::skipped() const
{
    int n = 0;
    for (const RangeDay &day : days)
        n += day.skipped;
    return n;
}

QStringList RangeLog::problems() const
{
    QStringList out;
    for (const RangeDay &day : days)
        if (!day.problem.isEmpty())
            out << QStringLiteral("cannot read %1: %2").arg(day.file, day.problem);
    return out;
}

RangeLog readRange(const QString &folder, QDate end, Span span)
{
    RangeLog range;
    const QDir dir(folder);
    for (QDate d = rangeStart(end, span); d.isValid() && d <= end; d = d.addDays(1))
        range.days << RangeDay{d, dir.absoluteFilePath(log::logFileName(d))};
    readAll(range);
    return range;
}

RangeLog readFileRange(const QString &file)
{
    RangeLog range;
    range.days << RangeDay{dateOfLogName(QFileInfo(file).fileName()), QFileInfo(file).absoluteFilePath()};
    readAll(range);
    return range;
}

namespace {

bool unchanged(const RangeDay &day, const QFileInfo &info)
{
    return info.isFile() == day.present &&
           (!day.present || (info.size() == day.seen && modificationTime(info) == day.modified));
}

} // namespace

bool rangeIsCurrent(const RangeLog &range)
{
    return std::all_of(range.days.begin(), range.days.end(),
                       [](const RangeDay &day) { return unchanged(day, QFileInfo(day.file)); });
}

bool refreshRange(RangeLog &range)
{
    bool changed = false;
    qsizetype tail = 0; // days from here on may grow in place: no later day has samples
    for (qsizetype i = 0; i < range.days.size(); ++i)
        if (range.days[i].count > 0)
            tail = i;
    for (qsizetype i = 0; i < range.days.size(); ++i) {
        RangeDay &day = range.days[i];
        const QFileInfo info(day.file);
        const bool exists = info.isFile();
        const qint64 size = exists ? info.size() : 0;
        if (unchanged(day, info))
            continue;
        // Written to but no longer: not an append but a rewrite (a value corrected by hand).
        const bool inPlace =
            i >= tail && exists && size >= day.readTo && (size > day.seen || !day.present) && !day.openLine;
        if (!inPlace) {
            readAll(range);
            return true;
        }
        const qsizetype before = range.samples.size();
        const int skippedBefore = day.skipped;
        DayRead read = readFile(day.reader, int(i) * MinutesPerDay, false);
        if (read.replaced) {
            readAll(range);
            return true;
        }
        addRead(day, std::move(read), range.samples);
        changed |= range.samples.size() != before || day.skipped != skippedBefore;
        if (day.count > 0)
            tail = i;
    }
    return changed;
}

Figures figuresFor(const QList<Sample> &samples, const QList<Gap> &gaps)
{
    Figures f;
    f.samples = samples.size();
    if (samples.isEmpty())
        return f;
    struct Sums {
        SeriesFigures *out;
        float Sample::*value, Sample::*low, Sample::*high;
        double sum = 0;
    } series[2] = {{&f.temperature, &Sample::temperature, &Sample::tempLow, &Sample::tempHigh},
                   {&f.humidity, &Sample::humidity, &Sample::humLow, &Sample::humHigh}};
    for (Sums &s : series)
        s.out->min = s.out->max = samples.first().*s.value;

    qsizetype gap = 0;
    for (qsizetype i = 0; i < samples.size();) {
        // The samples that share this minute stamp share the time up to the next stamp.
        const int minute = samples[i].minute;
        qsizetype j = i;
        while (j < samples.size() && samples[j].minute == minute)
            ++j;
        while (gap < gaps.size() && gaps[gap].from < minute)
            ++gap;
        const bool beforeHole = j == samples.size() || (gap < gaps.size() && gaps[gap].from == minute);
        const double share = (beforeHole ? 1.0 : double(samples[j].minute - minute)) / double(j - i);
        for (; i < j; ++i) {
            const Sample &sample = samples[i];
            for (Sums &s : series) {
                const float v = sample.*s.value;
                s.out->min = std::min(s.out->min, v);
                s.out->max = std::max(s.out->max, v);
                s.sum += v;
                const float low = std::min(sample.*s.low, sample.*s.high);
                const float high = std::max(sample.*s.low, sample.*s.high);
                // 0 to 0 is the monitor's band before the device reported its set-points.
                if (low == 0 && high == 0)
                    continue;
                if (v < low)
                    s.out->minutesBelow += share;
                else if (v > high)
                    s.out->minutesAbove += share;
            }
        }
    }
    for (Sums &s : series)
        s.out->mean = s.sum / double(samples.size());
    return f;
}

bool writeAll(QIODevice &out, QByteArrayView bytes)
{
    // A write that stops short (a full disk, a file size limit) sets no error; the next one
    // fails with the reason.
    while (!bytes.isEmpty()) {
        const qint64 written = out.write(bytes.data(), bytes.size());
        if (written <= 0)
            return false;
        bytes = bytes.sliced(written);
    }
    return true;
}

bool writeCsv(const RangeLog &range, QIODevice &out)
{
    QByteArray text = "time";
    for (const log::LoggedValue &value : log::LoggedValues)
        text += ',' + QByteArray(value.name.data(), value.name.size());
    text += "\r\n";
    const QDate first = range.first().isValid() ? range.first() : QDate(2000, 1, 1);
    int dayIndex = -1;
    QByteArray datePrefix;
    for (const Sample &s : range.samples) {
        if (s.minute / MinutesPerDay != dayIndex) {
            dayIndex = s.minute / MinutesPerDay;
            datePrefix = first.addDays(dayIndex).toString(Qt::ISODate).toLatin1() + 'T';
        }
        const int m = s.minute % MinutesPerDay;
        char row[160];
        char *at = row + std::snprintf(row, 16, "%02d:%02d", m / 60, m % 60);
        // In the order of log::LoggedValues, whose names head the columns.
        for (float v : {s.temperature, s.tempLow, s.tempHigh, s.humidity, s.humLow, s.humHigh}) {
            *at++ = ',';
            // The shortest text that reads back as the same single: what the log holds, and no
            // locale can put a comma in it.
            at = std::to_chars(at, row + sizeof row, v).ptr;
        }
        text += datePrefix;
        text.append(row, at - row);
        text += "\r\n";
        if (text.size() > (1 << 20)) {
            if (!writeAll(out, text))
                return false;
            text.clear();
        }
    }
    return writeAll(out, text);
}

} // namespace quorvane::trend

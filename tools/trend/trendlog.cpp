#include "trendlog.h"

#include "log/logline.h"

#include <QDateTime>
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
#include <mutex>
#include <optional>
#include <span>

#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::trend {

namespace {

// Reads the lines of text into samples, minutes shifted by base. A last line without its line
// end is taken only when toEnd (a file read whole); while the monitor writes, it may be half a
// line. Returns the bytes taken up to the end of the last whole line.
qsizetype takeLines(QByteArrayView text, bool toEnd, int base, QList<Sample> &out, int &skipped,
                    bool *openLine)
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
    qint64 size = 0;     // bytes read
    qint64 modified = 0; // the file's modification time once read, ms
    qint64 changed = 0;  // and the change of its status, ms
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

// No one can set it back: a file put back with the modification time it had (cp -p, a backup
// restored) still tells it changed.
qint64 statusChangeTime(const QFileInfo &info)
{
    return info.fileTime(QFileDevice::FileMetadataChangeTime).toMSecsSinceEpoch();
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
        read.problem =
            QStringLiteral("a link to %1: %2").arg(linkText(file.path()), linkProblem(file.path()));
        return read;
    }
    read.modified = modificationTime(QFileInfo(file.path()));
    read.changed = statusChangeTime(QFileInfo(file.path()));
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
    const QFileInfo after(file.path());
    read.modified = modificationTime(after);
    read.changed = statusChangeTime(after);
    // Left in the order logged: which pass of a repeated hour a line belongs to depends on it.
    read.file = std::move(file);
    return read;
}

// Adds a read to its day, which is the last one with samples in the range.
void addRead(RangeDay &day, DayRead &&read, QList<Sample> &samples)
{
    day.problem = read.problem;
    day.modified = read.modified;
    day.changed = read.changed;
    if (!read.opened) {
        // An unreadable file is a day without samples until it changes, not one to try again and again.
        day.present = read.unreadable && QFileInfo(day.file).isFile();
        day.seen = read.size;
        return;
    }
    if (!day.present || day.count == 0)
        day.first = samples.size();
    // Each line's place on the day's axis, in the order logged.
    for (Sample &sample : read.samples) {
        const int at = day.clock.place(sample.minute, day.lastMinute);
        day.lastMinute = at;
        sample.minute = day.start + at;
    }
    day.present = true;
    day.reader = std::move(read.file);
    day.seen = day.readTo = day.reader.readTo();
    day.skipped += read.skipped;
    day.openLine = read.openLine;
    samples.append(read.samples);
    day.count += read.samples.size();
    sortFrom(samples, day.first);
}

bool unchanged(const RangeDay &day, const QFileInfo &info)
{
    return info.isFile() == day.present &&
           (!day.present || (info.size() == day.seen && modificationTime(info) == day.modified &&
                             statusChangeTime(info) == day.changed));
}

// A kept day into the range, its samples moved to its place on the axis.
void addKept(RangeDay &day, const DayCache::Entry &kept, QList<Sample> &samples)
{
    const int start = day.start;
    DayClock clock = day.clock;
    day = kept.day;
    day.start = start;
    day.clock = std::move(clock);
    day.first = samples.size();
    const qsizetype at = samples.size();
    samples.resize(at + kept.samples.size());
    Sample *out = samples.data() + at;
    for (const Sample &sample : kept.samples) {
        *out = sample;
        out->minute += start;
        ++out;
    }
}

void keepDay(DayCache &cache, const RangeLog &range, const RangeDay &day)
{
    QList<Sample> own = range.samples.mid(day.first, day.count);
    for (Sample &sample : own)
        sample.minute -= day.start;
    RangeDay bare = day;
    bare.first = 0;
    bare.start = 0;
    cache.keep(bare, std::move(own));
}

void readAll(RangeLog &range, DayCache *cache = nullptr, QList<Sample> *reuse = nullptr)
{
    // A month at a short sample time is some 40 MB: memory already in use is faster to fill than
    // memory just asked for.
    if (reuse && reuse->isDetached())
        range.samples = std::move(*reuse);
    range.samples.clear();
    // Room for every line at its shortest, so a month is never copied while it grows; pages that
    // stay untouched cost no memory.
    qint64 bytes = 0;
    int start = 0;
    QList<std::optional<DayCache::Entry>> kept(range.days.size());
    QList<qsizetype> toRead;
    for (qsizetype i = 0; i < range.days.size(); ++i) {
        RangeDay &day = range.days[i];
        day = RangeDay{day.date, day.file};
        day.reader.reset(day.file);
        day.clock = dayClock(day.date);
        day.start = start;
        start += day.clock.length;
        if (cache)
            if (const DayCache::Entry *entry = cache->find(day.file))
                kept[i] = *entry;
        if (kept[i])
            bytes += kept[i]->samples.size() * 21;
        else {
            bytes += std::max<qint64>(QFileInfo(day.file).size(), 0);
            toRead << i;
        }
    }
    if (toRead.isEmpty() && !range.days.isEmpty()) {
        // Every day kept (a page stepped to): each is copied to its place, two halves side by side.
        qsizetype total = 0;
        for (qsizetype i = 0; i < range.days.size(); ++i)
            total += kept[i]->samples.size();
        range.samples.resize(total);
        QList<qsizetype> firsts;
        qsizetype at = 0;
        for (qsizetype i = 0; i < range.days.size(); ++i) {
            firsts << at;
            at += kept[i]->samples.size();
        }
        Sample *out = range.samples.data();
        const auto place = [&](qsizetype from, qsizetype to) {
            for (qsizetype i = from; i < to; ++i) {
                const int start = range.days[i].start;
                Sample *put = out + firsts[i];
                for (const Sample &sample : kept[i]->samples) {
                    *put = sample;
                    put->minute += start;
                    ++put;
                }
            }
        };
        const qsizetype half = range.days.size() / 2;
        auto other = std::async(std::launch::async, [&] { place(half, range.days.size()); });
        place(0, half);
        other.get();
        for (qsizetype i = 0; i < range.days.size(); ++i) {
            RangeDay &day = range.days[i];
            const int start = day.start;
            DayClock clock = day.clock;
            day = kept[i]->day;
            day.start = start;
            day.clock = std::move(clock);
            day.first = firsts[i];
        }
        return;
    }
    range.samples.reserve(qsizetype(bytes / 21 + 16));
    // Reading is mostly turning text into numbers: a few days at once, one for each processor,
    // taken up in order, so that no more than those few are held twice.
    const qsizetype lanes = std::clamp(QThread::idealThreadCount(), 1, 4);
    std::deque<std::future<DayRead>> reading;
    qsizetype launched = 0, taken = 0;
    for (qsizetype i = 0; i < range.days.size(); ++i) {
        RangeDay &day = range.days[i];
        if (kept[i]) {
            addKept(day, *kept[i], range.samples);
            continue;
        }
        for (; launched < toRead.size() && launched < taken + lanes; ++launched) {
            // Threads of the pool live on: each reuses the memory its last day gave back.
            auto promise = std::make_shared<std::promise<DayRead>>();
            reading.push_back(promise->get_future());
            QThreadPool::globalInstance()->start([promise, file = range.days[toRead[launched]].file] {
                log::GrowingFile from;
                from.reset(file);
                promise->set_value(readFile(std::move(from), 0, true));
            });
        }
        addRead(day, reading.front().get(), range.samples);
        reading.pop_front();
        ++taken;
        if (cache)
            keepDay(*cache, range, day);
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

RangeLog readRange(const QString &folder, QDate end, Span span, DayCache *cache, QList<Sample> *reuse)
{
    return readDays(folder, rangeStart(end, span), end, cache, reuse);
}

RangeLog readDays(const QString &folder, QDate first, QDate last, DayCache *cache, QList<Sample> *reuse)
{
    RangeLog range;
    const QDir dir(folder);
    for (QDate d = first; d.isValid() && d <= last; d = d.addDays(1))
        range.days << RangeDay{d, dir.absoluteFilePath(log::logFileName(d))};
    readAll(range, cache, reuse);
    return range;
}

RangeLog readFileRange(const QString &file)
{
    RangeLog range;
    range.days << RangeDay{dateOfLogName(QFileInfo(file).fileName()), QFileInfo(file).absoluteFilePath()};
    readAll(range);
    return range;
}

bool rangeIsCurrent(const RangeLog &range)
{
    return std::all_of(range.days.begin(), range.days.end(),
                       [](const RangeDay &day) { return unchanged(day, QFileInfo(day.file)); });
}

bool refreshRange(RangeLog &range, DayCache *cache)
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
            readAll(range, cache);
            return true;
        }
        const qsizetype before = range.samples.size();
        const int skippedBefore = day.skipped;
        DayRead read = readFile(day.reader, 0, false);
        if (read.replaced) {
            readAll(range, cache);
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
    const QDate fallback(2000, 1, 1); // a file without a date
    qsizetype day = -1;
    const RangeDay *shown = nullptr;
    QByteArray datePrefix, offsetText;
    int offsetOf = -1;
    const auto offsetFor = [&](int offset) {
        if (offset != offsetOf || offsetText.isEmpty()) {
            const int m = std::abs(offset) / 60;
            char t[16];
            std::snprintf(t, sizeof t, "%c%02d:%02d", offset < 0 ? '-' : '+', m / 60, m % 60);
            offsetText = t;
            offsetOf = offset;
        }
        return offsetText;
    };
    for (const Sample &s : range.samples) {
        while (day + 1 < range.days.size() && range.days[day + 1].start <= s.minute) {
            shown = &range.days[++day];
            const QDate date = shown->date.isValid() ? shown->date : fallback.addDays(day);
            datePrefix = date.toString(Qt::ISODate).toLatin1() + 'T';
        }
        const int own = shown ? s.minute - shown->start : s.minute;
        const int m = shown ? shown->clock.clockMinute(own) : own % MinutesPerDay;
        char row[160];
        char *at = row + std::snprintf(row, 16, "%02d:%02d", m / 60, m % 60);
        if (shown && shown->clock.dated) {
            const QByteArray offset = offsetFor(shown->clock.offsetAt(own));
            at = std::copy(offset.begin(), offset.end(), at);
        }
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

DayClock dayClock(QDate date)
{
    DayClock c;
    if (!date.isValid())
        return c;
    const QDateTime start(date, QTime(0, 0));
    const QDateTime next(date.addDays(1), QTime(0, 0));
    c.dated = true;
    c.midnight = start.toSecsSinceEpoch();
    c.offset = start.offsetFromUtc();
    c.length = std::clamp(int((next.toSecsSinceEpoch() - c.midnight) / 60), 60, 2 * MinutesPerDay);
    if (c.length == MinutesPerDay && next.offsetFromUtc() == c.offset)
        return c;
    // A day the clocks change, one or two a year: each minute of it looked up once, and kept.
    static std::mutex lock;
    static QHash<QPair<qint64, qint64>, DayClock> known;
    const QPair<qint64, qint64> key(date.toJulianDay(), c.midnight);
    {
        const std::lock_guard<std::mutex> held(lock);
        if (const auto it = known.constFind(key); it != known.cend())
            return *it;
    }
    c.clockOf.resize(c.length);
    c.offsetOf.resize(c.length);
    c.firstAt.fill(-1, MinutesPerDay);
    c.secondAt.fill(-1, MinutesPerDay);
    for (int m = 0; m < c.length; ++m) {
        const QDateTime t = QDateTime::fromSecsSinceEpoch(c.midnight + qint64(m) * 60);
        const int clock = t.date() == date  ? t.time().hour() * 60 + t.time().minute()
                          : t.date() < date ? 0
                                            : MinutesPerDay - 1;
        c.clockOf[m] = qint16(clock);
        c.offsetOf[m] = t.offsetFromUtc();
        if (c.firstAt[clock] < 0)
            c.firstAt[clock] = qint16(m);
        else if (c.secondAt[clock] < 0)
            c.secondAt[clock] = qint16(m);
    }
    // The minutes the clock skipped: a line stamped with one (a clock set by hand) goes where the
    // clock went on.
    int onward = c.length - 1;
    for (int clock = MinutesPerDay - 1; clock >= 0; --clock) {
        if (c.firstAt[clock] < 0)
            c.firstAt[clock] = qint16(onward);
        else
            onward = c.firstAt[clock];
    }
    const std::lock_guard<std::mutex> held(lock);
    known.insert(key, c);
    return c;
}

int DayClock::place(int clockMinute, int after) const
{
    if (even())
        return clockMinute;
    const int clock = std::clamp(clockMinute, 0, MinutesPerDay - 1);
    const int first = firstAt[clock], second = secondAt[clock];
    return second >= 0 && first < after ? second : first;
}

qsizetype RangeLog::dayAt(int minute) const
{
    const auto after = std::upper_bound(days.cbegin(), days.cend(), minute,
                                        [](int m, const RangeDay &day) { return m < day.start; });
    return std::max<qsizetype>(0, (after - days.cbegin()) - 1);
}

ClockTime RangeLog::clockAt(int minute) const
{
    if (days.isEmpty())
        return {QDate(), std::clamp(minute, 0, MinutesPerDay - 1), 0, false};
    const RangeDay &day = days[dayAt(minute)];
    const int own = std::clamp(minute - day.start, 0, day.clock.length - 1);
    return {day.date, day.clock.clockMinute(own), day.clock.offsetAt(own), day.clock.dated};
}

const DayCache::Entry *DayCache::find(const QString &file)
{
    const auto it = m_days.find(file);
    if (it == m_days.end())
        return nullptr;
    if (!unchanged(it->day, QFileInfo(file))) {
        m_held -= it->samples.size();
        m_days.erase(it);
        return nullptr;
    }
    it->used = ++m_tick;
    return &*it;
}

void DayCache::keep(const RangeDay &day, QList<Sample> samples)
{
    if (const auto it = m_days.find(day.file); it != m_days.end()) {
        m_held -= it->samples.size();
        m_days.erase(it);
    }
    while (!m_days.isEmpty() && m_held + samples.size() > m_max) {
        auto oldest = m_days.begin();
        for (auto it = m_days.begin(); it != m_days.end(); ++it)
            if (it->used < oldest->used)
                oldest = it;
        m_held -= oldest->samples.size();
        m_days.erase(oldest);
    }
    m_held += samples.size();
    m_days.insert(day.file, Entry{day, std::move(samples), ++m_tick});
}

void DayCache::keepRange(const RangeLog &range)
{
    for (const RangeDay &day : range.days)
        if (!day.file.isEmpty())
            keepDay(*this, range, day);
}

int Tally::limit() const
{
    // As findGaps(): the median step, from the steps counted by length.
    const qsizetype steps = m_counted - 1;
    if (steps < 3)
        return 5;
    const qsizetype middle = steps / 2;
    qsizetype below = 0;
    for (std::size_t length = 0; length < m_counts.size(); ++length) {
        below += m_counts[length];
        if (below > middle)
            return std::max(3 * int(length), 2);
    }
    QList<int> longer = m_longer;
    std::nth_element(longer.begin(), longer.begin() + (middle - below), longer.end());
    return std::max(3 * longer[middle - below], 2);
}

void Tally::addGroup(const Sample *group, qsizetype size, double minutes, Acc &into)
{
    static constexpr float Sample::*value[2] = {&Sample::temperature, &Sample::humidity};
    static constexpr float Sample::*lowOf[2] = {&Sample::tempLow, &Sample::humLow};
    static constexpr float Sample::*highOf[2] = {&Sample::tempHigh, &Sample::humHigh};
    const double share = minutes / double(size);
    for (const Sample &sample : std::span(group, std::size_t(size))) {
        for (int k = 0; k < 2; ++k) {
            Sums &s = into.series[k];
            const float v = sample.*value[k];
            if (into.samples == 0)
                s.f.min = s.f.max = v;
            s.f.min = std::min(s.f.min, v);
            s.f.max = std::max(s.f.max, v);
            s.sum += v;
            const float low = std::min(sample.*lowOf[k], sample.*highOf[k]);
            const float high = std::max(sample.*lowOf[k], sample.*highOf[k]);
            if (low == 0 && high == 0)
                continue;
            if (v < low)
                s.f.minutesBelow += share;
            else if (v > high)
                s.f.minutesAbove += share;
        }
        ++into.samples;
    }
}

void Tally::countSteps(const QList<Sample> &samples, qsizetype from)
{
    for (qsizetype i = std::max<qsizetype>(1, from); i < samples.size(); ++i) {
        const int step = samples[i].minute - samples[i - 1].minute;
        if (std::size_t(step) < m_counts.size())
            ++m_counts[std::size_t(step)];
        else
            m_longer << step;
    }
    m_counted = samples.size();
}

bool Tally::extend(const QList<Sample> &samples)
{
    const qsizetype from = m_taken;
    if (samples.size() < from)
        return false;
    if (from > 0 && from < samples.size() && samples[from].minute < samples[from - 1].minute)
        return false;
    countSteps(samples, from);
    const int limit = this->limit();
    if (from > 0 && limit != m_limit)
        return false;
    m_limit = limit;
    takeUp(samples);
    return true;
}

bool Tally::count(const QList<Sample> &samples)
{
    if (m_taken != 0 || m_counted != 0)
        return false;
    countSteps(samples, 0);
    m_limit = limit();
    return true;
}

void Tally::takeUp(const QList<Sample> &samples)
{
    const qsizetype from = m_taken;
    const int limit = m_limit;
    for (qsizetype i = std::max<qsizetype>(1, from); i < samples.size(); ++i)
        if (samples[i].minute - samples[i - 1].minute > limit)
            m_gaps << Gap{samples[i - 1].minute, samples[i].minute};
    // The samples that share a minute stamp share its time up to the next stamp: the last stamp's
    // wait for the next line.
    qsizetype i = from;
    while (!m_openGroup.isEmpty() && i < samples.size() && samples[i].minute == m_openGroup.first().minute)
        m_openGroup << samples[i++];
    if (!m_openGroup.isEmpty() && i < samples.size()) {
        const int step = samples[i].minute - m_openGroup.first().minute;
        addGroup(m_openGroup.constData(), m_openGroup.size(), step > limit ? 1.0 : double(step), m_acc);
        m_openGroup.clear();
    }
    while (i < samples.size()) {
        qsizetype j = i + 1;
        while (j < samples.size() && samples[j].minute == samples[i].minute)
            ++j;
        if (j == samples.size()) {
            m_openGroup = samples.mid(i);
            break;
        }
        const int step = samples[j].minute - samples[i].minute;
        addGroup(samples.constData() + i, j - i, step > limit ? 1.0 : double(step), m_acc);
        i = j;
    }
    m_taken = samples.size();
}

Figures Tally::figures() const
{
    Acc acc = m_acc;
    if (!m_openGroup.isEmpty())
        addGroup(m_openGroup.constData(), m_openGroup.size(), 1.0,
                 acc); // the last, before the end of the range
    Figures f;
    f.samples = acc.samples;
    if (acc.samples == 0)
        return f;
    SeriesFigures *out[2] = {&f.temperature, &f.humidity};
    for (int k = 0; k < 2; ++k) {
        *out[k] = acc.series[k].f;
        out[k]->mean = acc.series[k].sum / double(acc.samples);
    }
    return f;
}

} // namespace quorvane::trend

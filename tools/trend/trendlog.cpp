#include "trendlog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace quorvane::trend {

namespace {

bool parseTime(const QByteArray &field, int &minute)
{
    // "hh:mm" with its quotes, as the monitor writes it.
    if (field.size() != 7 || field[0] != '"' || field[6] != '"' || field[3] != ':')
        return false;
    const auto digit = [&](int i) { return field[i] >= '0' && field[i] <= '9' ? field[i] - '0' : -1; };
    const int h1 = digit(1), h2 = digit(2), m1 = digit(4), m2 = digit(5);
    if (h1 < 0 || h2 < 0 || m1 < 0 || m2 < 0)
        return false;
    const int hours = h1 * 10 + h2, minutes = m1 * 10 + m2;
    if (hours > 23 || minutes > 59)
        return false;
    minute = hours * 60 + minutes;
    return true;
}

bool parseNumber(const QByteArray &field, double &value)
{
    // toDouble takes the C locale's "." only; a "," would already have split the line wrongly.
    bool ok = false;
    value = field.trimmed().toDouble(&ok);
    return ok && std::isfinite(value) && !field.trimmed().isEmpty();
}

} // namespace

DayLog parseDayLog(const QByteArray &text)
{
    DayLog day;
    for (QByteArray line : text.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.trimmed().isEmpty())
            continue;
        const QList<QByteArray> fields = line.split(',');
        Sample s;
        double *const numbers[] = {&s.temperature, &s.tempLow, &s.tempHigh,
                                   &s.humidity,    &s.humLow,  &s.humHigh};
        bool ok = fields.size() == 7 && parseTime(fields[0], s.minute);
        for (int i = 0; ok && i < 6; ++i)
            ok = parseNumber(fields[i + 1], *numbers[i]);
        if (!ok) {
            ++day.skipped;
            continue;
        }
        day.samples << s;
    }
    // A clock set back during the day writes out of order; the chart reads left to right.
    std::stable_sort(day.samples.begin(), day.samples.end(),
                     [](const Sample &a, const Sample &b) { return a.minute < b.minute; });
    return day;
}

QList<Gap> findGaps(const QList<Sample> &samples)
{
    QList<int> steps;
    for (qsizetype i = 1; i < samples.size(); ++i)
        steps << samples[i].minute - samples[i - 1].minute;
    int limit = 5;
    if (steps.size() >= 3) {
        QList<int> sorted = steps;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        limit = std::max(3 * sorted[sorted.size() / 2], 2);
    }
    QList<Gap> gaps;
    for (qsizetype i = 0; i < steps.size(); ++i)
        if (steps[i] > limit)
            gaps << Gap{samples[i].minute, samples[i + 1].minute};
    return gaps;
}

QString logFileFor(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isDir())
        return info.exists() ? info.absoluteFilePath() : QString();
    const QDir dir(path);
    static const QRegularExpression dayName(QStringLiteral("^\\d{6}\\.txt$"));
    const QStringList byName = dir.entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name | QDir::Reversed);
    for (const QString &name : byName)
        if (dayName.match(name).hasMatch())
            return dir.absoluteFilePath(name);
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
    static const QRegularExpression dayName(QStringLiteral("^(\\d\\d)(\\d\\d)(\\d\\d)\\.txt$"));
    const auto m = dayName.match(QFileInfo(file).fileName());
    if (m.hasMatch())
        day.date = QDate(2000 + m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    return day;
}

} // namespace quorvane::trend

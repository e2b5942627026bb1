// Reading a day's log back: which lines are samples, where the holes are, which file a folder
// stands for.
#include "log/logline.h"
#include "support/files.h"
#include "support/zone.h"
#include "trendlog.h"
#include "trendwindow.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorvane::trend;

namespace {

QString fixture(const QString &name)
{
    return qEnvironmentVariable("QUORVANE_TREND_FIXTURES") + QLatin1Char('/') + name;
}

QList<Sample> at(const QList<int> &minutes)
{
    QList<Sample> out;
    for (int m : minutes)
        out << Sample{m, 20, 18, 25, 50, 40, 60};
    return out;
}

} // namespace

class TestTrendLog : public QObject {
    Q_OBJECT
private slots:
    void linesAreSamplesOrSkipped_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("sample");
        QTest::newRow("as the monitor writes it")
            << QByteArray("\"14:05\",21.5,18,25,48.2,40,60\r\n") << true;
        QTest::newRow("LF only, negative, exponent")
            << QByteArray("\"00:00\",-3.5,-5,1E+1,0,0,100\n") << true;
        QTest::newRow("last minute of the day") << QByteArray("\"23:59\",1,2,3,4,5,6") << true;
        QTest::newRow("comma decimal") << QByteArray("\"14:05\",21,5,18,25,48,40,60\r\n") << false;
        QTest::newRow("six fields") << QByteArray("\"14:05\",21.5,18,25,48.2,40\r\n") << false;
        QTest::newRow("hour 24") << QByteArray("\"24:00\",21.5,18,25,48.2,40,60\r\n") << false;
        QTest::newRow("minute 60") << QByteArray("\"12:60\",21.5,18,25,48.2,40,60\r\n") << false;
        QTest::newRow("time unquoted") << QByteArray("14:05,21.5,18,25,48.2,40,60\r\n") << false;
        QTest::newRow("time without leading zero")
            << QByteArray("\"4:05\",21.5,18,25,48.2,40,60\r\n") << false;
        QTest::newRow("word for a value") << QByteArray("\"14:05\",warm,18,25,48.2,40,60\r\n") << false;
        QTest::newRow("infinite value") << QByteArray("\"14:05\",inf,18,25,48.2,40,60\r\n") << false;
        QTest::newRow("beyond a float") << QByteArray("\"08:30\",1e39,18,22,50,40,60\r\n") << false;
        QTest::newRow("empty value") << QByteArray("\"14:05\",21.5,,25,48.2,40,60\r\n") << false;
        QTest::newRow("zeros after a crash") << QByteArray("\0\0\0\0\r\n", 6) << false;
    }

    void linesAreSamplesOrSkipped()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, sample);
        const DayLog day = parseDayLog(line);
        QCOMPARE(day.samples.size(), sample ? 1 : 0);
        QCOMPARE(day.skipped, sample ? 0 : 1);
    }

    void readsWhatTheMonitorWrites()
    {
        const std::array<float, 7> readings{0, 21.5f, 18, 25.5f, 48.2f, 40, 60};
        const DayLog day =
            parseDayLog(quorvane::log::logLine(QTime(14, 5, 59), readings) +
                        quorvane::log::logLine(QTime(0, 0), {0, -0.5f, -1, 1e6f, 100, 0, 100}));
        QCOMPARE(day.skipped, 0);
        QCOMPARE(day.samples.size(), 2);
        const Sample &s = day.samples[1];
        QCOMPARE(s.minute, 14 * 60 + 5);
        QCOMPARE(QList<float>({s.temperature, s.tempLow, s.tempHigh, s.humidity, s.humLow, s.humHigh}),
                 QList<float>({21.5f, 18, 25.5f, 48.2f, 40, 60}));
        QCOMPARE(day.samples[0].tempHigh, 1e6f);
    }

    void damagedFixtureKeepsItsGoodSamples()
    {
        QString error;
        const DayLog day = readDayLog(fixture(QStringLiteral("damaged.txt")), &error);
        QVERIFY(error.isEmpty());
        QCOMPARE(day.skipped, 8);
        QCOMPARE(day.samples.size(), 3);
        QCOMPARE(day.samples[1].minute, 8 * 60 + 1);
        QCOMPARE(day.samples[1].temperature, 21.6f);
        QCOMPARE(day.samples[1].humidity, 48.1f);
        const Sample &last = day.samples[2];
        QCOMPARE(last.minute, 8 * 60 + 9);
        QCOMPARE(last.tempHigh, 10.0f);
        QCOMPARE(last.humLow, 0.0f);
        QVERIFY(!day.date.isValid()); // no yymmdd name
    }

    void goodFixtureIsOneDayInOrder()
    {
        const DayLog day = readDayLog(fixture(QStringLiteral("240301.txt")));
        QCOMPARE(day.skipped, 0);
        QCOMPARE(day.date, QDate(2024, 3, 1));
        QCOMPARE(day.samples.first().minute, 0);
        QCOMPARE(day.samples.last().minute, 23 * 60 + 50);
        QCOMPARE(findGaps(day.samples).size(), 1);
        QCOMPARE(findGaps(day.samples).first().from, 10 * 60);
        QCOMPARE(findGaps(day.samples).first().to, 14 * 60);

        // A clock set back writes out of order; the chart still reads left to right.
        const DayLog back = parseDayLog("\"10:00\",1,0,0,0,0,0\r\n\"09:00\",2,0,0,0,0,0\r\n");
        QCOMPARE(back.samples.first().minute, 9 * 60);
    }

    void holesAreLongerThanTheUsualInterval_data()
    {
        QTest::addColumn<QList<int>>("minutes");
        QTest::addColumn<QList<int>>("gapStarts");
        // Seconds apart: several samples share a minute stamp; a minute's step is no hole.
        QTest::newRow("2 s samples") << QList<int>{0, 0, 0, 1, 1, 2, 2, 3, 9, 9} << QList<int>{3};
        QTest::newRow("each minute") << QList<int>{0, 1, 2, 3, 4, 6, 7} << QList<int>{};
        QTest::newRow("each minute, 4 missing") << QList<int>{0, 1, 2, 3, 8, 9} << QList<int>{3};
        QTest::newRow("10 min apart, one late") << QList<int>{0, 10, 20, 30, 55, 65} << QList<int>{};
        QTest::newRow("10 min apart, one hole") << QList<int>{0, 10, 20, 30, 70, 80} << QList<int>{30};
        QTest::newRow("too few for a usual interval") << QList<int>{0, 5, 11} << QList<int>{5};
        QTest::newRow("one sample") << QList<int>{600} << QList<int>{};
        QTest::newRow("two days apart, one hole")
            << QList<int>{0, 3000, 6000, 9000, 20000} << QList<int>{9000};
    }

    void holesAreLongerThanTheUsualInterval()
    {
        QFETCH(QList<int>, minutes);
        QFETCH(QList<int>, gapStarts);
        QList<int> starts;
        for (const Gap &g : findGaps(at(minutes)))
            starts << g.from;
        QCOMPARE(starts, gapStarts);
    }

    void folderStandsForItsLatestDay()
    {
        QTemporaryDir dir;
        const auto touch = [&](const QString &name, const QDateTime &when) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("\"00:00\",1,2,3,4,5,6\r\n");
            f.setFileTime(when, QFileDevice::FileModificationTime);
        };
        const QDateTime now = QDateTime::currentDateTime();
        touch(QStringLiteral("notes.txt"), now);
        QCOMPARE(logFileFor(dir.path()), dir.filePath(QStringLiteral("notes.txt")));
        // A copied old day is newer on disk but not by its name.
        touch(QStringLiteral("240316.txt"), now.addDays(-3));
        touch(QStringLiteral("231231.txt"), now.addSecs(60));
        QCOMPARE(logFileFor(dir.path()), dir.filePath(QStringLiteral("240316.txt")));
        QCOMPARE(logFileFor(dir.filePath(QStringLiteral("231231.txt"))),
                 dir.filePath(QStringLiteral("231231.txt")));
        QCOMPARE(logFileFor(dir.filePath(QStringLiteral("missing.txt"))), QString());
        QTemporaryDir empty;
        QCOMPARE(logFileFor(empty.path()), QString());

        QString error;
        const DayLog none = readDayLog(dir.filePath(QStringLiteral("missing.txt")), &error);
        QVERIFY(error.contains(QStringLiteral("missing.txt")));
        QVERIFY(none.samples.isEmpty());
    }

    // The folder a path names is the one the shell would list: ".." after a symlink goes up from
    // where the link leads, and the copy's name is the one typed, whatever it ends with.
    void pathNamesTheFolderTheShellWould_data()
    {
        QTest::addColumn<QString>("path"); // under the test's folder
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("copy");
        QTest::newRow("trailing slashes") << "s/RoomLog//"
                                          << "s/RoomLog"
                                          << "Room";
        QTest::newRow("ending in a dot") << "s/RoomLog/."
                                         << "s/RoomLog"
                                         << "Room";
        QTest::newRow("linked folder keeps its name") << "s/HallLog/"
                                                      << "s/HallLog"
                                                      << "Hall";
        QTest::newRow("up from a link") << "s/Far/../RoomLog"
                                        << "far/RoomLog"
                                        << "Room";
        QTest::newRow("up from a link, a day named") << "s/Far/../RoomLog/240301.txt"
                                                     << "far/RoomLog"
                                                     << "Room";
        QTest::newRow("up, ending in ..") << "far/RoomLog/sub/.."
                                          << "far/RoomLog"
                                          << "Room";
        QTest::newRow("up to a linked folder") << "s/Far/../../s/HallLog"
                                               << "s/HallLog"
                                               << "Hall";
        QTest::newRow("up to a linked folder, a day named") << "s/Far/../../s/HallLog/240301.txt"
                                                            << "s/HallLog"
                                                            << "Hall";
    }
    void pathNamesTheFolderTheShellWould()
    {
        QFETCH(QString, path);
        QFETCH(QString, folder);
        QFETCH(QString, copy);
        QTemporaryDir dir;
        const QString base = QFileInfo(dir.path()).canonicalFilePath();
        for (const char *made : {"s/RoomLog", "far/deep", "far/RoomLog/sub", "hall"})
            QVERIFY(QDir(base).mkpath(QLatin1String(made)));
        for (const char *day : {"s/RoomLog/240301.txt", "far/RoomLog/240301.txt", "hall/240301.txt"})
            QVERIFY(support::writeFile(base + QLatin1Char('/') + QLatin1String(day), {}));
        QVERIFY(QFile::link(base + QStringLiteral("/far/deep"), base + QStringLiteral("/s/Far")));
        QVERIFY(QFile::link(base + QStringLiteral("/hall"), base + QStringLiteral("/s/HallLog")));
        const QString before = QDir::currentPath();
        QDir::setCurrent(base);
        const LogSource source = LogSource::forPath(path);
        QDir::setCurrent(before);
        QCOMPARE(source.folder, base + QLatin1Char('/') + folder);
        QCOMPARE(source.copy, copy);
    }

    void weekOfAFolderHoldsSevenDaysWithAHole()
    {
        const RangeLog week = readRange(fixture(QStringLiteral("week")), QDate(2024, 3, 10), Span::Week);
        QCOMPARE(week.days.size(), 7);
        QCOMPARE(week.first(), QDate(2024, 3, 4));
        QCOMPARE(week.samples.size(), 6 * 12);
        for (int d = 0; d < 7; ++d) {
            const RangeDay &day = week.days[d];
            QCOMPARE(day.date, QDate(2024, 3, 4).addDays(d));
            QCOMPARE(day.present, d != 3);
            QCOMPARE(day.count, d == 3 ? 0 : 12);
            // Each day's samples lie within its own stretch of the axis.
            for (qsizetype i = day.first; i < day.first + day.count; ++i)
                QVERIFY(week.samples[i].minute / MinutesPerDay == d);
        }
        // The missing Thursday is the only hole: from Wednesday's last sample to Friday's first.
        const QList<Gap> gaps = findGaps(week.samples);
        QCOMPARE(gaps.size(), 1);
        QCOMPARE(gaps[0].from, 2 * MinutesPerDay + 22 * 60);
        QCOMPARE(gaps[0].to, 4 * MinutesPerDay);

        // A month reaches back to the same day of the month before; a day is the end day alone.
        const RangeLog month = readRange(fixture(QStringLiteral("week")), QDate(2024, 3, 10), Span::Month);
        QCOMPARE(month.first(), QDate(2024, 2, 11));
        QCOMPARE(month.days.size(), 29);
        QCOMPARE(month.samples.size(), 6 * 12);
        QCOMPARE(month.samples.first().minute, 22 * MinutesPerDay);
        QCOMPARE(readRange(fixture(QStringLiteral("week")), QDate(2024, 3, 7), Span::Day).samples.size(), 0);
    }

    void figuresOfASmallLogAreExact()
    {
        // Ten samples around a hole from 08:30 to 10:00; two share the 08:10 stamp; one has the
        // set-points reversed, one the 0 to 0 band of set-points not yet reported.
        const RangeLog range = readFileRange(fixture(QStringLiteral("figures.txt")));
        QCOMPARE(range.samples.size(), 10);
        const Figures f = figuresFor(range.samples, findGaps(range.samples));
        QCOMPARE(f.samples, 10);
        QCOMPARE(f.temperature.min, 16.0f);
        QCOMPARE(f.temperature.max, 26.5f);
        QCOMPARE(f.temperature.mean, 21.4);
        QCOMPARE(f.temperature.minutesBelow,
                 6.0); // 17.5 from 08:05 to 08:10, 19 for the minute before the hole
        QCOMPARE(f.temperature.minutesAbove, 7.5); // 26.5 for half of 08:10-08:15, 23 over 20..22 for 5
        QCOMPARE(f.humidity.min, 39.0f);
        QCOMPARE(f.humidity.max, 70.0f);
        QCOMPARE(f.humidity.mean, 53.5);
        QCOMPARE(f.humidity.minutesBelow, 2.5);  // 39 for the other half of 08:10-08:15
        QCOMPARE(f.humidity.minutesAbove, 10.0); // 61 for 5, 65 from 10:00 to 10:05; not 70 at 0..0

        const Figures none = figuresFor({}, {});
        QCOMPARE(none.samples, 0);
    }

    // The monitor opens, appends one line and closes, every few seconds; the range takes up
    // each line in place and reads afresh only what it cannot add to.
    void rangeTakesUpWhatTheMonitorAppends()
    {
        QTemporaryDir dir;
        const auto append = [&](const QString &name, const QByteArray &bytes) {
            QVERIFY(support::appendFile(dir.filePath(name), bytes));
        };
        const auto line = [](int hour, float t) {
            return quorvane::log::logLine(QTime(hour, 0), {0, t, 18, 25, 50, 40, 60});
        };
        append(QStringLiteral("240302.txt"), line(1, 20) + line(2, 21));
        RangeLog range = readRange(dir.path(), QDate(2024, 3, 3), Span::Week);
        QCOMPARE(range.samples.size(), 2);
        QVERIFY(!refreshRange(range));

        // A whole line and half of the next: the half waits for its end.
        const QByteArray next = line(4, 23);
        append(QStringLiteral("240302.txt"), line(3, 22) + next.left(9));
        QVERIFY(refreshRange(range));
        QCOMPARE(range.samples.size(), 3);
        append(QStringLiteral("240302.txt"), next.mid(9));
        QVERIFY(refreshRange(range));
        QCOMPARE(range.samples.size(), 4);
        QCOMPARE(range.samples.last().temperature, 23.0f);
        QCOMPARE(range.days.last().skipped + range.days[5].skipped, 0);

        // After midnight the next day's file starts, later on the axis.
        append(QStringLiteral("240303.txt"), line(0, 24));
        QVERIFY(refreshRange(range));
        QCOMPARE(range.samples.size(), 5);
        QCOMPARE(range.samples.last().minute, 6 * MinutesPerDay);

        // An earlier day written to, or a file cut short, is read again from the start.
        append(QStringLiteral("240301.txt"), line(5, 19));
        QVERIFY(refreshRange(range));
        QCOMPARE(range.samples.size(), 6);
        QCOMPARE(range.samples.first().minute, 4 * MinutesPerDay + 5 * 60);
        QVERIFY(support::writeFile(dir.filePath(QStringLiteral("240302.txt")), line(9, 30)));
        QVERIFY(refreshRange(range));
        QCOMPARE(range.samples.size(), 3);
        QCOMPARE(range.samples[1].temperature, 30.0f);
        QVERIFY(QFile::remove(dir.filePath(QStringLiteral("240303.txt"))));
        QVERIFY(refreshRange(range));
        QCOMPARE(range.samples.size(), 2);
        QVERIFY(!range.days.last().present);

        // Replaced by a longer file (an editor's save): not taken for lines added to the old one.
        QVERIFY(support::writeFile(dir.filePath(QStringLiteral("new.txt")),
                                   line(10, 31) + line(11, 32) + line(12, 33)));
        QVERIFY(QFile::remove(dir.filePath(QStringLiteral("240302.txt"))));
        QVERIFY(QFile::rename(dir.filePath(QStringLiteral("new.txt")),
                              dir.filePath(QStringLiteral("240302.txt"))));
        QVERIFY(refreshRange(range));
        QCOMPARE(range.samples.size(), 4);
        QCOMPARE(range.samples[1].temperature, 31.0f);
        QCOMPARE(range.samples[3].temperature, 33.0f);

        // A value corrected by hand, the file no longer or shorter than before: read again all the same.
        {
            QFile f(dir.filePath(QStringLiteral("240302.txt")));
            const QDateTime before = QFileInfo(f).lastModified();
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.seek(line(10, 31).size()));
            QCOMPARE(f.write(line(11, 39)), line(11, 39).size());
            QVERIFY(f.flush()); // within the millisecond of the last write, as a quick edit may be
            QVERIFY(f.setFileTime(before.addSecs(1), QFileDevice::FileModificationTime));
        }
        QVERIFY(!rangeIsCurrent(range));
        QVERIFY(refreshRange(range));
        QCOMPARE(range.samples.size(), 4);
        QCOMPARE(range.samples[2].temperature, 39.0f);
    }

    // A preallocated or zero-filled file: a stretch of 33 MB without a line end, made sparse. It
    // is one damaged line, read once; the samples on either side of it are all there.
    void longStretchWithoutALineEndIsOneDamagedLine()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("240302.txt"));
        const auto line = [](int minute) {
            return quorvane::log::logLine(QTime(minute / 60, minute % 60), {0, 20.5f, 18, 25, 50, 40, 60});
        };
        const auto append = [&](const QByteArray &bytes) { QVERIFY(support::appendFile(file, bytes)); };
        const auto zeros = [&](qint64 bytes) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.resize(f.size() + bytes));
        };
        append(line(1) + line(2));
        zeros(33 << 20);

        RangeLog range = readRange(dir.path(), QDate(2024, 3, 2), Span::Day);
        QCOMPARE(range.samples.size(), 2);
        QCOMPARE(range.skipped(), 1);
        QCOMPARE(range.days[0].readTo, QFileInfo(file).size());
        QVERIFY(rangeIsCurrent(range)); // nothing to read again until the file changes
        QVERIFY(!refreshRange(range));

        // The monitor appends after the zeros: its first line ends the stretch, the next is a sample.
        append(line(3) + line(4));
        QVERIFY(refreshRange(range));
        QCOMPARE(range.samples.size(), 3);
        QCOMPARE(range.samples.last().minute, 4);
        QCOMPARE(range.skipped(), 1);
        QVERIFY(rangeIsCurrent(range));

        // Read whole (--csv, --png, a file of another name): everything after the 33 MB as well.
        zeros(40 << 20);
        append("\r\n" + line(5));
        const RangeLog whole = readFileRange(file);
        QCOMPARE(whole.samples.size(), 4);
        QCOMPARE(whole.samples.last().minute, 5);
        QCOMPARE(whole.skipped(), 2);
    }

    void latestDayIsTheOneTheMonitorWrites_data()
    {
        QTest::addColumn<QList<QDate>>("days");
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QDate>("latest");
        const QDate a(2024, 3, 1), b(2024, 3, 2), future(2031, 1, 1);
        QTest::newRow("a day dated later") << QList<QDate>{a, b, future} << b << b;
        QTest::newRow("today has no log yet") << QList<QDate>{a, future} << b << a;
        QTest::newRow("all later") << QList<QDate>{future, future.addDays(1)} << b << future;
        QTest::newRow("none") << QList<QDate>{} << b << QDate();
    }
    void latestDayIsTheOneTheMonitorWrites()
    {
        QFETCH(QList<QDate>, days);
        QFETCH(QDate, today);
        QFETCH(QDate, latest);
        QCOMPARE(latestDay(days, today), latest);
        QTemporaryDir dir;
        for (QDate day : days)
            QVERIFY(support::writeFile(dir.filePath(quorvane::log::logFileName(day)), {}));
        QCOMPARE(logFileFor(dir.path(), today),
                 latest.isValid() ? dir.filePath(quorvane::log::logFileName(latest)) : QString());
    }

    // A day file that cannot be read is no day without samples: it is said with its path and why.
    void unreadableDayIsSaid()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("240302.txt")));
        RangeLog range = readRange(dir.path(), QDate(2024, 3, 2), Span::Week);
        QCOMPARE(range.problems(), QStringList{QStringLiteral("cannot read %1: not a file")
                                                   .arg(dir.filePath(QStringLiteral("240302.txt")))});
        QVERIFY(rangeIsCurrent(range));
        QVERIFY(!refreshRange(range));
        const QString file = dir.filePath(QStringLiteral("240301.txt"));
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.setPermissions(QFileDevice::WriteOwner));
        }
        QFile probe(file);
        if (!probe.open(QIODevice::ReadOnly)) { // a file without read permission, unless run as root
            range = readRange(dir.path(), QDate(2024, 3, 2), Span::Week);
            QCOMPARE(range.problems().size(), 2);
            QVERIFY2(range.problems().first().startsWith(QStringLiteral("cannot read %1: ").arg(file)),
                     qPrintable(range.problems().first()));
        }
        QVERIFY(QFile::remove(file));

        // Day files linked to an archive that is not mounted, or to themselves: not days without a log.
        QVERIFY(QFile::link(QStringLiteral("/nonexistent/240229.txt"),
                            dir.filePath(QStringLiteral("240229.txt"))));
        QVERIFY(QFile::link(QStringLiteral("240227.txt"), dir.filePath(QStringLiteral("240227.txt"))));
        range = readRange(dir.path(), QDate(2024, 3, 2), Span::Week);
        const QStringList problems = range.problems();
        QCOMPARE(problems.size(), 3);
        QCOMPARE(problems[0],
                 QStringLiteral("cannot read %1: a link to 240227.txt: Too many levels of symbolic links")
                     .arg(dir.filePath(QStringLiteral("240227.txt"))));
        QCOMPARE(
            problems[1],
            QStringLiteral("cannot read %1: a link to /nonexistent/240229.txt: No such file or directory")
                .arg(dir.filePath(QStringLiteral("240229.txt"))));
        QVERIFY(rangeIsCurrent(range));
        QVERIFY(!refreshRange(range));
    }

    // The holes and figures kept up to date line by line are those of the whole range read at
    // once, also when a line shares the last minute stamp, a hole opens, or the usual step moves.
    void tallyAddsUpAsTheWholeRange()
    {
        QList<Sample> all;
        const int minutes[] = {0,  0,  0,  1,  1,  2,  2,  2,  3,  9,   9,   10, 10,
                               11, 40, 40, 41, 41, 42, 43, 44, 44, 100, 100, 101};
        for (int i = 0; i < int(std::size(minutes)); ++i) {
            const float t = 15.0f + float((i * 7) % 13);
            const float h = 35.0f + float((i * 5) % 31);
            all << Sample{minutes[i], t, 18, 25, h, 40, 60};
        }
        all[5].tempLow = all[5].tempHigh = all[5].humLow = all[5].humHigh = 0; // no set-points yet
        for (const int chunk : {1, 2, 3, 7}) {
            Tally tally;
            QList<Sample> growing;
            int afresh = 0;
            for (qsizetype i = 0; i < all.size(); i += chunk) {
                growing += all.mid(i, chunk);
                if (!tally.extend(growing)) {
                    tally = Tally();
                    QVERIFY(tally.extend(growing));
                    ++afresh;
                }
                const QList<Gap> gaps = findGaps(growing);
                QCOMPARE(tally.gaps().size(), gaps.size());
                for (qsizetype g = 0; g < gaps.size(); ++g)
                    QCOMPARE(std::pair(tally.gaps()[g].from, tally.gaps()[g].to),
                             std::pair(gaps[g].from, gaps[g].to));
                const Figures want = figuresFor(growing, gaps), got = tally.figures();
                QCOMPARE(got.samples, want.samples);
                for (const auto &[a, b] :
                     {std::pair(got.temperature, want.temperature), std::pair(got.humidity, want.humidity)}) {
                    QCOMPARE(a.min, b.min);
                    QCOMPARE(a.max, b.max);
                    QCOMPARE(a.mean, b.mean);
                    QCOMPARE(a.minutesBelow, b.minutesBelow);
                    QCOMPARE(a.minutesAbove, b.minutesAbove);
                }
            }
            QVERIFY(afresh < all.size() / chunk); // most lines are taken up where they are
        }
        // A line earlier than the last (a clock set back) is not added on: tally afresh.
        Tally tally;
        QVERIFY(tally.extend(all.mid(0, 10)));
        QList<Sample> back = all.mid(0, 10);
        back << Sample{1, 20, 18, 25, 50, 40, 60};
        QVERIFY(!tally.extend(back));
    }

    // Paging back and forth takes the days kept; a day whose file changed is read again.
    void keptDaysAreTakenUntilTheirFileChanges()
    {
        QTemporaryDir dir;
        const auto write = [&](const QString &name, const QByteArray &bytes) {
            QVERIFY(support::appendFile(dir.filePath(name), bytes));
        };
        const auto line = [](int hour, float t) {
            return quorvane::log::logLine(QTime(hour, 0), {0, t, 18, 25, 50, 40, 60});
        };
        write(QStringLiteral("240301.txt"), line(1, 20) + line(2, 21));
        write(QStringLiteral("240303.txt"), line(5, 22));
        DayCache cache;
        const RangeLog first = readRange(dir.path(), QDate(2024, 3, 3), Span::Week, &cache);
        QCOMPARE(first.samples.size(), 3);
        QVERIFY(cache.holds(dir.filePath(QStringLiteral("240301.txt"))));
        QCOMPARE(cache.samples(), 3);

        // Kept days come back where the new range puts them.
        const RangeLog second = readRange(dir.path(), QDate(2024, 3, 4), Span::Week, &cache);
        QCOMPARE(second.samples.size(), 3);
        QCOMPARE(second.samples.first().minute, 3 * MinutesPerDay + 60); // from Tuesday 27 February
        QCOMPARE(second.samples.last().minute, 5 * MinutesPerDay + 5 * 60);
        QCOMPARE(second.days[5].count, 1);
        QCOMPARE(second.days[5].first, 2);

        // A changed file is read again, not taken from what was kept.
        write(QStringLiteral("240301.txt"), line(3, 30));
        const RangeLog third = readRange(dir.path(), QDate(2024, 3, 3), Span::Week, &cache);
        QCOMPARE(third.samples.size(), 4);
        QCOMPARE(third.samples[2].temperature, 30.0f);

        // So is one a value was corrected in by hand, the same size and only its time telling.
        {
            QFile f(dir.filePath(QStringLiteral("240303.txt")));
            const QDateTime before = QFileInfo(f).lastModified();
            QVERIFY(f.open(QIODevice::ReadWrite));
            QCOMPARE(f.write(line(5, 29)), line(5, 22).size());
            QVERIFY(f.flush());
            QVERIFY(f.setFileTime(before.addSecs(1), QFileDevice::FileModificationTime));
        }
        const RangeLog fourth = readRange(dir.path(), QDate(2024, 3, 3), Span::Week, &cache);
        QCOMPARE(fourth.samples.size(), 4);
        QCOMPARE(fourth.samples.last().temperature, 29.0f);

        // And one put back with the time it had (cp -p, a backup restored): the same size and the
        // same modification time, only the change of its status telling.
        {
            QFile f(dir.filePath(QStringLiteral("240303.txt")));
            const QDateTime before = QFileInfo(f).lastModified();
            QTest::qWait(20);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QCOMPARE(f.write(line(5, 27)), line(5, 29).size());
            QVERIFY(f.flush());
            QVERIFY(f.setFileTime(before, QFileDevice::FileModificationTime));
            f.close();
            QCOMPARE(QFileInfo(f).lastModified(), before);
        }
        const RangeLog fifth = readRange(dir.path(), QDate(2024, 3, 3), Span::Week, &cache);
        QCOMPARE(fifth.samples.last().temperature, 27.0f);
        QVERIFY(rangeIsCurrent(fifth));
        QVERIFY(!rangeIsCurrent(fourth));

        // Bounded: the day used longest ago goes first.
        DayCache small(2);
        (void)readRange(dir.path(), QDate(2024, 3, 3), Span::Week, &small);
        QVERIFY(small.samples() <= 2);
        QVERIFY(small.holds(dir.filePath(QStringLiteral("240303.txt"))));
    }

    // The days the clocks change, in a zone that has them: the autumn day has 25 hours and the
    // samples of its repeated hour follow each other in the order logged, also when they are
    // taken up line by line; the spring day has 23, with no hole for the hour that never was.
    // The CSV tells the two passes apart by their offsets.
    void clockChangeDaysRunOnARealTimeAxis()
    {
        const ScopedZone zone("Europe/Berlin");
        const QString why = ScopedZone::berlinTookEffect();
        QVERIFY2(why.isEmpty(), qPrintable(why));

        QTemporaryDir dir;
        // Every ten minutes as the clock read it, 02:00 to 02:50 twice, the temperature rising
        // with each line.
        QList<int> clockMinutes;
        for (int minute = 0; minute < 180; minute += 10)
            clockMinutes << minute;
        for (int minute = 120; minute < MinutesPerDay; minute += 10)
            clockMinutes << minute;
        QList<QByteArray> autumnLines;
        float t = 10;
        for (int minute : clockMinutes) {
            autumnLines << quorvane::log::logLine(QTime(minute / 60, minute % 60), {0, t, 5, 40, 50, 40, 60});
            t += 0.1f;
        }
        const QString file = dir.filePath(QStringLiteral("241027.txt"));
        QVERIFY(support::writeFile(file, autumnLines.join()));

        const RangeLog day = readRange(dir.path(), QDate(2024, 10, 27), Span::Day);
        QCOMPARE(day.minutes(), 25 * 60);
        QCOMPARE(day.samples.size(), autumnLines.size());
        for (qsizetype i = 1; i < day.samples.size(); ++i) {
            QCOMPARE(day.samples[i].minute - day.samples[i - 1].minute, 10); // evenly, in the order logged
            QVERIFY(day.samples[i].temperature > day.samples[i - 1].temperature);
        }
        QVERIFY(findGaps(day.samples).isEmpty());
        QCOMPARE(day.clockAt(day.samples[12].minute).minute, 120); // the first 02:00
        QCOMPARE(day.clockAt(day.samples[12].minute).offset, 7200);
        QCOMPARE(day.clockAt(day.samples[18].minute).minute, 120); // the second
        QCOMPARE(day.clockAt(day.samples[18].minute).offset, 3600);

        // Followed as the monitor writes it: the same places, no hole in the repeated hour.
        QVERIFY(support::writeFile(file, autumnLines[0]));
        RangeLog followed = readRange(dir.path(), QDate(2024, 10, 27), Span::Week);
        for (qsizetype i = 1; i < autumnLines.size(); ++i) {
            QVERIFY(support::appendFile(file, autumnLines[i]));
            QVERIFY(refreshRange(followed));
        }
        QCOMPARE(followed.samples.size(), day.samples.size());
        QCOMPARE(followed.samples.last().minute - followed.days.last().start, day.samples.last().minute);
        QVERIFY(findGaps(followed.samples).isEmpty());

        QBuffer csv;
        QVERIFY(csv.open(QIODevice::WriteOnly));
        QVERIFY(writeCsv(day, csv));
        const QList<QByteArray> rows = csv.data().split('\n');
        QCOMPARE(rows[13].left(22), QByteArray("2024-10-27T02:00+02:00"));
        QCOMPARE(rows[18].left(22), QByteArray("2024-10-27T02:50+02:00"));
        QCOMPARE(rows[19].left(22), QByteArray("2024-10-27T02:00+01:00"));
        QCOMPARE(rows[25].left(22), QByteArray("2024-10-27T03:00+01:00"));

        // Spring: 01:50 and 03:00 are ten minutes apart on a 23-hour day.
        QByteArray spring;
        for (int minute = 0; minute < MinutesPerDay; minute += 10)
            if (minute < 120 || minute >= 180)
                spring +=
                    quorvane::log::logLine(QTime(minute / 60, minute % 60), {0, 20, 18, 25, 50, 40, 60});
        QFile springFile(dir.filePath(QStringLiteral("240331.txt")));
        QVERIFY(springFile.open(QIODevice::WriteOnly));
        springFile.write(spring);
        springFile.close();
        const RangeLog week = readRange(dir.path(), QDate(2024, 4, 1), Span::Week);
        QCOMPARE(week.minutes(), 7 * MinutesPerDay - 60);
        QCOMPARE(week.days[6].start, 6 * MinutesPerDay - 60); // the day after starts an hour early
        QVERIFY(findGaps(week.samples).isEmpty());
        const qsizetype at =
            std::find_if(week.samples.begin(), week.samples.end(),
                         [&](const Sample &s) { return s.minute >= week.days[5].start + 110; }) -
            week.samples.begin();
        QCOMPARE(week.samples[at + 1].minute - week.samples[at].minute, 10);
        QCOMPARE(week.clockAt(week.samples[at + 1].minute).minute, 180);
    }
};

QTEST_GUILESS_MAIN(TestTrendLog)
#include "tst_trendlog.moc"

// Reading a day's log back: which lines are samples, where the holes are, which file a folder
// stands for.
#include "log/logline.h"
#include "trendlog.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorvane::trend;

namespace {

QString fixture(const QString &name) { return qEnvironmentVariable("QUORVANE_TREND_FIXTURES") + QLatin1Char('/') + name; }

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
        QTest::newRow("as the monitor writes it") << QByteArray("\"14:05\",21.5,18,25,48.2,40,60\r\n") << true;
        QTest::newRow("LF only, negative, exponent") << QByteArray("\"00:00\",-3.5,-5,1E+1,0,0,100\n") << true;
        QTest::newRow("last minute of the day") << QByteArray("\"23:59\",1,2,3,4,5,6") << true;
        QTest::newRow("comma decimal") << QByteArray("\"14:05\",21,5,18,25,48,40,60\r\n") << false;
        QTest::newRow("six fields") << QByteArray("\"14:05\",21.5,18,25,48.2,40\r\n") << false;
        QTest::newRow("hour 24") << QByteArray("\"24:00\",21.5,18,25,48.2,40,60\r\n") << false;
        QTest::newRow("minute 60") << QByteArray("\"12:60\",21.5,18,25,48.2,40,60\r\n") << false;
        QTest::newRow("time unquoted") << QByteArray("14:05,21.5,18,25,48.2,40,60\r\n") << false;
        QTest::newRow("time without leading zero") << QByteArray("\"4:05\",21.5,18,25,48.2,40,60\r\n") << false;
        QTest::newRow("word for a value") << QByteArray("\"14:05\",warm,18,25,48.2,40,60\r\n") << false;
        QTest::newRow("infinite value") << QByteArray("\"14:05\",inf,18,25,48.2,40,60\r\n") << false;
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
        const DayLog day = parseDayLog(quorvane::log::logLine(QTime(14, 5, 59), readings)
                                       + quorvane::log::logLine(QTime(0, 0), {0, -0.5f, -1, 1e6f, 100, 0, 100}));
        QCOMPARE(day.skipped, 0);
        QCOMPARE(day.samples.size(), 2);
        const Sample &s = day.samples[1];
        QCOMPARE(s.minute, 14 * 60 + 5);
        QCOMPARE(QList<double>({s.temperature, s.tempLow, s.tempHigh, s.humidity, s.humLow, s.humHigh}),
                 QList<double>({21.5, 18, 25.5, 48.2, 40, 60}));
        QCOMPARE(day.samples[0].tempHigh, 1e6);
    }

    void damagedFixtureKeepsItsGoodSamples()
    {
        QString error;
        const DayLog day = readDayLog(fixture(QStringLiteral("damaged.txt")), &error);
        QVERIFY(error.isEmpty());
        QCOMPARE(day.skipped, 8);
        QCOMPARE(day.samples.size(), 3);
        QCOMPARE(day.samples[1].minute, 8 * 60 + 1);
        QCOMPARE(day.samples[1].temperature, 21.6);
        QCOMPARE(day.samples[1].humidity, 48.1);
        const Sample &last = day.samples[2];
        QCOMPARE(last.minute, 8 * 60 + 9);
        QCOMPARE(last.tempHigh, 10.0);
        QCOMPARE(last.humLow, 0.0);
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
        QCOMPARE(logFileFor(dir.filePath(QStringLiteral("231231.txt"))), dir.filePath(QStringLiteral("231231.txt")));
        QCOMPARE(logFileFor(dir.filePath(QStringLiteral("missing.txt"))), QString());
        QTemporaryDir empty;
        QCOMPARE(logFileFor(empty.path()), QString());

        QString error;
        const DayLog none = readDayLog(dir.filePath(QStringLiteral("missing.txt")), &error);
        QVERIFY(error.contains(QStringLiteral("missing.txt")));
        QVERIFY(none.samples.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestTrendLog)
#include "tst_trendlog.moc"

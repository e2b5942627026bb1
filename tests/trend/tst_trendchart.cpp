// What the trend shows: the program's PNG of a fixture day, read back pixel by pixel, and the
// window's readout under the pointer.
#include "log/logline.h"
#include "trendwindow.h"
#include "support/files.h"
#include "support/germanlocale.h"

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

using namespace quorvane::trend;

namespace {

QString fixture(const QString &name) { return qEnvironmentVariable("QUORVANE_TREND_FIXTURES") + QLatin1Char('/') + name; }

bool near(QRgb pixel, const QColor &colour, int tolerance = 40)
{
    return std::abs(qRed(pixel) - colour.red()) + std::abs(qGreen(pixel) - colour.green())
               + std::abs(qBlue(pixel) - colour.blue())
        <= tolerance;
}

// A light tint of the colour: what the set-point band is filled with.
bool tint(QRgb pixel, const QColor &colour)
{
    const int r = qRed(pixel), g = qGreen(pixel), b = qBlue(pixel);
    if (r == g && g == b)
        return false; // white, grey grid, hole
    return std::min({r, g, b}) > 150 && r + g + b < 3 * 250
        && (colour.red() > colour.blue() ? r > b + 20 : b > r + 20);
}

struct Seen {
    int firstColumn = -1, lastColumn = -1;          // where the series appears at all
    QList<int> rows(const QImage &image, int x, const QColor &colour, int top, int bottom) const
    {
        QList<int> out;
        for (int y = top; y <= bottom; ++y)
            if (near(image.pixel(x, y), colour))
                out << y;
        return out;
    }
};

} // namespace

class TestTrendChart : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

    // Runs the program as a user would, with no display; returns its stderr.
    QString run(const QStringList &arguments, int *exitCode, QString *standardOutput = nullptr,
                bool german = false)
    {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (german)
            env = germanlocale::environment(env);
        env.remove(QStringLiteral("QT_QPA_PLATFORM")); // --png must choose offscreen by itself
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        program.setProcessEnvironment(env);
        program.start(support::programUnderTest("QUORVANE_TREND"), arguments);
        if (!program.waitForFinished(30000)) {
            program.kill();
            program.waitForFinished(5000);
            *exitCode = -1;
            return QStringLiteral("did not finish");
        }
        *exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
        if (standardOutput)
            *standardOutput = QString::fromLocal8Bit(program.readAllStandardOutput());
        return QString::fromLocal8Bit(program.readAllStandardError());
    }

private slots:
    void flatDayShowsAtItsValueInsideItsBandAndNotInTheHole_data()
    {
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("low");
        QTest::addColumn<double>("high");
        QTest::addColumn<bool>("upper"); // which panel
        QTest::newRow("temperature") << TemperatureColour << 20.0 << 18.0 << 25.0 << true;
        QTest::newRow("humidity") << HumidityColour << 50.0 << 40.0 << 60.0 << false;
    }

    void flatDayShowsAtItsValueInsideItsBandAndNotInTheHole()
    {
        QFETCH(QColor, colour);
        QFETCH(double, value);
        QFETCH(double, low);
        QFETCH(double, high);
        QFETCH(bool, upper);

        const QString png = dir.filePath(QStringLiteral("flat.png"));
        int exitCode = 0;
        const QString err = run({QStringLiteral("--png"), png, QStringLiteral("--size"), QStringLiteral("960x540"),
                                 fixture(QStringLiteral("240301.txt"))},
                                &exitCode);
        QCOMPARE(exitCode, 0);
        QVERIFY2(!err.contains(QStringLiteral("skipped")), qPrintable(err));
        const QImage image(png);
        QCOMPARE(image.size(), QSize(960, 540));
        const int top = upper ? 0 : image.height() / 2, bottom = upper ? image.height() / 2 : image.height() - 1;

        // Where the series is drawn at all: the day's first and last samples, 00:00 and 23:50.
        Seen seen;
        for (int x = 0; x < image.width(); ++x)
            if (!seen.rows(image, x, colour, top, bottom).isEmpty()) {
                if (seen.firstColumn < 0)
                    seen.firstColumn = x;
                seen.lastColumn = x;
            }
        QVERIFY(seen.firstColumn >= 0);
        const auto column = [&](int minute) {
            return seen.firstColumn + (seen.lastColumn - seen.firstColumn) * minute / (23 * 60 + 50);
        };

        // At 06:00 and at 18:00 the flat series sits where its value falls in the band.
        for (int minute : {6 * 60, 18 * 60}) {
            const int x = column(minute);
            QList<int> band;
            for (int y = top; y <= bottom; ++y)
                if (tint(image.pixel(x, y), colour))
                    band << y;
            const QList<int> series = seen.rows(image, x, colour, top, bottom);
            QVERIFY2(!band.isEmpty() && !series.isEmpty(), qPrintable(QStringLiteral("column %1").arg(x)));
            const double bandTop = band.first(), bandBottom = band.last() + 1;
            const double expected = bandTop + (high - value) / (high - low) * (bandBottom - bandTop);
            const double centre = (series.first() + series.last() + 1) / 2.0;
            QVERIFY2(std::abs(centre - expected) <= 2.0,
                     qPrintable(QStringLiteral("series at %1, expected %2").arg(centre).arg(expected)));
            QVERIFY(series.last() - series.first() <= 4); // a line, not a smear
        }

        // Nothing is drawn in the hole from 10:00 to 14:00, neither series nor band.
        for (int minute = 10 * 60 + 10; minute <= 13 * 60 + 50; minute += 10) {
            const int x = column(minute);
            for (int y = top; y <= bottom; ++y) {
                QVERIFY2(!near(image.pixel(x, y), colour) && !tint(image.pixel(x, y), colour),
                         qPrintable(QStringLiteral("drawn at %1,%2 in the hole").arg(x).arg(y)));
            }
        }
    }

    void damagedLogStillDrawsAndCountsItsBadLines()
    {
        const QString png = dir.filePath(QStringLiteral("damaged.png"));
        int exitCode = 0;
        const QString err = run({QStringLiteral("--png"), png, fixture(QStringLiteral("damaged.txt"))}, &exitCode);
        QCOMPARE(exitCode, 0);
        QVERIFY2(err.contains(QStringLiteral("damaged.txt: 8 damaged lines skipped")), qPrintable(err));
        const QImage image(png);
        QCOMPARE(image.size(), QSize(1200, 600));
        bool drawn = false;
        for (int y = 0; y < image.height() && !drawn; ++y)
            for (int x = 0; x < image.width() && !drawn; ++x)
                drawn = near(image.pixel(x, y), TemperatureColour, 10);
        QVERIFY(drawn);
    }

    void folderAndBadArgumentsAnswerAsAUserExpects()
    {
        int exitCode = 0;
        QString err = run({QStringLiteral("--png"), dir.filePath(QStringLiteral("folder.png")),
                           qEnvironmentVariable("QUORVANE_TREND_FIXTURES")},
                          &exitCode);
        QCOMPARE(exitCode, 0); // the folder's latest day: 240301.txt
        QVERIFY(QImage(dir.filePath(QStringLiteral("folder.png"))).width() == 1200);

        err = run({QStringLiteral("--png"), dir.filePath(QStringLiteral("x.png")), dir.filePath(QStringLiteral("none"))},
                  &exitCode);
        QCOMPARE(exitCode, 1);
        QVERIFY2(err.contains(QStringLiteral("no daily log")), qPrintable(err));

        err = run({QStringLiteral("--png"), dir.filePath(QStringLiteral("x.png")), QStringLiteral("--size"),
                   QStringLiteral("wide"), fixture(QStringLiteral("240301.txt"))},
                  &exitCode);
        QCOMPARE(exitCode, 2);
    }

    // What --csv and --png read is the whole file, and what they cannot read they say, never
    // giving fewer rows with exit 0.
    void csvReadsEverythingOrSaysWhy()
    {
        QTemporaryDir logs;
        const auto line = [](int minute, float t) {
            return quorvane::log::logLine(QTime(minute / 60, minute % 60), {0, t, 18, 25, 50, 40, 60});
        };
        const auto write = [&](const QString &name, const QByteArray &bytes, qint64 zeros = 0, const QByteArray &after = {}) {
            QFile f(logs.filePath(name));
            QVERIFY(QDir().mkpath(QFileInfo(f).path()));
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(bytes), bytes.size());
            QVERIFY(f.resize(f.size() + zeros)); // sparse: a preallocated file
            QVERIFY(f.seek(f.size()));
            QCOMPARE(f.write(after), after.size());
        };
        int exitCode = 0;
        QString out;

        // 33 MB without a line end, and samples after it.
        write(QStringLiteral("long.txt"), line(600, 20.5f), 33 << 20, "\r\n" + line(601, 21.5f) + line(602, 22.5f));
        QString err = run({QStringLiteral("--csv"), QStringLiteral("-"), logs.filePath(QStringLiteral("long.txt"))},
                          &exitCode, &out);
        QCOMPARE(exitCode, 0);
        QCOMPARE(out.split(QStringLiteral("\r\n")).mid(1),
                 QStringList({QStringLiteral("2000-01-01T10:00,20.5,18,25,50,40,60"),
                              QStringLiteral("2000-01-01T10:01,21.5,18,25,50,40,60"),
                              QStringLiteral("2000-01-01T10:02,22.5,18,25,50,40,60"), QString()}));
        QVERIFY2(err.contains(QStringLiteral("long.txt: 1 damaged line skipped")), qPrintable(err));

        // A day dated later (a PC clock set wrong once) is not the latest: the day the monitor writes is.
        write(QStringLiteral("roomLog/240301.txt"), line(600, 20.5f));
        write(QStringLiteral("roomLog/991231.txt"), line(700, 30));
        err = run({QStringLiteral("--csv"), QStringLiteral("-"), logs.filePath(QStringLiteral("roomLog"))}, &exitCode, &out);
        QCOMPARE(exitCode, 0);
        QCOMPARE(out.split(QStringLiteral("\r\n")).value(1), QStringLiteral("2024-03-01T10:00,20.5,18,25,50,40,60"));

        // A day that cannot be read: said with the file and the reason, nothing written, exit 1.
        QVERIFY(QDir().mkpath(logs.filePath(QStringLiteral("roomLog/240302.txt"))));
        for (const QString &option : {QStringLiteral("--csv"), QStringLiteral("--png")}) {
            const QString output = logs.filePath(QStringLiteral("out"));
            err = run({option, output, QStringLiteral("--range"), QStringLiteral("week"), QStringLiteral("--end"),
                       QStringLiteral("240302"), logs.filePath(QStringLiteral("roomLog"))},
                      &exitCode);
            QCOMPARE(exitCode, 1);
            QVERIFY2(err.contains(QStringLiteral("quorvane-trend: cannot read %1: not a file")
                                      .arg(logs.filePath(QStringLiteral("roomLog/240302.txt")))),
                     qPrintable(err));
            QVERIFY(!QFile::exists(output));
        }
    }

    // A full disk (here a file size limit, which fails a write the same way) or a full standard
    // output is said with the reason, and no half file is left in the target's place.
    void fullDiskIsSaidWithItsReason()
    {
        QTemporaryDir logs;
        QByteArray day;
        for (int minute = 0; minute < MinutesPerDay; ++minute)
            day += quorvane::log::logLine(QTime(minute / 60, minute % 60), {0, 20.5f, 18, 25, 50, 40, 60});
        const QString file = logs.filePath(QStringLiteral("day.txt"));
        QVERIFY(support::writeFile(file, day));
        for (const QString &option : {QStringLiteral("--csv"), QStringLiteral("--png")}) {
            const QString output = logs.filePath(QStringLiteral("out"));
            QProcess program;
            program.setProcessChannelMode(QProcess::SeparateChannels);
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
            program.setProcessEnvironment(env);
            // 8 blocks (of 512 or 1024 bytes, as the shell counts): less than either file; SIGXFSZ ignored,
            // so the write fails instead.
            program.start(QStringLiteral("/bin/sh"),
                          {QStringLiteral("-c"),
                           QStringLiteral("ulimit -f 8 && trap '' XFSZ && exec \"$0\" \"$@\""),
                           support::programUnderTest("QUORVANE_TREND"), option, output, file});
            QVERIFY(program.waitForFinished(30000));
            const QString err = QString::fromLocal8Bit(program.readAllStandardError());
            QCOMPARE(program.exitCode(), 1);
            QVERIFY2(
                err.contains(QStringLiteral("quorvane-trend: cannot write %1: File too large").arg(output)),
                qPrintable(err));
            QVERIFY(!QFile::exists(output));
        }
        QProcess program;
        program.setStandardOutputFile(QStringLiteral("/dev/full"));
        program.start(support::programUnderTest("QUORVANE_TREND"),
                      {QStringLiteral("--csv"), QStringLiteral("-"), file});
        QVERIFY(program.waitForFinished(30000));
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        QCOMPARE(program.exitCode(), 1);
        QVERIFY2(err.contains(
                     QStringLiteral("quorvane-trend: cannot write standard output: No space left on device")),
                 qPrintable(err));
    }

    // A name that is not UTF-8 (a disk from an older system) cannot be opened through Qt: said,
    // never read as a folder without logs and answered with an empty CSV.
    void pathThatIsNotUtf8IsSaid_data()
    {
        QTest::addColumn<QString>("script"); // run in a folder holding J\366rgLog/240301.txt
        QTest::addColumn<QString>("named");
        QTest::newRow("from inside the folder") << "cd \"$(printf 'J\\366rgLog')\" && exec \"$0\" --csv - ."
                                                << "J\uFFFDrgLog";
        QTest::newRow("the folder named") << "exec \"$0\" --csv - \"$(printf 'J\\366rgLog')\""
                                          << "J\uFFFDrgLog";
        QTest::newRow("the CSV named") << "exec \"$0\" --csv \"$(printf 'out\\366.csv')\" roomLog"
                                       << "out\uFFFD.csv";
    }
    void pathThatIsNotUtf8IsSaid()
    {
        QFETCH(QString, script);
        QFETCH(QString, named);
        QTemporaryDir logs;
        const QByteArray folder = QFile::encodeName(logs.path()) + "/J\366rgLog";
        QCOMPARE(::mkdir(folder.constData(), 0755), 0);
        const auto remove = qScopeGuard([&] { // out of QTemporaryDir's reach, for the same reason
            ::unlink((folder + "/240301.txt").constData());
            ::rmdir(folder.constData());
        });
        const QByteArray line = quorvane::log::logLine(QTime(10, 0), {0, 21, 18, 25, 50, 40, 60});
        for (const QByteArray &day :
             {folder + "/240301.txt",
              QFile::encodeName(logs.filePath(QStringLiteral("roomLog/240301.txt")))}) {
            QDir().mkpath(QFileInfo(QFile::decodeName(day)).path());
            FILE *f = std::fopen(day.constData(), "wb");
            QVERIFY(f);
            QCOMPARE(std::fwrite(line.constData(), 1, std::size_t(line.size()), f), std::size_t(line.size()));
            std::fclose(f);
        }
        QProcess program;
        program.setWorkingDirectory(logs.path());
        program.start(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"), script, support::programUnderTest("QUORVANE_TREND")});
        QVERIFY(program.waitForFinished(30000));
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        QCOMPARE(program.exitCode(), 1);
        QVERIFY2(err.contains(QStringLiteral("is not UTF-8")), qPrintable(err));
        QVERIFY2(err.contains(named), qPrintable(err));
        QCOMPARE(program.readAllStandardOutput(), QByteArray());
    }

    // Help, and the help after a mistyped option, come without a display (a server, ssh).
    void helpAndWrongOptionsNeedNoDisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("expectedExit");
        QTest::addColumn<bool>("helpOnStdout");
        QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0 << true;
        QTest::newRow("-h with a file") << QStringList{QStringLiteral("-h"), fixture(QStringLiteral("240301.txt"))} << 0
                                        << true;
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--colour"), fixture(QStringLiteral("240301.txt"))}
                                        << 2 << false;
        QTest::newRow("--png without its file") << QStringList{QStringLiteral("--png")} << 2 << false;
        QTest::newRow("nothing to draw") << QStringList{} << 2 << false;
    }
    void helpAndWrongOptionsNeedNoDisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, expectedExit);
        QFETCH(bool, helpOnStdout);
        int exitCode = 0;
        QString out;
        const QString err = run(arguments, &exitCode, &out);
        QCOMPARE(exitCode, expectedExit);
        const QString help = helpOnStdout ? out : err;
        QVERIFY2(help.contains(QStringLiteral("Usage: ")) && help.contains(QStringLiteral("--png <FILE>"))
                     && help.contains(QStringLiteral("FILE|FOLDER"))
                     && help.simplified().contains(QStringLiteral("decimal point is always a point")),
                 qPrintable(QStringLiteral("stdout: %1\nstderr: %2").arg(out, err)));
        QVERIFY2(!err.contains(QStringLiteral("platform plugin")), qPrintable(err));
        if (!helpOnStdout && !arguments.isEmpty())
            QVERIFY2(err.startsWith(QStringLiteral("quorvane-trend: ")), qPrintable(err)); // says what was wrong
    }

    void pointerReadsTheNearestSample()
    {
        TrendChart chart;
        chart.setDay(readDayLog(fixture(QStringLiteral("damaged.txt"))), QStringLiteral("damaged"));
        chart.resize(900, 500);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));

        // The three samples are at 08:00, 08:01 and 08:09: find 08:00 on screen by its colour.
        const QImage before = chart.grab().toImage();
        int x0 = -1;
        for (int x = 0; x < before.width() && x0 < 0; ++x)
            for (int y = 0; y < before.height() / 2; ++y)
                if (near(before.pixel(x, y), TemperatureColour, 10)) {
                    x0 = x;
                    break;
                }
        QVERIFY(x0 > 0);

        QTest::mouseMove(&chart, QPoint(x0 + 1, chart.height() / 3));
        QTRY_COMPARE_WITH_TIMEOUT(chart.readout(), QStringLiteral("08:00  21.5 \u00b0C  48.2 %RH"), 2000);
        // Far right of the day the nearest sample is the last one.
        QTest::mouseMove(&chart, QPoint(chart.width() - 40, chart.height() / 3));
        QTRY_COMPARE_WITH_TIMEOUT(chart.readout(), QStringLiteral("08:09  -3.5 \u00b0C  99.9 %RH"), 2000);
        const QImage after = chart.grab().toImage();
        QVERIFY(after != before); // the pointer line and markers are drawn
        QTest::mouseMove(&chart, QPoint(2, 2)); // over the axis labels: off the chart
        QTRY_COMPARE_WITH_TIMEOUT(chart.readout(), QString(), 2000);
    }

    // The monitor appends a line every sample: the open window shows it without being reopened,
    // keeps its span and the pointer's readout, and moves on to a new day's file after midnight.
    void followsTheLogAsTheMonitorWritesIt()
    {
        QTemporaryDir logs;
        QVERIFY(QDir(logs.path()).mkdir(QStringLiteral("roomLog")));
        const QString folder = logs.filePath(QStringLiteral("roomLog"));
        const auto append = [&](const QString &name, int minute, float t) {
            QVERIFY(support::appendFile(folder + QLatin1Char('/') + name,
                                        quorvane::log::logLine(QTime(minute / 60, minute % 60), {0, t, 18, 25, 50, 40, 60})));
        };
        for (int minute = 8 * 60; minute < 9 * 60; minute += 10)
            append(QStringLiteral("240301.txt"), minute, 21);

        // Given as Tab completion types it: with a slash at the end (twice, by a slip of the hand).
        TrendWindow window(LogSource::forPath(folder + QStringLiteral("//")), Span::Day, QDate());
        window.resize(900, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.end(), QDate(2024, 3, 1));
        QCOMPARE(window.windowTitle(), QStringLiteral("room: 2024-03-01 (Fri) \u2013 Quorvane trend"));
        TrendChart *chart = window.chart();
        QCOMPARE(chart->range().samples.size(), 6);

        // The pointer at the right end of the day reads the latest sample.
        QTest::mouseMove(chart, QPoint(chart->width() - 40, chart->height() / 3));
        QTRY_COMPARE_WITH_TIMEOUT(chart->readout(), QStringLiteral("08:50  21.0 \u00b0C  50.0 %RH"), 2000);

        QSignalSpy changed(&window, &TrendWindow::changed);
        append(QStringLiteral("240301.txt"), 9 * 60, 23.5f);
        QTRY_COMPARE_WITH_TIMEOUT(chart->range().samples.size(), 7, 2000);
        QCOMPARE(chart->range().samples.last().temperature, 23.5f);
        QCOMPARE(chart->figures().temperature.max, 23.5f);
        QCOMPARE(chart->readout(), QStringLiteral("09:00  23.5 \u00b0C  50.0 %RH"));
        QCOMPARE(window.span(), Span::Day);
        QCOMPARE(chart->range().days.size(), 1);
        QVERIFY(changed.count() >= 1);

        // Midnight: the monitor starts the next file, and the view on the latest day follows.
        append(QStringLiteral("240302.txt"), 0, 19);
        QTRY_COMPARE_WITH_TIMEOUT(window.end(), QDate(2024, 3, 2), 2000);
        QCOMPARE(chart->range().samples.size(), 1);
        QVERIFY(window.windowTitle().startsWith(QStringLiteral("room: 2024-03-02")));
        append(QStringLiteral("240302.txt"), 1, 19.5f);
        QTRY_COMPARE_WITH_TIMEOUT(chart->range().samples.size(), 2, 2000);

        // A view on an earlier day stays there when a day begins.
        QTest::keyClick(chart, Qt::Key_Left);
        QCOMPARE(window.end(), QDate(2024, 3, 1));
        append(QStringLiteral("240303.txt"), 0, 18);
        QTRY_COMPARE_WITH_TIMEOUT(window.days().size(), 3, 2000);
        QCOMPARE(window.end(), QDate(2024, 3, 1));
        QTest::keyClick(chart, Qt::Key_End);
        QCOMPARE(window.end(), QDate(2024, 3, 3));

        // The folder cleared away by hand: the monitor makes it again with its next sample.
        QVERIFY(QDir(folder).removeRecursively());
        QTRY_COMPARE_WITH_TIMEOUT(chart->range().samples.size(), 0, 2000);
        QVERIFY(QDir().mkdir(folder));
        append(QStringLiteral("240304.txt"), 0, 17);
        QTRY_COMPARE_WITH_TIMEOUT(window.end(), QDate(2024, 3, 4), 2000);
        QTRY_COMPARE_WITH_TIMEOUT(chart->range().samples.size(), 1, 2000);
    }

    // A day file dated later than today (a PC clock set wrong once, a mistyped date) never hides
    // the day the monitor writes: the window opens on it, End comes back to it, it moves on at
    // midnight, and the later day is reached by the keys and named in the bar. A day that cannot
    // be read is named there too.
    void laterDayNeverHidesTheDayBeingWritten()
    {
        QTemporaryDir logs;
        const QString folder = logs.filePath(QStringLiteral("roomLog"));
        QVERIFY(QDir().mkpath(folder));
        const auto append = [&](const QString &name, int minute) {
            QVERIFY(support::appendFile(folder + QLatin1Char('/') + name,
                                        quorvane::log::logLine(QTime(minute / 60, minute % 60), {0, 21, 18, 25, 50, 40, 60})));
        };
        append(QStringLiteral("240301.txt"), 600);
        append(QStringLiteral("240302.txt"), 600);
        append(QStringLiteral("250101.txt"), 600);
        QDate today(2024, 3, 2);
        TrendWindow window(LogSource::forPath(folder), Span::Day, QDate(), nullptr, [&] { return today; });
        window.resize(900, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        TrendChart *chart = window.chart();
        QCOMPARE(window.end(), QDate(2024, 3, 2));
        QCOMPARE(window.notice(), QStringLiteral("dated after today (2024-03-02), shown only when asked for: 250101.txt"));
        QTest::keyClick(chart, Qt::Key_Right);
        QCOMPARE(window.end(), QDate(2025, 1, 1));
        QTest::keyClick(chart, Qt::Key_End);
        QCOMPARE(window.end(), QDate(2024, 3, 2));

        // Midnight: the monitor's next file, and the view follows it, not the later day.
        today = QDate(2024, 3, 3);
        append(QStringLiteral("240302.txt"), 1439);
        append(QStringLiteral("240303.txt"), 0);
        QTRY_COMPARE_WITH_TIMEOUT(window.end(), QDate(2024, 3, 3), 2000);

        // A week that holds a day file that cannot be read.
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/240228.txt")));
        QTest::keyClick(chart, Qt::Key_W);
        QCOMPARE(chart->range().days.size(), 7);
        QVERIFY2(window.notice().startsWith(QStringLiteral("cannot read %1/240228.txt: not a file\n").arg(folder)),
                 qPrintable(window.notice()));
    }

    // However much the bar has to say (a month of later days from a clock set wrong, a long path),
    // the window keeps the size it was given, and the whole text is a tooltip away.
    void longNoticeNeverWidensTheWindow()
    {
        QTemporaryDir logs;
        const QString folder = logs.filePath(QStringLiteral("a folder with a rather long name/roomLog"));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/240301.txt")));
        const QDate today(2024, 3, 2);
        for (int day = 0; day <= 30; ++day)
            QVERIFY(support::writeFile(folder + QLatin1Char('/') + quorvane::log::logFileName(today.addDays(day * 7)),
                                       quorvane::log::logLine(QTime(10, 0), {0, 21, 18, 25, 50, 40, 60})));
        TrendWindow window(LogSource::forPath(folder), Span::Week, QDate(), nullptr, [&] { return today; });
        window.resize(900, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.end(), today);
        QCOMPARE(window.size(), QSize(900, 560));
        QVERIFY(window.minimumSizeHint().width() <= 900);
        const auto *notice = window.findChild<QLabel *>(QStringLiteral("notice"));
        QVERIFY(notice);
        QVERIFY(notice->isVisible());
        QVERIFY(notice->geometry().right() < window.width());
        QVERIFY(
            notice->text().startsWith(QStringLiteral("cannot read %1/240301.txt: not a file\n").arg(folder)));
        QCOMPARE(notice->toolTip(), notice->text());
        QVERIFY(notice->toolTip().endsWith(quorvane::log::logFileName(today.addDays(30 * 7))));
    }

    void keysAndButtonsStepThroughTheDaysWithALog()
    {
        TrendWindow window(LogSource::forPath(fixture(QStringLiteral("week"))), Span::Day, QDate());
        window.resize(900, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        TrendChart *chart = window.chart();
        QCOMPARE(window.end(), QDate(2024, 3, 10)); // the latest day in the folder

        // Thursday the 7th has no log: Left from Friday lands on Wednesday, Right goes back.
        QTest::keyClick(chart, Qt::Key_Left);
        QTest::keyClick(chart, Qt::Key_Left);
        QCOMPARE(window.end(), QDate(2024, 3, 8));
        QTest::keyClick(chart, Qt::Key_Left);
        QCOMPARE(window.end(), QDate(2024, 3, 6));
        QCOMPARE(chart->range().samples.size(), 12);
        QTest::keyClick(chart, Qt::Key_Right);
        QCOMPARE(window.end(), QDate(2024, 3, 8));
        QTest::keyClick(chart, Qt::Key_Home);
        QCOMPARE(window.end(), QDate(2024, 3, 4));
        QTest::keyClick(chart, Qt::Key_Left); // nothing before the first day
        QCOMPARE(window.end(), QDate(2024, 3, 4));
        QTest::keyClick(chart, Qt::Key_End);
        QCOMPARE(window.end(), QDate(2024, 3, 10));

        // The same with the buttons, and a week chosen in the range box.
        const auto buttons = window.findChildren<QPushButton *>();
        QPushButton *previous = nullptr;
        for (QPushButton *b : buttons)
            if (b->toolTip().startsWith(QStringLiteral("Previous")))
                previous = b;
        QVERIFY(previous);
        previous->click();
        QCOMPARE(window.end(), QDate(2024, 3, 9));
        QTest::keyClick(chart, Qt::Key_W);
        QCOMPARE(window.span(), Span::Week);
        QCOMPARE(window.windowTitle(), QStringLiteral("week: week 2024-03-03 to 2024-03-09 \u2013 Quorvane trend"));
        QCOMPARE(chart->range().days.size(), 7);
        QTest::keyClick(chart, Qt::Key_Home); // the week that begins with the first day
        QCOMPARE(chart->range().first(), QDate(2024, 3, 4));
        QCOMPARE(window.end(), QDate(2024, 3, 10));
        QTest::keyClick(chart, Qt::Key_M);
        QCOMPARE(chart->range().days.size(), 29);
    }

    // The figures under the chart are what a user reads off: rounded to a tenth and to minutes.
    void figuresAreShownUnderTheChart()
    {
        TrendChart chart;
        chart.setRange(readFileRange(fixture(QStringLiteral("figures.txt"))), QStringLiteral("figures"));
        QCOMPARE(chart.figureLines(),
                 QStringList({QStringLiteral("Temperature  min 16.0  max 26.5  mean 21.4 \u00b0C   below band 6 min   "
                                             "above band 8 min"),
                              QStringLiteral("Humidity  min 39.0  max 70.0  mean 53.5 %RH   below band 3 min   "
                                             "above band 10 min")}));
    }

    void weekPngLeavesTheMissingDayOpen()
    {
        const QString png = dir.filePath(QStringLiteral("week.png"));
        int exitCode = 0;
        const QString err = run({QStringLiteral("--png"), png, QStringLiteral("--range"), QStringLiteral("week"),
                                 QStringLiteral("--end"), QStringLiteral("240310"), fixture(QStringLiteral("week"))},
                                &exitCode);
        QCOMPARE(exitCode, 0);
        QVERIFY2(!err.contains(QStringLiteral("quorvane-trend")), qPrintable(err));
        const QImage image(png);
        QCOMPARE(image.size(), QSize(1200, 600));
        // Thursday is the middle of the seven days; Wednesday and Friday lie a day's width either side.
        const auto drawn = [&](int x0, int x1) {
            for (int x = x0; x <= x1; ++x)
                for (int y = 0; y < image.height() / 2; ++y)
                    if (near(image.pixel(x, y), TemperatureColour))
                        return true;
            return false;
        };
        const int middle = image.width() / 2, day = image.width() / 7;
        QVERIFY(!drawn(middle - day / 3, middle + day / 3));
        QVERIFY(drawn(middle - day - day / 3, middle - day + day / 3));
        QVERIFY(drawn(middle + day - day / 3, middle + day + day / 3));
    }

    void csvIsTheSameInEveryLocale_data()
    {
        QTest::addColumn<bool>("german");
        QTest::addColumn<bool>("toStandardOutput");
        QTest::newRow("C") << false << false;
        QTest::newRow("German") << true << false;
        QTest::newRow("German, standard output") << true << true;
    }
    void csvIsTheSameInEveryLocale()
    {
        QFETCH(bool, german);
        QFETCH(bool, toStandardOutput);
        if (german) {
            const QString why = germanlocale::proveInChild();
            QVERIFY2(why.isEmpty(), qPrintable(why));
        }
        const QString csv = dir.filePath(QStringLiteral("week.csv"));
        QFile::remove(csv);
        int exitCode = 0;
        QString out;
        const QString err = run({QStringLiteral("--csv"), toStandardOutput ? QStringLiteral("-") : csv,
                                 QStringLiteral("--range"), QStringLiteral("week"), fixture(QStringLiteral("week"))},
                                &exitCode, &out, german);
        QCOMPARE(exitCode, 0);
        QVERIFY2(!err.contains(QStringLiteral("quorvane-trend")), qPrintable(err));
        QString text = out;
        if (!toStandardOutput) {
            QFile f(csv);
            QVERIFY(f.open(QIODevice::ReadOnly));
            text = QString::fromLatin1(f.readAll());
        }
        const QStringList rows = text.split(QStringLiteral("\r\n"));
        QCOMPARE(rows.size(), 1 + 6 * 12 + 1); // header, samples, nothing after the last line end
        QCOMPARE(rows[0], QStringLiteral("time,temperature,temperature_low,temperature_high,humidity,humidity_low,"
                                         "humidity_high"));
        QCOMPARE(rows[1], QStringLiteral("2024-03-04T00:00,20,18,25,45,40,60"));
        QCOMPARE(rows[14], QStringLiteral("2024-03-05T02:00,20.6,20.5,25,46,40,60"));
        QCOMPARE(rows[37], QStringLiteral("2024-03-08T00:00,22,18,25,45,40,60")); // after the missing day
        QCOMPARE(rows[72], QStringLiteral("2024-03-10T22:00,24.1,18,25,56,40,60"));
        QCOMPARE(rows[73], QString());
    }
};

QTEST_MAIN(TestTrendChart)
#include "tst_trendchart.moc"

// What the trend shows: the program's PNG of a fixture day, read back pixel by pixel, and the
// window's readout under the pointer.
#include "log/logline.h"
#include "support/files.h"
#include "support/germanlocale.h"
#include "support/monitorfiles.h"
#include "support/zone.h"
#include "trendwindow.h"

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

using namespace quorvane::trend;

namespace {

QString fixture(const QString &name)
{
    return qEnvironmentVariable("QUORVANE_TREND_FIXTURES") + QLatin1Char('/') + name;
}

bool near(QRgb pixel, const QColor &colour, int tolerance = 40)
{
    return std::abs(qRed(pixel) - colour.red()) + std::abs(qGreen(pixel) - colour.green()) +
               std::abs(qBlue(pixel) - colour.blue()) <=
           tolerance;
}

// A light tint of the colour: what the set-point band is filled with.
bool tint(QRgb pixel, const QColor &colour)
{
    const int r = qRed(pixel), g = qGreen(pixel), b = qBlue(pixel);
    if (r == g && g == b)
        return false; // white, grey grid, hole
    return std::min({r, g, b}) > 150 && r + g + b < 3 * 250 &&
           (colour.red() > colour.blue() ? r > b + 20 : b > r + 20);
}

// What the window shows of the chart now, and the chart drawn whole: after a repaint of a strip
// alone, the two must be the same.
std::pair<QImage, QImage> shownAndWhole(QWidget &window, TrendChart &chart)
{
    const QImage onScreen = window.screen()->grabWindow(window.winId()).toImage();
    const QImage shown = onScreen.copy(QRect(chart.mapTo(&window, QPoint(0, 0)), chart.size()))
                             .convertToFormat(QImage::Format_RGB32);
    return {shown, chart.grab().toImage().convertToFormat(QImage::Format_RGB32)};
}

// The pixel column a minute of the range has in the chart's view.
int xOf(const TrendChart &chart, double minute)
{
    const QRect plot = chart.plotRect(0);
    return int(std::lround(plot.left() +
                           (minute - chart.viewFrom()) / (chart.viewTo() - chart.viewFrom()) * plot.width()));
}

struct Seen {
    int firstColumn = -1, lastColumn = -1; // where the series appears at all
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
                bool german = false, const QString &zone = QStringLiteral("UTC"))
    {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (german)
            env = germanlocale::environment(env);
        env.insert(QStringLiteral("TZ"), zone);        // the CSV's offsets are the zone's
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
        const QString err = run({QStringLiteral("--png"), png, QStringLiteral("--size"),
                                 QStringLiteral("960x540"), fixture(QStringLiteral("240301.txt"))},
                                &exitCode);
        QCOMPARE(exitCode, 0);
        QVERIFY2(!err.contains(QStringLiteral("skipped")), qPrintable(err));
        const QImage image(png);
        QCOMPARE(image.size(), QSize(960, 540));
        const int top = upper ? 0 : image.height() / 2,
                  bottom = upper ? image.height() / 2 : image.height() - 1;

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
        const QString err =
            run({QStringLiteral("--png"), png, fixture(QStringLiteral("damaged.txt"))}, &exitCode);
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

        err = run({QStringLiteral("--png"), dir.filePath(QStringLiteral("x.png")),
                   dir.filePath(QStringLiteral("none"))},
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
        const auto write = [&](const QString &name, const QByteArray &bytes, qint64 zeros = 0,
                               const QByteArray &after = {}) {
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
        write(QStringLiteral("long.txt"), line(600, 20.5f), 33 << 20,
              "\r\n" + line(601, 21.5f) + line(602, 22.5f));
        QString err =
            run({QStringLiteral("--csv"), QStringLiteral("-"), logs.filePath(QStringLiteral("long.txt"))},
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
        err = run({QStringLiteral("--csv"), QStringLiteral("-"), logs.filePath(QStringLiteral("roomLog"))},
                  &exitCode, &out);
        QCOMPARE(exitCode, 0);
        QCOMPARE(out.split(QStringLiteral("\r\n")).value(1),
                 QStringLiteral("2024-03-01T10:00+00:00,20.5,18,25,50,40,60"));

        // A day that cannot be read: said with the file and the reason, nothing written, exit 1.
        QVERIFY(QDir().mkpath(logs.filePath(QStringLiteral("roomLog/240302.txt"))));
        for (const QString &option : {QStringLiteral("--csv"), QStringLiteral("--png")}) {
            const QString output = logs.filePath(QStringLiteral("out"));
            err = run({option, output, QStringLiteral("--range"), QStringLiteral("week"),
                       QStringLiteral("--end"), QStringLiteral("240302"),
                       logs.filePath(QStringLiteral("roomLog"))},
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
        QTest::newRow("-h with a file")
            << QStringList{QStringLiteral("-h"), fixture(QStringLiteral("240301.txt"))} << 0 << true;
        QTest::newRow("unknown option")
            << QStringList{QStringLiteral("--colour"), fixture(QStringLiteral("240301.txt"))} << 2 << false;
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
        QVERIFY2(help.contains(QStringLiteral("Usage: ")) && help.contains(QStringLiteral("--png <FILE>")) &&
                     help.contains(QStringLiteral("FILE|FOLDER")) &&
                     help.simplified().contains(QStringLiteral("decimal point is always a point")),
                 qPrintable(QStringLiteral("stdout: %1\nstderr: %2").arg(out, err)));
        QVERIFY2(!err.contains(QStringLiteral("platform plugin")), qPrintable(err));
        if (!helpOnStdout && !arguments.isEmpty())
            QVERIFY2(err.startsWith(QStringLiteral("quorvane-trend: ")),
                     qPrintable(err)); // says what was wrong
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
        // Right of the last sample, the nearest is the last one.
        QTest::mouseMove(&chart, QPoint(chart.plotRect(0).right() - 1, chart.height() / 3));
        QTRY_COMPARE_WITH_TIMEOUT(chart.readout(), QStringLiteral("08:09  -3.5 \u00b0C  99.9 %RH"), 2000);
        const QImage after = chart.grab().toImage();
        QVERIFY(after != before);               // the pointer line and markers are drawn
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
            QVERIFY(support::appendFile(
                folder + QLatin1Char('/') + name,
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
        // What is on screen after painting only what the line changed is the chart drawn whole.
        QTest::mouseMove(chart, QPoint(2, 2)); // pointer off the plots
        QTRY_COMPARE_WITH_TIMEOUT(chart->readout(), QString(), 2000);
        QTest::keyClick(chart, Qt::Key_A); // the whole day: the view stays as lines come
        QSignalSpy painted(chart, &TrendChart::painted);
        QTRY_VERIFY_WITH_TIMEOUT(painted.count() > 0, 2000);
        QTest::qWait(20);
        painted.clear();
        append(QStringLiteral("240301.txt"), 9 * 60 + 10, 22);
        QTRY_COMPARE_WITH_TIMEOUT(chart->range().samples.size(), 8, 2000);
        QTRY_VERIFY_WITH_TIMEOUT(painted.count() > 0, 2000);
        const auto [shown, whole] = shownAndWhole(window, *chart);
        QVERIFY(!shown.isNull());
        QCOMPARE(shown, whole);
        QTest::mouseMove(chart, QPoint(chart->width() - 40, chart->height() / 3));
        QTRY_VERIFY_WITH_TIMEOUT(chart->readout().startsWith(QStringLiteral("09:10  22.0 \u00b0C  50.0 %RH")),
                                 2000);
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

    // A line that makes a figure wrap onto one more row moves the panels up: what is on screen after
    // it is still the chart drawn whole, not a strip of the new layout in the old one.
    void lineThatWrapsTheFiguresRedrawsTheChart()
    {
        QTemporaryDir logs;
        const QString folder = logs.filePath(QStringLiteral("roomLog"));
        QVERIFY(QDir().mkpath(folder));
        const QString file = folder + QStringLiteral("/240301.txt");
        const auto append = [&](int minute) {
            QVERIFY(support::appendFile(
                file, quorvane::log::logLine(QTime(minute / 60, minute % 60), {0, 26, 18, 25, 50, 40, 60})));
        };
        for (int minute = 0; minute < 59; ++minute)
            append(minute); // above the band for 59 min: the next line makes it "1 h 00 min"
        TrendWindow window(LogSource::forPath(folder), Span::Day, QDate(), nullptr,
                           [] { return QDate(2024, 3, 1); });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        TrendChart *chart = window.chart();
        QTest::keyClick(chart, Qt::Key_A); // the whole day: the view stays as the line comes
        // Just wide enough for the temperature's figures on one row.
        const QFontMetrics fm(chart->font());
        const int wanted = chart->plotRect(0).left() + 5 + fm.horizontalAdvance(chart->figureLines().first());
        window.resize(window.width() - chart->width() + wanted, 520);
        QTRY_COMPARE_WITH_TIMEOUT(chart->width(), wanted, 2000);
        const QRect before = chart->plotRect(0);
        QSignalSpy painted(chart, &TrendChart::painted);
        QTest::qWait(50);
        painted.clear();
        append(59);
        QTRY_COMPARE_WITH_TIMEOUT(chart->range().samples.size(), 60, 2000);
        QTRY_VERIFY_WITH_TIMEOUT(painted.count() > 0, 2000);
        QVERIFY(chart->plotRect(0) != before); // the figures took one more row
        const auto [shown, whole] = shownAndWhole(window, *chart);
        QCOMPARE(shown, whole);
    }

    // A line that changes the usual interval changes what a hole is throughout: the holes shaded
    // before it (10:03 to 10:10, 10:10 to 10:20) are gone from the screen too, not only from the
    // strip the line added.
    void lineThatMovesTheHoleLimitRedrawsTheChart()
    {
        QTemporaryDir logs;
        const QString folder = logs.filePath(QStringLiteral("roomLog"));
        QVERIFY(QDir().mkpath(folder));
        const QString file = folder + QStringLiteral("/240301.txt");
        const auto append = [&](int minute) {
            QVERIFY(support::appendFile(
                file, quorvane::log::logLine(QTime(minute / 60, minute % 60), {0, 21, 18, 25, 50, 40, 60})));
        };
        for (int minute : {600, 601, 602, 603, 610, 620})
            append(minute);
        TrendWindow window(LogSource::forPath(folder), Span::Day, QDate(), nullptr,
                           [] { return QDate(2024, 3, 1); });
        window.resize(900, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        TrendChart *chart = window.chart();
        chart->zoomTo(590, 640);
        QCOMPARE(findGaps(chart->range().samples).size(), 2);
        QSignalSpy painted(chart, &TrendChart::painted);
        QTest::qWait(50);
        painted.clear();
        append(630);
        QTRY_COMPARE_WITH_TIMEOUT(chart->range().samples.size(), 7, 2000);
        QVERIFY(findGaps(chart->range().samples).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(painted.count() > 0, 2000);
        const auto [shown, whole] = shownAndWhole(window, *chart);
        QCOMPARE(shown, whole);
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
            QVERIFY(support::appendFile(
                folder + QLatin1Char('/') + name,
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
        QCOMPARE(window.notice(),
                 QStringLiteral("dated after today (2024-03-02), shown only when asked for: 250101.txt"));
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
        QVERIFY2(
            window.notice().startsWith(QStringLiteral("cannot read %1/240228.txt: not a file\n").arg(folder)),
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
            QVERIFY(support::writeFile(folder + QLatin1Char('/') +
                                           quorvane::log::logFileName(today.addDays(day * 7)),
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
        QCOMPARE(window.windowTitle(),
                 QStringLiteral("week: week 2024-03-03 to 2024-03-09 \u2013 Quorvane trend"));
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
        QCOMPARE(
            chart.figureLines(),
            QStringList(
                {QStringLiteral("Temperature  min 16.0  max 26.5  mean 21.4 \u00b0C   below band 6 min   "
                                "above band 8 min"),
                 QStringLiteral("Humidity  min 39.0  max 70.0  mean 53.5 %RH   below band 3 min   "
                                "above band 10 min")}));
    }

    void weekPngLeavesTheMissingDayOpen()
    {
        const QString png = dir.filePath(QStringLiteral("week.png"));
        int exitCode = 0;
        const QString err =
            run({QStringLiteral("--png"), png, QStringLiteral("--range"), QStringLiteral("week"),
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
        const QString err =
            run({QStringLiteral("--csv"), toStandardOutput ? QStringLiteral("-") : csv,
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
        QCOMPARE(rows[0],
                 QStringLiteral("time,temperature,temperature_low,temperature_high,humidity,humidity_low,"
                                "humidity_high"));
        QCOMPARE(rows[1], QStringLiteral("2024-03-04T00:00+00:00,20,18,25,45,40,60"));
        QCOMPARE(rows[14], QStringLiteral("2024-03-05T02:00+00:00,20.6,20.5,25,46,40,60"));
        QCOMPARE(rows[37],
                 QStringLiteral("2024-03-08T00:00+00:00,22,18,25,45,40,60")); // after the missing day
        QCOMPARE(rows[72], QStringLiteral("2024-03-10T22:00+00:00,24.1,18,25,56,40,60"));
        QCOMPARE(rows[73], QString());
    }

    // The README's first example: the demo's log a few minutes old, at 2 s. Its samples fill the
    // chart instead of standing as a needle at noon.
    void fewMinutesOfDataFillTheView()
    {
        QTemporaryDir logs;
        const QString file = logs.filePath(QStringLiteral("240301.txt"));
        QByteArray lines;
        for (int second = 0; second < 5 * 60; second += 2)
            lines += quorvane::log::logLine(QTime(12, 0).addSecs(second),
                                            {0, 20.0f + second / 300.0f, 18, 25, 50, 40, 60});
        QVERIFY(support::writeFile(file, lines));
        const QString png = dir.filePath(QStringLiteral("few.png"));
        int exitCode = 0;
        const QString err = run({QStringLiteral("--png"), png, file}, &exitCode);
        QCOMPARE(exitCode, 0);
        const QImage image(png);
        QCOMPARE(image.size(), QSize(1200, 600));
        int left = image.width(), right = -1, top = image.height(), bottom = -1;
        for (int y = 0; y < image.height() / 2; ++y)
            for (int x = 0; x < image.width(); ++x)
                if (near(image.pixel(x, y), TemperatureColour, 10)) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        QVERIFY2(right - left > image.width() * 3 / 5,
                 qPrintable(QStringLiteral("drawn from x %1 to %2").arg(left).arg(right)));
        // The degree it rises spans most of the panel's height, not a tenth of it.
        QVERIFY2(bottom - top > image.height() / 4,
                 qPrintable(QStringLiteral("drawn from y %1 to %2").arg(top).arg(bottom)));
    }

    // A chart people know: a drag zooms into the span dragged, the wheel around the pointer, the
    // arrows and Shift+drag pan a zoomed view, F fits it to the data, A goes back to the whole day.
    void dragWheelAndKeysMoveTheView()
    {
        TrendChart chart;
        chart.setRange(readFileRange(fixture(QStringLiteral("240301.txt"))), QStringLiteral("day"));
        chart.resize(900, 500);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        QCOMPARE(chart.viewFrom(), 0.0);
        QCOMPARE(chart.viewTo(), double(MinutesPerDay));

        const int y = chart.plotRect(0).center().y();
        QTest::mousePress(&chart, Qt::LeftButton, {}, QPoint(xOf(chart, 6 * 60), y));
        QTest::mouseMove(&chart, QPoint(xOf(chart, 7 * 60), y));
        QTest::mouseMove(&chart, QPoint(xOf(chart, 9 * 60), y));
        QTest::mouseRelease(&chart, Qt::LeftButton, {}, QPoint(xOf(chart, 9 * 60), y));
        QVERIFY2(std::abs(chart.viewFrom() - 6 * 60) <= 2 && std::abs(chart.viewTo() - 9 * 60) <= 2,
                 qPrintable(QStringLiteral("%1 to %2").arg(chart.viewFrom()).arg(chart.viewTo())));
        QVERIFY(chart.zoomed());
        // Three hours now span the plot: the series runs from one side of it to the other.
        const QImage zoomed = chart.grab().toImage();
        const QRect plot = chart.plotRect(0);
        const auto drawnAt = [&](const QImage &image, int x) {
            for (int row = plot.top(); row <= plot.bottom(); ++row)
                if (near(image.pixel(x, row), TemperatureColour))
                    return true;
            return false;
        };
        QVERIFY(drawnAt(zoomed, plot.left() + 3));
        QVERIFY(drawnAt(zoomed, plot.right() - 3));

        // The wheel keeps the minute under the pointer where it is.
        const double under = 7 * 60 + 30;
        const QPoint at(xOf(chart, under), y);
        QWheelEvent wheel(at, chart.mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(&chart, &wheel);
        QVERIFY(chart.viewTo() - chart.viewFrom() < 3 * 60 - 20);
        QVERIFY(std::abs(xOf(chart, under) - at.x()) <= 1);

        // The arrows pan by a quarter of the view; Shift+drag pans by the distance dragged.
        const double from = chart.viewFrom(), span = chart.viewTo() - chart.viewFrom();
        QTest::keyClick(&chart, Qt::Key_Right);
        QCOMPARE(chart.viewFrom(), from + span / 4);
        QTest::mousePress(&chart, Qt::LeftButton, Qt::ShiftModifier, QPoint(plot.center().x(), y));
        QTest::mouseMove(&chart, QPoint(plot.center().x() + plot.width() / 2, y));
        QTest::mouseRelease(&chart, Qt::LeftButton, Qt::ShiftModifier,
                            QPoint(plot.center().x() + plot.width() / 2, y));
        QVERIFY(std::abs(chart.viewFrom() - (from + span / 4 - span / 2)) <= 1);

        // F: both axes to the data in view; A: the whole day again, its axes with the bands.
        QTest::keyClick(&chart, Qt::Key_F);
        QVERIFY(chart.fitted());
        QVERIFY(chart.valueAxis(0).second - chart.valueAxis(0).first < 8);
        QTest::keyClick(&chart, Qt::Key_A);
        QCOMPARE(chart.viewFrom(), 0.0);
        QCOMPARE(chart.viewTo(), double(MinutesPerDay));
        QVERIFY(!chart.zoomed());
    }

    // At the closest zoom the wheel turned on zooms no further: the minute under the pointer stays
    // there, rather than the view sliding a minute a notch away from it.
    void wheelAtTheClosestZoomKeepsTheMinuteUnderThePointer()
    {
        TrendChart chart;
        chart.setRange(readFileRange(fixture(QStringLiteral("240301.txt"))), QStringLiteral("day"));
        chart.resize(900, 500);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        chart.zoomTo(600, 601);
        const double from = chart.viewFrom(), to = chart.viewTo();
        QVERIFY(to - from < 10);
        const double under = from + (to - from) * 0.75;
        const QPoint at(xOf(chart, under), chart.plotRect(0).center().y());
        for (int notch = 0; notch < 20; ++notch) {
            QWheelEvent wheel(at, chart.mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(&chart, &wheel);
        }
        QVERIFY2(std::abs(chart.viewFrom() - from) < 0.01 && std::abs(chart.viewTo() - to) < 0.01,
                 qPrintable(QStringLiteral("%1 to %2, was %3 to %4")
                                .arg(chart.viewFrom())
                                .arg(chart.viewTo())
                                .arg(from)
                                .arg(to)));
    }

    // In week and month views the keys and buttons page by a week or a month, a day is Shift and
    // an arrow away, and the page either side is read ahead and kept.
    void weekAndMonthPageByTheirRange()
    {
        QTemporaryDir logs;
        const QString folder = logs.filePath(QStringLiteral("roomLog"));
        QVERIFY(QDir().mkpath(folder));
        for (QDate d(2024, 1, 1); d <= QDate(2024, 3, 10); d = d.addDays(1)) {
            if (d == QDate(2024, 2, 25))
                continue; // a Sunday without a log
            QVERIFY(support::writeFile(folder + QLatin1Char('/') + quorvane::log::logFileName(d),
                                       quorvane::log::logLine(QTime(12, 0), {0, 21, 18, 25, 50, 40, 60})));
        }
        TrendWindow window(LogSource::forPath(folder), Span::Week, QDate(), nullptr,
                           [] { return QDate(2024, 3, 10); });
        window.resize(900, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        TrendChart *chart = window.chart();
        QCOMPARE(window.end(), QDate(2024, 3, 10));
        QTest::keyClick(chart, Qt::Key_Left);
        QCOMPARE(window.end(), QDate(2024, 3, 3));
        QCOMPARE(window.windowTitle(),
                 QStringLiteral("room: week 2024-02-26 to 2024-03-03 \u2013 Quorvane trend"));
        QPushButton *previous = nullptr;
        for (QPushButton *b : window.findChildren<QPushButton *>())
            if (b->toolTip().startsWith(QStringLiteral("Previous week")))
                previous = b;
        QVERIFY(previous);
        previous->click();
        QCOMPARE(window.end(), QDate(2024, 2, 25));
        QCOMPARE(chart->range().days.size(), 7);
        QTest::keyClick(chart, Qt::Key_Left, Qt::ShiftModifier); // a day: the previous with a log
        QCOMPARE(window.end(), QDate(2024, 2, 24));
        QTest::keyClick(chart, Qt::Key_Right);
        QCOMPARE(window.end(), QDate(2024, 3, 2));

        QTest::keyClick(chart, Qt::Key_M);
        QTest::keyClick(chart, Qt::Key_Left);
        QCOMPARE(window.end(), QDate(2024, 2, 2));
        QCOMPARE(chart->range().first(), QDate(2024, 1, 3));
        // The month before is read ahead and kept while this one is looked at.
        QTRY_VERIFY_WITH_TIMEOUT(window.cache().holds(folder + QStringLiteral("/231210.txt")) ||
                                     window.cache().holds(folder + QStringLiteral("/240102.txt")),
                                 5000);
        QTest::keyClick(chart, Qt::Key_Right);
        QCOMPARE(window.end(), QDate(2024, 3, 2));
        QTest::keyClick(chart, Qt::Key_Right); // on to the day the monitor writes, not past it
        QCOMPARE(window.end(), QDate(2024, 3, 10));
        QCOMPARE(chart->range().samples.size(), 28); // 11 February to 10 March, but the Sunday
    }

    // A month back and a month on is the month shown before, also from a month's last day (31
    // March back to the month up to 29 February, and on again to 31 March, not to 29 March).
    void monthBackAndOnComesBack_data()
    {
        QTest::addColumn<QDate>("end");
        QTest::addColumn<QDate>("back");
        QTest::newRow("31 March") << QDate(2024, 3, 31) << QDate(2024, 2, 29);
        QTest::newRow("31 May") << QDate(2024, 5, 31) << QDate(2024, 4, 30);
        QTest::newRow("15 May") << QDate(2024, 5, 15) << QDate(2024, 4, 15);
    }

    void monthBackAndOnComesBack()
    {
        QFETCH(QDate, end);
        QFETCH(QDate, back);
        QTemporaryDir logs;
        const QString folder = logs.filePath(QStringLiteral("roomLog"));
        QVERIFY(QDir().mkpath(folder));
        for (QDate d(2024, 1, 1); d <= QDate(2024, 6, 30); d = d.addDays(1))
            QVERIFY(support::writeFile(folder + QLatin1Char('/') + quorvane::log::logFileName(d),
                                       quorvane::log::logLine(QTime(12, 0), {0, 21, 18, 25, 50, 40, 60})));
        TrendWindow window(LogSource::forPath(folder), Span::Month, end, nullptr,
                           [] { return QDate(2024, 6, 30); });
        window.resize(900, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QDate first = window.chart()->range().first();
        QTest::keyClick(window.chart(), Qt::Key_Left);
        QCOMPARE(window.end(), back);
        QCOMPARE(window.chart()->range().days.last().date.addDays(1), first); // the days just before
        QTest::keyClick(window.chart(), Qt::Key_Right);
        QCOMPARE(window.end(), end);
        QCOMPARE(window.chart()->range().first(), first);
    }

    // The pointer in a hole names the nearest sample and says where the pointer is; the bar gives
    // the last sample's time and says the room has gone quiet after three sample times from the
    // copy's settings (never less than a minute), until the next line.
    void readoutAndQuietRoom()
    {
        QTemporaryDir logs;
        const QString folder = logs.filePath(QStringLiteral("roomLog"));
        QVERIFY(QDir().mkpath(folder));
        const QString file = folder + QStringLiteral("/240301.txt");
        const auto append = [&](int minute, float t) {
            QVERIFY(support::appendFile(
                file, quorvane::log::logLine(QTime(minute / 60, minute % 60), {0, t, 18, 25, 50, 40, 60})));
        };
        for (int minute = 8 * 60; minute <= 9 * 60 + 5; minute += 5)
            append(minute, 21);
        for (int minute = 13 * 60 + 10; minute <= 13 * 60 + 30; minute += 5)
            append(minute, 22);
        // A sample time of 50 s: three of them are 150 s.
        QVERIFY(
            support::writeFile(logs.filePath(QStringLiteral("room.ini")), support::settingsFile(1, 50, 1)));
        TrendWindow window(LogSource::forPath(folder), Span::Day, QDate(), nullptr,
                           [] { return QDate(2024, 3, 1); });
        window.resize(900, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        TrendChart *chart = window.chart();

        QTest::mouseMove(chart, QPoint(xOf(*chart, 10 * 60 + 30.5), chart->plotRect(0).center().y()));
        QTRY_VERIFY2_WITH_TIMEOUT(
            chart->readout().startsWith(QStringLiteral("09:05  21.0 \u00b0C  50.0 %RH  (nearest to 10:")),
            qPrintable(chart->readout()), 2000);
        QTest::mouseMove(chart, QPoint(xOf(*chart, 13 * 60 + 15), chart->plotRect(0).center().y()));
        QTRY_COMPARE_WITH_TIMEOUT(chart->readout(), QStringLiteral("13:15  22.0 \u00b0C  50.0 %RH"), 2000);

        const QDateTime written = QFileInfo(file).lastModified();
        qint64 later = 30;
        window.setClock([&] { return written.addSecs(later); });
        QCOMPARE(window.status(), QStringLiteral("last sample 2024-03-01 13:30"));
        later = 149;
        window.tick();
        QVERIFY2(!window.quiet(), qPrintable(window.status()));
        later = 151;
        window.tick();
        QVERIFY(window.quiet());
        QCOMPARE(window.status(),
                 QStringLiteral("last sample 2024-03-01 13:30 \u2013 quiet: nothing logged for 2 min"));
        QVERIFY(window.findChild<QLabel *>(QStringLiteral("status"))->isVisible());

        // The next line: logging again, from then on.
        append(13 * 60 + 35, 22);
        QTRY_COMPARE_WITH_TIMEOUT(window.status(), QStringLiteral("last sample 2024-03-01 13:35"), 2000);
        QVERIFY(!window.quiet());
        // Without the settings file the floor of a minute counts.
        QVERIFY(QFile::remove(logs.filePath(QStringLiteral("room.ini"))));
        later += 59;
        window.tick();
        QVERIFY(!window.quiet());
        later += 2;
        window.tick();
        QVERIFY(window.quiet());
    }

    // At the window's smallest size every figure is there, wrapped, and nothing is cut at the edge.
    void figuresFitAtTheSmallestSize()
    {
        QTemporaryDir logs;
        const QString folder = logs.filePath(QStringLiteral("roomLog"));
        QVERIFY(QDir().mkpath(folder));
        for (QDate d(2024, 3, 4); d <= QDate(2024, 3, 10); d = d.addDays(1)) {
            QByteArray lines;
            for (int minute = 0; minute < MinutesPerDay; minute += 10)
                lines += quorvane::log::logLine(QTime(minute / 60, minute % 60),
                                                {0, 12.5f, 18, 25, 88.5f, 40, 60});
            QVERIFY(support::writeFile(folder + QLatin1Char('/') + quorvane::log::logFileName(d), lines));
        }
        TrendWindow window(LogSource::forPath(folder), Span::Week, QDate());
        window.resize(window.minimumSizeHint());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        TrendChart *chart = window.chart();
        QVERIFY2(chart->width() <= 520, qPrintable(QString::number(chart->width())));
        QCOMPARE(chart->height(), chart->minimumHeight()); // all of it on screen

        const QFontMetrics fm(chart->font());
        const QStringList shown = chart->figureLines(fm, chart->width() - 4 - chart->plotRect(0).left());
        QVERIFY(shown.size() > 2);
        for (const QString &line : chart->figureLines())
            for (const QString &part : line.split(QStringLiteral("  "), Qt::SkipEmptyParts))
                QVERIFY2(shown.join(QStringLiteral("   ")).contains(part.trimmed()), qPrintable(part));
        QVERIFY(shown.join(QLatin1Char(' ')).contains(QStringLiteral("below band 167 h 51 min")));

        // No ink in the last columns of the chart below the time axis, and the last line of figures
        // above the bottom edge.
        const QImage image = chart->grab().toImage();
        for (int x = 0; x < image.width(); ++x)
            for (int y = image.height() - 3; y < image.height(); ++y)
                QVERIFY2(qRed(image.pixel(x, y)) > 240 && qBlue(image.pixel(x, y)) > 240,
                         qPrintable(QStringLiteral("ink at %1,%2").arg(x).arg(y)));
        for (int y = chart->plotRect(1).bottom() + fm.height() + 6; y < image.height(); ++y)
            for (int x = image.width() - 3; x < image.width(); ++x)
                QVERIFY2(qRed(image.pixel(x, y)) > 240 && qBlue(image.pixel(x, y)) > 240,
                         qPrintable(QStringLiteral("ink at %1,%2").arg(x).arg(y)));
    }

    // The autumn day the clocks go back, in a zone that has it: 25 hours on the axis, the samples of
    // the repeated hour drawn in the order logged (a steady rise, not a zigzag), and the CSV's
    // rows told apart by their offsets.
    void autumnDayIsDrawnAsLogged()
    {
        const ScopedZone zone("Europe/Berlin");
        const QString why = ScopedZone::berlinTookEffect();
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QTemporaryDir logs;
        const QString folder = logs.filePath(QStringLiteral("roomLog"));
        QVERIFY(QDir().mkpath(folder));
        QByteArray lines;
        float t = 10;
        const auto write = [&](int minute) {
            lines += quorvane::log::logLine(QTime(minute / 60, minute % 60), {0, t, 5, 40, 50, 40, 60});
            t += 0.1f;
        };
        for (int minute = 0; minute < 180; minute += 10)
            write(minute);
        for (int minute = 120; minute < MinutesPerDay; minute += 10)
            write(minute);
        QVERIFY(support::writeFile(folder + QStringLiteral("/241027.txt"), lines));

        TrendWindow window(LogSource::forPath(folder), Span::Day, QDate());
        window.resize(1100, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        TrendChart *chart = window.chart();
        QCOMPARE(chart->range().minutes(), 25 * 60);
        const QImage image = chart->grab().toImage();
        const QRect plot = chart->plotRect(0);
        int widest = 0, columns = 0;
        for (int x = plot.left() + 4; x < plot.right() - 4; ++x) {
            int top = -1, bottom = -1;
            for (int y = plot.top(); y <= plot.bottom(); ++y)
                if (near(image.pixel(x, y), TemperatureColour)) {
                    top = top < 0 ? y : top;
                    bottom = y;
                }
            if (top >= 0) {
                ++columns;
                widest = std::max(widest, bottom - top + 1);
            }
        }
        QVERIFY(columns > plot.width() * 9 / 10);
        QVERIFY2(widest <= 6,
                 qPrintable(QStringLiteral("a column %1 px tall: the line zigzags").arg(widest)));

        int exitCode = 0;
        QString out;
        const QString err = run({QStringLiteral("--csv"), QStringLiteral("-"), folder}, &exitCode, &out,
                                false, QStringLiteral("Europe/Berlin"));
        QCOMPARE(exitCode, 0);
        const QStringList rows = out.split(QStringLiteral("\r\n"));
        QCOMPARE(rows.size(), 1 + 150 + 1);
        QVERIFY(rows[13].startsWith(QStringLiteral("2024-10-27T02:00+02:00,11.2")));
        QVERIFY(rows[19].startsWith(QStringLiteral("2024-10-27T02:00+01:00,11.8")));
        QVERIFY(rows[150].startsWith(QStringLiteral("2024-10-27T23:50+01:00,")));
    }

    // A value so large that a step of the axis is below what a double tells apart (a damaged
    // reading logged all day, with no set-points yet) once froze the drawing for good, and fitted
    // left the panel empty. The series is drawn, in the whole day and fitted to a few minutes.
    void hugeEqualValuesAreDrawn_data()
    {
        QTest::addColumn<QList<int>>("minutes");
        QTest::addColumn<QByteArray>("band");
        QTest::newRow("whole day, no band") << QList<int>{0, 360, 720, 1080, 1380} << QByteArray("0,0");
        QTest::newRow("minutes, fitted") << QList<int>{720, 721, 722, 723} << QByteArray("18,25");
    }

    void hugeEqualValuesAreDrawn()
    {
        QFETCH(QList<int>, minutes);
        QFETCH(QByteArray, band);
        QTemporaryDir logs;
        const QString file = logs.filePath(QStringLiteral("240301.txt"));
        QByteArray lines;
        for (int minute : minutes)
            lines += QStringLiteral("\"%1:%2\",5e15,")
                         .arg(minute / 60, 2, 10, QLatin1Char('0'))
                         .arg(minute % 60, 2, 10, QLatin1Char('0'))
                         .toLatin1() +
                     band + ",50,40,60\n";
        QVERIFY(support::writeFile(file, lines));
        const QString png = dir.filePath(QStringLiteral("huge.png"));
        int exitCode = 0;
        const QString err = run({QStringLiteral("--png"), png, file}, &exitCode);
        QCOMPARE(exitCode, 0);
        const QImage image(png);
        // Below the panel's red title, above the humidity panel.
        bool drawn = false;
        for (int y = image.height() / 8; y < image.height() / 2 && !drawn; ++y)
            for (int x = 60; x < image.width() - 20 && !drawn; ++x)
                drawn = near(image.pixel(x, y), TemperatureColour, 10);
        QVERIFY(drawn);
    }

    // A room held at a set-point reads flat at a round value, where the axis ended: the series
    // lay under the frame and the panel looked empty.
    void flatSeriesAtTheAxisEndIsSeen_data()
    {
        QTest::addColumn<int>("panel");
        QTest::addColumn<float>("temperature");
        QTest::addColumn<float>("humidity");
        QTest::newRow("humidity at its high set-point") << 1 << 21.0f << 60.0f;
        QTest::newRow("temperature at its low set-point") << 0 << 18.0f << 50.0f;
    }

    void flatSeriesAtTheAxisEndIsSeen()
    {
        QFETCH(int, panel);
        QFETCH(float, temperature);
        QFETCH(float, humidity);
        QTemporaryDir logs;
        const QString file = logs.filePath(QStringLiteral("240301.txt"));
        QByteArray lines;
        for (int minute = 0; minute < MinutesPerDay; minute += 10)
            lines += quorvane::log::logLine(QTime(minute / 60, minute % 60),
                                            {0, temperature, 18, 25, humidity, 40, 60});
        QVERIFY(support::writeFile(file, lines));
        TrendChart chart;
        chart.setRange(readFileRange(file), QStringLiteral("flat"));
        chart.resize(900, 500);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        const QImage image = chart.grab().toImage();
        const QRect plot = chart.plotRect(panel);
        const QColor colour = panel == 0 ? TemperatureColour : HumidityColour;
        int rows = 0;
        for (int y = plot.top(); y <= plot.bottom(); ++y)
            rows += near(image.pixel(plot.center().x(), y), colour, 10) ? 1 : 0;
        QVERIFY2(rows >= 1, qPrintable(QStringLiteral("%1 rows of the series at the middle").arg(rows)));
    }

    // The spring day has 23 hours: the whole day spans the chart, its last sample at the right
    // edge, not a blank hour after it where the hour that never was went.
    void springDaySpansTheChart()
    {
        const ScopedZone zone("Europe/Berlin");
        const QString why = ScopedZone::berlinTookEffect();
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QCOMPARE(dayClock(QDate(2024, 3, 31)).length, 23 * 60);
        QTemporaryDir logs;
        const QString file = logs.filePath(QStringLiteral("240331.txt"));
        QByteArray lines;
        for (int minute = 0; minute < MinutesPerDay; minute += 10)
            if (minute < 2 * 60 || minute >= 3 * 60)
                lines += quorvane::log::logLine(QTime(minute / 60, minute % 60), {0, 21, 18, 25, 50, 40, 60});
        QVERIFY(support::writeFile(file, lines));
        TrendChart chart;
        chart.setRange(readFileRange(file), QStringLiteral("spring"));
        chart.resize(1000, 500);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        QCOMPARE(chart.viewTo(), 23.0 * 60);
        const QImage image = chart.grab().toImage();
        const QRect plot = chart.plotRect(0);
        bool drawn = false;
        for (int y = plot.top(); y <= plot.bottom() && !drawn; ++y)
            drawn = near(image.pixel(plot.right() - 15, y), TemperatureColour, 10);
        QVERIFY(drawn);
    }

    void sizeAndHelpAreAnsweredClearly()
    {
        int exitCode = 0;
        for (const QString &size :
             {QStringLiteral("99999x99999"), QStringLiteral("0x0"), QStringLiteral("100x8193"),
              QStringLiteral("479x360"), QStringLiteral("240x180")}) {
            const QString err = run({QStringLiteral("--png"), dir.filePath(QStringLiteral("x.png")),
                                     QStringLiteral("--size"), size, fixture(QStringLiteral("240301.txt"))},
                                    &exitCode);
            QCOMPARE(exitCode, 2);
            QVERIFY2(
                err.startsWith(
                    QStringLiteral("quorvane-trend: --size %1 is out of bounds: from 480x360 to 8192x8192")
                        .arg(size)),
                qPrintable(err));
            QVERIFY2(!err.contains(QStringLiteral("QPainter")), qPrintable(err));
        }
        // trend-sampleday --help answers, and writes no week into a folder called --help.
        QTemporaryDir here;
        QProcess sampleday;
        sampleday.setWorkingDirectory(here.path());
        sampleday.start(support::programUnderTest("QUORVANE_TREND_SAMPLEDAY"), {QStringLiteral("--help")});
        QVERIFY(sampleday.waitForFinished(10000));
        QCOMPARE(sampleday.exitCode(), 0);
        QVERIFY(sampleday.readAllStandardOutput().startsWith("usage: trend-sampleday"));
        QVERIFY(QDir(here.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    }

    // The last hours follow the log and the clock: the view ends now and moves on with it, and a
    // day's worth reaches back into yesterday's file.
    void lastHoursFollowTheLog()
    {
        QTemporaryDir logs;
        const QString folder = logs.filePath(QStringLiteral("roomLog"));
        QVERIFY(QDir().mkpath(folder));
        const auto append = [&](const QString &name, int minute) {
            QVERIFY(support::appendFile(
                folder + QLatin1Char('/') + name,
                quorvane::log::logLine(QTime(minute / 60, minute % 60), {0, 21, 18, 25, 50, 40, 60})));
        };
        for (int minute = 0; minute < MinutesPerDay; minute += 30)
            append(QStringLiteral("240229.txt"), minute);
        for (int minute = 0; minute <= 12 * 60; minute += 30)
            append(QStringLiteral("240301.txt"), minute);
        QDateTime now(QDate(2024, 3, 1), QTime(12, 0));
        TrendWindow window(LogSource::forPath(folder), Span::Day, QDate(), nullptr,
                           [&] { return now.date(); });
        window.setClock([&] { return now; });
        window.resize(900, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        TrendChart *chart = window.chart();

        QTest::keyClick(chart, Qt::Key_H);
        QCOMPARE(window.lastHours(), 1);
        QTest::keyClick(chart, Qt::Key_H);
        QCOMPARE(window.lastHours(), 6);
        QCOMPARE(window.windowTitle(), QStringLiteral("room: last 6 hours \u2013 Quorvane trend"));
        QCOMPARE(chart->viewTo(), 12.0 * 60);
        QCOMPARE(chart->viewFrom(), 6.0 * 60);
        now = now.addSecs(120);
        append(QStringLiteral("240301.txt"), 12 * 60 + 1);
        QTRY_COMPARE_WITH_TIMEOUT(chart->range().samples.last().minute, 12 * 60 + 1, 2000);
        QCOMPARE(chart->viewTo(), 12.0 * 60 + 2);
        now = now.addSecs(60); // no line: the view moves with the clock all the same
        window.tick();
        QCOMPARE(chart->viewTo(), 12.0 * 60 + 3);

        QTest::keyClick(chart, Qt::Key_H);
        QCOMPARE(window.lastHours(), 24);
        QCOMPARE(chart->range().days.size(), 2);
        QCOMPARE(chart->viewTo() - chart->viewFrom(), 24.0 * 60);
        QCOMPARE(chart->viewTo(), double(MinutesPerDay + 12 * 60 + 3));
        // Paging leaves the last hours for the range chosen.
        QTest::keyClick(chart, Qt::Key_Left);
        QCOMPARE(window.lastHours(), 0);
        QCOMPARE(window.end(), QDate(2024, 2, 29));
    }

    // A view zoomed into the last hours stays as the user chose it while lines and the clock come,
    // rather than jumping back to the whole hours within seconds; All follows again.
    void zoomInTheLastHoursStays()
    {
        QTemporaryDir logs;
        const QString folder = logs.filePath(QStringLiteral("roomLog"));
        QVERIFY(QDir().mkpath(folder));
        const QString file = folder + QStringLiteral("/240301.txt");
        const auto append = [&](int minute) {
            QVERIFY(support::appendFile(
                file, quorvane::log::logLine(QTime(minute / 60, minute % 60), {0, 21, 18, 25, 50, 40, 60})));
        };
        for (int minute = 0; minute < 12 * 60; minute += 5)
            append(minute);
        QDateTime now(QDate(2024, 3, 1), QTime(12, 0));
        TrendWindow window(LogSource::forPath(folder), Span::Day, QDate(), nullptr,
                           [&] { return now.date(); });
        window.setClock([&] { return now; });
        window.resize(900, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        TrendChart *chart = window.chart();
        window.setLastHours(6);
        const int y = chart->plotRect(0).center().y();
        QTest::mousePress(chart, Qt::LeftButton, {}, QPoint(xOf(*chart, 8 * 60), y));
        QTest::mouseMove(chart, QPoint(xOf(*chart, 8 * 60 + 30), y));
        QTest::mouseMove(chart, QPoint(xOf(*chart, 9 * 60), y));
        QTest::mouseRelease(chart, Qt::LeftButton, {}, QPoint(xOf(*chart, 9 * 60), y));
        const double from = chart->viewFrom(), to = chart->viewTo();
        QVERIFY(std::abs(from - 8 * 60) <= 2 && std::abs(to - 9 * 60) <= 2);
        now = now.addSecs(300);
        append(12 * 60 + 5);
        QTRY_COMPARE_WITH_TIMEOUT(chart->range().samples.last().minute, 12 * 60 + 5, 2000);
        window.tick();
        QCOMPARE(chart->viewFrom(), from);
        QCOMPARE(chart->viewTo(), to);
        QCOMPARE(window.lastHours(), 6);
        QTest::keyClick(chart, Qt::Key_A);
        QCOMPARE(chart->viewFrom(), 6.0 * 60 + 5);
        QCOMPARE(chart->viewTo(), 12.0 * 60 + 5);
    }

    // At midnight the week moves on a day: a zoomed view stays on the hours it showed, rather than
    // showing the same place of the axis, a day later, without a word. A zoomed day whose hours are
    // gone with the move starts afresh on the new day.
    void zoomedViewKeepsItsHoursWhenTheRangeMovesOn()
    {
        QTemporaryDir logs;
        const QString folder = logs.filePath(QStringLiteral("roomLog"));
        QVERIFY(QDir().mkpath(folder));
        const auto append = [&](QDate day, int minute) {
            QVERIFY(support::appendFile(
                folder + QLatin1Char('/') + quorvane::log::logFileName(day),
                quorvane::log::logLine(QTime(minute / 60, minute % 60), {0, 21, 18, 25, 50, 40, 60})));
        };
        for (QDate d(2024, 3, 1); d <= QDate(2024, 3, 7); d = d.addDays(1))
            for (int minute = 0; minute < MinutesPerDay; minute += 30)
                append(d, minute);
        QDate today(2024, 3, 7);
        TrendWindow window(LogSource::forPath(folder), Span::Week, QDate(), nullptr, [&] { return today; });
        window.resize(900, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        TrendChart *chart = window.chart();
        const auto shown = [&] {
            const ClockTime t = chart->range().clockAt(int(std::lround(chart->viewFrom())));
            return QDateTime(t.date, QTime(t.minute / 60, t.minute % 60));
        };
        chart->zoomTo(2 * MinutesPerDay + 600, 2 * MinutesPerDay + 700);
        QCOMPARE(shown(), QDateTime(QDate(2024, 3, 3), QTime(10, 0)));
        today = QDate(2024, 3, 8);
        append(today, 0);
        QTRY_COMPARE_WITH_TIMEOUT(window.end(), QDate(2024, 3, 8), 2000);
        QVERIFY(chart->zoomed());
        QCOMPARE(shown(), QDateTime(QDate(2024, 3, 3), QTime(10, 0)));
        QCOMPARE(chart->viewTo() - chart->viewFrom(), 100.0);

        window.setSpan(Span::Day);
        chart->zoomTo(600, 700);
        today = QDate(2024, 3, 9);
        append(today, 0);
        QTRY_COMPARE_WITH_TIMEOUT(window.end(), QDate(2024, 3, 9), 2000);
        QVERIFY(!chart->zoomed());
        QVERIFY(chart->viewFrom() <= 0.5); // the new day's first sample in view
    }

    // Past midnight with no line yet in a new day's file (the monitor stopped, or slow to start
    // it), the last hour still ends now, not at the end of the day before.
    void lastHoursGoPastMidnightWithTheClock()
    {
        QTemporaryDir logs;
        const QString folder = logs.filePath(QStringLiteral("roomLog"));
        QVERIFY(QDir().mkpath(folder));
        QByteArray lines;
        for (int minute = 0; minute < MinutesPerDay; minute += 10)
            lines += quorvane::log::logLine(QTime(minute / 60, minute % 60), {0, 21, 18, 25, 50, 40, 60});
        QVERIFY(support::writeFile(folder + QStringLiteral("/240301.txt"), lines));
        QDateTime now(QDate(2024, 3, 1), QTime(23, 55));
        TrendWindow window(LogSource::forPath(folder), Span::Day, QDate(), nullptr,
                           [&] { return now.date(); });
        window.setClock([&] { return now; });
        window.resize(900, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        TrendChart *chart = window.chart();
        window.setLastHours(1);
        QCOMPARE(chart->viewTo(), 23.0 * 60 + 55);
        for (const QDateTime &later :
             {QDateTime(QDate(2024, 3, 2), QTime(0, 30)), QDateTime(QDate(2024, 3, 3), QTime(5, 0))}) {
            now = later;
            window.tick();
            const ClockTime from = chart->range().clockAt(int(std::lround(chart->viewFrom())));
            QCOMPARE(QDateTime(from.date, QTime(from.minute / 60, from.minute % 60)), later.addSecs(-3600));
            QCOMPARE(chart->viewTo() - chart->viewFrom(), 60.0);
        }
    }
};

QTEST_MAIN(TestTrendChart)
#include "tst_trendchart.moc"

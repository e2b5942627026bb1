// What the trend shows: the program's PNG of a fixture day, read back pixel by pixel, and the
// window's readout under the pointer.
#include "trendchart.h"

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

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
    QString run(const QStringList &arguments, int *exitCode, QString *standardOutput = nullptr)
    {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_QPA_PLATFORM")); // --png must choose offscreen by itself
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        program.setProcessEnvironment(env);
        program.start(qEnvironmentVariable("QUORVANE_TREND"), arguments);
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
                     && help.contains(QStringLiteral("FILE|FOLDER")),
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
};

QTEST_MAIN(TestTrendChart)
#include "tst_trendchart.moc"

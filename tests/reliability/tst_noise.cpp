// A line that pours bytes without any line end (noise, a wrong baud rate) into the window on
// the real serial port, then a well-behaved device: memory stays bounded, the window keeps
// handling events, and the values that follow are found, shown and logged.
// QUORVANE_NOISE_BYTES sets the amount (default 100,000,000).
#include "window.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace reliability;

class TestNoise : public QObject {
    Q_OBJECT
private slots:
    void valuesAfterAFloodWithoutLineEnds()
    {
        const QString devsim = programUnderTest("QUORVANE_DEVSIM");
        QVERIFY(!devsim.isEmpty());
        const qint64 bytes = countFromEnvironment("QUORVANE_NOISE_BYTES", 100000000);

        LiveWindow live(QStringLiteral("noise"));
        DevSim sim(devsim);
        // The simulator pours the noise as soon as its line opens; the pseudo-terminal holds it
        // back until the window opens the port and reads.
        QVERIFY(!sim.start(live.path(QStringLiteral("device.log")),
                           {QStringLiteral("--link"), live.comLink(), QStringLiteral("--noise-only"),
                            QString::number(bytes)})
                     .isEmpty());

        StallMeter stalls;
        QElapsedTimer clock;
        clock.start();
        const qint64 processorBefore = processorMs();
        live.start(settingsFile(1, 2, 1));
        const qint64 rssBefore = selfKiB("VmRSS");
        const qint64 peakBefore = selfKiB("VmHWM");

        // The answers to "I?" queue behind the noise: the device is found once it is through.
        QTRY_VERIFY_WITH_TIMEOUT(live.found(), 600000);
        const qint64 throughMs = clock.elapsed();
        QTRY_VERIFY_WITH_TIMEOUT(logLines(live.logFolder()).size() >= 2, 30000);
        const qint64 peak = selfKiB("VmHWM");

        const QString temperature = live.w->lblTemp[1]->text();
        const QString humidity = live.w->lblTemp[2]->text();
        const QList<QByteArray> lines = logLines(live.logFolder());
        qInfo("noise: %lld bytes without a line end, device found after %.1f s (%.1f MB/s incl. the "
              "2.5 s search wait), processor %lld ms; VmRSS before %lld KiB, VmHWM %lld -> %lld KiB "
              "(growth %lld KiB); longest event-loop stall %lld ms; shown %s / %s; logged %s",
              bytes, throughMs / 1000.0, bytes / 1e6 / (throughMs / 1000.0), processorMs() - processorBefore,
              rssBefore, peakBefore, peak, peak - rssBefore, stalls.longestMs(), qPrintable(temperature),
              qPrintable(humidity), lines.first().trimmed().constData());

        bool number = false;
        temperature.toDouble(&number);
        QVERIFY2(number, qPrintable(temperature));
        humidity.toDouble(&number);
        QVERIFY2(number, qPrintable(humidity));
        for (const QByteArray &line : lines)
            QVERIFY2(isLogLine(line), line.constData());
        QVERIFY2(!MemoryFiguresHold || peak - rssBefore < 50 * 1024, "memory growth under 50 MB");
        QVERIFY2(stalls.longestMs() < 1000, "no event-loop stall of a second or more");
    }
};

QTEST_MAIN(TestNoise)
#include "tst_noise.moc"

// A long sampling run of the real program against the simulator: the sample clock must not
// drift (one "PV?" and one log line every STime seconds, however long it runs) and the
// program's memory must not grow. QUORVANE_DRIFT_SECONDS sets the length (default 120 s).
#include "reliability.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using namespace reliability;

class TestDrift : public QObject {
    Q_OBJECT
private slots:
    void samplesKeepTheirPeriodAndMemoryStaysFlat()
    {
        const QString monitor = programUnderTest("QUORVANE_EXE");
        const QString devsim = programUnderTest("QUORVANE_DEVSIM");
        QVERIFY2(!monitor.isEmpty() && !devsim.isEmpty(),
                 "QUORVANE_EXE and QUORVANE_DEVSIM name the programs");
        const int seconds = countFromEnvironment("QUORVANE_DRIFT_SECONDS", 120);
        constexpr int STime = 2;
        const int expected = seconds / STime;

        QTemporaryDir dir;
        MonitorCopy copy{dir.path(), QStringLiteral("drift")};
        QVERIFY(copy.install(monitor, settingsFile(1, STime, 1)));

        DevSim sim(devsim);
        QVERIFY(
            !sim.start(dir.filePath(QStringLiteral("device.log")), {QStringLiteral("--link"), copy.comLink()})
                 .isEmpty());
        QElapsedTimer simClock; // runs a few ms behind the simulator's own log stamps
        simClock.start();

        QProcess program;
        QVERIFY(copy.start(program));
        const QString pid = QString::number(program.processId());

        // The sample clock starts after the query sequence: the first "PV?" after the first "SV?".
        const auto samplesFrom = [&](const QList<DevSim::Command> &commands) {
            QList<qint64> at;
            bool sequenceDone = false;
            for (const auto &c : commands) {
                if (c.text == QLatin1String("SV?"))
                    sequenceDone = true;
                else if (sequenceDone && c.text == QLatin1String("PV?"))
                    at << c.ms;
            }
            return at;
        };
        QTRY_VERIFY_WITH_TIMEOUT(!samplesFrom(sim.commands()).isEmpty(), 30000);
        const qint64 t0 = samplesFrom(sim.commands()).first();

        // Stop half a period after the last sample in the run, so no sample is under way.
        const qint64 stopAt = t0 + qint64(seconds) * 1000 + STime * 500;
        qint64 rssSettled = -1, rssPeak = 0, rssEnd = 0;
        while (simClock.elapsed() < stopAt) {
            QVERIFY2(program.state() == QProcess::Running, "the monitor ended during the run");
            const qint64 rss = statusKiB(pid, "VmRSS");
            // The first minute (or tenth of a short run) lets fonts, caches and the log file settle.
            if (rssSettled < 0 && simClock.elapsed() - t0 >= std::min<qint64>(60000, seconds * 100))
                rssSettled = rss;
            rssPeak = std::max(rssPeak, rss);
            rssEnd = rss;
            QTest::qWait(int(std::clamp<qint64>(stopAt - simClock.elapsed(), 1, 1000)));
        }
        program.kill();
        program.waitForFinished(5000);

        const QList<qint64> samples = samplesFrom(sim.commands());
        const auto inRun = std::count_if(samples.begin(), samples.end(),
                                         [&](qint64 ms) { return ms < t0 + qint64(seconds) * 1000; });
        qint64 worstStep = 0;
        for (qsizetype i = 1; i < samples.size(); ++i)
            worstStep = std::max(worstStep, qAbs(samples[i] - samples[i - 1] - STime * 1000));
        const qint64 lastDrift = samples.last() - t0 - (samples.size() - 1) * STime * 1000;

        const QList<QByteArray> lines = logLines(copy.logFolder());
        const auto whole =
            std::count_if(lines.begin(), lines.end(), [](const QByteArray &l) { return isLogLine(l); });
        qInfo("drift: %d s at STime %d: %lld samples in the run (expected %d), %lld sent before the "
              "stop, %lld log lines (%lld whole); last sample %+lld ms from its ideal time, worst "
              "step off by %lld ms; VmRSS settled %lld KiB, peak %lld KiB, end %lld KiB",
              seconds, STime, qint64(inRun), expected, qint64(samples.size()), qint64(lines.size()),
              qint64(whole), lastDrift, worstStep, rssSettled, rssPeak, rssEnd);

        QVERIFY2(qAbs(inRun - expected) <= 1, "samples in the run within 1 of the expected count");
        QCOMPARE(qint64(lines.size()), qint64(samples.size())); // one log line per sample
        QCOMPARE(qint64(whole), qint64(lines.size()));
        QVERIFY2(rssSettled > 0 && rssEnd - rssSettled < 4096,
                 "memory stays within 4 MiB of its settled size");
    }
};

QTEST_GUILESS_MAIN(TestDrift)
#include "tst_drift.moc"

// The device vanishes while samples are taken and comes back on the same link, again and
// again: each time the no-response question comes up once, the answer Yes finds the device
// again and sampling goes on; no descriptor or memory is left behind, the processor rests while
// the device is away, and every sample sent is logged exactly once.
// QUORVANE_UNPLUG_CYCLES sets the count (default 10).
#include "window.h"

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>

using namespace reliability;
using quorvane::link::QtSerialPort;
using quorvane::link::SerialPort;

namespace {

// The real port with a count of the samples it took: "PV?" accepted while the sample clock runs.
class CountingPort final : public SerialPort {
public:
    explicit CountingPort(const QString &folder) : m_port(folder)
    {
        connect(&m_port, &SerialPort::onComm, this, &SerialPort::onComm);
    }
    std::function<bool()> sampling;
    int samplesSent = 0;

    void setCommPort(int n) override { m_port.setCommPort(n); }
    int commPort() const override { return m_port.commPort(); }
    void setSettings(const QString &s) override { m_port.setSettings(s); }
    void setHandshaking(int m) override { m_port.setHandshaking(m); }
    bool portOpen() const override { return m_port.portOpen(); }
    void setPortOpen(bool on) override { m_port.setPortOpen(on); }
    void setDTREnable(bool on) override { m_port.setDTREnable(on); }
    void setRTSEnable(bool on) override { m_port.setRTSEnable(on); }
    void setRThreshold(int n) override { m_port.setRThreshold(n); }
    void setInputLen(int n) override { m_port.setInputLen(n); }
    void output(const QByteArray &bytes) override
    {
        m_port.output(bytes);
        if (bytes == "PV?\r" && sampling && sampling())
            ++samplesSent;
    }
    QByteArray input() override { return m_port.input(); }
    int inBufferCount() const override { return m_port.inBufferCount(); }
    int commEvent() const override { return m_port.commEvent(); }

private:
    QtSerialPort m_port;
};

} // namespace

class TestUnplug : public QObject {
    Q_OBJECT
private slots:
    void deviceVanishesAndReturnsDuringSampling()
    {
        const QString devsim = programUnderTest("QUORVANE_DEVSIM");
        QVERIFY(!devsim.isEmpty());
        const int cycles = countFromEnvironment("QUORVANE_UNPLUG_CYCLES", 10);

        LiveWindow live(QStringLiteral("unplug"));
        const auto startDevice = [&] {
            auto sim = std::make_unique<DevSim>(devsim);
            const bool up = !sim->start(live.path(QStringLiteral("device.log")),
                                        {QStringLiteral("--link"), live.comLink()})
                                 .isEmpty();
            return up ? std::move(sim) : nullptr;
        };
        auto sim = startDevice();
        QVERIFY(sim);

        // Each log line takes the next minute, so a line written twice or lost shows in the times.
        const QDateTime firstMinute(QDate(2024, 3, 15), QTime(0, 0));
        int minutes = 0;
        auto port = std::make_unique<CountingPort>(live.dir.path());
        CountingPort *counter = port.get();
        // STime 1, as a hand-edited file may say: a sample every second keeps the cycles short.
        live.start(settingsFile(1, 1, 1), std::move(port),
                   [&] { return firstMinute.addSecs(60 * minutes++); });
        counter->sampling = [&] { return live.sampling(); };

        const auto sampleTwice = [&] {
            const int from = counter->samplesSent;
            return QTest::qWaitFor([&] { return counter->samplesSent >= from + 2; }, 20000);
        };
        QVERIFY(sampleTwice());
        const int fdsBefore = openDescriptors();
        const qint64 rssBefore = selfKiB("VmRSS");

        qint64 awayMs = 0, awayProcessorMs = 0, worstReturnMs = 0;
        for (int cycle = 1; cycle <= cycles; ++cycle) {
            const int asked = live.noResponseAsked;
            sim.reset(); // the device goes: its line closes, the link is removed
            QElapsedTimer away;
            away.start();
            const qint64 processorAtVanish = processorMs();
            QTRY_COMPARE_WITH_TIMEOUT(live.noResponseAsked, asked + 1, 10000);
            QTest::qWait(1000); // a second more away, searching
            awayMs += away.elapsed();
            awayProcessorMs += processorMs() - processorAtVanish;

            sim = startDevice();
            QVERIFY2(sim, "the simulator came back");
            QElapsedTimer back;
            back.start();
            QTRY_VERIFY_WITH_TIMEOUT(live.sampling(), 20000);
            worstReturnMs = std::max(worstReturnMs, back.elapsed());
            QVERIFY(sampleTwice());
            QCOMPARE(live.noResponseAsked, asked + 1);
        }
        const int fdsAfter = openDescriptors();
        const qint64 rssAfter = selfKiB("VmRSS");
        const QList<QByteArray> lines = logLines(live.logFolder());
        QStringList times;
        for (const QByteArray &line : lines)
            times << QString::fromLatin1(line.mid(1, 5));
        QStringList expectedTimes;
        for (int m = 0; m < int(lines.size()); ++m)
            expectedTimes << firstMinute.addSecs(60 * m).toString(QStringLiteral("HH:mm"));

        qInfo("unplug: %d cycles; question asked %d times; processor while away %lld ms in %lld ms "
              "(%.2f %%); longest return to sampling %lld ms; descriptors %d -> %d; VmRSS %lld -> %lld "
              "KiB; samples sent %d, log lines %lld",
              cycles, live.noResponseAsked, awayProcessorMs, awayMs, 100.0 * awayProcessorMs / awayMs,
              worstReturnMs, fdsBefore, fdsAfter, rssBefore, rssAfter, counter->samplesSent,
              qint64(lines.size()));

        QCOMPARE(live.noResponseAsked, cycles);
        QCOMPARE(live.exits, 0);
        QCOMPARE(qint64(lines.size()), qint64(counter->samplesSent));
        QCOMPARE(times, expectedTimes); // each sample once, in order, none lost
        QVERIFY2(fdsAfter <= fdsBefore, "no descriptor left behind");
        QVERIFY2(!MemoryFiguresHold || rssAfter - rssBefore < 8 * 1024,
                 "memory within 8 MiB after the cycles");
        QVERIFY2(awayProcessorMs * 10 < awayMs, "under 10 % of a core while the device is away");
    }
};

QTEST_MAIN(TestUnplug)
#include "tst_unplug.moc"

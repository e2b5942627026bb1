// The real port over a real pseudo-terminal: how the adapter finds, opens, shares and loses a
// device, as the window meets it.
#include "devsim.h"
#include "link/qtserialport.h"
#include "pty.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

using namespace quorvane::link;

class TestSerialPort : public QObject {
    Q_OBJECT
    QString devsim;
    QTemporaryDir dir;

    QString linkPath(int n) const { return dir.filePath(QStringLiteral("com%1").arg(n)); }
    // Points com<n> at target, whatever it pointed at before.
    bool linkPort(int n, const QString &target) const
    {
        QFile::remove(linkPath(n));
        return QFile::link(target, linkPath(n));
    }

    // A port opened on the pseudo-terminal through the link com<n>; null where that failed.
    std::unique_ptr<QtSerialPort> openOn(const Pty &pty, int n) const
    {
        if (pty.slave.isEmpty() || !linkPort(n, pty.slave))
            return nullptr;
        auto port = std::make_unique<QtSerialPort>(dir.path());
        port->setCommPort(n);
        port->setPortOpen(true);
        return port;
    }

    static int errorOf(const std::function<void()> &action)
    {
        try {
            action();
        } catch (const PortError &e) {
            return e.number();
        }
        return 0;
    }

    static QByteArray readLine(QtSerialPort &port, int ms = 3000)
    {
        QByteArray got;
        QElapsedTimer t;
        t.start();
        while (!got.contains('\n') && t.elapsed() < ms) {
            QTest::qWait(10);
            while (port.inBufferCount() > 0)
                got += port.input();
        }
        return got;
    }

private slots:
    void initTestCase()
    {
        devsim = support::programUnderTest("QUORVANE_DEVSIM");
        QVERIFY2(QFileInfo(devsim).isExecutable(), "QUORVANE_DEVSIM names the simulator");
    }

    void opensThroughTheLinkAndTalks()
    {
        DevSim sim(devsim);
        const QString slave = sim.start(dir.filePath(QStringLiteral("talk.log")));
        QVERIFY(!slave.isEmpty());
        QVERIFY(linkPort(1, slave));

        QtSerialPort port(dir.path());
        port.setCommPort(1);
        port.setSettings(QStringLiteral("9600,N,8,1"));
        QSignalSpy comm(&port, &SerialPort::onComm);
        port.setRThreshold(1);
        port.setPortOpen(true);
        QVERIFY(port.portOpen());
        QCOMPARE(port.devicePath(), QFileInfo(slave).canonicalFilePath());
        port.setDTREnable(false); // a pseudo-terminal has no modem lines: no failure
        port.setRTSEnable(false);
        port.setSettings(QStringLiteral("9600,n,8,1")); // accepted while open
        port.output("I?\r");
        QCOMPARE(readLine(port), QByteArray("KVRT250\r\n"));
        QVERIFY(comm.count() >= 1);
        QCOMPARE(port.commEvent(), SerialPort::CommEventReceive);
        QCOMPARE(errorOf([&] { port.setPortOpen(true); }), int(PortAlreadyOpen));
        QCOMPARE(errorOf([&] { port.setCommPort(2); }), int(PortAlreadyOpen));
        port.setPortOpen(false);
        QVERIFY(!port.portOpen());
        QCOMPARE(errorOf([&] { port.output("I?\r"); }), int(PortNotOpen));
    }

    void readingAllTakesEveryWaitingCharacterWhateverInputLen()
    {
        DevSim sim(devsim);
        const QString slave = sim.start(dir.filePath(QStringLiteral("all.log")));
        QVERIFY(!slave.isEmpty());
        QVERIFY(linkPort(1, slave));

        QtSerialPort port(dir.path());
        port.setCommPort(1);
        port.setSettings(QStringLiteral("9600,N,8,1"));
        port.setRThreshold(1);
        port.setInputLen(1);
        port.setPortOpen(true);
        port.output("I?\r");
        QTRY_COMPARE_WITH_TIMEOUT(port.inBufferCount(), 9, 3000);
        QCOMPARE(port.input(), QByteArray("K"));
        QCOMPARE(port.inputAll(), QByteArray("VRT250\r\n"));
        QCOMPARE(port.inBufferCount(), 0);
        QCOMPARE(port.inputAll(), QByteArray());
        port.setPortOpen(false);
        QCOMPARE(port.inputAll(), QByteArray());
    }

    // Lines that stream in are held back for a few milliseconds after a small read and handed
    // on together; receiveWaiting() hands on at once what has come in. None is lost or reordered.
    void heldLinesComeOutWhenAskedAndInOrder()
    {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0);
        QVERIFY(linkPort(1, QString::fromLocal8Bit(::ptsname(master))));
        QtSerialPort port(dir.path());
        port.setCommPort(1);
        port.setSettings(QStringLiteral("9600,N,8,1"));
        port.setRThreshold(1);
        port.setPortOpen(true);
        QByteArray got, sent;
        connect(&port, &SerialPort::onComm, this, [&] { got += port.inputAll(); });
        int n = 0;
        const auto send = [&] {
            const QByteArray line = "PV01=" + QByteArray::number(++n) + "\r\n";
            QCOMPARE(::write(master, line.constData(), line.size()), line.size());
            sent += line;
        };
        const auto waitForAll = [&] {
            QElapsedTimer t;
            t.start();
            while (got.size() < sent.size() && t.elapsed() < 3000)
                QTest::qWait(1);
        };
        // Two lines close together make a stream: the port holds after the second.
        for (int tries = 0; tries < 20 && !port.holding(); ++tries) {
            send();
            waitForAll();
        }
        QVERIFY(port.holding());
        QCOMPARE(got, sent);

        send();
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // in the driver, not yet read
        port.receiveWaiting();
        QCOMPARE(got, sent);

        // Held lines come out at the hold's end without being asked for.
        for (int i = 0; i < 5; ++i) {
            send();
            waitForAll();
            QCOMPARE(got, sent);
        }
        port.setPortOpen(false);
        QVERIFY(!port.holding());
        ::close(master);
    }

    void refusalsCarryTheirNumbers()
    {
        QtSerialPort port(dir.path());
        QCOMPARE(errorOf([&] { port.setCommPort(0); }), int(InvalidPortNumber));
        QCOMPARE(errorOf([&] { port.setCommPort(-3); }), int(InvalidPortNumber));
        QCOMPARE(errorOf([&] { port.setSettings(QStringLiteral("fast,N,8,1")); }), int(InvalidPropertyValue));

        port.setCommPort(250); // no link, and no /dev/ttyS249 on any machine here
        QCOMPARE(errorOf([&] { port.setPortOpen(true); }), int(InvalidPortNumber));

        QVERIFY(linkPort(7, dir.filePath(QStringLiteral("nothing-here"))));
        port.setCommPort(7);
        QCOMPARE(errorOf([&] { port.setPortOpen(true); }), int(InvalidPortNumber));

        // a link to something that is no serial port opens with a number of its own
        QFile plain(dir.filePath(QStringLiteral("plain.txt")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        QVERIFY(linkPort(8, plain.fileName()));
        port.setCommPort(8);
        const int number = errorOf([&] { port.setPortOpen(true); });
        QVERIFY2(number != 0 && number != InvalidPortNumber && number != PortAlreadyOpen,
                 qPrintable(QString::number(number)));
        QVERIFY(!port.portOpen());
    }

    void twoLinksToOneDeviceMeetTheSameLock()
    {
        DevSim sim(devsim);
        const QString slave = sim.start(dir.filePath(QStringLiteral("lock.log")));
        QVERIFY(!slave.isEmpty());
        for (int n : {3, 4}) {
            QVERIFY(linkPort(n, slave));
        }
        QtSerialPort first(dir.path());
        first.setCommPort(3);
        first.setPortOpen(true);
        QtSerialPort second(dir.path());
        second.setCommPort(4);
        QCOMPARE(errorOf([&] { second.setPortOpen(true); }), int(PortAlreadyOpen));
        first.setPortOpen(false);
        second.setPortOpen(true); // free again once the first lets go
        QVERIFY(second.portOpen());
    }

    // A command the device did not take is a failed send: the set-point box says "error" and a
    // sample asks the no-response question, instead of reporting success for bytes that went
    // nowhere. Nothing of a refused command may go out later either.
    void aWriteTheDeviceRefusesIsAFailure_data()
    {
        QTest::addColumn<bool>("hangUp");
        QTest::newRow("far end hung up") << true;
        QTest::newRow("far end stopped taking bytes") << false;
    }
    void aWriteTheDeviceRefusesIsAFailure()
    {
        QFETCH(bool, hangUp);
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
        QVERIFY(linkPort(6, QString::fromLocal8Bit(ptsname(master))));
        QtSerialPort port(dir.path());
        port.setCommPort(6);
        port.setRThreshold(1);
        port.setPortOpen(true);
        port.output("I?\r"); // a working line takes a command whole

        // Far more than a pseudo-terminal holds when nobody reads its other end.
        const QByteArray command = hangUp ? QByteArray("SV01=21.5\r") : QByteArray(1 << 20, 'x');
        if (hangUp) {
            ::close(master);
            master = -1;
        }
        QElapsedTimer took;
        took.start();
        int number = 0;
        QString message;
        try {
            port.output(command);
        } catch (const PortError &e) {
            number = e.number();
            message = QString::fromStdString(e.what());
        }
        const qint64 ms = took.elapsed();
        qint64 wire = 0;
        if (!hangUp) {
            // Drain what the line took, give the event loop a turn: no rest of the command follows.
            const auto drain = [&] {
                char buffer[4096];
                pollfd p{master, POLLIN, 0};
                while (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
                    const ssize_t n = ::read(master, buffer, sizeof buffer);
                    if (n <= 0)
                        break;
                    wire += n;
                }
            };
            drain();
            const qint64 taken = wire;
            QTest::qWait(100);
            drain();
            QCOMPARE(wire, taken);
            ::close(master);
        }
        QCOMPARE(number, int(WriteFailed));
        // The message keeps the system's reason.
        const QString reason = QString::fromLocal8Bit(std::strerror(hangUp ? EIO : EAGAIN));
        QVERIFY2(message.endsWith(QStringLiteral(" bytes taken: ") + reason), qPrintable(message));
        QVERIFY2(wire < command.size(), qPrintable(QString::number(wire)));
        // A send must not hold the window for long, whatever the device does.
        QVERIFY2(ms < 1000, qPrintable(QStringLiteral("%1 ms").arg(ms)));
    }

    // A line that stopped taking bytes took the start of a command before the command failed.
    // That start must not go out glued to the next command once the line moves again: the device
    // would read "SV01=2PV?", a set-point it was never meant to take.
    void aFailedCommandLeavesNothingOnTheLine()
    {
        Pty pty;
        const auto opened = openOn(pty, 9);
        QVERIFY(opened);
        QtSerialPort &port = *opened;

        // Far more than the line holds while its far end reads nothing: part of it is taken.
        QString message;
        try {
            port.output(QByteArray(1 << 20, '7'));
        } catch (const PortError &e) {
            QCOMPARE(e.number(), int(WriteFailed));
            message = QString::fromStdString(e.what());
        }
        QVERIFY2(!message.isEmpty() && !message.startsWith(QLatin1String("0 of")), qPrintable(message));

        // The far end reads again: what had reached it before the failure, then the next command
        // alone.
        const int arrived = pty.arrived();
        QCOMPARE(pty.received(50).size(), arrived);
        port.output("PV?\r");
        QCOMPARE(pty.received(), QByteArray("PV?\r"));
    }

    // Closing a line that takes nothing drops what waits on it and returns at once; none of it
    // reaches the device later.
    void closingAStuckLineDropsWhatWaits()
    {
        Pty pty;
        const auto opened = openOn(pty, 10);
        QVERIFY(opened);
        QtSerialPort &port = *opened;
        // Taken, but the far end reads nothing: its buffer fills and the rest waits on the line.
        port.output(QByteArray(6000, '7'));
        const int arrived = pty.arrived();
        QVERIFY2(arrived < 6000, qPrintable(QString::number(arrived)));
        QElapsedTimer took;
        took.start();
        port.setPortOpen(false);
        const qint64 ms = took.elapsed();
        QVERIFY(!port.portOpen());
        QCOMPARE(pty.received().size(), arrived);
        QVERIFY2(ms < 1000, qPrintable(QStringLiteral("%1 ms").arg(ms)));
    }

    void vanishedDeviceClosesThePortWithoutSpinning()
    {
        DevSim sim(devsim);
        const QString slave = sim.start(dir.filePath(QStringLiteral("vanish.log")),
                                        {QStringLiteral("--vanish-after"), QStringLiteral("0.5")});
        QVERIFY(!slave.isEmpty());
        QVERIFY(linkPort(5, slave));
        QtSerialPort port(dir.path());
        port.setCommPort(5);
        port.setRThreshold(1);
        port.setPortOpen(true);
        QTRY_VERIFY_WITH_TIMEOUT(!port.portOpen(), 5000);
        QCOMPARE(errorOf([&] { port.output("PV?\r"); }), int(PortNotOpen));
        QCOMPARE(port.inBufferCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSerialPort)
#include "tst_serialport.moc"

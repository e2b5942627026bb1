// Why a port did not open: the explanation for each cause, and the real adapter meeting those
// causes on real files, links and a pseudo-terminal.
#include "link/qtserialport.h"

#include <QSerialPort>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QtTest>

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

using namespace quorvane::link;

Q_DECLARE_METATYPE(quorvane::link::PortProblem)

class TestPortProblem : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

    QString link(int n) const { return dir.filePath(QStringLiteral("com%1").arg(n)); }

    // Opens the port the way the window does and returns what it threw.
    PortError openFails(int n)
    {
        QtSerialPort port(dir.path());
        port.setCommPort(n);
        try {
            port.setPortOpen(true);
        } catch (const PortError &e) {
            return e;
        }
        return PortError(0, QStringLiteral("opened"));
    }

private slots:
    void causesAreExplained_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<PortProblem>("problem");
        QTest::addColumn<QStringList>("says");

        PortProblem p;
        p.cause = OpenCause::NoDevice;
        p.portNumber = 5;
        p.linkFolder = QStringLiteral("/home/u/q");
        p.devicePath = QStringLiteral("/dev/ttyS4");
        p.availablePorts = QStringList{QStringLiteral("/dev/ttyUSB0 (/dev/serial/by-id/usb-FTDI-if00)"),
                                       QStringLiteral("/dev/ttyS0")};
        QTest::newRow("no such device") << 8002 << p
            << QStringList{"There is no /dev/ttyS4", "COM 5 means /dev/ttyS4",
                           "Serial ports on this computer: /dev/ttyUSB0 (/dev/serial/by-id/usb-FTDI-if00), /dev/ttyS0.",
                           "ln -sf /dev/serial/by-id/NAME /home/u/q/com5"};

        p = {};
        p.cause = OpenCause::NoDevice;
        p.portNumber = 1;
        p.devicePath = QStringLiteral("/dev/ttyS0");
        QTest::newRow("no such device, no ports") << 8002 << p
            << QStringList{"There is no /dev/ttyS0", "no serial ports at all: is the adapter plugged in?"};

        p = {};
        p.cause = OpenCause::DanglingLink;
        p.portNumber = 2;
        p.linkPath = QStringLiteral("/home/u/q/com2");
        p.linkTarget = QStringLiteral("/dev/serial/by-id/usb-gone");
        p.availablePorts = QStringList{QStringLiteral("/dev/ttyACM0")};
        QTest::newRow("link to nothing") << 8002 << p
            << QStringList{"/home/u/q/com2 points to /dev/serial/by-id/usb-gone, which does not exist",
                           "unplugged", "/dev/ttyACM0", "ln -sf /dev/serial/by-id/NAME /home/u/q/com2"};

        p = {};
        p.cause = OpenCause::Busy;
        p.devicePath = QStringLiteral("/dev/ttyUSB0");
        p.lockPid = 4242;
        p.lockProgram = QStringLiteral("minicom");
        p.lockFile = QStringLiteral("/run/lock/LCK..ttyUSB0");
        QTest::newRow("held, lock names it") << 8005 << p
            << QStringList{"/dev/ttyUSB0 is held by another program: process 4242 (minicom)",
                           "/run/lock/LCK..ttyUSB0"};

        p.lockPid = 0;
        p.lockProgram.clear();
        QTest::newRow("held, no lock") << 8005 << p
            << QStringList{"no lock file", "fuser -v /dev/ttyUSB0"};

        p = {};
        p.cause = OpenCause::NoPermission;
        p.devicePath = QStringLiteral("/dev/ttyUSB0");
        p.deviceGroup = QStringLiteral("dialout");
        QTest::newRow("no permission") << 8010 << p
            << QStringList{"You may not open /dev/ttyUSB0", "group dialout", "sudo adduser $USER dialout",
                           "log out and in again"};

        p.deviceGroup = QStringLiteral("root");
        QTest::newRow("no permission, root's device") << 8010 << p
            << QStringList{"only its owner may"};

        p = {};
        p.cause = OpenCause::NotSerial;
        p.devicePath = QStringLiteral("/dev/null");
        p.linkPath = QStringLiteral("/q/com1");
        p.systemText = QStringLiteral("Inappropriate ioctl for device");
        QTest::newRow("not a serial port") << 8020 << p
            << QStringList{"/dev/null is not a serial port (Inappropriate ioctl for device)",
                           "ln -sf /dev/serial/by-id/NAME /q/com1"};

        p = {};
        QTest::newRow("baud text, nothing known") << 380 << p << QStringList{"baud rate"};
        QTest::newRow("gone while open, nothing known") << 8012 << p << QStringList{"device went away"};
    }

    void causesAreExplained()
    {
        QFETCH(int, number);
        QFETCH(PortProblem, problem);
        QFETCH(QStringList, says);
        const QString text = explainPortError(number, problem);
        for (const QString &words : says)
            QVERIFY2(text.contains(words), qPrintable(text + QStringLiteral("\n  lacks: ") + words));
        QVERIFY(!Qt::mightBeRichText(text));
    }

    void lockFileAndGroupAreRead()
    {
        QTemporaryDir locks;
        QFile lock(locks.filePath(QStringLiteral("LCK..pts_7")));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write("31337\ngreenhouse\nlabpc\n");
        lock.close();
        const LockHolder held = lockHolder(QStringLiteral("/dev/pts/7"), {QStringLiteral("/nonexistent"), locks.path()});
        QCOMPARE(held.pid, 31337);
        QCOMPARE(held.program, QStringLiteral("greenhouse"));
        QCOMPARE(held.file, lock.fileName());
        // uucp-style locks: the pid as ten right-aligned digits
        QFile old(locks.filePath(QStringLiteral("LCK..ttyUSB1")));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("       815\n");
        old.close();
        QCOMPARE(lockHolder(QStringLiteral("/dev/ttyUSB1"), {locks.path()}).pid, 815);
        QCOMPARE(lockHolder(QStringLiteral("/dev/ttyUSB2"), {locks.path()}).pid, 0);

        const QString mine = QString::fromLocal8Bit(getgrgid(getegid())->gr_name);
        QCOMPARE(fileGroup(lock.fileName()), mine);
        QCOMPARE(fileGroup(locks.filePath(QStringLiteral("absent"))), QString());
    }

    void adapterTellsTheCauseOfEachFailedOpen()
    {
        // COM 99 without a link: /dev/ttyS98, which no machine has.
        PortError e = openFails(99);
        QCOMPARE(e.number(), int(InvalidPortNumber));
        QCOMPARE(e.problem().cause, OpenCause::NoDevice);
        QVERIFY2(e.explanation().startsWith(QStringLiteral("There is no /dev/ttyS98")), qPrintable(e.explanation()));

        QVERIFY(QFile::link(dir.filePath(QStringLiteral("unplugged")), link(1)));
        e = openFails(1);
        QCOMPARE(e.number(), int(InvalidPortNumber));
        QCOMPARE(e.problem().cause, OpenCause::DanglingLink);
        QVERIFY2(e.explanation().startsWith(link(1) + QStringLiteral(" points to ") + dir.filePath(QStringLiteral("unplugged"))),
                 qPrintable(e.explanation()));

        QVERIFY(QFile::link(QStringLiteral("/dev/null"), link(2)));
        e = openFails(2);
        QCOMPARE(e.number(), int(OpenFailed));
        QCOMPARE(e.problem().cause, OpenCause::NotSerial);
        QVERIFY2(e.explanation().startsWith(QStringLiteral("/dev/null is not a serial port")), qPrintable(e.explanation()));

        QFile text(dir.filePath(QStringLiteral("notes.txt")));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.close();
        QVERIFY(QFile::link(text.fileName(), link(3)));
        e = openFails(3);
        QCOMPARE(e.problem().cause, OpenCause::NotSerial);
    }

    void heldPortNamesItsHolder()
    {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(master >= 0);
        QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
        const QString slave = QString::fromLocal8Bit(ptsname(master));
        QVERIFY(QFile::link(slave, link(4)));

        QSerialPort holder(slave);
        QVERIFY2(holder.open(QIODevice::ReadWrite), qPrintable(holder.errorString()));
        const PortError e = openFails(4);
        holder.close();
        ::close(master);

        QCOMPARE(e.number(), int(PortAlreadyOpen));
        QCOMPARE(e.problem().cause, OpenCause::Busy);
        QCOMPARE(e.problem().devicePath, slave);
        QCOMPARE(e.problem().lockPid, QCoreApplication::applicationPid());
        QVERIFY2(e.explanation().contains(QStringLiteral("process %1 (%2)")
                                              .arg(QCoreApplication::applicationPid())
                                              .arg(QCoreApplication::applicationName())),
                 qPrintable(e.explanation()));
    }
};

QTEST_GUILESS_MAIN(TestPortProblem)
#include "tst_portproblem.moc"

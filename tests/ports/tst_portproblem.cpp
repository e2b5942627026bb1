// Why a port did not open: the explanation for each cause, and the real adapter meeting those
// causes on real files, links and a pseudo-terminal.
#include "../pty/pty.h"
#include "link/qtserialport.h"

#include <QLockFile>
#include <QScopeGuard>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace quorvane::link;

Q_DECLARE_METATYPE(quorvane::link::PortProblem)

namespace {

// How another program may hold the device.
enum class Hold {
    FlockHere,
    FlockElsewhere,
    FlockElsewhereBesideALockFile,
    OpenExclusiveElsewhere,
    OtherPortObject
};

// Whom a lock file for the device names.
enum class LockOf { GoneProcess, LiveProcessWithoutIt, ItsHolder };

// The lock file QSerialPort writes for the device: /dev/pts/3 is LCK..pts_3.
QString lockFileName(const QString &device)
{
    return QStringLiteral("LCK..") + device.mid(5).replace(QLatin1Char('/'), QLatin1Char('_'));
}

bool writeLock(const QString &path, qint64 pid, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile lock(path);
    return lock.open(mode) && lock.write(QByteArray::number(pid) + "\ndrift\n") > 0;
}

// Another process that opens the device and holds it the chosen way until let go. The
// exclusive-open flag stays on a pseudo-terminal after its holder closes it, so the holder
// clears it before it goes.
class Holder {
public:
    Holder(const QString &device, Hold how)
    {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0)
            return;
        if (::pipe(release) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        const QByteArray path = QFile::encodeName(device);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(release[1]);
            const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            const bool exclusive = how == Hold::OpenExclusiveElsewhere;
            const bool held = fd >= 0 && (exclusive ? ::ioctl(fd, TIOCEXCL) == 0 : ::flock(fd, LOCK_EX) == 0);
            const char answer = held ? '1' : '0';
            (void)!::write(ready[1], &answer, 1);
            char ignored;
            while (::read(release[0], &ignored, 1) != 0) {
            }
            if (exclusive && fd >= 0)
                ::ioctl(fd, TIOCNXCL);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char answer = '0';
        m_held = m_pid > 0 && ::read(ready[0], &answer, 1) == 1 && answer == '1';
        ::close(ready[0]);
    }
    ~Holder() { letGo(); }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    [[nodiscard]] bool held() const { return m_held; }
    [[nodiscard]] qint64 pid() const { return m_pid; }
    void letGo()
    {
        if (m_release >= 0)
            ::close(m_release);
        m_release = -1;
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_held = false;
};

// A process with a descriptor into a file system that never answers, as a hung network mount
// leaves one: a FUSE mount whose server never replies, in a mount namespace of the process's
// own so that nothing else on the machine meets it. Whoever follows the descriptor (stat) waits
// until the process is gone. Needs root and /dev/fuse.
class HungMount {
public:
    explicit HungMount(const QString &folder)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        const QByteArray path = QFile::encodeName(folder);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            // Gone with the test, whatever ends it: a mount left hanging would catch others.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            char answer = '0';
            const int fuse = ::open("/dev/fuse", O_RDWR);
            char options[128];
            std::snprintf(options, sizeof options, "fd=%d,rootmode=40000,user_id=0,group_id=0", fuse);
            // O_PATH reaches the mount's root without a request to the server.
            if (fuse >= 0 && ::unshare(CLONE_NEWNS) == 0 &&
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("quorvane-hung", path.constData(), "fuse", MS_NOSUID | MS_NODEV, options) == 0 &&
                ::open(path.constData(), O_PATH) >= 0)
                answer = '1';
            (void)!::write(ready[1], &answer, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char answer = '0';
        m_mounted = m_pid > 0 && ::read(ready[0], &answer, 1) == 1 && answer == '1';
        ::close(ready[0]);
    }
    ~HungMount() { release(); }
    HungMount(const HungMount &) = delete;
    HungMount &operator=(const HungMount &) = delete;
    [[nodiscard]] bool mounted() const { return m_mounted; }
    // Ends the process; a look stuck in its mount comes back with an error.
    void release()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    bool m_mounted = false;
};

} // namespace

Q_DECLARE_METATYPE(Hold)
Q_DECLARE_METATYPE(LockOf)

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
                                                       "Serial ports on this computer: /dev/ttyUSB0 "
                                                       "(/dev/serial/by-id/usb-FTDI-if00), /dev/ttyS0.",
                                                       "ln -sf /dev/serial/by-id/NAME /home/u/q/com5"};

        p = {};
        p.cause = OpenCause::NoDevice;
        p.portNumber = 1;
        p.devicePath = QStringLiteral("/dev/ttyS0");
        QTest::newRow("no such device, no ports")
            << 8002 << p
            << QStringList{"There is no /dev/ttyS0", "no serial ports at all: is the adapter plugged in?"};

        p = {};
        p.cause = OpenCause::DanglingLink;
        p.portNumber = 2;
        p.linkPath = QStringLiteral("/home/u/q/com2");
        p.linkTarget = QStringLiteral("/dev/serial/by-id/usb-gone");
        p.availablePorts = QStringList{QStringLiteral("/dev/ttyACM0")};
        QTest::newRow("link to nothing")
            << 8002 << p
            << QStringList{"/home/u/q/com2 points to /dev/serial/by-id/usb-gone, which does not exist",
                           "unplugged", "/dev/ttyACM0", "ln -sf /dev/serial/by-id/NAME /home/u/q/com2"};

        p = {};
        p.cause = OpenCause::Busy;
        p.devicePath = QStringLiteral("/dev/ttyUSB0");
        p.lockPid = 4242;
        p.lockProgram = QStringLiteral("minicom");
        p.lockFile = QStringLiteral("/run/lock/LCK..ttyUSB0");
        QTest::newRow("held, lock names it")
            << 8005 << p
            << QStringList{"/dev/ttyUSB0 is held by another program: process 4242 (minicom)",
                           "/run/lock/LCK..ttyUSB0"};

        p.lockSeen = HolderSeen::Flock;
        p.lockProgram = QStringLiteral("picocom");
        p.lockFile.clear();
        QTest::newRow("held, flock names it")
            << 8005 << p
            << QStringList{
                   "/dev/ttyUSB0 is held by another program: process 4242 (picocom), which has locked it.",
                   "Close that program"};
        p.lockSeen = HolderSeen::OpenDevice;
        QTest::newRow("held, open by it") << 8005 << p << QStringList{"process 4242 (picocom) has it open."};

        p.lockPid = 0;
        p.lockProgram.clear();
        QTest::newRow("held, no lock") << 8005 << p << QStringList{"no lock file", "fuser -v /dev/ttyUSB0"};

        p = {};
        p.cause = OpenCause::NoPermission;
        p.devicePath = QStringLiteral("/dev/ttyUSB0");
        p.deviceGroup = QStringLiteral("dialout");
        QTest::newRow("no permission") << 8010 << p
                                       << QStringList{"You may not open /dev/ttyUSB0", "group dialout",
                                                      "sudo adduser $USER dialout", "log out and in again"};

        p.deviceGroup = QStringLiteral("root");
        QTest::newRow("no permission, root's device") << 8010 << p << QStringList{"only its owner may"};

        p = {};
        p.cause = OpenCause::NotSerial;
        p.devicePath = QStringLiteral("/dev/null");
        p.linkPath = QStringLiteral("/q/com1");
        p.systemText = QStringLiteral("Inappropriate ioctl for device");
        QTest::newRow("not a serial port")
            << 8020 << p
            << QStringList{"/dev/null is not a serial port (Inappropriate ioctl for device)",
                           "ln -sf /dev/serial/by-id/NAME /q/com1"};

        p = {};
        QTest::newRow("baud text, nothing known") << 380 << p << QStringList{"baud rate"};
        QTest::newRow("gone while open, nothing known") << 8012 << p << QStringList{"device went away"};
        p.systemText = QStringLiteral("Input/output error");
        QTest::newRow("command refused")
            << 8018 << p
            << QStringList{"did not take all the bytes sent (Input/output error)", "adapter went away"};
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
        const LockHolder held =
            lockHolder(QStringLiteral("/dev/pts/7"), {QStringLiteral("/nonexistent"), locks.path()});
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
        QVERIFY2(e.explanation().startsWith(QStringLiteral("There is no /dev/ttyS98")),
                 qPrintable(e.explanation()));

        QVERIFY(QFile::link(dir.filePath(QStringLiteral("unplugged")), link(1)));
        e = openFails(1);
        QCOMPARE(e.number(), int(InvalidPortNumber));
        QCOMPARE(e.problem().cause, OpenCause::DanglingLink);
        QVERIFY2(e.explanation().startsWith(link(1) + QStringLiteral(" points to ") +
                                            dir.filePath(QStringLiteral("unplugged"))),
                 qPrintable(e.explanation()));

        QVERIFY(QFile::link(QStringLiteral("/dev/null"), link(2)));
        // Another copy trying the same link at the same moment holds QSerialPort's lock for it.
        QLockFile sameMoment(QStringLiteral("/run/lock/LCK..null"));
        (void)sameMoment.tryLock(0);
        e = openFails(2);
        sameMoment.unlock();
        QCOMPARE(e.number(), int(OpenFailed));
        QCOMPARE(e.problem().cause, OpenCause::NotSerial);
        QVERIFY2(e.explanation().startsWith(QStringLiteral("/dev/null is not a serial port")),
                 qPrintable(e.explanation()));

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

    // A program that locks the device (picocom does, with flock) or holds it exclusively leaves
    // no lock file: the port must still refuse it, or both programs read the line and each loses
    // part of the device's replies.
    void portHeldAnotherWayIsAlreadyOpen_data()
    {
        QTest::addColumn<Hold>("how");
        QTest::addColumn<QString>("says");
        QTest::newRow("flock, this process") << Hold::FlockHere << "which has locked it";
        QTest::newRow("flock, another process") << Hold::FlockElsewhere << "which has locked it";
        QTest::newRow("flock, another process, a lock file naming a process without it")
            << Hold::FlockElsewhereBesideALockFile << "which has locked it";
        QTest::newRow("exclusive open, another process") << Hold::OpenExclusiveElsewhere << "has it open";
        QTest::newRow("another port object") << Hold::OtherPortObject << "as its lock file";
    }
    void portHeldAnotherWayIsAlreadyOpen()
    {
        QFETCH(Hold, how);
        QFETCH(QString, says);
        if (how == Hold::OpenExclusiveElsewhere && ::geteuid() == 0)
            QSKIP("the exclusive-open flag does not bind root; run as another user to see this row");
        Pty pty;
        QVERIFY(!pty.slave.isEmpty());
        QFile::remove(link(5));
        QVERIFY(QFile::link(pty.slave, link(5)));
        // As a copy of the monitor that was killed leaves it, with its pid gone to a process that
        // has not got the device: this one, which has only the far end.
        QFile lockFile(QStringLiteral("/run/lock/") + lockFileName(pty.slave));
        const auto dropLockFile = qScopeGuard([&] {
            if (how == Hold::FlockElsewhereBesideALockFile)
                lockFile.remove();
        });
        if (how == Hold::FlockElsewhereBesideALockFile &&
            !writeLock(lockFile.fileName(), QCoreApplication::applicationPid(),
                       QIODevice::WriteOnly | QIODevice::NewOnly))
            QSKIP("no lock file of our own can be written beside the device's");

        qint64 holderPid = QCoreApplication::applicationPid();
        int heldHere = -1;
        std::unique_ptr<Holder> child;
        std::unique_ptr<QtSerialPort> other;
        switch (how) {
        case Hold::FlockHere:
            heldHere = ::open(QFile::encodeName(pty.slave).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            QVERIFY(heldHere >= 0 && ::flock(heldHere, LOCK_EX | LOCK_NB) == 0);
            break;
        case Hold::FlockElsewhere:
        case Hold::FlockElsewhereBesideALockFile:
        case Hold::OpenExclusiveElsewhere:
            child = std::make_unique<Holder>(
                pty.slave, how == Hold::OpenExclusiveElsewhere ? how : Hold::FlockElsewhere);
            QVERIFY(child->held());
            holderPid = child->pid();
            break;
        case Hold::OtherPortObject:
            other = std::make_unique<QtSerialPort>(dir.path());
            other->setCommPort(5);
            other->setPortOpen(true);
            break;
        }

        // The INIT press: open, and only when that worked, the identity query.
        QtSerialPort port(dir.path());
        port.setCommPort(5);
        int number = 0;
        QString explanation;
        try {
            port.setPortOpen(true);
            port.output("I?\r");
        } catch (const PortError &e) {
            number = e.number();
            explanation = e.explanation();
        }
        const bool openAfterwards = port.portOpen();
        const QByteArray wire = pty.received();
        if (how == Hold::FlockElsewhereBesideALockFile)
            lockFile.remove();
        child.reset();
        other.reset();
        if (heldHere >= 0)
            ::close(heldHere);

        QCOMPARE(number, int(PortAlreadyOpen));
        QVERIFY(!openAfterwards);
        QCOMPARE(wire, QByteArray());
        QVERIFY2(explanation.contains(QStringLiteral("process %1").arg(holderPid)), qPrintable(explanation));
        QVERIFY2(explanation.contains(says), qPrintable(explanation));

        // Once the holder lets go the port opens, and its own lock goes with it when it closes.
        port.setPortOpen(true);
        QtSerialPort second(dir.path());
        second.setCommPort(5);
        port.setPortOpen(false);
        second.setPortOpen(true);
        QVERIFY(second.portOpen());
        second.output("I?\r");
        QCOMPARE(pty.received(), QByteArray("I?\r"));
    }

    // Another program's line is left exactly as its holder set it: not even for a moment at our
    // speed or in raw mode. A terminal in extended processing (EXTPROC) announces every change of
    // its settings to the master end in packet mode, so a change that was put back at once still
    // shows there.
    void heldPortIsLeftAsItsHolderSetIt()
    {
        Pty pty;
        QVERIFY(!pty.slave.isEmpty());
        QFile::remove(link(6));
        QVERIFY(QFile::link(pty.slave, link(6)));
        const int held = ::open(QFile::encodeName(pty.slave).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(held >= 0);
        const auto closeHeld = qScopeGuard([held] { ::close(held); });
        termios before{};
        QVERIFY(::tcgetattr(held, &before) == 0);
        QVERIFY(::cfsetspeed(&before, B115200) == 0);
        before.c_lflag |= EXTPROC | ICANON | ECHO;
        QVERIFY(::tcsetattr(held, TCSANOW, &before) == 0);
        QVERIFY(::tcgetattr(held, &before) == 0);
        QVERIFY(::flock(held, LOCK_EX | LOCK_NB) == 0);
        int packetMode = 1;
        QVERIFY(::ioctl(pty.master, TIOCPKT, &packetMode) == 0);

        // The INIT press at 9600.
        QtSerialPort port(dir.path());
        port.setCommPort(6);
        port.setSettings(QStringLiteral("9600,N,8,1"));
        port.setHandshaking(0);
        int number = 0;
        try {
            port.setPortOpen(true);
        } catch (const PortError &e) {
            number = e.number();
        }

        QCOMPARE(number, int(PortAlreadyOpen));
        termios after{};
        QVERIFY(::tcgetattr(held, &after) == 0);
        QCOMPARE(::cfgetospeed(&after), speed_t(B115200));
        QCOMPARE(::cfgetispeed(&after), speed_t(B115200));
        QCOMPARE(after.c_lflag, before.c_lflag);
        QCOMPARE(after.c_iflag, before.c_iflag);
        QCOMPARE(after.c_cflag, before.c_cflag);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(after.c_cc), sizeof after.c_cc),
                 QByteArray(reinterpret_cast<const char *>(before.c_cc), sizeof before.c_cc));
        QCOMPARE(pty.received(), QByteArray()); // no announcement of a change
    }

    // A process whose descriptor leads into a hung network mount must not hold up the look for a
    // device's holder, which runs on the window's thread when a press finds the port busy.
    void holderLookNeverWaitsOnAHungFileSystem()
    {
        if (::geteuid() != 0 || !QFileInfo::exists(QStringLiteral("/dev/fuse")))
            QSKIP("making a file system that never answers needs root and /dev/fuse");
        QTemporaryDir mountPoint;
        HungMount hung(mountPoint.path());
        if (!hung.mounted())
            QSKIP("this machine refuses a FUSE mount in a mount namespace of its own");
        Pty pty; // held by nobody, so the look goes through every process
        QVERIFY(!pty.slave.isEmpty());

        std::atomic<bool> done = false;
        LockHolder found;
        QElapsedTimer took;
        took.start();
        std::thread look([&] {
            found = deviceHolder(pty.slave);
            done = true;
        });
        while (!done && took.elapsed() < 2000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const qint64 ms = took.elapsed();
        hung.release(); // a look stuck in the mount comes back now
        look.join();

        QVERIFY2(ms < 1000, qPrintable(QStringLiteral("the look took %1 ms").arg(ms)));
        QCOMPARE(found.pid, 0);
    }

    // A lock file outlives a program that was killed, its pid can pass to another process, and
    // its name to the next device given the same number: it names the holder only while its
    // process has the device open. Otherwise the holder that really keeps the port shut is named.
    void lockFileNamesOnlyAProcessThatHasTheDevice_data()
    {
        QTest::addColumn<LockOf>("lockOf");
        QTest::addColumn<bool>("locked"); // another process holds the device with flock
        QTest::addColumn<QString>("named");
        QTest::newRow("process gone, device locked") << LockOf::GoneProcess << true << "locker";
        QTest::newRow("live process without it, device locked")
            << LockOf::LiveProcessWithoutIt << true << "locker";
        QTest::newRow("the locker itself") << LockOf::ItsHolder << true << "lock file";
        QTest::newRow("live process without it, nothing else")
            << LockOf::LiveProcessWithoutIt << false << "lock file";
        QTest::newRow("process gone, nothing else") << LockOf::GoneProcess << false << "nobody";
    }
    void lockFileNamesOnlyAProcessThatHasTheDevice()
    {
        QFETCH(LockOf, lockOf);
        QFETCH(bool, locked);
        QFETCH(QString, named);
        Pty pty;
        QVERIFY(!pty.slave.isEmpty());
        std::unique_ptr<Holder> locker;
        if (locked) {
            locker = std::make_unique<Holder>(pty.slave, Hold::FlockElsewhere);
            QVERIFY(locker->held());
        }
        std::unique_ptr<Holder> elsewhere; // alive, with a file of its own open and not the device
        qint64 lockPid = 0;
        switch (lockOf) {
        case LockOf::GoneProcess: {
            const pid_t gone = ::fork();
            if (gone == 0)
                ::_exit(0);
            QVERIFY(gone > 0 && ::waitpid(gone, nullptr, 0) == gone);
            lockPid = gone;
            break;
        }
        case LockOf::LiveProcessWithoutIt: {
            const QString other = dir.filePath(QStringLiteral("other"));
            QVERIFY(writeLock(other, 0));
            elsewhere = std::make_unique<Holder>(other, Hold::FlockElsewhere);
            QVERIFY(elsewhere->held());
            lockPid = elsewhere->pid();
            break;
        }
        case LockOf::ItsHolder:
            lockPid = locker->pid();
            break;
        }
        QTemporaryDir locks;
        QVERIFY(writeLock(locks.filePath(lockFileName(pty.slave)), lockPid));

        const LockHolder told = busyHolder(pty.slave, {locks.path()});
        const qint64 lockerPid = locker ? locker->pid() : 0;
        // The later child holds the earlier one's release pipe too: it goes first.
        elsewhere.reset();
        locker.reset();

        if (named == QLatin1String("locker")) {
            QCOMPARE(told.pid, lockerPid);
            QCOMPARE(told.seen, HolderSeen::Flock);
        } else if (named == QLatin1String("lock file")) {
            QCOMPARE(told.pid, lockPid);
            QCOMPARE(told.seen, HolderSeen::LockFile);
            QCOMPARE(told.file, locks.filePath(lockFileName(pty.slave)));
        } else {
            QCOMPARE(told.pid, 0);
        }
    }

    void holderIsFoundByItsLockOrItsOpenDevice()
    {
        Pty pty;
        QVERIFY(!pty.slave.isEmpty());
        QCOMPARE(deviceHolder(pty.slave).pid, 0); // nobody else has it
        Holder locker(pty.slave, Hold::FlockElsewhere);
        QVERIFY(locker.held());
        const LockHolder locked = deviceHolder(pty.slave);
        const qint64 lockerPid = locker.pid();
        locker.letGo();
        // This process's own descriptor on the device is no holder.
        const int mine = ::open(QFile::encodeName(pty.slave).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const LockHolder none = deviceHolder(pty.slave);
        // Opened and not locked: only the open descriptor tells.
        Holder opener(pty.slave, Hold::OpenExclusiveElsewhere);
        const LockHolder open = deviceHolder(pty.slave);
        const qint64 openerPid = opener.pid();
        opener.letGo();
        ::close(mine);

        QCOMPARE(locked.pid, lockerPid);
        QCOMPARE(locked.seen, HolderSeen::Flock);
        QCOMPARE(locked.program, QCoreApplication::applicationName());
        QVERIFY(mine >= 0);
        QCOMPARE(none.pid, 0);
        QVERIFY(openerPid > 0);
        QCOMPARE(open.pid, openerPid);
        QCOMPARE(open.seen, HolderSeen::OpenDevice);
    }
};

QTEST_GUILESS_MAIN(TestPortProblem)
#include "tst_portproblem.moc"

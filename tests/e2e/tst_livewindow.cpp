// The window in this process over the real port and its real timers, against the simulated
// device: what can only be seen from inside (status line, indicators, the questions asked).
#include "../window/answers.h"
#include "e2e.h"
#include "link/qtserialport.h"
#include "window/controls.h"
#include "window/formtellavo1.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

using quorvane::link::QtSerialPort;
using quorvane::window::FormTellavo1;

namespace {

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A shown window named `base` in `folder`, whose questions are answered and counted here.
struct LiveWindow : Answers {
    QtSerialPort *port = nullptr;
    std::unique_ptr<FormTellavo1> w;

    LiveWindow(const QString &folder, const QString &base)
    {
        auto real = std::make_unique<QtSerialPort>(folder);
        port = real.get();
        quorvane::window::Environment env;
        env.executablePath = QDir(folder).filePath(base);
        answer(env);
        env.saveProblem = [](QWidget *, const QString &text) { qWarning() << "save problem:" << text; };
        w = std::make_unique<FormTellavo1>(std::move(real), std::move(env));
        w->show();
    }

    [[nodiscard]] QString status() const { return w->lblStatus->text(); }
    // The query sequence is over and the sample clock runs: the panel takes input.
    [[nodiscard]] bool sampling() const { return w->StTimer->isActive() && w->cmdSV[1]->isEnabled(); }
};

double shownNumber(const QLabel *label)
{
    bool ok = false;
    const double value = QLocale::c().toDouble(label->text(), &ok);
    return ok ? value : qQNaN();
}

} // namespace

class TestLiveWindow : public QObject {
    Q_OBJECT

    // The simulator on a link com1 in `folder`, beside a settings file for Monitor1 on port 1.
    static bool startDevice(e2e::Device &dev, const QString &folder, QStringList options = {})
    {
        if (!support::writeFile(QDir(folder).filePath(QStringLiteral("Monitor1.ini")),
                                support::settingsFile(1, 2, 1)))
            return false;
        options << QStringLiteral("--link") << QDir(folder).filePath(QStringLiteral("com1"));
        return !dev.start(QDir(folder).filePath(QStringLiteral("device.log")), options).isEmpty();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!support::programUnderTest("QUORVANE_DEVSIM").isEmpty(),
                 "QUORVANE_DEVSIM names the simulator");
    }

    void typedSetPointReachesTheDeviceAndTurnsTheHeaterOn()
    {
        QTemporaryDir dir;
        e2e::Device dev;
        QVERIFY(startDevice(dev, dir.path()));
        LiveWindow lw(dir.path(), QStringLiteral("Monitor1"));
        QTRY_VERIFY_WITH_TIMEOUT(lw.sampling(), 9000);

        // The room starts at 21 C above the low set-point of 18: the heater is off until told.
        QCOMPARE(lw.w->Shape1->fillStyle(), 0);
        const double before = shownNumber(lw.w->lblTemp[1]);
        QVERIFY2(before >= 18, qPrintable(lw.w->lblTemp[1]->text()));

        lw.w->txtSV[1]->setText(QStringLiteral("30"));
        QTest::mouseClick(lw.w->cmdSV[1], Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(dev.sim.commandTexts().contains(QStringLiteral("SV01=30")), 2000);

        QTRY_COMPARE_WITH_TIMEOUT(lw.w->Shape1->fillStyle(), 1, 6000);
        QTRY_VERIFY_WITH_TIMEOUT(shownNumber(lw.w->lblTemp[1]) > before, 6000);
        QCOMPARE(lw.noResponseAsked, 0);
    }

    void secondWindowFindsThePortTaken()
    {
        QTemporaryDir dir;
        e2e::Device dev;
        QVERIFY(startDevice(dev, dir.path()));
        LiveWindow first(dir.path(), QStringLiteral("Monitor1"));
        QTRY_VERIFY_WITH_TIMEOUT(first.port->portOpen() && dev.count(QStringLiteral("I?")) == 1, 6000);

        // Another name for the same device, as a second copy configured for port 2 would use.
        QVERIFY(QFile::link(dev.sim.path(), dir.filePath(QStringLiteral("com2"))));
        QVERIFY(
            support::writeFile(dir.filePath(QStringLiteral("Monitor2.ini")), support::settingsFile(2, 2, 1)));
        LiveWindow second(dir.path(), QStringLiteral("Monitor2"));

        QTRY_COMPARE_WITH_TIMEOUT(second.status(), QStringLiteral("Port already open!"), 4000);
        QCOMPARE(second.w->statusColour(), quorvane::window::bgr(quorvane::window::LightRed));
        QVERIFY(!second.port->portOpen());
        QVERIFY(first.port->portOpen());
        QCOMPARE(dev.count(QStringLiteral("I?")), 1);
    }

    void deviceLockedByAnotherProgramIsLeftAlone()
    {
        QTemporaryDir dir;
        e2e::Device dev;
        QVERIFY(startDevice(dev, dir.path()));
        // What a terminal program such as picocom does with the device it opens.
        const int held =
            ::open(QFile::encodeName(dev.sim.path()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(held >= 0);
        QVERIFY(::flock(held, LOCK_EX | LOCK_NB) == 0);
        LiveWindow lw(dir.path(), QStringLiteral("Monitor1"));

        QTRY_COMPARE_WITH_TIMEOUT(lw.status(), QStringLiteral("Port already open!"), 4000);
        QTest::qWait(2700); // the next press meets the lock again
        const QString status = lw.status();
        const auto colour = lw.w->statusColour();
        const QString tip = lw.w->lblStatus->toolTip();
        const bool open = lw.port->portOpen();
        const qsizetype queries = dev.count(QStringLiteral("I?"));
        ::close(held);

        QCOMPARE(status, QStringLiteral("Port already open!"));
        QCOMPARE(colour, quorvane::window::bgr(quorvane::window::LightRed));
        QVERIFY2(tip.contains(QStringLiteral("process %1").arg(QCoreApplication::applicationPid())),
                 qPrintable(tip));
        QVERIFY(!open);
        QCOMPARE(queries, 0);
        // Let go, the device is the window's at the next press.
        QTRY_COMPARE_WITH_TIMEOUT(lw.status(), QStringLiteral("Found: KVRT250"), 6000);
    }

    void setPointToALineThatHungUpIsAnError()
    {
        // The test plays the device on the master end, so it can hang up at a chosen moment.
        QTemporaryDir dir;
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
        QVERIFY(QFile::link(QString::fromLocal8Bit(ptsname(master)), dir.filePath(QStringLiteral("com1"))));
        QVERIFY(support::writeFile(dir.filePath(QStringLiteral("Monitor1.ini")),
                                   support::settingsFile(1, 30, 0)));
        QByteArray heard;
        const auto hear = [&] {
            char buffer[256];
            pollfd p{master, POLLIN, 0};
            while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                heard.append(buffer, n);
            }
            return heard;
        };
        LiveWindow lw(dir.path(), QStringLiteral("Monitor1"));
        QTRY_VERIFY_WITH_TIMEOUT(hear().contains("I?\r"), 5000);
        QCOMPARE(::write(master, "KVRT250\r\n", 9), 9);
        QTRY_VERIFY_WITH_TIMEOUT(lw.sampling(), 5000);
        QVERIFY(hear().endsWith("PV?\rSV?\r"));

        ::close(master); // unplugged, and the window has not yet heard of it
        lw.w->txtSV[1]->setText(QStringLiteral("22"));
        lw.w->cmdSV_Click(1);
        QCOMPARE(lw.w->txtSV[1]->text(), QStringLiteral("error"));
        QCOMPARE(lw.status(), QStringLiteral("Sending..."));
        QVERIFY(lw.w->cmdSV[1]->isEnabled() && lw.w->windowEnabled());
    }

    void vanishedDeviceIsAskedAboutOnceAndFoundAgain()
    {
        QTemporaryDir dir;
        e2e::Device dev;
        // Gone between the first and second sample, back while the question stands.
        QVERIFY(startDevice(dev, dir.path(),
                            {QStringLiteral("--vanish-after"), QStringLiteral("7"),
                             QStringLiteral("--return-after"), QStringLiteral("2")}));
        LiveWindow lw(dir.path(), QStringLiteral("Monitor1"));
        double cpuWhileAsked = -1;
        lw.whileNoResponseAsked = [&] {
            const double before = processCpuSeconds();
            QTest::qWait(1000);
            cpuWhileAsked = processCpuSeconds() - before;
        };

        QTRY_COMPARE_WITH_TIMEOUT(lw.noResponseAsked, 1, 12000);
        QVERIFY2(cpuWhileAsked >= 0 && cpuWhileAsked < 0.2,
                 qPrintable(QStringLiteral("%1 s of processor time in one second").arg(cpuWhileAsked)));
        QTRY_COMPARE_WITH_TIMEOUT(lw.status(), QStringLiteral("wait..."), 1000);
        QVERIFY(!lw.w->StTimer->isActive());

        QTRY_VERIFY_WITH_TIMEOUT(dev.sim.waitForLine(0), 5000);
        // The kernel may hand out the same pseudo-terminal number again; the line is new anyway.
        const QString newPath = dev.sim.nextPath();
        QVERIFY(!newPath.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(lw.status(), QStringLiteral("Found: KVRT250"), 6000);
        QCOMPARE(lw.port->devicePath(), QFileInfo(newPath).canonicalFilePath());

        // Found again: the query sequence's read and then a sample.
        const auto queries = dev.timesOf(QStringLiteral("I?"));
        QCOMPARE(queries.size(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(dev.count(QStringLiteral("PV?"), queries[1]) >= 2, 7000);
        QCOMPARE(lw.noResponseAsked, 1);
        QCOMPARE(lw.exits, 0);
    }

    // Found while the settings panel is open, the device is sampled behind it; SAVE-CLOSE closes
    // the port on purpose and searches again without asking about a failed sample.
    void saveAfterFindingBehindThePanelSearchesAgainQuietly()
    {
        QTemporaryDir dir;
        e2e::Device dev;
        QVERIFY(startDevice(dev, dir.path()));
        LiveWindow lw(dir.path(), QStringLiteral("Monitor1"));
        lw.w->cmdSet_Click();
        QTRY_VERIFY_WITH_TIMEOUT(lw.sampling(), 9000);
        QVERIFY(!lw.w->frmSet->isHidden());

        const qint64 saved = dev.now();
        lw.w->cmdExit_Click();
        QVERIFY(lw.w->frmSet->isHidden());
        QTRY_VERIFY_WITH_TIMEOUT(dev.count(QStringLiteral("I?")) == 2, 6000);
        const qint64 asked = dev.timesOf(QStringLiteral("I?")).constLast() - saved;
        QVERIFY2(asked >= 2300 && asked <= 3500,
                 qPrintable(QStringLiteral("I? %1 ms after the save").arg(asked)));
        QTRY_VERIFY_WITH_TIMEOUT(lw.sampling(), 6000);
        QTRY_VERIFY_WITH_TIMEOUT(dev.count(QStringLiteral("PV?"), saved) >= 2, 5000);
        QCOMPARE(lw.noResponseAsked, 0);
        QCOMPARE(lw.exits, 0);
    }

    void closingAsksAndOnlyYesLetsGo()
    {
        QTemporaryDir dir;
        e2e::Device dev;
        QVERIFY(startDevice(dev, dir.path()));
        LiveWindow lw(dir.path(), QStringLiteral("Monitor1"));
        QTRY_VERIFY_WITH_TIMEOUT(lw.sampling(), 9000);

        for (const auto answer : {QMessageBox::No, QMessageBox::Cancel}) {
            lw.exitAnswer = answer;
            QVERIFY(!lw.w->close());
            QVERIFY(lw.w->isVisible());
            QVERIFY(lw.port->portOpen());
            const qint64 closed = dev.now();
            QTRY_VERIFY_WITH_TIMEOUT(dev.count(QStringLiteral("PV?"), closed) >= 1, 3000);
        }

        lw.exitAnswer = QMessageBox::Yes;
        QVERIFY(lw.w->close());
        QVERIFY(!lw.w->isVisible());
        QVERIFY(!lw.port->portOpen());
        QCOMPARE(lw.exitAsked, 3);
        QCOMPARE(lw.exits, 0);
    }
};

QTEST_MAIN(TestLiveWindow)
#include "tst_livewindow.moc"

// Files under sudden death and a disk that refuses: the settings file is always the old or the
// new content, every log line is whole, the program opens its port again after being killed,
// and a log that cannot be written costs only the lines it could not take.
// QUORVANE_KILLS sets the kills per file (default 100).
#include "../window/harness.h"
#include "reliability.h"

#include <QApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QtTest>

#include <csignal>

using namespace reliability;
namespace settings = quorvane::settings;

namespace {

QByteArray savedContent(bool odd)
{
    settings::Settings s;
    s.Baud = QStringLiteral("9600");
    s.STime = odd ? 3 : 5;
    s.LogFlag = odd ? 1 : 0;
    for (int i = 1; i <= 4; ++i)
        s.MyLabel[i - 1] = QString(3000, QLatin1Char(odd ? 'b' : 'a')) + QString::number(i);
    return settings::writeSettings(s);
}

// Starts the driver, lets it run for a random moment once it is under way, and kills it.
bool killAtRandom(const QString &driver, const QString &mode, const QString &folder, int maxMs)
{
    QProcess p;
    p.setProgram(driver);
    endWithTest(p);
    p.setArguments({mode, folder});
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start();
    if (!p.waitForStarted(5000))
        return false;
    QElapsedTimer t;
    t.start();
    while (!p.canReadLine() && p.state() == QProcess::Running && t.elapsed() < 10000)
        p.waitForReadyRead(100);
    if (!p.canReadLine())
        return false;
    QTest::qSleep(QRandomGenerator::global()->bounded(maxMs + 1)); // the random moment itself
    ::kill(pid_t(p.processId()), SIGKILL);
    return p.waitForFinished(5000) && p.exitStatus() == QProcess::CrashExit;
}

QList<qint64> sampleTimes(const DevSim &sim, qint64 from)
{
    QList<qint64> at;
    bool sequenceDone = false;
    for (const auto &c : sim.commands()) {
        if (c.ms < from)
            continue;
        if (c.text == QLatin1String("SV?"))
            sequenceDone = true;
        else if (sequenceDone && c.text == QLatin1String("PV?"))
            at << c.ms;
    }
    return at;
}

} // namespace

class TestCrash : public QObject {
    Q_OBJECT
    QString driver = programUnderTest("QUORVANE_CRASHDRIVER");
    int kills = countFromEnvironment("QUORVANE_KILLS", 100);

private slots:
    void initTestCase() { QVERIFY2(!driver.isEmpty(), "QUORVANE_CRASHDRIVER names the driver"); }

    void settingsFileIsOldOrNewAfterEveryKill()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("crash.ini"));
        const QByteArray even = savedContent(false), odd = savedContent(true);
        int evenSeen = 0, oddSeen = 0;
        for (int k = 0; k < kills; ++k) {
            QVERIFY2(killAtRandom(driver, QStringLiteral("save"), dir.path(), 30),
                     "driver ran and was killed");
            const QByteArray content = readFile(ini);
            QVERIFY2(
                content == even || content == odd,
                qPrintable(
                    QStringLiteral("kill %1: %2 bytes, neither old nor new").arg(k).arg(content.size())));
            QVERIFY(settings::readSettings(content).settings);
            ++(content == odd ? oddSeen : evenSeen);
        }
        // A kill between creating the new file and putting it in place leaves that temporary file
        // (crash.ini.XXXXXX) beside the settings; it is never read, and nothing else may stay.
        QStringList left = QDir(dir.path()).entryList(QDir::Files);
        QVERIFY(left.removeOne(QStringLiteral("crash.ini")));
        const QRegularExpression temporary(QStringLiteral(R"(^crash\.ini\.\w{6}$)"));
        for (const QString &name : left)
            QVERIFY2(temporary.match(name).hasMatch(), qPrintable(name));
        qInfo("crash/settings: %d kills while saving: old-or-new every time (%d of one, %d of the other); "
              "%lld temporary files left beside it",
              kills, evenSeen, oddSeen, qint64(left.size()));
    }

    void everyLogLineIsWholeAfterEveryKill()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("crashLog"));
        qint64 checked = 0, lines = 0;
        for (int k = 0; k < kills; ++k) {
            QVERIFY2(killAtRandom(driver, QStringLiteral("log"), dir.path(), 20),
                     "driver ran and was killed");
            // Only what this run added: the folder grows by about a thousand lines per kill.
            for (const QString &name :
                 QDir(folder).entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name)) {
                QFile f(QDir(folder).filePath(name));
                QVERIFY(f.open(QIODevice::ReadOnly));
                if (f.size() <= checked)
                    continue;
                f.seek(checked);
                const QByteArray added = f.readAll();
                checked = f.size();
                QVERIFY2(added.endsWith("\r\n"),
                         qPrintable(QStringLiteral("kill %1 left a torn line").arg(k)));
                for (const QByteArray &line : added.split('\n')) {
                    if (line.isEmpty())
                        continue;
                    ++lines;
                    QVERIFY2(isLogLine(line + '\n'), line.constData());
                }
            }
        }
        qInfo("crash/log: %d kills while logging in a tight loop: %lld lines, every one whole", kills, lines);
    }

    void portOpensAgainAfterTheProgramIsKilled()
    {
        const QString monitor = programUnderTest("QUORVANE_EXE");
        const QString devsim = programUnderTest("QUORVANE_DEVSIM");
        QVERIFY(!monitor.isEmpty() && !devsim.isEmpty());
        QTemporaryDir dir;
        MonitorCopy copy{dir.path(), QStringLiteral("killed")};
        QVERIFY(copy.install(monitor, settingsFile(1, 1, 1)));
        DevSim sim(devsim);
        QVERIFY(
            !sim.start(dir.filePath(QStringLiteral("device.log")), {QStringLiteral("--link"), copy.comLink()})
                 .isEmpty());
        QElapsedTimer simClock;
        simClock.start();

        for (int run = 1; run <= 3; ++run) {
            const qint64 from = simClock.elapsed();
            QProcess program;
            QVERIFY(copy.start(program));
            QTRY_VERIFY2_WITH_TIMEOUT(!sampleTimes(sim, from).isEmpty(),
                                      qPrintable(QStringLiteral("run %1 never sampled").arg(run)), 20000);
            QTest::qWait(QRandomGenerator::global()->bounded(1000));
            ::kill(pid_t(program.processId()), SIGKILL);
            QVERIFY(program.waitForFinished(5000));
        }
        const QList<QByteArray> lines = logLines(copy.logFolder());
        for (const QByteArray &line : lines)
            QVERIFY2(isLogLine(line), line.constData());
        qInfo("crash/restart: killed 3 times while sampling; each start found the device and sampled; %lld "
              "whole log lines",
              qint64(lines.size()));
    }

    // A log that cannot be written: no message, sampling goes on, and the first sample after the
    // obstacle is gone is written again.
    void logThatCannotBeWritten_data()
    {
        QTest::addColumn<QString>("obstacle");
        QTest::newRow("a file where the log folder should be") << QStringLiteral("file");
        QTest::newRow("a full disk under the day file") << QStringLiteral("full");
    }
    void logThatCannotBeWritten()
    {
        QFETCH(QString, obstacle);
        if (obstacle == QLatin1String("full") && !QFileInfo(QStringLiteral("/dev/full")).exists())
            QSKIP("no /dev/full");
        Harness h(settingsFile(1, 2, 1));
        h.connectAndQuery();
        const QString folder = h.path(QStringLiteral("Monitor1Log"));
        const QString day = QDir(folder).filePath(QStringLiteral("240315.txt"));
        if (obstacle == QLatin1String("file")) {
            QVERIFY(writeFile(folder, "not a folder"));
        } else {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(QFile::link(QStringLiteral("/dev/full"), day));
        }
        const auto sample = [&] {
            h.w->StTimer_Timer();
            h.w->StTimer_Timer();
        };
        sample();
        sample();
        QCOMPARE(h.port->commands().count(QStringLiteral("PV?")), 3); // the query's and two samples
        QVERIFY(h.w->StTimer->isActive());
        QCOMPARE(h.noResponseAsked, 0);
        QVERIFY(h.problems.isEmpty());
        for (QWidget *top : QApplication::topLevelWidgets())
            QVERIFY2(!qobject_cast<QMessageBox *>(top) || !top->isVisible(), "no message box");

        QVERIFY(QFile::remove(obstacle == QLatin1String("file") ? folder : day));
        sample();
        QCOMPARE(h.port->commands().count(QStringLiteral("PV?")), 4);
        const QList<QByteArray> lines = logLines(folder);
        QCOMPARE(lines.size(), 1);
        QVERIFY(isLogLine(lines.first()));
    }

    // A disk that fills in the middle of a line takes part of it; the part is taken back, so the
    // file ends with its last whole line, and sampling writes again once there is room. Needs a
    // tiny tmpfs, so only where this user may mount one.
    void diskFullInTheMiddleOfALine()
    {
        Harness h(settingsFile(1, 2, 1));
        h.connectAndQuery();
        const QString folder = h.path(QStringLiteral("Monitor1Log"));
        QVERIFY(QDir().mkpath(folder));
        // Two pages: one for a filler, one for the day file.
        if (QProcess::execute(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=8k", "tmpfs", folder}) !=
            0)
            QSKIP("mounting a tmpfs is not allowed here");
        const auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {folder}); });
        const QString filler = QDir(folder).filePath(QStringLiteral("filler"));
        QVERIFY(writeFile(filler, QByteArray(4096, 'f')));

        const auto sample = [&] {
            h.w->StTimer_Timer();
            h.w->StTimer_Timer();
        };
        int samples = 0;
        for (; samples < 200; ++samples)
            sample();
        const QByteArray day = readFile(QDir(folder).filePath(QStringLiteral("240315.txt")));
        const QList<QByteArray> full = logLines(folder);
        QVERIFY2(full.size() > 10 && full.size() < samples, "the disk filled part way");
        QVERIFY2(day.size() < 4096 && day.endsWith("\r\n"), "the torn line was taken back");
        for (const QByteArray &line : full)
            QVERIFY2(isLogLine(line), line.constData());
        QCOMPARE(h.port->commands().count(QStringLiteral("PV?")), 1 + samples);
        QVERIFY(h.problems.isEmpty());

        QVERIFY(QFile::remove(filler));
        sample();
        QCOMPARE(logLines(folder).size(), full.size() + 1);
        qInfo("crash/disk-full: %d samples on a disk with one page free: %lld whole lines (%lld bytes), "
              "the rest refused without a torn line; the next sample after room came back was written",
              samples, qint64(full.size()), qint64(day.size()));
    }
};

QTEST_MAIN(TestCrash)
#include "tst_crash.moc"

// The built program as a user runs it: copied under a name of its own beside its settings file
// and a link to the simulated device, watched from outside through what reaches the device and
// what lands in the daily log.
#include "e2e.h"

#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

namespace {

// One copy of the program in a folder: the executable under its own name, its settings file
// and its com<n> links.
class Copy {
public:
    Copy(QString folder, QString name) : m_folder(std::move(folder)), m_name(std::move(name)) {}
    ~Copy() { kill(); }

    bool install(const QString &program, const QByteArray &settings)
    {
        return support::installProgram(program, path(m_name)) &&
               support::writeFile(path(m_name + QStringLiteral(".ini")), settings);
    }

    bool linkPort(int number, const QString &device) const
    {
        const QString link = path(QStringLiteral("com%1").arg(number));
        QFile::remove(link);
        return QFile::link(device, link);
    }

    bool start() { return startAs(path(m_name)); }

    // Starts it by the command given, with the folders given put in front of the search path.
    bool startAs(const QString &program, const QStringList &arguments = {}, const QString &searchFirst = {})
    {
        auto env = QProcessEnvironment::systemEnvironment();
        if (!searchFirst.isEmpty())
            env.insert(QStringLiteral("PATH"),
                       searchFirst + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // A runtime folder of its own keeps Qt from complaining about, or sharing, the host's.
        QDir(m_folder).mkpath(QStringLiteral("xdg"));
        QFile(path(QStringLiteral("xdg")))
            .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("xdg")));
        m_process.setProcessEnvironment(env);
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.setWorkingDirectory(m_folder);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start();
        return m_process.waitForStarted(5000);
    }

    // SIGKILL: nothing of the program's own runs, so whatever it holds is left behind as is.
    void kill()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(3000);
    }

    [[nodiscard]] bool running() const { return m_process.state() == QProcess::Running; }
    [[nodiscard]] QString path(const QString &name) const { return QDir(m_folder).filePath(name); }
    [[nodiscard]] QString name() const { return m_name; }

private:
    QString m_folder;
    QString m_name;
    QProcess m_process;
};

struct LogLine {
    QDateTime at;
    double temperature, humidity;
    QList<double> setPoints;
};

} // namespace

class TestProgram : public QObject {
    Q_OBJECT
    QString program;

    // Every line of the copy's daily logs for the days from `since` to now, oldest first, so a
    // run across midnight is read whole.
    static QList<QByteArray> logLines(const Copy &copy, const QDateTime &since)
    {
        QList<QByteArray> lines;
        // A torn last line stays in, left for the format check to report.
        for (QDate day = since.date(); day <= QDate::currentDate(); day = day.addDays(1))
            lines << support::splitLines(support::readFile(copy.path(
                quorvane::log::logFolderName(copy.name()) + u'/' + quorvane::log::logFileName(day))));
        return lines;
    }

    // The line as the log reader reads it, on the day given.
    static std::optional<LogLine> parse(const QByteArray &line, QDate day)
    {
        if (!line.endsWith("\r\n"))
            return std::nullopt;
        const auto sample = quorvane::log::parseLogLine(QByteArrayView(line).chopped(2));
        if (!sample)
            return std::nullopt;
        // Temperature, its two set-points, humidity and its two set-points.
        const auto &v = sample->values;
        return LogLine{QDateTime(day, sample->time), v[0], v[3], {v[1], v[2], v[4], v[5]}};
    }

private slots:
    void initTestCase()
    {
        program = support::programUnderTest("QUORVANE_EXE");
        QVERIFY2(!program.isEmpty(), "QUORVANE_EXE names the built program");
        QVERIFY2(!support::programUnderTest("QUORVANE_DEVSIM").isEmpty(),
                 "QUORVANE_DEVSIM names the simulator");
    }

    void findsQueriesSamplesAndLogsOnTime()
    {
        QTemporaryDir dir;
        e2e::Device dev;
        Copy copy(dir.path(), QStringLiteral("Monitor1"));
        QVERIFY(copy.install(program, support::settingsFile(1, 2, 1)));
        QVERIFY(!dev.start(dir.filePath(QStringLiteral("device.log")),
                           {QStringLiteral("--link"), copy.path(QStringLiteral("com1"))})
                     .isEmpty());

        const QDateTime startedOn = QDateTime::currentDateTime();
        const qint64 started = dev.now();
        QVERIFY(copy.start());

        // The identity, the query sequence's value and set-point reads, then three samples.
        QTRY_VERIFY_WITH_TIMEOUT(dev.count(QStringLiteral("PV?")) >= 4, 16000);
        const QStringList sequence{QStringLiteral("I?"),  QStringLiteral("PV?"), QStringLiteral("SV?"),
                                   QStringLiteral("PV?"), QStringLiteral("PV?"), QStringLiteral("PV?")};
        QCOMPARE(dev.sim.commandTexts(), sequence);

        const qint64 identity = dev.timesOf(QStringLiteral("I?")).constFirst();
        const auto pv = dev.timesOf(QStringLiteral("PV?"));
        const qint64 sv = dev.timesOf(QStringLiteral("SV?")).constFirst();
        QVERIFY2(identity - started >= 2200 && identity - started <= 3500,
                 qPrintable(QStringLiteral("I? at %1 ms after start").arg(identity - started)));
        e2e::Timing timing(300);
        timing.expect("I? to PV?", pv[0] - identity, 1000);
        timing.expect("PV? to SV?", sv - pv[0], 1000);
        timing.expect("I? to first sample", pv[1] - identity, 4000);
        timing.expectEvery("sample period", pv.mid(1), 2000);
        QVERIFY2(timing.ok(), timing.report());

        // A line is written just after its sample's reply; read the device's log on both sides
        // of the file so a sample landing in between cannot make a correct file look wrong.
        const qsizetype samplesBefore = dev.count(QStringLiteral("PV?")) - 1;
        const auto lines = logLines(copy, startedOn);
        const qsizetype samplesAfter = dev.count(QStringLiteral("PV?")) - 1;
        QVERIFY2(lines.size() >= samplesBefore - 1 && lines.size() <= samplesAfter,
                 qPrintable(QStringLiteral("%1 log lines for %2 to %3 samples")
                                .arg(lines.size())
                                .arg(samplesBefore)
                                .arg(samplesAfter)));

        const QDateTime finishedOn = QDateTime::currentDateTime();
        for (const QByteArray &text : lines) {
            // A line carries only its minute: one later than now was written yesterday.
            std::optional<LogLine> line = parse(text, finishedOn.date());
            if (line && line->at > finishedOn.addSecs(60))
                line->at = line->at.addDays(-1);
            QVERIFY2(line, text.constData());
            QVERIFY2(line->at >= startedOn.addSecs(-60) && line->at <= finishedOn.addSecs(60),
                     text.constData());
            // The simulator's room starts at 21 C and 50 %RH and drifts towards 15 C and 70 %RH
            // while no output is on; its set-points start at 18, 25, 40 and 60.
            QVERIFY2(line->temperature >= 15 && line->temperature <= 21, text.constData());
            QVERIFY2(line->humidity >= 50 && line->humidity <= 70, text.constData());
            QCOMPARE(line->setPoints, (QList<double>{18, 25, 40, 60}));
        }
    }

    void keepsAskingADeviceThatDoesNotIdentify_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("silent") << QStringList{QStringLiteral("--silent")};
        QTest::newRow("another code") << QStringList{QStringLiteral("--code"), QStringLiteral("OTHER")};
    }

    void keepsAskingADeviceThatDoesNotIdentify()
    {
        QFETCH(QStringList, options);
        QTemporaryDir dir;
        e2e::Device dev;
        Copy copy(dir.path(), QStringLiteral("Monitor1"));
        QVERIFY(copy.install(program, support::settingsFile(1, 2, 1)));
        QVERIFY(!dev.start(dir.filePath(QStringLiteral("device.log")),
                           options + QStringList{QStringLiteral("--link"), copy.path(QStringLiteral("com1"))})
                     .isEmpty());
        const qint64 started = dev.now();
        QVERIFY(copy.start());

        QTRY_VERIFY_WITH_TIMEOUT(dev.count(QStringLiteral("I?")) >= 3, 10000);
        // Long enough for anything the third query would set off, well short of a fourth.
        QTest::qWait(500);
        QCOMPARE(dev.sim.commandTexts(), QStringList(3, QStringLiteral("I?")));
        const auto queries = dev.timesOf(QStringLiteral("I?"));
        QVERIFY2(queries[0] - started >= 2200 && queries[0] - started <= 3500,
                 qPrintable(QStringLiteral("first I? at %1 ms after start").arg(queries[0] - started)));
        e2e::Timing timing(300);
        timing.expectEvery("retry period", queries, 2500);
        QVERIFY2(timing.ok(), timing.report());
    }

    void secondCopyLeavesTheLineToTheFirst()
    {
        QTemporaryDir first, second;
        e2e::Device dev;
        Copy one(first.path(), QStringLiteral("Monitor1"));
        Copy two(second.path(), QStringLiteral("Monitor2"));
        QVERIFY(one.install(program, support::settingsFile(1, 2, 1)));
        QVERIFY(two.install(program, support::settingsFile(1, 2, 1)));
        const QString device = dev.start(first.filePath(QStringLiteral("device.log")),
                                         {QStringLiteral("--link"), one.path(QStringLiteral("com1"))});
        QVERIFY(!device.isEmpty());
        QVERIFY(two.linkPort(1, device));

        QVERIFY(one.start());
        QTRY_VERIFY_WITH_TIMEOUT(dev.count(QStringLiteral("PV?")) >= 1, 6000); // the port is held
        const qint64 secondStarted = dev.now();
        QVERIFY(two.start());

        // The second copy tries at about 2.5 s and 5 s after its start; give both a chance.
        QTest::qWait(6000);
        QVERIFY(two.running());
        QCOMPARE(dev.count(QStringLiteral("I?")), 1);
        QCOMPARE(dev.count(QStringLiteral("SV?")), 1);
        const auto samples = dev.timesOf(QStringLiteral("PV?")).mid(1);
        QVERIFY2(samples.size() >= 2 && samples.constLast() > secondStarted,
                 "the first copy kept sampling while the second one ran");
        e2e::Timing timing(300);
        timing.expectEvery("first copy's sample period", samples, 2000);
        QVERIFY2(timing.ok(), timing.report());

        // The second copy was searching all along: with the first one gone it gets the line.
        one.kill();
        const qint64 firstGone = dev.now();
        QTRY_VERIFY_WITH_TIMEOUT(dev.count(QStringLiteral("PV?"), firstGone) >= 1, 5000);
        QCOMPARE(dev.count(QStringLiteral("I?"), firstGone), 1);
    }

    // A dot in the copy's name is part of it: "a.b" keeps a.b.ini and a.bLog/, not a.ini and aLog/.
    void copyNamedWithADotKeepsItsWholeName()
    {
        QTemporaryDir dir;
        e2e::Device dev;
        Copy copy(dir.path(), QStringLiteral("a.b"));
        // Port 2 is named only in a.b.ini: a copy reading any other file would look on port 1.
        QVERIFY(copy.install(program, support::settingsFile(2, 2, 1)));
        const QString device = dev.start(dir.filePath(QStringLiteral("device.log")), {});
        QVERIFY(!device.isEmpty());
        QVERIFY(copy.linkPort(2, device));

        const QDateTime started = QDateTime::currentDateTime();
        QVERIFY(copy.start());
        QTRY_VERIFY_WITH_TIMEOUT(!logLines(copy, started).isEmpty(), 12000);
        QVERIFY(QFileInfo(copy.path(QStringLiteral("a.bLog"))).isDir());
        QVERIFY(!QFileInfo::exists(copy.path(QStringLiteral("aLog"))));
        QVERIFY(!QFileInfo::exists(copy.path(QStringLiteral("a.ini"))));
    }

    // A link is a copy of its own: `cellar -> quorvane` reads cellar.ini, uses the com<n> links
    // and logs into cellarLog/ of the link's folder, not those of the file it links to, whether
    // it is started by its path or found through the search path.
    void linkedCopyKeepsTheFilesOfItsOwnFolder()
    {
        QTemporaryDir installed, byPath, bySearch;
        // The file linked to: its own settings name port 1, where nothing answers.
        Copy original(installed.path(), QStringLiteral("quorvane"));
        QVERIFY(original.install(program, support::settingsFile(1, 2, 1)));
        QVERIFY(original.linkPort(1, installed.filePath(QStringLiteral("unplugged"))));

        e2e::Device first, second;
        Copy linked(byPath.path(), QStringLiteral("cellar"));
        Copy found(bySearch.path(), QStringLiteral("cellar"));
        for (Copy *copy : {&linked, &found}) {
            QVERIFY(
                QFile::link(original.path(QStringLiteral("quorvane")), copy->path(QStringLiteral("cellar"))));
            QVERIFY(
                support::writeFile(copy->path(QStringLiteral("cellar.ini")), support::settingsFile(1, 2, 1)));
        }
        QVERIFY(!first
                     .start(byPath.filePath(QStringLiteral("device.log")),
                            {QStringLiteral("--link"), linked.path(QStringLiteral("com1"))})
                     .isEmpty());
        QVERIFY(!second
                     .start(bySearch.filePath(QStringLiteral("device.log")),
                            {QStringLiteral("--link"), found.path(QStringLiteral("com1"))})
                     .isEmpty());

        const QDateTime started = QDateTime::currentDateTime();
        QVERIFY(linked.start());
        // The shell finds it through the search path and starts it by its bare name.
        QVERIFY(found.startAs(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exec cellar")},
                              bySearch.path()));
        QTRY_VERIFY_WITH_TIMEOUT(!logLines(linked, started).isEmpty() && !logLines(found, started).isEmpty(),
                                 15000);
        for (const char *name : {"quorvaneLog", "cellarLog", "cellar.ini"})
            QVERIFY2(!QFileInfo::exists(installed.filePath(QLatin1String(name))), name);
    }

    // A file size limit (ulimit -f) makes a write past it fail instead of ending the program:
    // here the day's log is already past it, and the copy goes on sampling.
    void fileSizeLimitDoesNotEndTheProgram()
    {
        QTemporaryDir dir;
        e2e::Device dev;
        Copy copy(dir.path(), QStringLiteral("Monitor1"));
        QVERIFY(copy.install(program, support::settingsFile(1, 2, 1)));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("Monitor1Log")));
        for (const QDate day : {QDate::currentDate(), QDate::currentDate().addDays(1)})
            QVERIFY(
                support::writeFile(copy.path(QStringLiteral("Monitor1Log/") +
                                             day.toString(QStringLiteral("yyMMdd")) + QStringLiteral(".txt")),
                                   QByteArray(1024, ' ')));
        QVERIFY(!dev.start(dir.filePath(QStringLiteral("device.log")),
                           {QStringLiteral("--link"), copy.path(QStringLiteral("com1"))})
                     .isEmpty());
        // One block of 512 bytes: the port's lock file fits, a line more in the day's log does not.
        QVERIFY(copy.startAs(QStringLiteral("sh"),
                             {QStringLiteral("-c"), QStringLiteral("ulimit -f 1 && exec ./Monitor1")}));
        // The query sequence's PV?, then the first sample, whose log line is refused.
        QTRY_VERIFY_WITH_TIMEOUT(dev.count(QStringLiteral("PV?")) >= 2 || !copy.running(), 12000);
        QTest::qWait(500);
        QVERIFY(copy.running());
    }

    void findsTheDeviceAgainAfterBeingKilled()
    {
        QTemporaryDir dir;
        e2e::Device dev;
        Copy copy(dir.path(), QStringLiteral("Monitor1"));
        QVERIFY(copy.install(program, support::settingsFile(1, 2, 1)));
        QVERIFY(!dev.start(dir.filePath(QStringLiteral("device.log")),
                           {QStringLiteral("--link"), copy.path(QStringLiteral("com1"))})
                     .isEmpty());

        QVERIFY(copy.start());
        QTRY_VERIFY_WITH_TIMEOUT(dev.count(QStringLiteral("PV?")) >= 1, 6000);
        copy.kill();

        const qint64 restarted = dev.now();
        QVERIFY(copy.start());
        // Found at the first try: one identity query, answered, then the query sequence.
        QTRY_VERIFY_WITH_TIMEOUT(dev.count(QStringLiteral("PV?"), restarted) >= 1, 6000);
        const auto queries = dev.timesOf(QStringLiteral("I?"), restarted);
        QCOMPARE(queries.size(), 1);
        QVERIFY2(queries[0] - restarted <= 3500,
                 qPrintable(QStringLiteral("I? at %1 ms after the restart").arg(queries[0] - restarted)));
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"

// The bridge's parts that need no broker: names on the broker, message bodies and their times,
// the quiet-room deadlines, and the owner of the messages in flight.
#include "inflight.h"
#include "names.h"
#include "payload.h"
#include "quiet.h"
#include "support/monitorfiles.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <ctime>

using namespace quorvane;
using namespace quorvane::bridge;

class TestBridgeParts : public QObject {
    Q_OBJECT

private slots:
    void namesKeepRoomsApart_data();
    void namesKeepRoomsApart();
    void namesDoNotDependOnOrder();
    void keptNamesNeverYield();
    void prefixesAndClientIdsAreChecked_data();
    void prefixesAndClientIdsAreChecked();
    void defaultClientIdFitsEveryBroker();
    void timesCarryTheirOffset();
    void payloadsAreJsonWhateverTheNames();
    void claimsAreReadBackAndBounded();
    void discoveryNamesBothAvailabilities();
    void quietRoomGoesOfflineAndBack();
    void loggingOffIsOfflineWithReason();
    void shortenedSampleTimeCountsWithinTheFloor();
    void quietBeforeTheStartIsOfflineAtOnce();
    void aFilesTimeAloneKeepsNoRoomOnline();
    void onlyDayFilesTellWhenARoomLogged_data();
    void onlyDayFilesTellWhenARoomLogged();
    void aLogStillWrittenIsNotQuietWhileItsBacklogIsSent();
    void inFlightNeverReusesAnAwaitedId();
    void inFlightSharesTheCapFairly();
};

void TestBridgeParts::namesKeepRoomsApart_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("warnings");
    QTest::newRow("letter case") << QStringList{"Kitchen", "kitchen"} << 1;
    QTest::newRow("wildcards") << QStringList{"a+", "a#", "a/"} << 4; // level and id each
    QTest::newRow("control characters")
        << QStringList{QStringLiteral("hall\x7f"), QStringLiteral("hall\u0085"), "hall_"} << 4;
    QTest::newRow("already apart") << QStringList{"cellar", "attic", "Attic 2"} << 0;
}

void TestBridgeParts::namesKeepRoomsApart()
{
    QFETCH(QStringList, names);
    QFETCH(int, warnings);
    Namer namer;
    QStringList said;
    const QHash<QString, CopyNames> given = namer.assign(names, &said);
    QCOMPARE(said.size(), warnings);
    QSet<QString> levels, ids;
    for (const QString &name : names) {
        const CopyNames n = given.value(name);
        levels.insert(n.level);
        ids.insert(n.id);
        QCOMPARE(topicLevel(n.level), n.level); // nothing left that a topic may not hold
        for (QChar c : n.id)
            QVERIFY2((c.unicode() < 128 && c.isLetterOrNumber()) || c == u'_' || c == u'-', qPrintable(n.id));
    }
    QCOMPARE(levels.size(), names.size());
    QCOMPARE(ids.size(), names.size());
    // A copy added later that meets a name in use is kept apart too.
    const CopyNames later = namer.add(names.first().toUpper() + QStringLiteral("\x01"), &said);
    QVERIFY(!levels.contains(later.level) && !ids.contains(later.id));
}

void TestBridgeParts::namesDoNotDependOnOrder()
{
    QStringList said;
    const auto a = Namer().assign({"kitchen", "Kitchen", "a#", "a+"}, &said);
    const auto b = Namer().assign({"a+", "Kitchen", "a#", "kitchen"}, &said);
    QCOMPARE(a.value("kitchen").id, QStringLiteral("kitchen")); // the untouched name keeps its id
    for (const QString &name : a.keys()) {
        QCOMPARE(a.value(name).level, b.value(name).level);
        QCOMPARE(a.value(name).id, b.value(name).id);
    }
    QVERIFY(a.value("Kitchen").id.startsWith(QStringLiteral("kitchen_")));
}

// A name kept from an earlier run keeps its level and id, even where a fresh start would have
// given them to another: the newcomer yields.
void TestBridgeParts::keptNamesNeverYield()
{
    QStringList said;
    Namer namer;
    QVERIFY(namer.keep(QStringLiteral("Kitchen"), {QStringLiteral("Kitchen"), QStringLiteral("kitchen")}));
    QVERIFY(
        !namer.keep(QStringLiteral("other"), {QStringLiteral("other"), QStringLiteral("kitchen")})); // taken
    const auto given = namer.assign({"kitchen", "Kitchen"}, &said);
    QCOMPARE(given.value("Kitchen"), (CopyNames{QStringLiteral("Kitchen"), QStringLiteral("kitchen")}));
    QCOMPARE(given.value("kitchen").level, QStringLiteral("kitchen"));
    QCOMPARE(given.value("kitchen").id, QStringLiteral("kitchen_") + shortHash(QStringLiteral("kitchen")));
    QCOMPARE(said.size(), 1);

    // The PC's part never holds the "_" that ends it, and a changed name carries its hash.
    QCOMPARE(pcId(QStringLiteral("pc-north")), QStringLiteral("pc-north"));
    QVERIFY(pcId(QStringLiteral("PC North")) != pcId(QStringLiteral("pc-north")));
    QVERIFY(!pcId(QStringLiteral("a_b")).contains(u'_'));
    QVERIFY(roomId(pcId(QStringLiteral("a_b")), QStringLiteral("c")) !=
            roomId(pcId(QStringLiteral("a")), QStringLiteral("b_c")));

    // Nor its topic level: PCs whose names had to be made safe alike are still apart.
    QCOMPARE(pcLevel(QStringLiteral("pc-north")), QStringLiteral("pc-north"));
    QCOMPARE(pcLevel(QStringLiteral("bridge")), QStringLiteral("bridge"));
    const QStringList odd{QStringLiteral("+"), QStringLiteral("#"),  QStringLiteral("/"),
                          QStringLiteral("_"), QStringLiteral("a+"), QStringLiteral("a#"),
                          QStringLiteral("a_")};
    QSet<QString> levels;
    for (const QString &pc : odd) {
        QCOMPARE(topicLevel(pcLevel(pc)), pcLevel(pc));
        levels.insert(pcLevel(pc));
    }
    QCOMPARE(levels.size(), odd.size());
}

void TestBridgeParts::prefixesAndClientIdsAreChecked_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<bool>("ok");
    QTest::newRow("plain") << "quorvane" << true;
    QTest::newRow("two levels") << "site/quorvane" << true;
    QTest::newRow("hash") << "quorvane#" << false;
    QTest::newRow("plus") << "a/+/b" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("empty level") << "a//b" << false;
    QTest::newRow("trailing slash") << "a/" << false;
    QTest::newRow("system") << "$SYS" << false;
    QTest::newRow("control") << QStringLiteral("a\x7f") << false;
}

void TestBridgeParts::prefixesAndClientIdsAreChecked()
{
    QFETCH(QString, prefix);
    QFETCH(bool, ok);
    QCOMPARE(checkTopicPrefix(QStringLiteral("--topic-prefix"), prefix).isEmpty(), ok);
    if (!prefix.contains(u'/') && !prefix.startsWith(u'$'))
        QCOMPARE(checkClientId(prefix).isEmpty(), ok);
}

// MQTT 3.1.1 promises only 1 to 23 letters and digits; two bridges on one PC differ by their
// state folders, and a restart keeps the id.
void TestBridgeParts::defaultClientIdFitsEveryBroker()
{
    const QString host = QStringLiteral("greenhouse-controller-pc.site.example");
    const QString a = defaultClientId(host, QStringLiteral("/srv/a/state"));
    QCOMPARE(a, defaultClientId(host, QStringLiteral("/srv/a/state")));
    QVERIFY(a != defaultClientId(host, QStringLiteral("/srv/b/state")));
    QVERIFY(a !=
            defaultClientId(QStringLiteral("greenhouse-controller-pc2"), QStringLiteral("/srv/a/state")));
    for (const QString &id : {a, defaultClientId(QString(), QStringLiteral("/s")),
                              defaultClientId(QStringLiteral("Ünïcode ÄÖ"), QStringLiteral("/s"))}) {
        QVERIFY2(id.size() >= 1 && id.size() <= 23, qPrintable(id));
        for (QChar c : id)
            QVERIFY2(c.unicode() < 128 && c.isLetterOrNumber(), qPrintable(id));
        QVERIFY(checkClientId(id).isEmpty());
    }
    QVERIFY(a.startsWith(QStringLiteral("qvgreenhouse")));
}

void TestBridgeParts::timesCarryTheirOffset()
{
    const QByteArray oldTz = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    tzset();
    const QDate day(2026, 10, 25); // the clocks go back at 03:00 to 02:00
    qint64 at = 0;
    QCOMPARE(localMinute(QDate(2026, 12, 13), QTime(14, 5), &at), QStringLiteral("2026-12-13T14:05+01:00"));
    QCOMPARE(localMinute(QDate(2026, 7, 1), QTime(14, 5), &at), QStringLiteral("2026-07-01T14:05+02:00"));
    QCOMPARE(localMinute(day, QTime(1, 59), &at), QStringLiteral("2026-10-25T01:59+02:00"));
    QCOMPARE(localMinute(day, QTime(2, 30), &at), QStringLiteral("2026-10-25T02:30+02:00"));
    QCOMPARE(localMinute(day, QTime(2, 59), &at), QStringLiteral("2026-10-25T02:59+02:00"));
    // The same minutes again, an hour later: the log went on, so did the time.
    QCOMPARE(localMinute(day, QTime(2, 0), &at), QStringLiteral("2026-10-25T02:00+01:00"));
    QCOMPARE(localMinute(day, QTime(2, 30), &at), QStringLiteral("2026-10-25T02:30+01:00"));
    QCOMPARE(localMinute(day, QTime(3, 0), &at), QStringLiteral("2026-10-25T03:00+01:00"));
    at = 0; // a copy starting in the repeated hour takes its first pass
    QCOMPARE(localMinute(day, QTime(2, 30), &at), QStringLiteral("2026-10-25T02:30+02:00"));
    qputenv("TZ", "UTC");
    tzset();
    at = 0;
    QCOMPARE(localMinute(QDate(2026, 10, 26), QTime(2, 0), &at), QStringLiteral("2026-10-26T02:00+00:00"));
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    tzset();
}

void TestBridgeParts::payloadsAreJsonWhateverTheNames()
{
    log::LogSample s;
    s.time = QTime(8, 0);
    s.values = {23.4, 18, 25, 45.6, 40, 60};
    const QJsonObject o = QJsonDocument::fromJson(sampleJson(QStringLiteral("2024-01-01T08:00+01:00"),
                                                             QStringLiteral("240101.txt"), 7, s))
                              .object();
    QCOMPARE(o.value("time").toString(), QStringLiteral("2024-01-01T08:00+01:00"));
    QCOMPARE(o.value("temperature").toDouble(), 23.4);
    QCOMPARE(o.value("humidity_high").toDouble(), 60.0);
    QCOMPARE(o.value("line").toInt(), 7);
    QCOMPARE(o.value("file").toString(), QStringLiteral("240101.txt"));

    const QString odd = QStringLiteral("a \"quoted\" \\ name\x01\u00e9");
    const QJsonObject attrs = QJsonDocument::fromJson(availabilityAttributes(odd)).object();
    QCOMPARE(attrs.value("reason").toString(), odd);
    QCOMPARE(availabilityAttributes(QString()), QByteArray("{}"));
}

void TestBridgeParts::claimsAreReadBackAndBounded()
{
    const Claim mine{QStringLiteral("qvpcnorth1a2b3c4d"),
                     QStringLiteral("pc-north"),
                     QStringLiteral("Küche \"1\""),
                     QStringLiteral("pc-north.local"),
                     QStringLiteral("2026-12-13T14:05:00+01:00"),
                     4242};
    const std::optional<Claim> back = parseClaim(claimJson(mine));
    QVERIFY(back);
    QCOMPARE(back->bridge, mine.bridge);
    QCOMPARE(back->copy, mine.copy);
    QCOMPARE(back->pid, mine.pid);
    QVERIFY(!parseClaim("not json"));
    QVERIFY(!parseClaim("{}"));
    // Padded past the bound with an otherwise valid claim: what a bridge never sends is not kept.
    QJsonObject huge = QJsonDocument::fromJson(claimJson(mine)).object();
    huge.insert(QStringLiteral("padding"), QString(maxClaimBytes, u'x'));
    QVERIFY(!parseClaim(QJsonDocument(huge).toJson(QJsonDocument::Compact)));
}

void TestBridgeParts::discoveryNamesBothAvailabilities()
{
    const RoomDiscovery r{QStringLiteral("quorvane_pc1_kitchen"), QStringLiteral("Kitchen \"1\""),
                          QStringLiteral("q/pc1/kitchen/state"), QStringLiteral("q/bridge/x/status"),
                          QStringLiteral("q/pc1/kitchen/availability")};
    const QJsonObject o = QJsonDocument::fromJson(deviceConfig(r)).object();
    QCOMPARE(o.value("availability_mode").toString(), QStringLiteral("all"));
    const QJsonArray list = o.value("availability").toArray();
    QCOMPARE(list.size(), 2);
    QCOMPARE(list[0].toObject().value("topic").toString(), r.status);
    QCOMPARE(list[1].toObject().value("topic").toString(), r.availability);
    QCOMPARE(o.value("dev").toObject().value("name").toString(), r.deviceName);
    const QJsonObject humidity = o.value("cmps").toObject().value("humidity").toObject();
    QCOMPARE(humidity.value("unique_id").toString(), QStringLiteral("quorvane_pc1_kitchen_humidity"));
    QCOMPARE(humidity.value("default_entity_id").toString(),
             QStringLiteral("sensor.quorvane_pc1_kitchen_humidity"));
    QCOMPARE(humidity.value("unit_of_measurement").toString(), QStringLiteral("%"));
    QVERIFY(!humidity.contains("object_id"));
}

namespace {

void writeSettings(const QString &path, int sampleTime, int logFlag)
{
    QVERIFY(support::writeFile(path, support::settingsFile(1, sampleTime, logFlag)));
}

struct Heard {
    int copy;
    bool online;
    QString reason;
};

// What a Quiet says, kept in order, and the clock it reads, set by the test.
auto recordInto(QList<Heard> &heard)
{
    return [&heard](int copy, bool online, const QString &why) { heard.append({copy, online, why}); };
}
auto clockOf(const qint64 &now)
{
    return [&now] { return now; };
}

} // namespace

void TestBridgeParts::quietRoomGoesOfflineAndBack()
{
    QTemporaryDir tmp;
    qint64 now = 0;
    QList<Heard> heard;
    const auto quiet = std::make_unique<Quiet>(recordInto(heard), 60000, clockOf(now));
    writeSettings(tmp.filePath("slow.ini"), 30, 1); // three sample times: 90 s
    writeSettings(tmp.filePath("fast.ini"), 2, 1);  // 6 s, but never less than the floor
    quiet->add(0, tmp.filePath("slow.ini"));
    quiet->add(1, tmp.filePath("fast.ini"));
    quiet->add(2, tmp.filePath("missing.ini")); // no settings: the floor alone
    QVERIFY(::mkfifo(QFile::encodeName(tmp.filePath("fifo.ini")).constData(), 0600) == 0);
    quiet->add(3, tmp.filePath("fifo.ini")); // not a file: not waited on, the floor alone
    QCOMPARE(heard.size(), 4);
    QVERIFY(heard[0].online && heard[1].online && heard[2].online && heard[3].online);
    QCOMPARE(quiet->deadlineMs(0), 90000);
    QCOMPARE(quiet->deadlineMs(1), 60000);
    heard.clear();

    now = 59000;
    quiet->grew(1);
    quiet->check();
    QVERIFY(heard.isEmpty());
    now = 60000;
    quiet->check();
    QCOMPARE(heard.size(), 2);
    QCOMPARE(QSet<int>({heard[0].copy, heard[1].copy}), QSet<int>({2, 3}));
    QVERIFY(!heard[0].online && !heard[1].online);
    heard.clear();
    now = 90000;
    quiet->check();
    QCOMPARE(heard.size(), 1);
    QCOMPARE(heard[0].copy, 0);
    heard.clear();

    // Its next line brings it back; a changed sample time is read before the next verdict.
    quiet->grew(0);
    QCOMPARE(heard.size(), 1);
    QVERIFY(heard[0].online && heard[0].reason.isEmpty());
    writeSettings(tmp.filePath("slow.ini"), 120, 1);
    now = 90000 + 200000;
    quiet->check(); // 1 and 2 ... 1 is quiet by now too
    now = 90000 + 359000;
    heard.clear();
    quiet->grew(1);
    quiet->check();
    QVERIFY(heard.size() == 1 && heard[0].copy == 1 && heard[0].online);
    heard.clear();
    now = 90000 + 360000;
    quiet->check();
    QCOMPARE(heard.size(), 1);
    QCOMPARE(heard[0].copy, 0);
    QVERIFY(heard[0].reason.contains(QStringLiteral("no sample")));
}

void TestBridgeParts::loggingOffIsOfflineWithReason()
{
    QTemporaryDir tmp;
    qint64 now = 0;
    QList<Heard> heard;
    Quiet quiet(recordInto(heard), 60000, clockOf(now));
    writeSettings(tmp.filePath("hall.ini"), 2, 0);
    quiet.add(5, tmp.filePath("hall.ini"));
    QCOMPARE(heard.size(), 1);
    QVERIFY(!heard[0].online);
    QVERIFY(heard[0].reason.contains(QStringLiteral("logging is off in hall.ini")));
    // Switched on, it logs: online with the line.
    writeSettings(tmp.filePath("hall.ini"), 2, 1);
    now = 1000;
    quiet.grew(5);
    QCOMPARE(heard.size(), 2);
    QVERIFY(heard[1].online);
    // Switched off while it was online: the next verdict says why.
    writeSettings(tmp.filePath("hall.ini"), 2, 0);
    now = 61000;
    quiet.check();
    QCOMPARE(heard.size(), 3);
    QVERIFY(heard[2].reason.contains(QStringLiteral("logging is off")));
}

// The settings are read when the timer looks; a long sample time must not keep it away for
// three of those once the monitor has been set to sample faster.
void TestBridgeParts::shortenedSampleTimeCountsWithinTheFloor()
{
    QTemporaryDir tmp;
    qint64 now = 0;
    QList<Heard> heard;
    Quiet quiet(recordInto(heard), 60000, clockOf(now));
    quiet.resume();
    writeSettings(tmp.filePath("cellar.ini"), 600, 1); // three sample times: 30 min
    quiet.add(0, tmp.filePath("cellar.ini"));
    QCOMPARE(quiet.deadlineMs(0), 1800000);
    QVERIFY(quiet.nextLookMs() >= 0 && quiet.nextLookMs() <= 60000);
    writeSettings(tmp.filePath("cellar.ini"), 2, 1);
    heard.clear();
    now = quiet.nextLookMs();
    quiet.check();
    QCOMPARE(heard.size(), 1);
    QVERIFY(!heard[0].online);
}

// A room already quiet when the bridge (re)starts or the broker comes back is offline from the
// first word: announced online first, it would flap, and an alert on "offline" would fire again.
void TestBridgeParts::quietBeforeTheStartIsOfflineAtOnce()
{
    QTemporaryDir tmp;
    qint64 now = 0;
    QList<Heard> heard;
    Quiet quiet(recordInto(heard), 60000, clockOf(now));
    quiet.pause(); // as before the first connection
    const auto day = [&](const QString &copy, const QString &name, qint64 ageSecs) {
        const QString path = tmp.filePath(copy + QStringLiteral("Log/") + name);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSecs),
                                 QFileDevice::FileModificationTime));
    };
    day(QStringLiteral("still"), QStringLiteral("240101.txt"),
        10); // an old day written since: not newest by name
    day(QStringLiteral("still"), QStringLiteral("240102.txt"), 3600);
    day(QStringLiteral("busy"), QStringLiteral("240102.txt"), 5);
    quiet.add(0, tmp.filePath("still.ini"), tmp.filePath("stillLog"));
    quiet.add(1, tmp.filePath("busy.ini"), tmp.filePath("busyLog"));
    heard.clear();
    quiet.resume();
    QCOMPARE(heard.size(), 1);
    QCOMPARE(heard[0].copy, 0);
    QVERIFY(!heard[0].online && heard[0].reason.contains(QStringLiteral("no sample logged for 36")));
    QVERIFY(quiet.online(1));
    // The busy one is judged from its file's time, not from the start; it has not been written since.
    day(QStringLiteral("busy"), QStringLiteral("240102.txt"), 65);
    now = 55001;
    quiet.check();
    QCOMPARE(heard.size(), 2);
    QVERIFY(heard[1].copy == 1 && !heard[1].online);
    // A copy that appears while connected is judged the same way at once.
    day(QStringLiteral("attic"), QStringLiteral("231224.txt"), 86400);
    quiet.add(2, tmp.filePath("attic.ini"), tmp.filePath("atticLog"));
    QCOMPARE(heard.size(), 3);
    QVERIFY(heard[2].copy == 2 && !heard[2].online);
}

// A share that sends no events has its file's time move while no line of it is read: the room
// is online by the lines read, the file's time counting only while a backlog is still being sent.
void TestBridgeParts::aFilesTimeAloneKeepsNoRoomOnline()
{
    QTemporaryDir tmp;
    qint64 now = 0;
    QList<Heard> heard;
    bool behind = false;
    Quiet quiet(recordInto(heard), 60000, clockOf(now));
    quiet.behind = [&](int) { return behind; };
    const QString path = tmp.filePath(QStringLiteral("shareLog/240102.txt"));
    QDir().mkpath(QFileInfo(path).path());
    const auto touch = [&] {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime(), QFileDevice::FileModificationTime));
    };
    touch();
    quiet.resume();
    quiet.add(0, tmp.filePath("share.ini"), tmp.filePath("shareLog"));
    behind = true; // a backlog: the file's time says the room logs
    touch();
    now = 61000;
    quiet.check();
    QVERIFY(quiet.online(0));
    behind = false; // caught up, and no line read since
    touch();
    now = 130000;
    quiet.check();
    QVERIFY(!quiet.online(0));
    QVERIFY(heard.last().reason.contains(QStringLiteral("no sample logged")));
}

void TestBridgeParts::onlyDayFilesTellWhenARoomLogged_data()
{
    QTest::addColumn<QString>("other"); // an old file beside today's log that is no day file

    QTest::newRow("a readme") << "readme.txt";
    QTest::newRow("a day that does not exist") << "249999.txt";
    QTest::newRow("a copy kept aside") << "240102.txt.bak";
}

// A room that logs every 2 s is online at the start, whatever else lies in its log folder.
void TestBridgeParts::onlyDayFilesTellWhenARoomLogged()
{
    QFETCH(QString, other);
    QTemporaryDir tmp;
    qint64 now = 0;
    QList<Heard> heard;
    Quiet quiet(recordInto(heard), 60000, clockOf(now));
    quiet.pause();
    writeSettings(tmp.filePath("room.ini"), 2, 1);
    QVERIFY(QDir().mkpath(tmp.filePath("roomLog")));
    const auto file = [&](const QString &name, qint64 ageSecs) {
        QFile f(tmp.filePath(QStringLiteral("roomLog/") + name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(
            f.setFileTime(QDateTime::currentDateTime().addSecs(-ageSecs), QFileDevice::FileModificationTime));
    };
    file(QStringLiteral("240102.txt"), 1);
    file(other, 30 * 86400);
    quiet.add(0, tmp.filePath("room.ini"), tmp.filePath("roomLog"));
    heard.clear();
    quiet.resume();
    QVERIFY2(quiet.online(0), qPrintable(quiet.reason(0)));
    QVERIFY(heard.isEmpty() || heard.last().online);
}

// While a long backlog goes out the bridge does not reach the end of the file, so it sees no
// growth; a room that logs all along must not be called quiet meanwhile.
void TestBridgeParts::aLogStillWrittenIsNotQuietWhileItsBacklogIsSent()
{
    QTemporaryDir tmp;
    qint64 now = 0;
    QList<Heard> heard;
    Quiet quiet(recordInto(heard), 60000, clockOf(now));
    const QString day = tmp.filePath(QStringLiteral("busyLog/240102.txt"));
    QDir().mkpath(QFileInfo(day).path());
    QFile file(day);
    QVERIFY(file.open(QIODevice::WriteOnly));
    quiet.add(0, tmp.filePath("busy.ini"), QFileInfo(day).path());
    quiet.add(1, tmp.filePath("gone.ini"), tmp.filePath("goneLog")); // no day file: the floor alone
    heard.clear();
    now = 61000;
    QVERIFY(file.setFileTime(QDateTime::currentDateTime(), QFileDevice::FileModificationTime));
    quiet.check();
    QCOMPARE(heard.size(), 1);
    QVERIFY(heard[0].copy == 1 && !heard[0].online);
    QVERIFY(quiet.online(0));
}

void TestBridgeParts::inFlightNeverReusesAnAwaitedId()
{
    InFlight f(100, 64);
    f.setCopies(2);
    // Copy 0's first message is never answered while the ids go round.
    QVERIFY(f.mayPublish(0));
    f.sent(1, 0);
    int mid = 1;
    for (int n = 0; n < 65533; ++n) {
        QVERIFY(f.mayPublish(1));
        f.sent(++mid, 1);
        QCOMPARE(f.acked(mid), std::optional<int>(1));
    }
    QCOMPARE(mid, 65534);
    QVERIFY(f.mayPublish(1));
    f.sent(65535, 1);
    QCOMPARE(f.acked(65535), std::optional<int>(1));
    QVERIFY(!f.mayPublish(1)); // the next id would be 1, still awaited
    QVERIFY(!f.mayPublish(InFlight::NoCopy));
    QCOMPARE(f.acked(1), std::optional<int>(0));
    QVERIFY(f.mayPublish(1));
    QCOMPARE(f.acked(1), std::nullopt); // twice is not an answer
}

void TestBridgeParts::inFlightSharesTheCapFairly()
{
    InFlight f(4000, 64);
    f.setCopies(1000);
    QCOMPARE(f.share(), 4);
    int mid = 0;
    while (f.mayPublish(7))
        f.sent(++mid, 7);
    QCOMPARE(f.count(7), 4);
    QVERIFY(f.mayPublish(8)); // another copy is not held by the first one's backlog
    QVERIFY(f.mayPublish(InFlight::NoCopy));
    f.setCopies(1);
    QCOMPARE(f.share(), 64);
    for (int c = 0; f.count() < 4000; ++c)
        f.sent(++mid, InFlight::NoCopy);
    QVERIFY(!f.mayPublish(InFlight::NoCopy)); // the cap holds everyone
    f.reset();
    QCOMPARE(f.count(), 0);
    QVERIFY(f.mayPublish(7));
}

QTEST_GUILESS_MAIN(TestBridgeParts)
#include "tst_bridgeparts.moc"

// quorvane-bridge against a real Mosquitto broker: what a subscriber receives when copies log,
// when the broker goes away, when the bridge is killed, and over TLS with a password.
#include "broker.h"
#include "samples.h"
#include "support/germanlocale.h"
#include "support/monitorfiles.h"

#include <QCryptographicHash>
#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTest>

#include <sys/resource.h>

#include <algorithm>
#include <memory>

using namespace bridgetest;

namespace {

QString bridgeExe()
{
    return support::programUnderTest("QUORVANE_BRIDGE");
}

void append(const QString &path, const QByteArray &bytes)
{
    QVERIFY(support::appendFile(path, bytes));
}

// The log's minute as the bridge says it: local, with its offset from UTC.
QString localTime(QDate day, QTime minute)
{
    const int offset = QDateTime(day, minute).offsetFromUtc();
    return (QDateTime(day, minute).toString(QStringLiteral("yyyy-MM-ddTHH:mm")) + (offset < 0 ? u'-' : u'+') +
            QTime(0, 0).addSecs(std::abs(offset)).toString(QStringLiteral("HH:mm")));
}

QJsonObject json(const QByteArray &payload)
{
    return QJsonDocument::fromJson(payload).object();
}

QList<int> lineNumbers(const QList<QByteArray> &payloads)
{
    QList<int> lines;
    for (const QByteArray &p : payloads)
        lines << json(p).value(QStringLiteral("line")).toInt();
    return lines;
}

class Bridge {
public:
    explicit Bridge(QStringList args, const QStringList &env = {}, const QString &program = bridgeExe())
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString &pair : env)
            environment.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
        m_process.setProcessEnvironment(environment);
        m_process.setProgram(program);
        m_process.setArguments(args);
        m_process.start();
        m_ok = m_process.waitForStarted(5000);
    }
    ~Bridge() { stop(); }
    [[nodiscard]] bool started() const { return m_ok; }
    QByteArray err()
    {
        m_err += m_process.readAllStandardError();
        return m_err;
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_err;
    bool m_ok = false;
};

QStringList args(const Broker &broker, const QTemporaryDir &tmp, QStringList rest)
{
    return QStringList{QStringLiteral("--broker"),    broker.url(),
                       QStringLiteral("--state-dir"), tmp.filePath(QStringLiteral("state")),
                       QStringLiteral("--client-id"), QStringLiteral("test"),
                       QStringLiteral("--pc-name"),   QStringLiteral("test-pc"),
                       QStringLiteral("--since"),     QStringLiteral("240101")} +
           rest;
}

// The room's one retained discovery config, as a subscriber last heard it.
QJsonObject config(const Subscriber &sub, const QByteArray &id)
{
    const QList<QByteArray> all = sub.payloads("homeassistant/device/" + id + "/config");
    return all.isEmpty() ? QJsonObject() : json(all.last());
}

// What the broker holds retained now under a prefix, as a subscriber arriving now gets it.
QMap<QByteArray, QByteArray> retainedNow(const Broker &broker, const QByteArray &prefix)
{
    Subscriber late(broker.port(), "late-" + QByteArray::number(QRandomGenerator::global()->generate()));
    QElapsedTimer waited;
    waited.start();
    while (!late.ready() && waited.elapsed() < 5000)
        QTest::qWait(20);
    QTest::qWait(500); // the retained messages come right after the subscriptions
    QMap<QByteArray, QByteArray> out;
    for (const Message &m : late.messages())
        if (m.retained && m.topic.startsWith(prefix))
            out.insert(m.topic, m.payload);
    return out;
}

bool run(const QString &program, const QStringList &arguments, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(program, arguments);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Takes a connection and its subscriptions as a broker would, and acknowledges no publish: what
// is sent to it is lost with the connection, as with a broker that goes down before it takes it.
class Unanswering {
public:
    explicit Unanswering(int port)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(quint16(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_listening = ::bind(m_listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                      ::listen(m_listener, 4) == 0;
        m_accept = std::make_unique<QSocketNotifier>(m_listener, QSocketNotifier::Read);
        QObject::connect(m_accept.get(), &QSocketNotifier::activated, [this] {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 || m_client >= 0) {
                ::close(fd);
                return;
            }
            m_client = fd;
            m_read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            QObject::connect(m_read.get(), &QSocketNotifier::activated, [this] { take(); });
        });
    }
    ~Unanswering()
    {
        m_read.reset();
        m_accept.reset();
        ::close(m_client);
        ::close(m_listener);
    }
    [[nodiscard]] bool listening() const { return m_listening; }
    [[nodiscard]] int publishes() const { return m_publishes; }

private:
    void take()
    {
        char chunk[65536];
        const ssize_t n = ::read(m_client, chunk, sizeof chunk);
        if (n <= 0) {
            m_read.reset();
            return;
        }
        m_buffer.append(chunk, n);
        for (;;) {
            qsizetype at = 1;
            qint64 length = 0;
            bool whole = false;
            for (int shift = 0; at < m_buffer.size() && shift < 28 && !whole; shift += 7) {
                const auto b = quint8(m_buffer[at++]);
                length |= qint64(b & 127) << shift;
                whole = !(b & 128);
            }
            if (!whole || m_buffer.size() < at + length)
                return;
            const QByteArray packet = m_buffer.left(at + length);
            m_buffer.remove(0, at + length);
            switch (quint8(packet[0]) >> 4) {
            case 1: // CONNECT: accepted
                answer(QByteArray("\x20\x02\x00\x00", 4));
                break;
            case 8: // SUBSCRIBE, one topic: granted
                answer(QByteArray("\x90\x03", 2) + packet.mid(at, 2) + QByteArray(1, '\0'));
                break;
            case 3:
                ++m_publishes;
                break;
            default:
                break;
            }
        }
    }
    void answer(const QByteArray &bytes)
    {
        QCOMPARE(::write(m_client, bytes.constData(), size_t(bytes.size())), bytes.size());
    }

    int m_listener = -1, m_client = -1;
    bool m_listening = false;
    int m_publishes = 0;
    QByteArray m_buffer;
    std::unique_ptr<QSocketNotifier> m_accept, m_read;
};

QStringList deviceConfigs(const QMap<QByteArray, QByteArray> &retained)
{
    QStringList out;
    for (auto it = retained.cbegin(); it != retained.cend(); ++it)
        if (it.key().startsWith("homeassistant/"))
            out << QString::fromUtf8(it.key());
    return out;
}

} // namespace

class TestBridge : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(bridgeExe()).isExecutable(), "QUORVANE_BRIDGE names the program under test");
        mosquitto_lib_init();
    }
    void cleanupTestCase() { mosquitto_lib_cleanup(); }

    void followsCopiesLinesAndDays();
    void resendsWhatTheBrokerMissed();
    void savesOnlyAcknowledgedLines();
    void survivesRepeatedKills();
    void tlsAndPasswords();
    void refusesReadablePasswordFile();
    void oddNamesGetTheirOwnTopicsAndIds();
    void refusesWhatCannotWorkAtStart_data();
    void refusesWhatCannotWorkAtStart();
    void stateIsRetainedOnlyOnceCaughtUp();
    void quietRoomIsOfflineUntilItsNextLine();
    void twoBridgesOnOnePcKeepTheirConnections();
    void endsOnSignalsWhateverTheNameServerDoes();
    void junkDoesNotHoldUpTheNextSample();
    void germanDesktopPublishesTheValuesAsLogged();
    void unreadableStateSendsAgainFromTheOldestFile();
    void oneBridgePerStateFolder();
    void everyDayWrittenIsSentOnceOverRestarts();
    void runsUnderAFileSizeLimit();
    void copiesOfOneNameOnTwoPcsAreTwoRooms();
    void namesAndIdsAreKeptAcrossRestarts();
    void twoBridgesOnOneRoomAreTold();
    void copiesAppearingTogetherAreSaidOnce();
    void clearingCutShortGoesOn_data();
    void clearingCutShortGoesOn();
    void renamedPcIsNotAnotherPc();
    void anotherPrefixOrClientIdLeavesNothingBehind_data();
    void anotherPrefixOrClientIdLeavesNothingBehind();
    void namesWaitForTheDiskAndConfigsForTheNames();
};

void TestBridge::followsCopiesLinesAndDays()
{
    QTemporaryDir tmp;
    const QString rooms = tmp.filePath(QStringLiteral("rooms"));
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "follow");
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);

    // Lines logged before the bridge starts, in two copies.
    const QString a = rooms + QStringLiteral("/kitchenLog/240101.txt");
    append(a, "\"08:00\",23.4,18,25,45.6,40,60\r\n" + sample(481));
    append(rooms + QStringLiteral("/cellarLog/240101.txt"), sample(1));
    Bridge bridge(args(broker, tmp, {rooms}));
    QVERIFY(bridge.started());

    const QByteArray kitchen = "quorvane/test-pc/kitchen/sample";
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads(kitchen).size(), 2, 10000);
    QCOMPARE(json(sub.payloads(kitchen).first()),
             QJsonDocument::fromJson(
                 R"({"time":")" + localTime(QDate(2024, 1, 1), QTime(8, 0)).toUtf8() +
                 R"(","temperature":23.4,"temperature_low":18,"temperature_high":25,)"
                 R"("humidity":45.6,"humidity_low":40,"humidity_high":60,"file":"240101.txt","line":1})")
                 .object());
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/test-pc/cellar/sample").size(), 1, 5000);
    QCOMPARE(sub.payloads("quorvane/bridge/test/status"), QList<QByteArray>{"online"});

    // One device per copy for Home Assistant, fed by the copy's state, alive with the bridge: one
    // retained config holding its six sensors, with the keys Home Assistant takes today.
    QTRY_VERIFY(!config(sub, "quorvane_test-pc_kitchen").isEmpty());
    const QJsonObject device = config(sub, "quorvane_test-pc_kitchen");
    QCOMPARE(device.value(QStringLiteral("state_topic")).toString(),
             QStringLiteral("quorvane/test-pc/kitchen/state"));
    const QJsonArray alive = device.value(QStringLiteral("availability")).toArray();
    QCOMPARE(alive.size(), 2);
    QCOMPARE(alive[0].toObject().value(QStringLiteral("topic")).toString(),
             QStringLiteral("quorvane/bridge/test/status"));
    QCOMPARE(alive[1].toObject().value(QStringLiteral("topic")).toString(),
             QStringLiteral("quorvane/test-pc/kitchen/availability"));
    QCOMPARE(device.value(QStringLiteral("o")).toObject().value(QStringLiteral("name")).toString(),
             QStringLiteral("quorvane-bridge"));
    QCOMPARE(device.value(QStringLiteral("dev")).toObject().value(QStringLiteral("name")).toString(),
             QStringLiteral("kitchen"));
    const QJsonObject sensors = device.value(QStringLiteral("cmps")).toObject();
    QCOMPARE(sensors.keys(), (QStringList{"humidity", "humidity_high", "humidity_low", "temperature",
                                          "temperature_high", "temperature_low"}));
    const QJsonObject temperature = sensors.value(QStringLiteral("temperature")).toObject();
    QCOMPARE(temperature.value(QStringLiteral("p")).toString(), QStringLiteral("sensor"));
    QCOMPARE(temperature.value(QStringLiteral("unique_id")).toString(),
             QStringLiteral("quorvane_test-pc_kitchen_temperature"));
    QCOMPARE(temperature.value(QStringLiteral("default_entity_id")).toString(),
             QStringLiteral("sensor.quorvane_test-pc_kitchen_temperature"));
    QCOMPARE(temperature.value(QStringLiteral("unit_of_measurement")).toString(), QStringLiteral("°C"));
    QCOMPARE(temperature.value(QStringLiteral("value_template")).toString(),
             QStringLiteral("{{ value_json.temperature }}"));
    QCOMPARE(sensors.value(QStringLiteral("humidity"))
                 .toObject()
                 .value(QStringLiteral("unit_of_measurement"))
                 .toString(),
             QStringLiteral("%"));
    // No key Home Assistant has dropped, anywhere in any config.
    for (const Message &m : sub.messages())
        if (m.topic.startsWith("homeassistant/"))
            QVERIFY2(!m.payload.contains("\"object_id\""), m.topic.constData());

    // Half a line waits for its CR LF; a damaged whole line is skipped but keeps its number.
    append(a, sample(482).left(10));
    QTest::qWait(400);
    QCOMPARE(sub.payloads(kitchen).size(), 2);
    append(a, sample(482).mid(10) + "\"08:03\",23.4,18,25\r\n" + sample(484));
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads(kitchen).size(), 4, 5000);
    QCOMPARE(lineNumbers(sub.payloads(kitchen)), (QList<int>{1, 2, 3, 5}));
    QCOMPARE(json(sub.payloads(kitchen)[2]).value(QStringLiteral("time")).toString(),
             localTime(QDate(2024, 1, 1), QTime(8, 2)));
    QTRY_VERIFY(bridge.err().contains("kitchen/240101.txt line 4 is not a sample"));
    QTRY_COMPARE(sub.payloads("quorvane/test-pc/kitchen/state").last(), sub.payloads(kitchen).last());

    // A copy started later, in a folder that did not exist.
    append(rooms + QStringLiteral("/hallLog/240101.txt"), sample(2));
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/test-pc/hall/sample").size(), 1, 5000);

    // The next day's file: the old one is finished, the follow moves on.
    const QString nextDay = rooms + QStringLiteral("/kitchenLog/240102.txt");
    append(nextDay, sample(0));
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads(kitchen).size(), 5, 5000);
    append(nextDay, sample(1));
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads(kitchen).size(), 6, 5000);
    const QJsonObject first = json(sub.payloads(kitchen)[4]);
    QCOMPARE(first.value(QStringLiteral("file")).toString(), QStringLiteral("240102.txt"));
    QCOMPARE(first.value(QStringLiteral("time")).toString(), localTime(QDate(2024, 1, 2), QTime(0, 0)));
    QCOMPARE(lineNumbers(sub.payloads(kitchen)), (QList<int>{1, 2, 3, 5, 1, 2}));

    // Stopping says so.
    bridge.stop();
    QTRY_COMPARE(sub.payloads("quorvane/bridge/test/status").last(), QByteArray("offline"));
    QCOMPARE(bridge.process().exitCode(), 0);
}

void TestBridge::resendsWhatTheBrokerMissed()
{
    QTemporaryDir tmp;
    const QString log = tmp.filePath(QStringLiteral("roomLog/240101.txt"));
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "outage");
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);
    append(log, sample(0));
    Bridge bridge(args(broker, tmp, {tmp.filePath(QStringLiteral("roomLog"))}));
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/test-pc/room/sample").size(), 1, 10000);
    QTest::qWait(200); // its acknowledgement is in

    broker.stop();
    for (int n = 1; n <= 50; ++n) {
        append(log, sample(n));
        QTest::qWait(20);
    }
    QTest::qWait(2500); // long enough for more than one failed try
    QVERIFY(broker.start());

    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/test-pc/room/sample").size(), 51, 20000);
    QTest::qWait(300);
    QList<int> expected(51);
    std::iota(expected.begin(), expected.end(), 1);
    QCOMPARE(lineNumbers(sub.payloads("quorvane/test-pc/room/sample")), expected);
    const QByteArray err = bridge.err();
    QCOMPARE(err.count("not reachable"), 1);
    QVERIFY(err.contains("reached again"));
}

void TestBridge::savesOnlyAcknowledgedLines()
{
    QTemporaryDir tmp;
    const QString log = tmp.filePath(QStringLiteral("roomLog/240101.txt"));
    const auto saved = [&] {
        QFile state(tmp.filePath(QStringLiteral("state/positions")));
        // The file, the offset and the line of the copy's day; the file's identity follows.
        const QList<QByteArray> lines =
            state.open(QIODevice::ReadOnly) ? state.readAll().split('\n') : QList<QByteArray>();
        const qsizetype at = lines.indexOf("copy room");
        return at >= 0 && at + 1 < lines.size() ? lines[at + 1].split(' ').mid(0, 3).join(' ') : QByteArray();
    };
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "hang");
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);
    append(log, sample(0));
    Bridge bridge(args(broker, tmp, {tmp.filePath(QStringLiteral("roomLog"))}));
    const QByteArray first = "240101.txt " + QByteArray::number(sample(0).size()) + " 1";
    QTRY_COMPARE_WITH_TIMEOUT(saved(), first, 10000);

    // Sent into a broker that takes the bytes but answers nothing: not counted as delivered.
    broker.pause();
    for (int n = 1; n <= 5; ++n)
        append(log, sample(n));
    QTest::qWait(700);
    broker.resume();
    QCOMPARE(saved(), first);
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/test-pc/room/sample").size(), 6, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(saved(), "240101.txt " + QByteArray::number(QFileInfo(log).size()) + " 6",
                              5000);
}

void TestBridge::survivesRepeatedKills()
{
    QTemporaryDir tmp;
    const QString log = tmp.filePath(QStringLiteral("roomLog/240101.txt"));
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "kills");
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);
    const QStringList bridgeArgs = args(broker, tmp, {tmp.filePath(QStringLiteral("roomLog"))});

    int written = 0;
    for (int round = 0; round < 20; ++round) {
        Bridge bridge(bridgeArgs);
        QVERIFY(bridge.started());
        for (int k = 0; k < 8; ++k) {
            append(log, sample(written++));
            QTest::qWait(5 + QRandomGenerator::global()->bounded(25));
        }
        bridge.kill();
    }
    Bridge last(bridgeArgs);
    const auto all = [&] {
        QList<int> seen = lineNumbers(sub.payloads("quorvane/test-pc/room/sample"));
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        return seen.size();
    };
    QTRY_COMPARE_WITH_TIMEOUT(all(), qsizetype(written), 20000);
    QTest::qWait(300);

    // In order, each start going back at most over what a killed bridge had in flight or had
    // acknowledged since its last save (a second at most; here fewer than a window of lines).
    const QList<int> lines = lineNumbers(sub.payloads("quorvane/test-pc/room/sample"));
    QCOMPARE(lines.first(), 1);
    int repeats = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const int step = lines[i] - lines[i - 1];
        QVERIFY2(step <= 1,
                 qPrintable(
                     QStringLiteral("line %1 after %2: a line was skipped").arg(lines[i]).arg(lines[i - 1])));
        if (step < 1) {
            QVERIFY2(1 - step <= 64, "went back over more than a window of lines");
            repeats += 1 - step;
        }
    }
    qInfo("%d lines, %d repeated after 20 kills", written, repeats);
    QCOMPARE(lines.last(), written);
}

void TestBridge::tlsAndPasswords()
{
    QTemporaryDir tmp;
    const QString dir = tmp.path();
    const QString openssl = QStringLiteral("openssl");
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // A CA, the broker's certificate for 127.0.0.1 signed by it, and a CA that signed nothing.
    QVERIFY(run(
        openssl,
        QStringList{"req", "-x509"} + ec +
            QStringList{"-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Quorvane test CA"},
        dir));
    QVERIFY(run(openssl,
                QStringList{"req", "-x509"} + ec +
                    QStringList{"-keyout", "other.key", "-out", "other.crt", "-days", "2", "-subj",
                                "/CN=Someone else"},
                dir));
    QVERIFY(run(openssl,
                QStringList{"req"} + ec +
                    QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
                dir));
    append(tmp.filePath(QStringLiteral("san.cnf")), "subjectAltName=IP:127.0.0.1\n");
    QVERIFY(run(openssl,
                {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                 "-out", "server.crt", "-days", "2", "-extfile", "san.cnf"},
                dir));
    QVERIFY(run(QStringLiteral("mosquitto_passwd"), {"-c", "-b", "passwd", "bridge", "right horse"}, dir));
    QVERIFY(run(QStringLiteral("mosquitto_passwd"), {"-b", "passwd", "reader", "reader secret"}, dir));
    QFile::setPermissions(tmp.filePath("passwd"), QFile::ReadOwner | QFile::WriteOwner);

    Broker broker(
        dir, {QStringLiteral("cafile %1/ca.crt").arg(dir), QStringLiteral("certfile %1/server.crt").arg(dir),
              QStringLiteral("keyfile %1/server.key").arg(dir), QStringLiteral("allow_anonymous false"),
              QStringLiteral("password_file %1/passwd").arg(dir)});
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "tls",
                   {QFile::encodeName(tmp.filePath("ca.crt")), "reader", "reader secret"});
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);
    append(tmp.filePath(QStringLiteral("roomLog/240101.txt")), sample(0));

    const auto secret = [&](const char *name, const QByteArray &text) {
        const QString path = tmp.filePath(QLatin1String(name));
        append(path, text + '\n');
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        return path;
    };
    const QString url = QStringLiteral("mqtts://127.0.0.1:%1").arg(broker.port());
    const QStringList common{QStringLiteral("--broker"),    url,
                             QStringLiteral("--state-dir"), tmp.filePath("state"),
                             QStringLiteral("--client-id"), QStringLiteral("test"),
                             QStringLiteral("--since"),     QStringLiteral("240101"),
                             QStringLiteral("--user"),      QStringLiteral("bridge"),
                             QStringLiteral("--pc-name"),   QStringLiteral("test-pc")};
    const QString room = tmp.filePath(QStringLiteral("roomLog"));

    { // A wrong password: said once, clearly, and not tried again at once.
        Bridge bridge(common + QStringList{"--ca-file", tmp.filePath("ca.crt"), "--password-file",
                                           secret("wrong", "wrong horse"), room});
        QTRY_VERIFY_WITH_TIMEOUT(bridge.err().contains("refused the connection"), 10000);
        QVERIFY2(bridge.err().contains("password"), bridge.err().constData());
        const qsizetype tries = broker.log().count("New connection from");
        QTest::qWait(2500);
        QCOMPARE(broker.log().count("New connection from"), tries);
        QCOMPARE(bridge.err().count("refused the connection"), 1);
        QVERIFY(!bridge.err().contains("wrong horse"));
    }
    { // A broker whose certificate the given CA did not sign is not talked to.
        Bridge bridge(common + QStringList{"--ca-file", tmp.filePath("other.crt"), "--password-file",
                                           secret("right", "right horse"), room});
        QTRY_VERIFY_WITH_TIMEOUT(bridge.err().contains("not reachable"), 10000);
        QTest::qWait(300);
        QVERIFY(sub.payloads("quorvane/test-pc/room/sample").isEmpty());
    }
    Bridge bridge(common + QStringList{"--ca-file", tmp.filePath("ca.crt"), "--password-file",
                                       tmp.filePath("right"), room});
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/test-pc/room/sample").size(), 1, 10000);
    QCOMPARE(json(sub.payloads("quorvane/test-pc/room/sample").first()).value(QStringLiteral("line")).toInt(),
             1);
    QVERIFY(!bridge.err().contains("right horse"));
}

void TestBridge::refusesReadablePasswordFile()
{
    QTemporaryDir tmp;
    const QString secret = tmp.filePath(QStringLiteral("secret"));
    append(secret, "hunter2\n");
    QFile::setPermissions(secret, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup);
    QDir().mkpath(tmp.filePath(QStringLiteral("roomLog")));
    Bridge bridge({QStringLiteral("--broker"), QStringLiteral("mqtt://127.0.0.1:1"), QStringLiteral("--user"),
                   QStringLiteral("bridge"), QStringLiteral("--password-file"), secret,
                   tmp.filePath(QStringLiteral("roomLog"))});
    QVERIFY(bridge.process().waitForFinished(5000));
    QCOMPARE(bridge.process().exitCode(), 1);
    QVERIFY2(bridge.err().contains("can be read by others"), bridge.err().constData());
    QVERIFY(!bridge.err().contains("hunter2"));
}

void TestBridge::oddNamesGetTheirOwnTopicsAndIds()
{
    QTemporaryDir tmp;
    const QString rooms = tmp.filePath(QStringLiteral("rooms"));
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "names");
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);
    const QStringList names{QStringLiteral("Kitchen"), QStringLiteral("kitchen"),  QStringLiteral("a+"),
                            QStringLiteral("a#"),      QStringLiteral("hall\x7f"), QStringLiteral("hall")};
    for (const QString &name : names)
        append(rooms + u'/' + name + QStringLiteral("Log/240101.txt"), sample(1));
    Bridge bridge(args(broker, tmp, {rooms}));

    // Every copy's line on a topic of its own, and one Home Assistant device per copy.
    const auto samples = [&] {
        QSet<QByteArray> topics;
        for (const Message &m : sub.messages())
            if (m.topic.endsWith("/sample"))
                topics.insert(m.topic);
        return topics;
    };
    QTRY_COMPARE_WITH_TIMEOUT(samples().size(), names.size(), 10000);
    QVERIFY(samples().contains("quorvane/test-pc/Kitchen/sample"));
    QVERIFY(samples().contains("quorvane/test-pc/kitchen/sample"));
    const auto devices = [&] {
        QSet<QString> ids;
        for (const Message &m : sub.messages())
            if (m.topic.startsWith("homeassistant/device/"))
                ids.insert(json(m.payload)
                               .value(QStringLiteral("dev"))
                               .toObject()
                               .value(QStringLiteral("identifiers"))
                               .toArray()
                               .first()
                               .toString());
        return ids;
    };
    QTRY_COMPARE_WITH_TIMEOUT(devices().size(), names.size(), 5000);
    QVERIFY(devices().contains(QStringLiteral("quorvane_test-pc_kitchen")));
    QVERIFY(!sub.payloads("quorvane/test-pc/hall/sample").isEmpty());
    // Said at start, once per name that had to yield, and nothing refused by the library.
    QTRY_COMPARE(bridge.err().count("would share"), 3);
    QVERIFY2(!bridge.err().contains("cannot publish"), bridge.err().constData());
    QVERIFY(!bridge.err().contains("skipped"));
}

void TestBridge::refusesWhatCannotWorkAtStart_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("prefix with #") << QStringList{"--topic-prefix", "site/#"} << QByteArray("--topic-prefix");
    QTest::newRow("discovery prefix with +")
        << QStringList{"--discovery-prefix", "ha/+"} << QByteArray("--discovery-prefix");
    QTest::newRow("client id with /") << QStringList{"--client-id", "a/b"} << QByteArray("--client-id");
    QTest::newRow("password in the URL")
        << QStringList{"--broker", "mqtt://bridge:hunter2@127.0.0.1:1"} << QByteArray("--password-file");
    QTest::newRow("port 0") << QStringList{"--broker", "mqtt://127.0.0.1:0"} << QByteArray("--broker wants");
    QTest::newRow("a path in the URL")
        << QStringList{"--broker", "mqtt://127.0.0.1:1/site"} << QByteArray("--broker wants");
}

void TestBridge::refusesWhatCannotWorkAtStart()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, reason);
    QTemporaryDir tmp;
    QDir().mkpath(tmp.filePath(QStringLiteral("roomLog")));
    Bridge bridge(QStringList{"--broker", "mqtt://127.0.0.1:1", "--state-dir", tmp.filePath("state")} +
                  options + QStringList{tmp.filePath(QStringLiteral("roomLog"))});
    QVERIFY(bridge.process().waitForFinished(5000));
    QCOMPARE(bridge.process().exitCode(), 2);
    QVERIFY2(bridge.err().contains(reason), bridge.err().constData());
    QVERIFY(!bridge.err().contains("hunter2"));
}

void TestBridge::stateIsRetainedOnlyOnceCaughtUp()
{
    QTemporaryDir tmp;
    const QString log = tmp.filePath(QStringLiteral("roomLog/240101.txt"));
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "state");
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);
    QByteArray backlog;
    for (int n = 0; n < 300; ++n)
        backlog += sample(n);
    append(log, backlog);
    Bridge bridge(args(broker, tmp, {tmp.filePath(QStringLiteral("roomLog"))}));
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/test-pc/room/sample").size(), 300, 15000);
    // The backlog on sample alone; the state once, with the newest line.
    QTRY_COMPARE(sub.payloads("quorvane/test-pc/room/state").size(), 1);
    QCOMPARE(json(sub.payloads("quorvane/test-pc/room/state").first()).value(QStringLiteral("line")).toInt(),
             300);
    append(log, sample(300));
    QTRY_COMPARE(sub.payloads("quorvane/test-pc/room/state").size(), 2);
    QCOMPARE(json(sub.payloads("quorvane/test-pc/room/state").last()).value(QStringLiteral("line")).toInt(),
             301);

    // A subscriber coming later finds the newest line retained.
    QProcess retained;
    retained.start(QStringLiteral("mosquitto_sub"),
                   {"-h", "127.0.0.1", "-p", QString::number(broker.port()), "-t",
                    "quorvane/test-pc/room/state", "-C", "1", "-W", "5"});
    QVERIFY(retained.waitForFinished(8000));
    QCOMPARE(json(retained.readAllStandardOutput().trimmed()).value(QStringLiteral("line")).toInt(), 301);
}

void TestBridge::quietRoomIsOfflineUntilItsNextLine()
{
    QTemporaryDir tmp;
    const QString rooms = tmp.filePath(QStringLiteral("rooms"));
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "quiet");
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);
    // Sample time 2 s: quiet after 6 s (the floor shortened for the test); the hall logs nothing.
    append(rooms + QStringLiteral("/room.ini"), support::settingsFile(1, 2, 1));
    append(rooms + QStringLiteral("/hall.ini"), support::settingsFile(1, 2, 0));
    const QString log = rooms + QStringLiteral("/roomLog/240101.txt");
    append(log, sample(0));
    QDir().mkpath(rooms + QStringLiteral("/hallLog"));
    QElapsedTimer since;
    since.start();
    Bridge bridge(args(broker, tmp, {rooms}), {QStringLiteral("QUORVANE_BRIDGE_QUIET_FLOOR_MS=1000")});
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/test-pc/room/availability"), QList<QByteArray>{"online"},
                              5000);
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/test-pc/hall/availability"),
                              QList<QByteArray>{"offline"}, 5000);
    QVERIFY(json(sub.payloads("quorvane/test-pc/hall/availability/attributes").last())
                .value(QStringLiteral("reason"))
                .toString()
                .contains("logging is off"));
    const QJsonObject room = config(sub, "quorvane_test-pc_room");
    QCOMPARE(room.value(QStringLiteral("availability_mode")).toString(), QStringLiteral("all"));
    QCOMPARE(room.value(QStringLiteral("availability")).toArray().size(), 2);

    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/test-pc/room/availability").size(), 2, 10000);
    QCOMPARE(sub.payloads("quorvane/test-pc/room/availability").last(), QByteArray("offline"));
    QVERIFY2(since.elapsed() >= 5500, "offline before three sample times");
    append(log, sample(1));
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/test-pc/room/availability").size(), 3, 5000);
    QCOMPARE(sub.payloads("quorvane/test-pc/room/availability").last(), QByteArray("online"));
    QCOMPARE(sub.payloads("quorvane/test-pc/room/sample").size(), 2);
}

void TestBridge::twoBridgesOnOnePcKeepTheirConnections()
{
    QTemporaryDir tmp;
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "two");
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);
    const auto start = [&](const char *room) {
        const QString folder = tmp.filePath(QLatin1String(room) + QStringLiteral("Log"));
        append(folder + QStringLiteral("/240101.txt"), sample(0));
        return std::make_unique<Bridge>(
            QStringList{"--broker", broker.url(), "--since", "240101", "--pc-name", "test-pc", "--state-dir",
                        tmp.filePath(QLatin1String(room) + QStringLiteral("-state")), folder});
    };
    const auto one = start("one");
    const auto two = start("two");
    QTRY_VERIFY_WITH_TIMEOUT(!sub.payloads("quorvane/test-pc/one/sample").isEmpty() &&
                                 !sub.payloads("quorvane/test-pc/two/sample").isEmpty(),
                             10000);
    for (int n = 1; n <= 5; ++n) {
        append(tmp.filePath("oneLog/240101.txt"), sample(n));
        append(tmp.filePath("twoLog/240101.txt"), sample(n));
        QTest::qWait(100);
    }
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/test-pc/one/sample").size(), 6, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/test-pc/two/sample").size(), 6, 5000);
    QVERIFY(!one->err().contains("not reachable") && !two->err().contains("not reachable"));
    // The subscriber and the two bridges, once each.
    QCOMPARE(broker.log().count("New client connected"), 3);
    QVERIFY(!broker.log().contains("already connected"));
}

void TestBridge::endsOnSignalsWhateverTheNameServerDoes()
{
    QTemporaryDir tmp;
    QDir().mkpath(tmp.filePath(QStringLiteral("roomLog")));
    { // The broker's name never resolves: SIGTERM still acts at once.
        Bridge bridge({"--broker", "mqtt://stuck.invalid:1883", "--state-dir", tmp.filePath("state"),
                       tmp.filePath("roomLog")},
                      {QStringLiteral("LD_PRELOAD=") + qEnvironmentVariable("QUORVANE_SLOWDNS"),
                       QStringLiteral("ASAN_OPTIONS=verify_asan_link_order=0")});
        QTest::qWait(500);
        QCOMPARE(bridge.process().state(), QProcess::Running);
        QElapsedTimer took;
        took.start();
        bridge.process().terminate();
        QVERIFY(bridge.process().waitForFinished(3000));
        QVERIFY2(took.elapsed() < 1000, qPrintable(QStringLiteral("%1 ms").arg(took.elapsed())));
        QCOMPARE(bridge.process().exitStatus(), QProcess::NormalExit);
    }
    // SIGHUP ends it as SIGTERM does: "offline" said, exit 0.
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "hup");
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);
    Bridge bridge(args(broker, tmp, {tmp.filePath(QStringLiteral("roomLog"))}));
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/bridge/test/status"), QList<QByteArray>{"online"}, 5000);
    ::kill(pid_t(bridge.process().processId()), SIGHUP);
    QVERIFY(bridge.process().waitForFinished(5000));
    QCOMPARE(bridge.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(bridge.process().exitCode(), 0);
    QTRY_COMPARE(sub.payloads("quorvane/bridge/test/status").last(), QByteArray("offline"));
}

// 300 lines that are no samples between two samples: the second still goes out, numbered as it
// stands in the file, and the junk is not told line by line.
void TestBridge::junkDoesNotHoldUpTheNextSample()
{
    QTemporaryDir tmp;
    const QString log = tmp.filePath(QStringLiteral("roomLog/240101.txt"));
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "junk");
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);
    QByteArray junk;
    for (int n = 0; n < 300; ++n)
        junk += "\"08:0\",oops\r\n";
    append(log, sample(0) + junk + sample(1));
    Bridge bridge(args(broker, tmp, {tmp.filePath(QStringLiteral("roomLog"))}));
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/test-pc/room/sample").size(), 2, 10000);
    QCOMPARE(lineNumbers(sub.payloads("quorvane/test-pc/room/sample")), (QList<int>{1, 302}));
    // Logged later, behind more junk, the same.
    append(log, junk + sample(2));
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/test-pc/room/sample").size(), 3, 5000);
    QCOMPARE(lineNumbers(sub.payloads("quorvane/test-pc/room/sample")).last(), 603);
    QVERIFY2(bridge.err().count("is not a sample") <= 5, bridge.err().constData());
}

// The bridge is a Qt program: it runs under the user's locale, and a German one has a decimal
// comma. Every value goes out as logged, and a value no float holds is a damaged line.
void TestBridge::germanDesktopPublishesTheValuesAsLogged()
{
    const QString why = germanlocale::proveInChild();
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QTemporaryDir tmp;
    const QString log = tmp.filePath(QStringLiteral("roomLog/240101.txt"));
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "german");
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);
    append(log, "\"10:00\",23.4,18.5,25.5,45.6,40.2,60.8\r\n\"10:01\",1e39,18,22,50,40,60\r\n"
                "\"10:02\",-0.5,18,22,50.25,40,60\r\n");
    const QProcessEnvironment german = germanlocale::environment(QProcessEnvironment());
    QStringList env;
    for (const QString &name : german.keys())
        env << name + u'=' + german.value(name);
    Bridge bridge(args(broker, tmp, {tmp.filePath(QStringLiteral("roomLog"))}), env);
    QVERIFY(bridge.started());
    QTRY_VERIFY_WITH_TIMEOUT(!sub.payloads("quorvane/test-pc/room/sample").isEmpty(), 10000);
    const QJsonObject first = json(sub.payloads("quorvane/test-pc/room/sample")[0]);
    QCOMPARE(first.value(QStringLiteral("temperature")).toDouble(), 23.4);
    QCOMPARE(first.value(QStringLiteral("temperature_low")).toDouble(), 18.5);
    QCOMPARE(first.value(QStringLiteral("temperature_high")).toDouble(), 25.5);
    QCOMPARE(first.value(QStringLiteral("humidity")).toDouble(), 45.6);
    QCOMPARE(first.value(QStringLiteral("humidity_low")).toDouble(), 40.2);
    QCOMPARE(first.value(QStringLiteral("humidity_high")).toDouble(), 60.8);
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/test-pc/room/sample").size(), 2, 5000);
    QTest::qWait(200); // nothing more comes: the damaged line is not sent
    const QJsonObject last = json(sub.payloads("quorvane/test-pc/room/sample").last());
    QCOMPARE(last.value(QStringLiteral("temperature")).toDouble(), -0.5);
    QCOMPARE(last.value(QStringLiteral("humidity")).toDouble(), 50.25);
    QCOMPARE(lineNumbers(sub.payloads("quorvane/test-pc/room/sample")), (QList<int>{1, 3}));
    QTRY_VERIFY(bridge.err().contains("room/240101.txt line 2 is not a sample"));
}

// A state file emptied by a power cut: said with its path, kept aside, and the copy's lines sent
// again from its oldest day file rather than from today.
void TestBridge::unreadableStateSendsAgainFromTheOldestFile()
{
    QTemporaryDir tmp;
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "state");
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);
    const QString room = tmp.filePath(QStringLiteral("roomLog"));
    append(room + QStringLiteral("/240101.txt"), sample(0) + sample(1));
    append(room + QStringLiteral("/") + QDate::currentDate().toString(QStringLiteral("yyMMdd")) +
               QStringLiteral(".txt"),
           sample(2));
    const QString state = tmp.filePath(QStringLiteral("state/room.state"));
    append(state, QByteArray());
    Bridge bridge({QStringLiteral("--broker"), broker.url(), QStringLiteral("--state-dir"),
                   tmp.filePath(QStringLiteral("state")), QStringLiteral("--client-id"),
                   QStringLiteral("test"), QStringLiteral("--pc-name"), QStringLiteral("test-pc"), room});
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/test-pc/room/sample").size(), 3, 10000);
    QCOMPARE(
        json(sub.payloads("quorvane/test-pc/room/sample").first()).value(QStringLiteral("file")).toString(),
        QStringLiteral("240101.txt"));
    QVERIFY2(
        bridge.err().contains(QStringLiteral("the state of room (%1) cannot be read").arg(state).toUtf8()),
        bridge.err().constData());
    const QStringList aside =
        QDir(tmp.filePath(QStringLiteral("state"))).entryList({QStringLiteral("room.state.unreadable-*")});
    QCOMPARE(aside.size(), 1);
    QVERIFY(bridge.err().contains(aside.first().toUtf8()));
}

// A line into a file dated a year ahead, yesterday's file written after today's began, and a
// day file made again on its old inode while the bridge was stopped: every line is sent once,
// over restarts too.
void TestBridge::everyDayWrittenIsSentOnceOverRestarts()
{
    QTemporaryDir tmp;
    const QString folder = tmp.filePath(QStringLiteral("roomLog"));
    const QString day = folder + QStringLiteral("/240101.txt");
    const QString ahead = folder + u'/' +
                          QDate::currentDate().addYears(1).toString(QStringLiteral("yyMMdd")) +
                          QStringLiteral(".txt");
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "every-day");
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);
    const auto sent = [&] {
        QStringList out;
        for (const QByteArray &p : sub.payloads("quorvane/test-pc/room/sample"))
            out << QStringLiteral("%1:%2")
                       .arg(json(p).value(QStringLiteral("file")).toString())
                       .arg(json(p).value(QStringLiteral("line")).toInt());
        return out;
    };
    const QString a = QFileInfo(ahead).fileName();
    append(day, sample(0));
    {
        Bridge bridge(args(broker, tmp, {folder}));
        QTRY_COMPARE_WITH_TIMEOUT(sent().size(), 1, 10000);
        append(ahead, sample(1));
        QTRY_COMPARE_WITH_TIMEOUT(sent().size(), 2, 10000);
        append(day, sample(2));
        append(day, sample(3));
        QTRY_COMPARE_WITH_TIMEOUT(sent().size(), 4, 10000);
        QVERIFY(bridge.err().contains("is dated after today"));
    }
    append(day, sample(4)); // while stopped
    {
        Bridge bridge(args(broker, tmp, {folder}));
        QTRY_COMPARE_WITH_TIMEOUT(sent().size(), 5, 10000);
        QTest::qWait(300);
    }
    // Written over in place, on its inode, each line as long as the one before it was.
    QFile over(day);
    QVERIFY(over.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(over.write(sample(10) + sample(11) + sample(12) + sample(13) + sample(14) + sample(15)) > 0);
    over.close();
    {
        Bridge bridge(args(broker, tmp, {folder}));
        QTRY_COMPARE_WITH_TIMEOUT(sent().size(), 11, 10000);
        QTest::qWait(300);
    }
    QCOMPARE(sent(), (QStringList{"240101.txt:1", a + ":1", "240101.txt:2", "240101.txt:3", "240101.txt:4",
                                  "240101.txt:1", "240101.txt:2", "240101.txt:3", "240101.txt:4",
                                  "240101.txt:5", "240101.txt:6"}));
}

void TestBridge::oneBridgePerStateFolder()
{
    QTemporaryDir tmp;
    QDir().mkpath(tmp.filePath(QStringLiteral("roomLog")));
    const QStringList bridgeArgs{QStringLiteral("--broker"), QStringLiteral("mqtt://127.0.0.1:1"),
                                 QStringLiteral("--state-dir"), tmp.filePath(QStringLiteral("state")),
                                 tmp.filePath(QStringLiteral("roomLog"))};
    Bridge first(bridgeArgs);
    QTRY_VERIFY_WITH_TIMEOUT(first.err().contains("not reachable"), 5000); // it holds the folder by now
    Bridge second(bridgeArgs);
    QVERIFY(second.process().waitForFinished(5000));
    QCOMPARE(second.process().exitCode(), 1);
    QVERIFY2(second.err().contains(QStringLiteral("in use by another bridge (process %1)")
                                       .arg(first.process().processId())
                                       .toUtf8()),
             second.err().constData());
    QCOMPARE(first.process().state(), QProcess::Running);
}

// Under a file size limit (ulimit -f) a write past it, here its process id in the lock file,
// must fail as on a full disk, not end the bridge with SIGXFSZ before it can say anything.
void TestBridge::runsUnderAFileSizeLimit()
{
    QTemporaryDir tmp;
    QDir().mkpath(tmp.filePath(QStringLiteral("roomLog")));
    Bridge bridge({QStringLiteral("-c"), QStringLiteral("ulimit -f 0 && exec \"$0\" \"$@\""), bridgeExe(),
                   QStringLiteral("--broker"), QStringLiteral("mqtt://127.0.0.1:1"),
                   QStringLiteral("--state-dir"), tmp.filePath(QStringLiteral("state")),
                   tmp.filePath(QStringLiteral("roomLog"))},
                  {}, QStringLiteral("sh"));
    QTRY_VERIFY_WITH_TIMEOUT(
        bridge.err().contains("not reachable") || bridge.process().state() == QProcess::NotRunning, 5000);
    QVERIFY2(bridge.process().state() == QProcess::Running, bridge.err().constData());
}

// The common case of a site: the program installed unrenamed on two PCs, a copy called
// "greenhouse" on each. Two rooms, two devices, twelve entities, and no warning.
void TestBridge::copiesOfOneNameOnTwoPcsAreTwoRooms()
{
    QTemporaryDir tmp;
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "site");
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);
    std::vector<std::unique_ptr<Bridge>> bridges;
    const QStringList pcs{QStringLiteral("pc-north"), QStringLiteral("pc-south")};
    for (int i = 0; i < 2; ++i) {
        const QString folder = tmp.filePath(pcs[i] + QStringLiteral("/greenhouseLog"));
        append(folder + QStringLiteral("/240101.txt"), sample(i + 1));
        bridges.push_back(std::make_unique<Bridge>(
            QStringList{"--broker", broker.url(), "--since", "240101", "--pc-name", pcs[i], "--state-dir",
                        tmp.filePath(pcs[i] + QStringLiteral("-state")), folder}));
    }
    QStringList uniqueIds, entityIds, deviceNames;
    for (int i = 0; i < 2; ++i) {
        const QByteArray room = "quorvane/" + pcs[i].toUtf8() + "/greenhouse";
        QTRY_COMPARE_WITH_TIMEOUT(sub.payloads(room + "/sample").size(), 1, 10000);
        QCOMPARE(sub.payloads(room + "/sample").first(),
                 sub.payloads(room + "/sample").first()); // its own line
        QCOMPARE(json(sub.payloads(room + "/sample").first()).value(QStringLiteral("temperature")).toDouble(),
                 20 + (i + 1) / 10.0);
        QTRY_COMPARE(sub.payloads(room + "/availability"), QList<QByteArray>{"online"});
        // Each device comes to name its PC once the other PC's copy of the name is heard of.
        const QByteArray id = "quorvane_" + pcs[i].toUtf8() + "_greenhouse";
        QTRY_COMPARE_WITH_TIMEOUT(
            config(sub, id).value(QStringLiteral("dev")).toObject().value(QStringLiteral("name")).toString(),
            QStringLiteral("greenhouse (%1)").arg(pcs[i]), 5000);
        const QJsonObject device = config(sub, id);
        QCOMPARE(device.value(QStringLiteral("state_topic")).toString(), QString::fromUtf8(room + "/state"));
        deviceNames
            << device.value(QStringLiteral("dev")).toObject().value(QStringLiteral("name")).toString();
        const QJsonObject sensors = device.value(QStringLiteral("cmps")).toObject();
        for (const QJsonValue &sensor : sensors) {
            uniqueIds << sensor.toObject().value(QStringLiteral("unique_id")).toString();
            entityIds << sensor.toObject().value(QStringLiteral("default_entity_id")).toString();
        }
    }
    QCOMPARE(QSet<QString>(uniqueIds.cbegin(), uniqueIds.cend()).size(), 12);
    QCOMPARE(QSet<QString>(entityIds.cbegin(), entityIds.cend()).size(), 12);
    QCOMPARE(QSet<QString>(deviceNames.cbegin(), deviceNames.cend()).size(), 2);
    for (const auto &bridge : bridges)
        QVERIFY2(!bridge->err().contains("also published"), bridge->err().constData());
}

// Kitchen first, kitchen later: after a restart, where a fresh start would give kitchen the plain
// id, every copy keeps the level and id it had; the same for topic levels (a+ first, a# later).
// What the earlier layout left retained is cleared, and no config of an unused id stays.
void TestBridge::namesAndIdsAreKeptAcrossRestarts()
{
    QTemporaryDir tmp;
    const QString rooms = tmp.filePath(QStringLiteral("rooms"));
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    // Left by a bridge of the earlier layout: one config per sensor under an id without the PC.
    const QString port = QString::number(broker.port());
    for (const char *field : {"temperature", "humidity_high"})
        QVERIFY(
            run(QStringLiteral("mosquitto_pub"),
                {"-h", "127.0.0.1", "-p", port, "-r", "-t",
                 QStringLiteral("homeassistant/sensor/quorvane_kitchen/%1/config").arg(QLatin1String(field)),
                 "-m", "{\"object_id\":\"quorvane_kitchen\"}"},
                tmp.path()));
    QVERIFY(run(QStringLiteral("mosquitto_pub"),
                {"-h", "127.0.0.1", "-p", port, "-r", "-t", "quorvane/Kitchen/state", "-m", "{}"},
                tmp.path()));
    QCOMPARE(retainedNow(broker, "").size(), 3);
    append(tmp.filePath(QStringLiteral("state/Kitchen.state")), "240101.txt 0 0\n"); // and its position

    append(rooms + QStringLiteral("/KitchenLog/240101.txt"), sample(1));
    append(rooms + QStringLiteral("/a+Log/240101.txt"), sample(1));
    // level per copy from the claims, id per copy from the device configs: what the broker holds.
    const auto held = [&] {
        QMap<QString, QString> out;
        const QMap<QByteArray, QByteArray> retained = retainedNow(broker, "");
        for (auto it = retained.cbegin(); it != retained.cend(); ++it) {
            const QJsonObject o = json(it.value());
            if (it.key().startsWith("quorvane/test-pc/") && it.key().endsWith("/bridge"))
                out.insert(QStringLiteral("level ") + o.value(QStringLiteral("copy")).toString(),
                           QString::fromUtf8(it.key().split('/')[2]));
            else if (it.key().startsWith("homeassistant/device/"))
                out.insert(
                    QStringLiteral("id ") +
                        o.value(QStringLiteral("dev")).toObject().value(QStringLiteral("name")).toString(),
                    o.value(QStringLiteral("dev"))
                        .toObject()
                        .value(QStringLiteral("identifiers"))
                        .toArray()
                        .first()
                        .toString());
            else
                out.insert(QStringLiteral("other ") + QString::fromUtf8(it.key()), QString());
        }
        return out;
    };
    QMap<QString, QString> first;
    {
        Bridge bridge(args(broker, tmp, {rooms}));
        QTRY_VERIFY_WITH_TIMEOUT(bridge.err().contains("connected"), 10000);
        append(rooms + QStringLiteral("/kitchenLog/240101.txt"), sample(2));
        append(rooms + QStringLiteral("/a#Log/240101.txt"), sample(2));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.err().count("would share"), 3, 5000);
        QTest::qWait(500);
        first = held();
        bridge.stop();
    }
    const QString hashOfKitchen =
        QString::fromLatin1(QCryptographicHash::hash("kitchen", QCryptographicHash::Sha256).toHex().left(8));
    const QString hashOfA =
        QString::fromLatin1(QCryptographicHash::hash("a#", QCryptographicHash::Sha256).toHex().left(8));
    QCOMPARE(first.value("level Kitchen"), QStringLiteral("Kitchen"));
    QCOMPARE(first.value("level kitchen"), QStringLiteral("kitchen"));
    QCOMPARE(first.value("level a+"), QStringLiteral("a_"));
    QCOMPARE(first.value("level a#"), QStringLiteral("a__") + hashOfA);
    QCOMPARE(first.value("id Kitchen"), QStringLiteral("quorvane_test-pc_kitchen"));
    QCOMPARE(first.value("id kitchen"), QStringLiteral("quorvane_test-pc_kitchen_") + hashOfKitchen);
    // The earlier layout's configs and state are gone; only the four rooms' own topics stay.
    for (auto it = first.cbegin(); it != first.cend(); ++it)
        QVERIFY2(!it.key().startsWith("other ") || it.key().startsWith("other quorvane/test-pc/") ||
                     it.key().startsWith("other quorvane/bridge/"),
                 qPrintable(it.key()));
    QCOMPARE(first.size() - first.keys().filter(QStringLiteral("other ")).size(), 8);

    Bridge again(args(broker, tmp, {rooms}));
    QTRY_VERIFY_WITH_TIMEOUT(again.err().contains("connected"), 10000);
    QTest::qWait(500);
    QCOMPARE(held(), first);
    QCOMPARE(again.err().count("would share"), 0);
    QVERIFY2(!again.err().contains("also published"), again.err().constData()); // its own claims of before
    const QStringList configs =
        held().keys().filter(QRegularExpression(QStringLiteral("^(id |other homeassistant)")));
    QCOMPARE(configs.size(), 4);
}

// Two bridges following the same folder with state folders of their own: both publish the same
// room. Each says so, naming the other, the second at start, the first as soon as the second
// appears; a bridge that has stopped is no longer taken for one.
void TestBridge::twoBridgesOnOneRoomAreTold()
{
    QTemporaryDir tmp;
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "twice");
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);
    const QString rooms = tmp.filePath(QStringLiteral("rooms"));
    append(rooms + QStringLiteral("/greenhouseLog/240101.txt"), sample(0));
    const auto start = [&](const QString &id) {
        return std::make_unique<Bridge>(QStringList{"--broker", broker.url(), "--since", "240101",
                                                    "--pc-name", "pc-north", "--client-id", id, "--state-dir",
                                                    tmp.filePath(id), rooms});
    };
    auto first = start(QStringLiteral("first"));
    QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/pc-north/greenhouse/sample").size(), 1, 10000);
    auto second = start(QStringLiteral("second"));
    const auto told = [](const QByteArray &err, const QByteArray &other, qint64 pid) {
        return err.contains("copy greenhouse of PC pc-north is also published by bridge " + other +
                            " (process " + QByteArray::number(pid));
    };
    QTRY_VERIFY2_WITH_TIMEOUT(told(second->err(), "first", first->process().processId()),
                              second->err().constData(), 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(told(first->err(), "second", second->process().processId()),
                              first->err().constData(), 5000);
    QCOMPARE(first->err().count("also published"), 1);

    // The second started again while the first runs: the retained claim is its own of before,
    // and still both are told.
    second->stop();
    second = start(QStringLiteral("second"));
    QTRY_VERIFY2_WITH_TIMEOUT(told(first->err(), "second", second->process().processId()),
                              first->err().constData(), 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(told(second->err(), "first", first->process().processId()),
                              second->err().constData(), 5000);
    QTest::qWait(500);
    QCOMPARE(first->err().count("also published"), 2);
    QCOMPARE(second->err().count("also published"), 1);

    first->stop();
    second->stop();
    auto third = start(QStringLiteral("third"));
    QTRY_VERIFY_WITH_TIMEOUT(third->err().contains("connected"), 10000);
    QTest::qWait(700);
    QVERIFY2(!third->err().contains("also published"), third->err().constData());
}

// A thousand copies appearing at once must not make a thousand lines: those that log were never
// quiet, so nothing is said of them; those whose logging is off are said in one line. Each
// room's availability goes out once, a room already quiet at start included.
void TestBridge::copiesAppearingTogetherAreSaidOnce()
{
    QTemporaryDir tmp;
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "together");
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);
    const QString rooms = tmp.filePath(QStringLiteral("rooms"));
    const QString still = rooms + QStringLiteral("/stillLog/240101.txt");
    append(still, sample(0));
    QFile stillFile(still);
    QVERIFY(stillFile.open(QIODevice::ReadWrite));
    QVERIFY(stillFile.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                                  QFileDevice::FileModificationTime));
    stillFile.close();
    Bridge bridge(args(broker, tmp, {rooms}));
    QTRY_VERIFY_WITH_TIMEOUT(bridge.err().contains("connected"), 10000);

    // Made aside and moved in while the bridge is stopped, so it finds them all together.
    for (int n = 0; n < 12; ++n) {
        const QString name = QStringLiteral("c%1").arg(n);
        append(tmp.filePath(QStringLiteral("aside/") + name + QStringLiteral("Log/240101.txt")), sample(n));
        if (n >= 6) // logging off
            append(rooms + u'/' + name + QStringLiteral(".ini"), support::settingsFile(1, 2, 0));
    }
    ::kill(pid_t(bridge.process().processId()), SIGSTOP);
    for (int n = 0; n < 12; ++n)
        QVERIFY(QDir().rename(tmp.filePath(QStringLiteral("aside/c%1Log").arg(n)),
                              rooms + QStringLiteral("/c%1Log").arg(n)));
    ::kill(pid_t(bridge.process().processId()), SIGCONT);
    for (int n = 0; n < 12; ++n)
        QTRY_COMPARE_WITH_TIMEOUT(
            sub.payloads("quorvane/test-pc/c" + QByteArray::number(n) + "/availability").size(), 1, 10000);
    QTest::qWait(700);
    for (int n = 0; n < 12; ++n)
        QCOMPARE(sub.payloads("quorvane/test-pc/c" + QByteArray::number(n) + "/availability"),
                 QList<QByteArray>{n < 6 ? "online" : "offline"});
    QCOMPARE(sub.payloads("quorvane/test-pc/still/availability"), QList<QByteArray>{"offline"});
    const QByteArray err = bridge.err();
    QVERIFY2(!err.contains("logs again") && !err.contains("log again"), err.constData());
    QCOMPARE(err.count("6 copies are offline: c"), 1);
    const QList<QByteArray> lines = err.split('\n');
    QCOMPARE(std::count_if(lines.cbegin(), lines.cend(),
                           [](const QByteArray &line) { return line.contains("logging is off"); }),
             1);
}

// What an earlier run left on the broker is cleared until the broker has acknowledged each
// clear: one cut short, by a broker going down or the bridge killed, goes on at the next
// connection. Otherwise the earlier layout's configs stay retained for good: orphan entities.
void TestBridge::clearingCutShortGoesOn_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("the broker went down") << false;
    QTest::newRow("the bridge was killed") << true;
}

void TestBridge::clearingCutShortGoesOn()
{
    QFETCH(bool, killed);
    QTemporaryDir tmp;
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    const QString port = QString::number(broker.port());
    for (const char *topic :
         {"homeassistant/sensor/quorvane_kitchen/temperature/config", "quorvane/kitchen/state"})
        QVERIFY(run(QStringLiteral("mosquitto_pub"),
                    {"-h", "127.0.0.1", "-p", port, "-r", "-t", topic, "-m", "{}"}, tmp.path()));
    broker.stop(); // it keeps them over its restart
    append(tmp.filePath(QStringLiteral("state/kitchen.state")),
           "240101.txt 0 0\n"); // a copy of the earlier layout's
    const QString rooms = tmp.filePath(QStringLiteral("rooms"));
    append(rooms + QStringLiteral("/kitchenLog/240101.txt"), sample(0));

    auto silent = std::make_unique<Unanswering>(broker.port());
    QVERIFY(silent->listening());
    auto bridge = std::make_unique<Bridge>(args(broker, tmp, {rooms}));
    // Its status and the clears (the library sends 20 at a time), none of them acknowledged.
    QTRY_VERIFY_WITH_TIMEOUT(silent->publishes() >= 20, 10000);
    if (killed)
        bridge->kill();
    silent.reset();
    QVERIFY(broker.start());
    if (killed)
        bridge = std::make_unique<Bridge>(args(broker, tmp, {rooms}));
    QMap<QByteArray, QByteArray> held;
    QTRY_VERIFY_WITH_TIMEOUT(
        (held = retainedNow(broker, "")).contains("homeassistant/device/quorvane_test-pc_kitchen/config"),
        15000);
    QCOMPARE(deviceConfigs(held), QStringList{"homeassistant/device/quorvane_test-pc_kitchen/config"});
    QVERIFY2(!held.contains("quorvane/kitchen/state"), bridge->err().constData());
}

// A PC given another name (--pc-name) is not another PC: its room's claim under the old name,
// still retained when the bridge starts again, must not make the device name the PC for good.
void TestBridge::renamedPcIsNotAnotherPc()
{
    QTemporaryDir tmp;
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "renamed");
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);
    const QString rooms = tmp.filePath(QStringLiteral("rooms"));
    append(rooms + QStringLiteral("/kitchenLog/240101.txt"), sample(0));
    {
        Bridge before(args(broker, tmp, {"--pc-name", "old-name", rooms}));
        QTRY_VERIFY_WITH_TIMEOUT(!config(sub, "quorvane_old-name_kitchen").isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!sub.payloads("quorvane/old-name/kitchen/bridge").isEmpty(), 5000);
    }
    Bridge after(args(broker, tmp, {"--pc-name", "new-name", rooms}));
    QTRY_VERIFY_WITH_TIMEOUT(!config(sub, "quorvane_new-name_kitchen").isEmpty(), 10000);
    QTest::qWait(700);
    QCOMPARE(config(sub, "quorvane_new-name_kitchen")
                 .value(QStringLiteral("dev"))
                 .toObject()
                 .value(QStringLiteral("name"))
                 .toString(),
             QStringLiteral("kitchen"));
    const QMap<QByteArray, QByteArray> held = retainedNow(broker, "");
    QCOMPARE(deviceConfigs(held), QStringList{"homeassistant/device/quorvane_new-name_kitchen/config"});
    for (auto it = held.cbegin(); it != held.cend(); ++it)
        QVERIFY2(!it.key().contains("old-name"), it.key().constData());
}

// A bridge started with another --topic-prefix or --client-id clears what it published under the
// old ones, its own "offline" status among them: nothing of it stays retained that nobody feeds.
void TestBridge::anotherPrefixOrClientIdLeavesNothingBehind_data()
{
    QTest::addColumn<QStringList>("then");
    QTest::addColumn<QByteArray>("gone");
    QTest::newRow("prefix") << QStringList{"--topic-prefix", "site"} << QByteArray("quorvane/");
    QTest::newRow("client id") << QStringList{"--client-id", "other"} << QByteArray("quorvane/bridge/test/");
}

void TestBridge::anotherPrefixOrClientIdLeavesNothingBehind()
{
    QFETCH(QStringList, then);
    QFETCH(QByteArray, gone);
    QTemporaryDir tmp;
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    const QString rooms = tmp.filePath(QStringLiteral("rooms"));
    append(rooms + QStringLiteral("/kitchenLog/240101.txt"), sample(0));
    {
        Bridge before(args(broker, tmp, {rooms}));
        QTRY_VERIFY_WITH_TIMEOUT(retainedNow(broker, "").contains("quorvane/test-pc/kitchen/bridge"), 10000);
    }
    QVERIFY(retainedNow(broker, "").contains("quorvane/bridge/test/status"));
    Bridge after(args(broker, tmp, then + QStringList{rooms}));
    QTRY_VERIFY_WITH_TIMEOUT(after.err().contains("connected"), 10000);
    QTest::qWait(500);
    const QMap<QByteArray, QByteArray> held = retainedNow(broker, "");
    for (auto it = held.cbegin(); it != held.cend(); ++it)
        QVERIFY2(!it.key().startsWith(gone), it.key().constData());
    QCOMPARE(deviceConfigs(held).size(), 1);
}

// A state folder that cannot take the names (a full disk; here a file size limit) is tried again
// every second, and a room's config waits until the file knows of it. Otherwise the names are
// lost at the next start: Kitchen and kitchen swap ids, and the hashed one stays an orphan.
void TestBridge::namesWaitForTheDiskAndConfigsForTheNames()
{
    QTemporaryDir tmp;
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "full");
    QTRY_VERIFY_WITH_TIMEOUT(sub.ready(), 5000);
    const QString rooms = tmp.filePath(QStringLiteral("rooms"));
    append(rooms + QStringLiteral("/KitchenLog/240101.txt"), sample(0));
    const QByteArray kitchen = "quorvane_test-pc_kitchen";
    const QByteArray hashed =
        kitchen + '_' + QCryptographicHash::hash("kitchen", QCryptographicHash::Sha256).toHex().left(8);
    {
        Bridge bridge(QStringList{"-c", "ulimit -S -f 0 && exec \"$0\" \"$@\"", bridgeExe()} +
                          args(broker, tmp, {rooms}),
                      {}, QStringLiteral("sh"));
        QTRY_VERIFY_WITH_TIMEOUT(bridge.err().contains("connected"), 10000);
        QVERIFY2(bridge.err().contains("cannot save the copies' names"), bridge.err().constData());
        append(rooms + QStringLiteral("/kitchenLog/240101.txt"), sample(1));
        QTRY_VERIFY_WITH_TIMEOUT(bridge.err().contains("would share"), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(sub.payloads("quorvane/test-pc/kitchen/sample").size(), 1, 5000);
        QVERIFY(config(sub, kitchen).isEmpty());
        QVERIFY(config(sub, hashed).isEmpty());
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        QCOMPARE(::prlimit(pid_t(bridge.process().processId()), RLIMIT_FSIZE, &unlimited, nullptr), 0);
        QTRY_VERIFY_WITH_TIMEOUT(bridge.err().contains("names are saved again"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!config(sub, kitchen).isEmpty() && !config(sub, hashed).isEmpty(), 5000);
    }
    Bridge again(args(broker, tmp, {rooms}));
    QTRY_VERIFY_WITH_TIMEOUT(again.err().contains("connected"), 10000);
    QTest::qWait(500);
    QStringList expected{"homeassistant/device/" + kitchen + "/config",
                         "homeassistant/device/" + hashed + "/config"};
    QCOMPARE(deviceConfigs(retainedNow(broker, "")), expected);
    QCOMPARE(
        config(sub, kitchen).value(QStringLiteral("dev")).toObject().value(QStringLiteral("name")).toString(),
        QStringLiteral("Kitchen"));
}

QTEST_GUILESS_MAIN(TestBridge)
#include "tst_bridge.moc"

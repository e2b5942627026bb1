// The session against a real Mosquitto: what the library refuses is held, said once, and
// leaves nothing in flight; what it takes is acknowledged.
#include "broker.h"
#include "session.h"

#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

using namespace quorvane::bridge;
using namespace bridgetest;

class TestSession : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { mosquitto_lib_init(); }
    void cleanupTestCase() { mosquitto_lib_cleanup(); }
    void refusedMessageIsHeldAndSaidOnce();
};

void TestSession::refusedMessageIsHeldAndSaidOnce()
{
    QTemporaryDir tmp;
    Broker broker(tmp.path());
    QVERIFY(broker.start());
    SessionOptions options;
    options.host = QStringLiteral("127.0.0.1");
    options.port = broker.port();
    options.clientId = QStringLiteral("session-test");
    Session session(options);
    bool up = false;
    QList<int> acked;
    session.onConnected = [&] { up = true; };
    session.onAcked = [&](const QList<InFlight::Ack> &acks) {
        for (const InFlight::Ack &ack : acks)
            acked << ack.mid;
    };
    session.setCopies(1);
    session.start();
    QTRY_VERIFY_WITH_TIMEOUT(up, 5000);
    QTRY_VERIFY(session.mayPublish(0)); // "online" is out of the queue

    // What the session says goes to stderr; catch it in a file for the test.
    const QString said = tmp.filePath(QStringLiteral("stderr"));
    const int saved = ::dup(2);
    const int file = ::open(QFile::encodeName(said).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 2);
    int mid = -1;
    const Session::Sent first = session.publish(0, "quorvane/a+/sample", "{}", &mid);
    const Session::Sent second = session.publish(0, "quorvane/a+/sample", "{}", &mid);
    ::dup2(saved, 2);
    ::close(file);
    ::close(saved);
    QCOMPARE(int(first), int(Session::Sent::Refused));
    QCOMPARE(int(second), int(Session::Sent::Refused));
    QFile text(said);
    QVERIFY(text.open(QIODevice::ReadOnly));
    QCOMPARE(text.readAll().count("cannot publish on quorvane/a+/sample"), 1);
    QVERIFY(session.connected()); // not taken for a lost connection

    // The copy's next message goes out and is answered as its own.
    QCOMPARE(int(session.publish(0, "quorvane/a/sample", "{}", &mid)), int(Session::Sent::Ok));
    QTRY_COMPARE(acked, QList<int>{mid});
    session.stop();
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"

// The acknowledged positions on disk: what survives, what is kept aside when it cannot be read,
// and that only one bridge uses a state folder.
#include "ledger.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace quorvane::bridge;

namespace {

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
}

void put(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

class TestLedger : public QObject {
    Q_OBJECT

private slots:
    void savesAndLoads();
    void readsWhatItCanAndNothingElse_data();
    void readsWhatItCanAndNothingElse();
    void keepsAnUnreadableStateAside();
    void oneBridgePerFolder();
};

void TestLedger::savesAndLoads()
{
    QTemporaryDir tmp;
    const Position kitchen{QStringLiteral("240101.txt"), 58, 2, 2049, 1234567};
    {
        Ledger ledger(tmp.filePath(QStringLiteral("state")));
        QString error;
        QVERIFY2(ledger.open(&error), qPrintable(error));
        ledger.save(QStringLiteral("kitchen"), kitchen);
        ledger.save(QStringLiteral("cellar"), Position{QStringLiteral("240102.txt"), 0, 0, 1, 2});
        ledger.flush();
        QCOMPARE(contents(ledger.pathOf(QStringLiteral("kitchen"))), QByteArray("240101.txt 58 2 2049 1234567\n"));
        QCOMPARE(QDir(ledger.dir()).entryList({QStringLiteral("*.new")}, QDir::Files), QStringList{});
    }
    Ledger again(tmp.filePath(QStringLiteral("state")));
    QString error;
    QVERIFY2(again.open(&error), qPrintable(error));
    Position loaded;
    QCOMPARE(again.load(QStringLiteral("kitchen"), &loaded), Ledger::Loaded::Position);
    QCOMPARE(loaded, kitchen);
    QCOMPARE(again.load(QStringLiteral("hall"), &loaded), Ledger::Loaded::Nothing);
}

void TestLedger::readsWhatItCanAndNothingElse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("readable");
    QTest::newRow("as written") << QByteArray("240101.txt 58 2 2049 1234567\n") << true;
    QTest::newRow("before identities were kept") << QByteArray("240101.txt 58 2\n") << true;
    QTest::newRow("a file's start") << QByteArray("240101.txt 0 0 1 2\n") << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("zeros, as after a power cut") << QByteArray(29, '\0') << false;
    QTest::newRow("cut short") << QByteArray("240101.txt 58 2 20") << false;
    QTest::newRow("not a day file") << QByteArray("../etc 58 2 1 2\n") << false;
    QTest::newRow("negative offset") << QByteArray("240101.txt -5 2 1 2\n") << false;
    QTest::newRow("a line at offset 0") << QByteArray("240101.txt 0 3 1 2\n") << false;
    QTest::newRow("four fields") << QByteArray("240101.txt 58 2 1\n") << false;
}

void TestLedger::readsWhatItCanAndNothingElse()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, readable);
    Position position;
    QCOMPARE(Ledger::parse(text, &position), readable);
    if (readable)
        QCOMPARE(Ledger::format(position).split(' ').mid(0, 3), text.trimmed().split(' ').mid(0, 3));
}

void TestLedger::keepsAnUnreadableStateAside()
{
    QTemporaryDir tmp;
    Ledger ledger(tmp.path());
    QString error;
    QVERIFY(ledger.open(&error));
    const QString path = ledger.pathOf(QStringLiteral("kitchen"));
    QStringList kept;
    for (const QByteArray &broken : {QByteArray(), QByteArray("garbage")}) {
        put(path, broken);
        Position position;
        QString keptAs;
        QCOMPARE(ledger.load(QStringLiteral("kitchen"), &position, &keptAs), Ledger::Loaded::Unreadable);
        QVERIFY(!QFile::exists(path));
        QCOMPARE(contents(keptAs), broken); // moved, not overwritten
        kept << keptAs;
    }
    QVERIFY(kept[0] != kept[1]);
}

void TestLedger::oneBridgePerFolder()
{
    QTemporaryDir tmp;
    Ledger first(tmp.path());
    QString error;
    QVERIFY(first.open(&error));
    Ledger second(tmp.path());
    QVERIFY(!second.open(&error));
    QVERIFY2(error.contains(QStringLiteral("in use by another bridge (process %1)").arg(::getpid())), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestLedger)
#include "tst_ledger.moc"

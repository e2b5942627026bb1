// The acknowledged positions on disk: what survives, what is kept aside when it cannot be read,
// and that only one bridge uses a state folder.
#include "ledger.h"
#include "support/files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

using namespace quorvane::bridge;

namespace {

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
}

void put(const QString &path, const QByteArray &bytes)
{
    QVERIFY(support::writeFile(path, bytes));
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
    void keepsLongNamesApart();
    void stopsWaitingForAStuckDiskOnce();
    void writesNoMatterWhatLiesInTheWay();
    void oneSyncForCopiesMovingTogether();
    void anUnreadableFolderFileSendsEveryCopyAgain();
};

void TestLedger::savesAndLoads()
{
    QTemporaryDir tmp;
    const Position kitchen{QStringLiteral("240101.txt"), 58, 2, 2049, 1234567};
    {
        Ledger ledger(tmp.filePath(QStringLiteral("state")));
        QString error;
        QVERIFY2(ledger.open(&error), qPrintable(error));
        ledger.save(QStringLiteral("kitchen"), {kitchen});
        ledger.save(QStringLiteral("cellar"), {Position{QStringLiteral("240102.txt"), 0, 0, 1, 2}});
        ledger.flush();
        QCOMPARE(contents(ledger.positionsPath()),
                 QByteArray("quorvane-bridge positions 1\ncopy cellar\n240102.txt 0 0 1 2 0 00000000\n"
                            "copy kitchen\n240101.txt 58 2 2049 1234567 0 00000000\nend\n"));
        QCOMPARE(QDir(ledger.dir()).entryList({QStringLiteral("*.new")}, QDir::Files), QStringList{});
    }
    Ledger again(tmp.filePath(QStringLiteral("state")));
    QString error;
    QVERIFY2(again.open(&error), qPrintable(error));
    Positions loaded;
    QCOMPARE(again.load(QStringLiteral("kitchen"), &loaded), Ledger::Loaded::Position);
    QCOMPARE(loaded, Positions{kitchen});
    QCOMPARE(again.load(QStringLiteral("hall"), &loaded), Ledger::Loaded::Nothing);
}

void TestLedger::readsWhatItCanAndNothingElse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("readable");
    QTest::newRow("as written") << QByteArray("240101.txt 58 2 2049 1234567 29 8c1d32fe\n") << true;
    QTest::newRow("two day files") << QByteArray(
                                          "240101.txt 58 2 1 2 29 8c1d32fe\n240102.txt 0 0 1 3 0 00000000\n")
                                   << true;
    QTest::newRow("two day files out of order")
        << QByteArray("240102.txt 58 2 1 2 0 0\n240101.txt 0 0 1 3 0 0\n") << false;
    QTest::newRow("the bytes before longer than the offset")
        << QByteArray("240101.txt 58 2 1 2 59 8c1d32fe\n") << false;
    QTest::newRow("before the bytes before the point were kept")
        << QByteArray("240101.txt 58 2 2049 1234567\n") << true;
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
    Positions position;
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
        Positions position;
        QString keptAs;
        QCOMPARE(ledger.load(QStringLiteral("kitchen"), &position, &keptAs), Ledger::Loaded::Unreadable);
        QVERIFY(!QFile::exists(path));
        QCOMPARE(contents(keptAs), broken); // moved, not overwritten
        kept << keptAs;
    }
    QVERIFY(kept[0] != kept[1]);

    // A pipe in its place would hold the start for good: kept aside as well.
    QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0644) == 0);
    Positions position;
    auto loading =
        std::async(std::launch::async, [&] { return ledger.load(QStringLiteral("kitchen"), &position); });
    if (loading.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        ::close(::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK)); // lets it go
        loading.wait();
        QFAIL("a pipe in place of the state held the load");
    }
    QCOMPARE(loading.get(), Ledger::Loaded::Unreadable);
    QVERIFY(!QFile::exists(path));
}

void TestLedger::oneBridgePerFolder()
{
    QTemporaryDir tmp;
    Ledger first(tmp.path());
    QString error;
    QVERIFY(first.open(&error));
    Ledger second(tmp.path());
    QVERIFY(!second.open(&error));
    QVERIFY2(error.contains(QStringLiteral("in use by another bridge (process %1)").arg(::getpid())),
             qPrintable(error));
}

// A copy's folder name may take the 255 bytes a file name has; its state file and the temporary
// one beside it take more.
void TestLedger::keepsLongNamesApart()
{
    QTemporaryDir tmp;
    const QString common(247, u'k');
    const Position first{QStringLiteral("240101.txt"), 58, 2, 1, 2},
        second{QStringLiteral("240102.txt"), 29, 1, 1, 3};
    {
        Ledger ledger(tmp.path());
        QString error;
        QVERIFY(ledger.open(&error));
        ledger.save(common + QStringLiteral("a"), {first});
        ledger.save(common + QStringLiteral("b"), {second});
        ledger.save(QStringLiteral("k\u00fc").repeated(83), {first}); // 249 bytes
        QVERIFY(ledger.flush(2000));
    }
    Ledger again(tmp.path());
    QString error;
    QVERIFY(again.open(&error));
    Positions loaded;
    QCOMPARE(again.load(common + QStringLiteral("a"), &loaded), Ledger::Loaded::Position);
    QCOMPARE(loaded, Positions{first});
    QCOMPARE(again.load(common + QStringLiteral("b"), &loaded), Ledger::Loaded::Position);
    QCOMPARE(loaded, Positions{second});
    QCOMPARE(again.load(QStringLiteral("k\u00fc").repeated(83), &loaded), Ledger::Loaded::Position);
    QCOMPARE(again.load(QStringLiteral("kitchen"), &loaded), Ledger::Loaded::Nothing);
}

// A stop that found the disk stuck has waited for it already; going away does not wait again.
void TestLedger::stopsWaitingForAStuckDiskOnce()
{
    QTemporaryDir tmp;
    QElapsedTimer timer;
    {
        Ledger ledger(tmp.path());
        QString error;
        QVERIFY(ledger.open(&error));
        QVERIFY(QDir().mkpath(ledger.positionsPath() + QStringLiteral(".new"))); // no file can be made there
        ledger.save(QStringLiteral("kitchen"), {Position{QStringLiteral("240101.txt"), 58, 2, 1, 2}});
        QVERIFY(!ledger.flush(100));
        timer.start();
    }
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
}

// Whatever was left under the temporary name (a pipe, a link to another file) is not written
// through: it is replaced.
void TestLedger::writesNoMatterWhatLiesInTheWay()
{
    QTemporaryDir tmp;
    Ledger ledger(tmp.filePath(QStringLiteral("state")));
    QString error;
    QVERIFY(ledger.open(&error));
    const QByteArray pipe = QFile::encodeName(ledger.positionsPath() + QStringLiteral(".new"));
    const QString elsewhere = tmp.filePath(QStringLiteral("elsewhere"));
    put(elsewhere, "precious\n");
    QVERIFY(::mkfifo(pipe.constData(), 0644) == 0);
    const Position kitchen{QStringLiteral("240101.txt"), 58, 2, 1, 2};
    ledger.save(QStringLiteral("kitchen"), {kitchen});
    bool flushed = ledger.flush(2000);
    if (!flushed) // the writer waits in the pipe's open: let it go
        ::close(::open(pipe.constData(), O_RDONLY | O_NONBLOCK));
    QVERIFY(flushed);
    QVERIFY(QFile::link(elsewhere, QFile::decodeName(pipe)));
    ledger.save(QStringLiteral("cellar"), {kitchen});
    QVERIFY(ledger.flush(2000));
    QCOMPARE(contents(elsewhere), QByteArray("precious\n"));
    Positions loaded;
    QCOMPARE(ledger.load(QStringLiteral("kitchen"), &loaded), Ledger::Loaded::Position);
    QCOMPARE(ledger.load(QStringLiteral("cellar"), &loaded), Ledger::Loaded::Position);

    // Nor is the lock file.
    const QString other = tmp.filePath(QStringLiteral("other"));
    QVERIFY(QDir().mkpath(other));
    QVERIFY(QFile::link(elsewhere, other + QStringLiteral("/lock")));
    Ledger second(other);
    QVERIFY(!second.open(&error));
    QCOMPARE(contents(elsewhere), QByteArray("precious\n"));
}

// A thousand copies logging every 2 s move 500 a second: the disk is synced once a second for
// all of them, not once per copy.
void TestLedger::oneSyncForCopiesMovingTogether()
{
    QTemporaryDir tmp;
    Ledger ledger(tmp.filePath(QStringLiteral("state")));
    QString error;
    QVERIFY(ledger.open(&error));
    std::atomic<int> syncs = 0;
    ledger.setSyncHook([&] { ++syncs; });
    for (int i = 0; i < 100; ++i) // 100 copies moving within one second (one turn of the event loop)
        ledger.save(QStringLiteral("room%1").arg(i),
                    {Position{QStringLiteral("240101.txt"), 58, 2, 1, quint64(i + 1)}});
    QTRY_COMPARE(syncs.load(), 1);
    QVERIFY(ledger.flush());
    QCOMPARE(syncs.load(), 1);
    // What moves in the rest of the second waits for its end, and goes in one sync too.
    for (int i = 0; i < 100; ++i)
        ledger.save(QStringLiteral("room%1").arg(i),
                    {Position{QStringLiteral("240101.txt"), 87, 3, 1, quint64(i + 1)}});
    QVERIFY(ledger.flush());
    QCOMPARE(syncs.load(), 2);
    Ledger again(tmp.filePath(QStringLiteral("other")));
    QVERIFY(QDir().mkpath(tmp.filePath(QStringLiteral("other"))));
    QVERIFY(QFile::copy(ledger.positionsPath(), tmp.filePath(QStringLiteral("other/positions"))));
    QVERIFY(again.open(&error));
    Positions loaded;
    QCOMPARE(again.load(QStringLiteral("room42"), &loaded), Ledger::Loaded::Position);
    QCOMPARE(loaded, (Positions{Position{QStringLiteral("240101.txt"), 87, 3, 1, 43}}));
}

void TestLedger::anUnreadableFolderFileSendsEveryCopyAgain()
{
    QTemporaryDir tmp;
    put(tmp.filePath(QStringLiteral("positions")),
        "quorvane-bridge positions 1\ncopy kitchen\n240101.txt 58 2 1 2 0 0\n"); // cut short
    Ledger ledger(tmp.path());
    QString error;
    QVERIFY(ledger.open(&error));
    Positions loaded;
    QString keptAs;
    for (const char *copy : {"kitchen", "cellar"}) {
        QCOMPARE(ledger.load(QLatin1String(copy), &loaded, &keptAs), Ledger::Loaded::Unreadable);
        QVERIFY2(keptAs.contains(QStringLiteral("positions.unreadable-")), qPrintable(keptAs));
        QVERIFY(QFileInfo::exists(keptAs));
    }
}

QTEST_GUILESS_MAIN(TestLedger)
#include "tst_ledger.moc"

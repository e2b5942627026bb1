// One copy's day files read by hand, with no watcher: the test says what a watcher would have
// seen (a file appeared, the file read was removed) and takes the steps the reader gives.
#include "../bridge/samples.h"
#include "dayreader.h"
#include "skipreport.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace quorvane::bridge;

namespace {

bool write(const QString &path, const QByteArray &bytes, QIODevice::OpenMode mode = QIODevice::Append)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | mode) && file.write(bytes) == bytes.size();
}

struct Room {
    Room() : skips(60000, [this](const QString &text) { said << text; })
    {
        folder = tmp.filePath(QStringLiteral("roomLog"));
        QDir().mkpath(folder);
        reader = std::make_unique<DayReader>(
            0, QStringLiteral("room"), folder, DayReaderOptions{QStringLiteral("240101.txt")}, skips,
            [this](const QString &text) { said << text; }, [] {});
    }
    QString path(const char *file) const { return folder + u'/' + QLatin1String(file); }

    // "F <file>", "L <file>:<line> <minute>", "S <file>:<line>"
    QStringList drain()
    {
        QStringList out;
        // What a watcher would tell: every day file may have been written.
        for (const QString &file : QDir(folder).entryList(QDir::Files))
            reader->fileWritten(file);
        while (const auto step = reader->next()) {
            const QString at = QStringLiteral("%1:%2").arg(step->at.file).arg(step->at.line);
            if (step->kind == Step::Started)
                out << QStringLiteral("F ") + step->at.file;
            else if (step->kind == Step::Line)
                out << QStringLiteral("L %1 %2").arg(at, step->sample.time.toString(QStringLiteral("HH:mm")));
            else
                out << QStringLiteral("S ") + at;
            if (out.size() > 1000)
                break;
        }
        return out;
    }

    QTemporaryDir tmp;
    QString folder;
    QStringList said;
    SkipReporter skips;
    std::unique_ptr<DayReader> reader;
};

using Change = std::function<void(Room &)>;

} // namespace

Q_DECLARE_METATYPE(Change)

class TestDayReader : public QObject {
    Q_OBJECT

private slots:
    void readsWhatHappensToTheFiles_data();
    void readsWhatHappensToTheFiles();
    void moreCopiesThanDescriptors();
    void madeAgainOnItsInodeAfterALongLine();
};

void TestDayReader::readsWhatHappensToTheFiles_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("said"); // a part of what it said, or empty: nothing

    QTest::newRow("lines appended, the last unfinished")
        << Change([](Room &r) { write(r.path("240101.txt"), sample(3) + sample(4).left(5)); })
        << QStringList{"L 240101.txt:3 00:03"} << "";
    QTest::newRow("the next day") << Change([](Room &r) {
        write(r.path("240102.txt"), sample(9));
        r.reader->listAgain();
    }) << QStringList{"F 240102.txt", "L 240102.txt:1 00:09"}
                                  << "";
    // A clock set back across midnight on a share: the day before is made, and no event says so.
    QTest::newRow("an earlier day made where no event tells") << Change([](Room &r) {
        write(r.path("231230.txt"), sample(9));
        r.reader->look(true);
    }) << QStringList{"F 231230.txt", "L 231230.txt:1 00:09"} << "";
    QTest::newRow("a readme is no next day") << Change([](Room &r) {
        write(r.path("readme.txt"), "notes\n");
        r.reader->listAgain();
    }) << QStringList{} << "";
    QTest::newRow("an unfinished line at the end of its day") << Change([](Room &r) {
        write(r.path("240101.txt"), "\"00:0");
        write(r.path("240102.txt"), sample(9));
        r.reader->listAgain();
    }) << QStringList{"S 240101.txt:3", "F 240102.txt", "L 240102.txt:1 00:09"}
                                                              << "is unfinished at the end of its day";
    QTest::newRow("not a sample") << Change([](Room &r) {
        write(r.path("240101.txt"), "junk\r\n" + sample(4));
    }) << QStringList{"S 240101.txt:3", "L 240101.txt:4 00:04"}
                                  << "line 3 is not a sample";
    QTest::newRow("longer than a line can be") << Change([](Room &r) {
        write(r.path("240101.txt"), QByteArray(100 * 1024, 'x') + "\r\n" + sample(4));
    }) << QStringList{"S 240101.txt:3", "L 240101.txt:4 00:04"}
                                               << "line 3 is longer than 8 KiB";
    QTest::newRow("cut shorter") << Change([](Room &r) {
        write(r.path("240101.txt"), sample(5), QIODevice::Truncate);
    }) << QStringList{"F 240101.txt", "L 240101.txt:1 00:05"}
                                 << "is shorter than what was read of it";
    QTest::newRow("written over, longer") << Change([](Room &r) {
        write(r.path("240101.txt"), sample(5) + sample(6) + sample(7), QIODevice::Truncate);
    }) << QStringList{"F 240101.txt", "L 240101.txt:1 00:05", "L 240101.txt:2 00:06", "L 240101.txt:3 00:07"}
                                          << "was written over";
    QTest::newRow("replaced under its name") << Change([](Room &r) {
        write(r.path("new"), sample(1) + sample(2) + sample(3));
        std::rename(qPrintable(r.path("new")), qPrintable(r.path("240101.txt")));
        r.reader->fileMade(QStringLiteral("240101.txt")); // the watch's IN_MOVED_TO
    }) << QStringList{"F 240101.txt", "L 240101.txt:1 00:01", "L 240101.txt:2 00:02", "L 240101.txt:3 00:03"}
                                             << "was replaced";
    QTest::newRow("removed and written again: another file, even on the same inode") << Change([](Room &r) {
        QFile::remove(r.path("240101.txt"));
        r.reader->fileGone(QStringLiteral("240101.txt"));
        write(r.path("240101.txt"), sample(1) + sample(2) + sample(3));
    }) << QStringList{"F 240101.txt", "L 240101.txt:1 00:01", "L 240101.txt:2 00:02", "L 240101.txt:3 00:03"}
                                                                                     << "was replaced";
}

void TestDayReader::readsWhatHappensToTheFiles()
{
    QFETCH(Change, change);
    QFETCH(QStringList, steps);
    QFETCH(QString, said);

    Room room;
    write(room.path("231231.txt"), sample(0)); // before the start rule's day
    write(room.path("240101.txt"), sample(1) + sample(2));
    QCOMPARE(room.drain(), QStringList({"F 240101.txt", "L 240101.txt:1 00:01", "L 240101.txt:2 00:02"}));
    QCOMPARE(room.drain(), QStringList());
    change(room);
    QCOMPARE(room.drain(), steps);
    if (said.isEmpty())
        QCOMPARE(room.said, QStringList());
    else
        QVERIFY2(room.said.join(u'\n').contains(said), qPrintable(room.said.join(u'\n')));
}

// Each copy's newest day file is kept open between reads: more copies than the process may open
// files must still all be read, and their folders listed.
void TestDayReader::moreCopiesThanDescriptors()
{
    rlimit was{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &was) == 0);
    rlimit low = was;
    low.rlim_cur = 64;
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
    const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &was); });
    std::vector<std::unique_ptr<Room>> rooms;
    for (int i = 0; i < 100; ++i) {
        rooms.push_back(std::make_unique<Room>());
        write(rooms.back()->path("240101.txt"), sample(1));
        QCOMPARE(rooms.back()->drain(), QStringList({"F 240101.txt", "L 240101.txt:1 00:01"}));
    }
    for (auto &room : rooms) {
        write(room->path("240101.txt"), sample(2));
        write(room->path("240102.txt"), sample(3));
        room->reader->listAgain();
    }
    for (auto &room : rooms)
        QCOMPARE(room->drain(),
                 QStringList({"L 240101.txt:2 00:02", "F 240102.txt", "L 240102.txt:1 00:03"}));
}

// The position after a line too long to hold still knows the bytes before it: a file made again
// on the old inode while nothing followed it is read from its first line.
void TestDayReader::madeAgainOnItsInodeAfterALongLine()
{
    Room room;
    const QByteArray line = sample(5); // as long as sample(1)
    QCOMPARE(sample(1).size(), line.size());
    write(room.path("240101.txt"), sample(1) + QByteArray(1000 * line.size() - 2, 'x') + "\r\n");
    QCOMPARE(room.drain(), QStringList({"F 240101.txt", "L 240101.txt:1 00:01", "S 240101.txt:2"}));
    const Positions saved = room.reader->positions();
    const quint64 inode = saved.last().inode;
    room.reader.reset();
    QVERIFY(QFile::remove(room.path("240101.txt")));
    write(room.path("240101.txt"), line.repeated(1003)); // an LF just before the saved position
    if (quorvane::log::factsOf(room.path("240101.txt")).inode != inode)
        QSKIP("this file system gave the file made again another inode");
    room.reader = std::make_unique<DayReader>(
        0, QStringLiteral("room"), room.folder, DayReaderOptions{QStringLiteral("240101.txt")}, room.skips,
        [&](const QString &text) { room.said << text; }, [] {});
    room.reader->setPositions(saved);
    const QStringList steps = room.drain();
    QVERIFY2(steps.size() > 2 && steps[0] == "F 240101.txt" && steps[1] == "L 240101.txt:1 00:05",
             qPrintable(steps.mid(0, 3).join(u',')));
}

QTEST_GUILESS_MAIN(TestDayReader)
#include "tst_dayreader.moc"

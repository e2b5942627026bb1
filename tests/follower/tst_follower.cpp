// The follower alone on a scratch folder: what it gives as files are written, replaced, cut,
// removed, moved and made unreadable under it, and when the kernel's file events fail it.
#include "follower.h"

#include "../bridge/samples.h"
#include "log/logformat.h"
#include "log/logline.h"
#include "support/files.h"
#include "support/memoryfigures.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

using namespace quorvane;
using namespace quorvane::bridge;

namespace {

bool write(const QString &path, const QByteArray &bytes, QIODevice::OpenMode mode = QIODevice::Append)
{
    return mode == QIODevice::Truncate ? support::writeFile(path, bytes) : support::appendFile(path, bytes);
}

// A line of `size` bytes without holding it: written a piece at a time.
bool writeLongLine(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    const QByteArray piece(64 * 1024, 'x');
    for (qint64 left = size; left > 0; left -= piece.size())
        if (file.write(piece.constData(), std::min<qint64>(left, piece.size())) <= 0)
            return false;
    return file.write("\r\n") == 2;
}

qint64 peakMemoryKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// A follower on <tmp>/rooms, and everything it gave and said, as text a test compares.
class Scratch {
public:
    Scratch()
    {
        rooms = tmp.filePath(QStringLiteral("rooms"));
        QDir().mkpath(rooms);
    }
    QString path(const QString &relative) const { return rooms + u'/' + relative; }

    bool start(const QStringList &folders = {}, int watchLimit = -1)
    {
        FollowerOptions options;
        options.folders = folders.isEmpty() ? QStringList{rooms} : folders;
        options.since = QStringLiteral("240101.txt");
        options.report = [this](const QString &text) { said << text; };
        options.watchLimit = watchLimit;
        options.lookMs = lookMs;
        follower = std::make_unique<LogFollower>(options);
        follower->onChanged = [this](int copy) { changed.insert(copy); };
        QString error;
        if (!follower->start(&error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        follower->setWatching(true);
        return true;
    }

    // What the file events show, then every step the copies said to have changed have to give
    // (as the bridge takes them); each step as
    // "<copy> <L|S|F> <file>:<line>", a line with its minute, a run of skipped lines as one.
    QStringList drain(bool events = true)
    {
        if (events)
            follower->processEvents();
        QStringList out;
        QList<int> copies = std::exchange(changed, {}).values();
        std::sort(copies.begin(), copies.end());
        for (int i : std::as_const(copies))
            while (const std::optional<Step> step = follower->next(i)) {
                const QString name = follower->name(i);
                const QString at = QStringLiteral("%1:%2").arg(step->at.file).arg(step->at.line);
                if (step->kind == Step::Line) {
                    out << QStringLiteral("%1 L %2 %3")
                               .arg(name, at, QString::fromLatin1(step->text.mid(1, 5)));
                } else if (step->kind == Step::Started) {
                    out << QStringLiteral("%1 F %2").arg(name, step->at.file);
                } else {
                    const QString prefix = QStringLiteral("%1 S %2:").arg(name, step->at.file);
                    if (!out.isEmpty() && out.last().startsWith(prefix))
                        out.last() = prefix + out.last().mid(prefix.size()).section(u'-', 0, 0) + u'-' +
                                     QString::number(step->at.line);
                    else
                        out << prefix + QString::number(step->at.line);
                }
                if (++steps > 100000)
                    return out << QStringLiteral("endless");
            }
        return out;
    }

    QTemporaryDir tmp;
    QString rooms;
    std::unique_ptr<LogFollower> follower;
    QStringList said;
    QSet<int> changed;
    int steps = 0;
    int lookMs = 10000;
};

using Change = std::function<QStringList(Scratch &)>;

// This test program again, under `unshare` with the arguments given, marked so that the test
// that started it knows it runs inside: whether it ended, how, and what it printed.
struct Inside {
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
};
Inside runInside(const QStringList &unshareArguments, int milliseconds)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUORVANE_TEST_IN_NAMESPACE"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("unshare"), unshareArguments);
    Inside inside;
    inside.finished = child.waitForFinished(milliseconds);
    inside.exitCode = child.exitCode();
    inside.out = child.readAll();
    return inside;
}

} // namespace

Q_DECLARE_METATYPE(Change)

class TestFollower : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Root reads any file; as another user a file's permissions mean what they say.
        if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QUORVANE_TEST_IN_NAMESPACE")) {
            setfsuid(65534);
            setfsgid(65534);
            QVERIFY(setfsuid(65534) == 65534);
        }
    }

    void followsWhatHappensToTheFiles_data();
    void followsWhatHappensToTheFiles();
    void holdsNoLongLine();
    void recoversFromAnOverflow();
    void followsCopiesBeyondTheWatchLimit_data();
    void followsCopiesBeyondTheWatchLimit();
    void copyFolderRuleIsCaseSensitive();
    void skippedLinesOfManyCopiesAreCounted();
    void tellsOfAFolderItCannotName();
    void followsACopyGivenDirectly();
    void followsAShareThatSendsNoEvents();
};

// Each row starts from kitchenLog/240101.txt with samples 1 and 2 already read, makes its
// change, and gives what the follower gave after it.
void TestFollower::followsWhatHappensToTheFiles_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("said");
    const QString day = QStringLiteral("kitchenLog/240101.txt");

    QTest::newRow("appended") << Change([=](Scratch &s) {
        write(s.path(day), sample(3) + sample(4).left(9));
        QStringList out = s.drain();
        write(s.path(day), sample(4).mid(9)); // a line counts once its end is there
        return out + s.drain();
    }) << QStringList{"kitchen L 240101.txt:3 00:03", "kitchen L 240101.txt:4 00:04"}
                              << QString();

    QTest::newRow("a line of 20 KiB") << Change([=](Scratch &s) {
        write(s.path(day), sample(3));
        writeLongLine(s.path(day), 20 * 1024);
        write(s.path(day), sample(5));
        return s.drain();
    })
                                      << QStringList{"kitchen L 240101.txt:3 00:03", "kitchen S 240101.txt:4",
                                                     "kitchen L 240101.txt:5 00:05"}
                                      << QStringLiteral("kitchen/240101.txt line 4 is longer than 8 KiB");

    QTest::newRow("a line of 8 MiB") << Change([=](Scratch &s) {
        write(s.path(day), sample(3));
        writeLongLine(s.path(day), 8 * 1024 * 1024);
        write(s.path(day), sample(5));
        return s.drain();
    })
                                     << QStringList{"kitchen L 240101.txt:3 00:03", "kitchen S 240101.txt:4",
                                                    "kitchen L 240101.txt:5 00:05"}
                                     << QStringLiteral("kitchen/240101.txt line 4 is longer than 8 KiB");

    QTest::newRow("a long line still being written") << Change([=](Scratch &s) {
        write(s.path(day), QByteArray(12 * 1024, 'y'));
        QStringList out = s.drain();
        write(s.path(day), QByteArray(12 * 1024, 'y') + "\r\n" + sample(4));
        return out + s.drain();
    }) << QStringList{"kitchen S 240101.txt:3", "kitchen L 240101.txt:4 00:04"}
                                                     << QString();

    QTest::newRow("300 junk lines") << Change([=](Scratch &s) {
        QByteArray junk;
        for (int n = 0; n < 300; ++n)
            junk += "\"00:0\",junk\r\n";
        write(s.path(day), junk + sample(303));
        QStringList out = s.drain();
        // The first few are told one by one, the rest counted.
        if (s.said.size() > 6)
            out << QStringLiteral("%1 messages").arg(s.said.size());
        return out;
    }) << QStringList{"kitchen S 240101.txt:3-302", "kitchen L 240101.txt:303 05:03"}
                                    << QStringLiteral("kitchen/240101.txt line 3 is not a sample");

    QTest::newRow("zeros a power cut left before a line") << Change([=](Scratch &s) {
        write(s.path(day), QByteArray(4096, '\0') + sample(3) + QByteArray(100, '\0'));
        QStringList out = s.drain();
        write(s.path(day), sample(4));
        return out + s.drain();
    }) << QStringList{"kitchen L 240101.txt:3 00:03", "kitchen L 240101.txt:4 00:04"}
                                                          << QString();

    QTest::newRow("truncated and written again")
        << Change([=](Scratch &s) {
               QFile(s.path(day)).resize(0);
               QStringList out = s.drain();
               write(s.path(day), sample(7));
               return out + s.drain();
           })
        << QStringList{"kitchen F 240101.txt", "kitchen L 240101.txt:1 00:07"}
        << QStringLiteral("kitchen/240101.txt is shorter than what was read of it");

    QTest::newRow("rewritten shorter in one open") << Change([=](Scratch &s) {
        write(s.path(day), sample(7), QIODevice::Truncate);
        return s.drain();
    }) << QStringList{"kitchen F 240101.txt", "kitchen L 240101.txt:1 00:07"}
                                                   << QString();

    QTest::newRow("rewritten longer in one open")
        << Change([=](Scratch &s) {
               write(s.path(day), sample(7) + sample(8) + sample(9), QIODevice::Truncate);
               return s.drain();
           })
        << QStringList{"kitchen F 240101.txt", "kitchen L 240101.txt:1 00:07", "kitchen L 240101.txt:2 00:08",
                       "kitchen L 240101.txt:3 00:09"}
        << QStringLiteral("kitchen/240101.txt was written over");

    QTest::newRow("written over in place, the same up to where it was read") << Change([=](Scratch &s) {
        write(s.path(day), sample(1) + sample(2) + sample(3), QIODevice::Truncate); // an editor's save
        return s.drain();
    }) << QStringList{"kitchen L 240101.txt:3 00:03"} << QString();

    QTest::newRow("written over in place while not read, then read from the saved position")
        << Change([=](Scratch &s) {
               const Position saved = s.follower->position(0);
               write(s.path(day), sample(10) + sample(11) + sample(12),
                     QIODevice::Truncate);        // its lines fall elsewhere
               s.follower->setPosition(0, saved); // as at the next start
               return s.drain();
           })
        << QStringList{"kitchen F 240101.txt", "kitchen L 240101.txt:1 00:10", "kitchen L 240101.txt:2 00:11",
                       "kitchen L 240101.txt:3 00:12"}
        << QStringLiteral("kitchen/240101.txt was written over");

    QTest::newRow("replaced by rename")
        << Change([=](Scratch &s) {
               write(s.path(QStringLiteral("kitchenLog/restore.tmp")), sample(1) + sample(2) + sample(3));
               ::rename(QFile::encodeName(s.path(QStringLiteral("kitchenLog/restore.tmp"))).constData(),
                        QFile::encodeName(s.path(day)).constData());
               return s.drain();
           })
        << QStringList{"kitchen F 240101.txt", "kitchen L 240101.txt:1 00:01", "kitchen L 240101.txt:2 00:02",
                       "kitchen L 240101.txt:3 00:03"}
        << QStringLiteral("kitchen/240101.txt was replaced");

    QTest::newRow("removed and written again as long") << Change([=](Scratch &s) {
        QFile::remove(s.path(day)); // its inode is free for the new file
        write(s.path(day), sample(8) + sample(9));
        return s.drain();
    }) << QStringList{"kitchen F 240101.txt", "kitchen L 240101.txt:1 00:08", "kitchen L 240101.txt:2 00:09"}
                                                       << QString();

    QTest::newRow("a device in its place")
        << Change([=](Scratch &s) {
               QFile::remove(s.path(day));
               QFile::link(QStringLiteral("/dev/zero"), s.path(day)); // endless, and no line end
               QStringList out = s.drain();
               QFile::remove(s.path(day));
               write(s.path(day), sample(4));
               return out + s.drain();
           })
        << QStringList{"kitchen F 240101.txt", "kitchen L 240101.txt:1 00:04"}
        << QStringLiteral("cannot read kitchen/240101.txt: not a plain file");

    QTest::newRow("next day, the last one's tail unfinished")
        << Change([=](Scratch &s) {
               write(s.path(day), sample(3).left(5));
               write(s.path(QStringLiteral("kitchenLog/240102.txt")), sample(0));
               return s.drain();
           })
        << QStringList{"kitchen S 240101.txt:3", "kitchen F 240102.txt", "kitchen L 240102.txt:1 00:00"}
        << QStringLiteral("is unfinished at the end of its day");

    QTest::newRow("folder removed and made again") << Change([=](Scratch &s) {
        QDir(s.path(QStringLiteral("kitchenLog"))).removeRecursively();
        QStringList out = s.drain();
        write(s.path(day), sample(9));
        return out + s.drain();
    }) << QStringList{"kitchen F 240101.txt", "kitchen L 240101.txt:1 00:09"}
                                                   << QStringLiteral("kitchenLog was removed");

    QTest::newRow("folder moved away, another made") << Change([=](Scratch &s) {
        QDir().rename(s.path(QStringLiteral("kitchenLog")), s.tmp.filePath(QStringLiteral("old")));
        write(s.tmp.filePath(QStringLiteral("old/240101.txt")), sample(3)); // no longer followed
        QStringList out = s.drain();
        write(s.path(day), sample(9));
        return out + s.drain();
    }) << QStringList{"kitchen F 240101.txt", "kitchen L 240101.txt:1 00:09"}
                                                     << QStringLiteral("kitchenLog was moved away");

    QTest::newRow("folder moved in with a file") << Change([=](Scratch &s) {
        write(s.tmp.filePath(QStringLiteral("hallLog/240101.txt")), sample(5) + sample(6));
        QDir().rename(s.tmp.filePath(QStringLiteral("hallLog")), s.path(QStringLiteral("hallLog")));
        return s.drain();
    }) << QStringList{"hall F 240101.txt", "hall L 240101.txt:1 00:05", "hall L 240101.txt:2 00:06"}
                                                 << QString();

    // A clock set back or ahead for a while: every day written to is sent, and none holds up another.
    QTest::newRow("an older day's file made and written, as after the clock was set back")
        << Change([=](Scratch &s) {
               write(s.path(QStringLiteral("kitchenLog/231231.txt")), sample(3));
               QStringList out = s.drain();
               write(s.path(QStringLiteral("kitchenLog/231231.txt")), sample(4));
               write(s.path(day), sample(5));
               return out + s.drain();
           })
        << QStringList{"kitchen F 231231.txt", "kitchen L 231231.txt:1 00:03", "kitchen L 231231.txt:2 00:04",
                       "kitchen L 240101.txt:3 00:05"}
        << QString();
    QTest::newRow("yesterday's file written after today's began")
        << Change([=](Scratch &s) {
               write(s.path(QStringLiteral("kitchenLog/240102.txt")), sample(0));
               QStringList out = s.drain();
               write(s.path(day), sample(3));
               out += s.drain();
               write(s.path(QStringLiteral("kitchenLog/240102.txt")), sample(1));
               return out + s.drain();
           })
        << QStringList{"kitchen F 240102.txt", "kitchen L 240102.txt:1 00:00", "kitchen L 240101.txt:3 00:03",
                       "kitchen L 240102.txt:2 00:01"}
        << QString();
    const QString ahead = log::logFileName(QDate::currentDate().addYears(1));
    QTest::newRow("one line in a file dated a year ahead")
        << Change([=](Scratch &s) {
               write(s.path(QStringLiteral("kitchenLog/") + ahead), sample(3));
               write(s.path(day), sample(4));
               QStringList out = s.drain();
               write(s.path(day), sample(5));
               out += s.drain();
               write(s.path(QStringLiteral("kitchenLog/") + ahead), sample(6));
               return out + s.drain();
           })
        << QStringList{"kitchen L 240101.txt:3 00:04", "kitchen F " + ahead,
                       "kitchen L " + ahead + ":1 00:03", "kitchen L 240101.txt:4 00:05",
                       "kitchen L " + ahead + ":2 00:06"}
        << QStringLiteral("kitchen/%1 is dated after today").arg(ahead);

    // A file made again on the old inode while the bridge was stopped, its lines falling where
    // the old one's did: known by the bytes before the saved position.
    QTest::newRow("made again on the old inode while not read, lines of the same length")
        << Change([=](Scratch &s) {
               const Position saved = s.follower->position(0);
               write(s.path(day), sample(11) + sample(12) + sample(13), QIODevice::Truncate);
               s.follower->setPosition(0, saved); // as at the next start
               return s.drain();
           })
        << QStringList{"kitchen F 240101.txt", "kitchen L 240101.txt:1 00:11", "kitchen L 240101.txt:2 00:12",
                       "kitchen L 240101.txt:3 00:13"}
        << QStringLiteral("kitchen/240101.txt was written over");

    // The monitor cuts a failed append back to the size before it: the half line was only read
    // ahead, never sent.
    QTest::newRow("a short write taken back") << Change([=](Scratch &s) {
        const qint64 before = QFileInfo(s.path(day)).size();
        write(s.path(day), sample(3).left(9));
        QStringList out = s.drain();
        QFile(s.path(day)).resize(before);
        out += s.drain();
        write(s.path(day), sample(3));
        return out + s.drain() + s.said;
    }) << QStringList{"kitchen L 240101.txt:3 00:03"}
                                              << QString();

    QTest::newRow("20 KiB of zeros before a line, the line later") << Change([=](Scratch &s) {
        write(s.path(day), QByteArray(20 * 1024, '\0'));
        QStringList out = s.drain();
        write(s.path(day), sample(3));
        return out + s.drain() + s.said;
    }) << QStringList{"kitchen L 240101.txt:3 00:03"} << QString();
    QTest::newRow("20 KiB of zeros and a line at once") << Change([=](Scratch &s) {
        write(s.path(day), QByteArray(20 * 1024, '\0') + sample(3) + sample(4));
        return s.drain() + s.said;
    }) << QStringList{"kitchen L 240101.txt:3 00:03", "kitchen L 240101.txt:4 00:04"}
                                                        << QString();

    QTest::newRow("the day's last line read with the next day's first")
        << Change([=](Scratch &s) {
               write(s.path(day), sample(3));
               write(s.path(QStringLiteral("kitchenLog/240102.txt")), sample(0));
               s.follower->processEvents();
               write(s.path(day), sample(4)); // its event comes after it was read
               QStringList out = s.drain(false);
               out += s.drain();
               return out + s.said.filter(QStringLiteral("is older"));
           })
        << QStringList{"kitchen L 240101.txt:3 00:03", "kitchen L 240101.txt:4 00:04", "kitchen F 240102.txt",
                       "kitchen L 240102.txt:1 00:00"}
        << QString();

    QTest::newRow("copy folder linked in")
        << Change([=](Scratch &s) {
               write(s.tmp.filePath(QStringLiteral("share/hall/240101.txt")), sample(5));
               QFile::link(s.tmp.filePath(QStringLiteral("share/hall")), s.path(QStringLiteral("hallLog")));
               QStringList out = s.drain();
               write(s.tmp.filePath(QStringLiteral("share/hall/240101.txt")), sample(6));
               out += s.drain();
               // Pointed elsewhere: another copy's files under the same name.
               write(s.tmp.filePath(QStringLiteral("share/hall2/240101.txt")), sample(7));
               QFile::link(s.tmp.filePath(QStringLiteral("share/hall2")), s.path(QStringLiteral("new")));
               ::rename(QFile::encodeName(s.path(QStringLiteral("new"))).constData(),
                        QFile::encodeName(s.path(QStringLiteral("hallLog"))).constData());
               return out + s.drain();
           })
        << QStringList{"hall F 240101.txt", "hall L 240101.txt:1 00:05", "hall L 240101.txt:2 00:06",
                       "hall F 240101.txt", "hall L 240101.txt:1 00:07"}
        << QStringLiteral("hallLog is there again");

    QTest::newRow("a second name for a copy's folder") << Change([=](Scratch &s) {
        QFile::link(s.path(QStringLiteral("kitchenLog")),
                    s.path(QStringLiteral("cuisineLog"))); // as after a rename
        QStringList out = s.drain();
        write(s.path(day), sample(3));
        out += s.drain();
        QFile::remove(s.path(QStringLiteral("cuisineLog"))); // its watch was the kitchen's too
        out += s.drain();
        write(s.path(day), sample(4));
        return out + s.drain();
    }) << QStringList{"cuisine F 240101.txt",         "cuisine L 240101.txt:1 00:01",
                      "cuisine L 240101.txt:2 00:02", "kitchen L 240101.txt:3 00:03",
                      "cuisine L 240101.txt:3 00:03", "kitchen L 240101.txt:4 00:04"}
                                                       << QString();

    QTest::newRow("copy folder unreadable, then readable") << Change([=](Scratch &s) {
        write(s.tmp.filePath(QStringLiteral("hallLog/240101.txt")), sample(5));
        QDir().rename(s.tmp.filePath(QStringLiteral("hallLog")), s.path(QStringLiteral("hallLog")));
        ::chmod(QFile::encodeName(s.path(QStringLiteral("hallLog"))).constData(), 0);
        QStringList out = s.drain();
        ::chmod(QFile::encodeName(s.path(QStringLiteral("hallLog"))).constData(), 0755);
        s.follower->rescan(); // as the slow timer does
        return out + s.drain(false);
    }) << QStringList{"hall F 240101.txt", "hall L 240101.txt:1 00:05"}
                                                           << QStringLiteral("cannot watch");

    QTest::newRow("a day file that is a link to a file elsewhere") << Change([=](Scratch &s) {
        const QString real = s.tmp.filePath(QStringLiteral("share/240102.txt"));
        write(real, sample(0));
        QFile::link(real, s.path(QStringLiteral("kitchenLog/240102.txt")));
        QStringList out = s.drain();
        write(real, sample(1)); // its events are the share's, not the copy folder's
        out += s.drain();
        s.follower->rescan(); // as the slow timer does
        return out + s.drain(false);
    }) << QStringList{"kitchen F 240102.txt", "kitchen L 240102.txt:1 00:00", "kitchen L 240102.txt:2 00:01"}
                                                                   << QStringLiteral("240102.txt is a link");

    QTest::newRow("day file unreadable, then readable")
        << Change([=](Scratch &s) {
               write(s.path(day), sample(3));
               ::chmod(QFile::encodeName(s.path(day)).constData(), 0);
               QStringList out = s.drain();
               write(s.path(QStringLiteral("kitchenLog/240102.txt")),
                     sample(0)); // read meanwhile: 240101 holds up no other day
               out += s.drain();
               s.follower->rescan(); // as the slow timer does
               out += s.drain(false);
               ::chmod(QFile::encodeName(s.path(day)).constData(), 0644);
               return out + s.drain();
           })
        << QStringList{"kitchen F 240102.txt", "kitchen L 240102.txt:1 00:00", "kitchen L 240101.txt:3 00:03"}
        << QStringLiteral("cannot read kitchen/240101.txt: Permission denied");
}

void TestFollower::followsWhatHappensToTheFiles()
{
    QFETCH(Change, change);
    QFETCH(QStringList, expected);
    QFETCH(QString, said);
    Scratch s;
    QVERIFY(write(s.path(QStringLiteral("kitchenLog/240101.txt")), sample(1) + sample(2)));
    QVERIFY(s.start());
    QCOMPARE(s.drain(), (QStringList{"kitchen F 240101.txt", "kitchen L 240101.txt:1 00:01",
                                     "kitchen L 240101.txt:2 00:02"}));
    QCOMPARE(change(s), expected);
    if (!said.isEmpty())
        QVERIFY2(s.said.join(u'\n').contains(said), qPrintable(s.said.join(u'\n')));
    // Said once, not per step or per event.
    QVERIFY2(s.said.removeDuplicates() == 0, qPrintable(s.said.join(u'\n')));
}

void TestFollower::holdsNoLongLine()
{
    Scratch s;
    const QString day = s.path(QStringLiteral("kitchenLog/240101.txt"));
    QVERIFY(write(day, sample(1)));
    QVERIFY(writeLongLine(day, 32 * 1024 * 1024));
    QVERIFY(write(day, sample(3)));
    QVERIFY(s.start());
    const qint64 before = peakMemoryKiB();
    QCOMPARE(s.drain(), (QStringList{"kitchen F 240101.txt", "kitchen L 240101.txt:1 00:01",
                                     "kitchen S 240101.txt:2", "kitchen L 240101.txt:3 00:03"}));
    if (MemoryFiguresHold)
        QVERIFY2(peakMemoryKiB() - before < 4 * 1024, "the line was held in memory");
}

// Events the kernel dropped: the copy moves on to the next day's file and finds the copy made
// meanwhile all the same.
void TestFollower::recoversFromAnOverflow()
{
    QFile limit(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
    QVERIFY(limit.open(QIODevice::ReadOnly));
    const int queued = limit.readAll().trimmed().toInt();
    if (queued <= 0 || queued > 200000)
        QSKIP("the kernel's event queue is too long to fill here");
    Scratch s;
    QVERIFY(write(s.path(QStringLiteral("kitchenLog/240101.txt")), sample(1)));
    QVERIFY(s.start());
    QCOMPARE(s.drain().size(), 2);
    { // Two files written in turn, so that no two events in a row are merged.
        QFile a(s.path(QStringLiteral("kitchenLog/a"))), b(s.path(QStringLiteral("kitchenLog/b")));
        QVERIFY(a.open(QIODevice::WriteOnly) && b.open(QIODevice::WriteOnly));
        for (int n = 0; n <= queued / 2 + 10; ++n) {
            a.write("a");
            a.flush();
            b.write("b");
            b.flush();
        }
    }
    QVERIFY(write(s.path(QStringLiteral("kitchenLog/240102.txt")), sample(0)));
    QVERIFY(write(s.path(QStringLiteral("cellarLog/240101.txt")), sample(4)));
    QCOMPARE(s.drain(), (QStringList{"kitchen F 240102.txt", "kitchen L 240102.txt:1 00:00",
                                     "cellar F 240101.txt", "cellar L 240101.txt:1 00:04"}));
}

// Copies without a watch are looked at by the slow rescan; the limit is said once.
void TestFollower::followsCopiesBeyondTheWatchLimit_data()
{
    QTest::addColumn<bool>("system");
    QTest::newRow("the follower's own limit") << false;
    QTest::newRow("system") << true;
}

// The system's limit is met for real in a user namespace of its own, where it can be set low:
// this test runs itself again there.
void TestFollower::followsCopiesBeyondTheWatchLimit()
{
    QFETCH(bool, system);
    const bool inside = qEnvironmentVariableIsSet("QUORVANE_TEST_IN_NAMESPACE");
    if (system && !inside) {
        // Two watches: the folder of copies and one copy. Only the namespace's own limit
        // (/proc/sys/user) is set: fs.inotify.max_user_watches is the whole machine's, and a
        // process that is root outside could change it from in there.
        const Inside child =
            runInside({QStringLiteral("-U"), QStringLiteral("-r"), QStringLiteral("sh"), QStringLiteral("-c"),
                       QStringLiteral("echo 2 > /proc/sys/user/max_inotify_watches && exec \"$0\" "
                                      "followsCopiesBeyondTheWatchLimit:system"),
                       QCoreApplication::applicationFilePath()},
                      20000);
        QVERIFY(child.finished);
        const QByteArray &out = child.out;
        if (child.exitCode != 0 && !out.contains("Totals:"))
            QSKIP(qPrintable(QStringLiteral("no user namespace with its own watch limit here: %1")
                                 .arg(QString::fromLocal8Bit(out.trimmed()))));
        QVERIFY2(child.exitCode == 0 &&
                     out.contains("PASS   : TestFollower::followsCopiesBeyondTheWatchLimit(system)"),
                 out.constData());
        return;
    }
    if (!system && inside)
        QSKIP("run outside");
    Scratch s;
    for (const char *room : {"aLog", "bLog", "cLog"})
        QVERIFY(write(s.path(QLatin1String(room) + QStringLiteral("/240101.txt")), sample(1)));
    QVERIFY(s.start({}, system ? -1 : 1));
    QCOMPARE(s.drain().size(), 6);
    for (const char *room : {"aLog", "bLog", "cLog"})
        QVERIFY(write(s.path(QLatin1String(room) + QStringLiteral("/240101.txt")), sample(2)));
    QCOMPARE(s.drain(), QStringList{"a L 240101.txt:2 00:02"});
    s.follower->rescan();
    QCOMPARE(s.drain(false), (QStringList{"b L 240101.txt:2 00:02", "c L 240101.txt:2 00:02"}));
    QCOMPARE(s.said.filter(QStringLiteral("limit of watched folders")).size(), 1);
    // A day later too.
    QVERIFY(write(s.path(QStringLiteral("cLog/240102.txt")), sample(0)));
    QCOMPARE(s.drain(), QStringList{});
    s.follower->rescan();
    QCOMPARE(s.drain(false), (QStringList{"c F 240102.txt", "c L 240102.txt:1 00:00"}));
}

void TestFollower::copyFolderRuleIsCaseSensitive()
{
    QVERIFY(quorvane::log::isLogFolder(QStringLiteral("kitchenLog")));
    QVERIFY(!quorvane::log::isLogFolder(QStringLiteral("Log")));
    Scratch s;
    QVERIFY(write(s.path(QStringLiteral("catalog/240101.txt")), sample(1)));
    QVERIFY(write(s.path(QStringLiteral("kitchenLog/240101.txt")), sample(1)));
    QVERIFY(s.start());
    QCOMPARE(s.drain(), (QStringList{"kitchen F 240101.txt", "kitchen L 240101.txt:1 00:01"}));
    QVERIFY(write(s.path(QStringLiteral("backlog/240101.txt")), sample(2)));
    QVERIFY(write(s.path(QStringLiteral("BackLOG/240101.txt")), sample(2)));
    QVERIFY(write(s.path(QStringLiteral("hallLog/240101.txt")), sample(3)));
    QCOMPARE(s.drain(), (QStringList{"hall F 240101.txt", "hall L 240101.txt:1 00:03"}));
}

// A hundred copies with junk (a new monitor's format, say) make a few lines on stderr, not one
// per copy per minute.
void TestFollower::skippedLinesOfManyCopiesAreCounted()
{
    Scratch s;
    for (int n = 0; n < 100; ++n)
        QVERIFY(write(s.path(QStringLiteral("room%1Log/240101.txt").arg(n)), "junk\r\njunk\r\n" + sample(1)));
    QVERIFY(s.start());
    QCOMPARE(s.drain().filter(QStringLiteral(" L ")).size(), 100);
    QVERIFY2(s.said.size() <= 25, qPrintable(s.said.join(u'\n')));
    s.said.clear();
    s.follower->tellSkipped(); // a minute later
    QCOMPARE(s.said.size(), 1);
    QVERIFY2(s.said.first().contains(QStringLiteral("in 90 copies")), qPrintable(s.said.first()));
}

// A folder whose name is not UTF-8 (Latin-1, as a share may give) has no path Qt can give:
// it is told, whether there at start or made later, not left out without a word.
void TestFollower::tellsOfAFolderItCannotName()
{
    Scratch s;
    const QByteArray rooms = QFile::encodeName(s.rooms);
    const QByteArray kitchen = rooms + "/K\xfc"
                                       "cheLog",
                     hall = rooms + "/H\xe4llLog";
    QVERIFY(::mkdir(kitchen.constData(), 0755) == 0);
    QVERIFY(write(s.path(QStringLiteral("cellarLog/240101.txt")), sample(1)));
    QVERIFY(s.start());
    QCOMPARE(s.drain(), (QStringList{"cellar F 240101.txt", "cellar L 240101.txt:1 00:01"}));
    QVERIFY(::mkdir(hall.constData(), 0755) == 0);
    QCOMPARE(s.drain(), QStringList{});
    QVERIFY(write(s.path(QStringLiteral("cellarLog/240101.txt")), sample(2)));
    QCOMPARE(s.drain(), (QStringList{"cellar L 240101.txt:2 00:02"}));
    const QStringList said = s.said.filter(QStringLiteral("is not UTF-8"));
    ::rmdir(kitchen.constData()); // beyond QTemporaryDir's reach
    ::rmdir(hall.constData());
    QCOMPARE(said.size(), 2);
    QVERIFY2(said.first().contains(QStringLiteral("K\uFFFDcheLog")), qPrintable(said.first()));
}

// Watched through its parent, so that its return is seen; the parent's return by the rescan.
void TestFollower::followsACopyGivenDirectly()
{
    Scratch s;
    const QString kitchen = s.path(QStringLiteral("kitchenLog"));
    QVERIFY(write(kitchen + QStringLiteral("/240101.txt"), sample(1)));
    QVERIFY(write(s.path(QStringLiteral("cellarLog/240101.txt")), sample(1)));
    QVERIFY(s.start({kitchen}));
    QCOMPARE(s.drain(), (QStringList{"kitchen F 240101.txt", "kitchen L 240101.txt:1 00:01"}));
    QVERIFY(QDir(kitchen).removeRecursively());
    QCOMPARE(s.drain(), QStringList{});
    QVERIFY(write(kitchen + QStringLiteral("/240101.txt"), sample(2)));
    QCOMPARE(s.drain(), (QStringList{"kitchen F 240101.txt", "kitchen L 240101.txt:1 00:02"}));

    QVERIFY(QDir(s.rooms).removeRecursively());
    QCOMPARE(s.drain(), QStringList{});
    QVERIFY(write(kitchen + QStringLiteral("/240101.txt"), sample(3)));
    QVERIFY(write(s.path(QStringLiteral("cellarLog/240101.txt")), sample(3))); // not asked for
    QCOMPARE(s.drain(), QStringList{});
    s.follower->rescan();
    QCOMPARE(s.drain(false), (QStringList{"kitchen F 240101.txt", "kitchen L 240101.txt:1 00:03"}));
    QCOMPARE(s.follower->copies(), 1);
}

// A share written from another PC sends no file events: shown with an overlay whose lower layer
// is written directly, in a mount namespace of the test's own.
void TestFollower::followsAShareThatSendsNoEvents()
{
    if (!qEnvironmentVariableIsSet("QUORVANE_TEST_IN_NAMESPACE")) {
        const Inside child = runInside({QStringLiteral("-m"), QStringLiteral("--propagation"),
                                        QStringLiteral("private"), QCoreApplication::applicationFilePath(),
                                        QStringLiteral("followsAShareThatSendsNoEvents")},
                                       30000);
        QVERIFY(child.finished);
        const QByteArray &out = child.out;
        if (child.exitCode != 0 && !out.contains("Totals:"))
            QSKIP(qPrintable(QStringLiteral("no mount namespace of the test's own here: %1")
                                 .arg(QString::fromLocal8Bit(out.trimmed()))));
        if (out.contains("SKIP   : TestFollower::followsAShareThatSendsNoEvents"))
            QSKIP(out.mid(out.indexOf("SKIP   :")).split('\n').first().constData());
        QVERIFY2(child.exitCode == 0 && out.contains("PASS   : TestFollower::followsAShareThatSendsNoEvents"),
                 out.constData());
        return;
    }
    QTemporaryDir tmp;
    for (const char *dir : {"lower/kitchenLog", "upper", "work", "merged"})
        QVERIFY(QDir().mkpath(tmp.filePath(QLatin1String(dir))));
    const QString lower = tmp.filePath(QStringLiteral("lower/kitchenLog/240101.txt"));
    QVERIFY(write(lower, sample(1) + sample(2)));
    const QByteArray merged = QFile::encodeName(tmp.filePath(QStringLiteral("merged")));
    const QByteArray layers = QFile::encodeName(QStringLiteral("lowerdir=%1,upperdir=%2,workdir=%3")
                                                    .arg(tmp.filePath(QStringLiteral("lower")),
                                                         tmp.filePath(QStringLiteral("upper")),
                                                         tmp.filePath(QStringLiteral("work"))));
    if (::mount("overlay", merged.constData(), "overlay", 0, layers.constData()) != 0)
        QSKIP(qPrintable(
            QStringLiteral("no overlay mount here: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))));
    const auto unmount = qScopeGuard([&] { ::umount2(merged.constData(), MNT_DETACH); });

    // The condition first: a write below shows in the merged folder, and inotify there says nothing.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    const auto closeWatch = qScopeGuard([&] { ::close(watch); });
    QVERIFY(inotify_add_watch(watch, (merged + "/kitchenLog").constData(),
                              IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE) >= 0);
    QVERIFY(write(lower, sample(3)));
    QFile seen(QString::fromLocal8Bit(merged) + QStringLiteral("/kitchenLog/240101.txt"));
    QVERIFY(seen.open(QIODevice::ReadOnly));
    QCOMPARE(seen.readAll(), sample(1) + sample(2) + sample(3));
    char events[4096];
    if (::read(watch, events, sizeof events) > 0)
        QSKIP("inotify tells of writes to an overlay's lower layer here: the case cannot be shown");

    Scratch s;
    s.rooms = QString::fromLocal8Bit(merged);
    s.lookMs = 100;
    QVERIFY(s.start());
    QCOMPARE(s.drain(), (QStringList{"kitchen F 240101.txt", "kitchen L 240101.txt:1 00:01",
                                     "kitchen L 240101.txt:2 00:02", "kitchen L 240101.txt:3 00:03"}));
    QStringList got;
    QVERIFY(write(lower, sample(4)));
    QTRY_VERIFY_WITH_TIMEOUT((got += s.drain(), got.size() >= 1), 5000);
    QVERIFY(write(lower, sample(5) + sample(6)));
    QTRY_VERIFY_WITH_TIMEOUT((got += s.drain(), got.size() >= 3), 5000);
    // And a new day's file, which the folder's events do not tell of either.
    QVERIFY(write(tmp.filePath(QStringLiteral("lower/kitchenLog/240102.txt")), sample(0)));
    QTRY_VERIFY_WITH_TIMEOUT((got += s.drain(), got.size() >= 5), 5000);
    QCOMPARE(got, (QStringList{"kitchen L 240101.txt:4 00:04", "kitchen L 240101.txt:5 00:05",
                               "kitchen L 240101.txt:6 00:06", "kitchen F 240102.txt",
                               "kitchen L 240102.txt:1 00:00"}));
    QCOMPARE(s.said.filter(QStringLiteral("change without the system telling")).size(), 1);
}

QTEST_GUILESS_MAIN(TestFollower)
#include "tst_follower.moc"

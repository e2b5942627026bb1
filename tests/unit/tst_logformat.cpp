// The log's contract as every program sees it: the names of a copy's files, the day files and
// what is not one, the logged values, and a file read while it grows, is cut or is replaced.

#include "log/growingfile.h"
#include "log/logformat.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// The open of this process: a signal that comes while a file is opened (on a network or FUSE
// file system, where an open waits) is played by failing the next open of the named path with
// EINTR, once.
static const char *interruptNextOpenOf = nullptr;

extern "C" int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = mode_t(va_arg(args, int));
        va_end(args);
    }
    if (interruptNextOpenOf && std::strcmp(path, interruptNextOpenOf) == 0) {
        interruptNextOpenOf = nullptr;
        errno = EINTR;
        return -1;
    }
    using Real = int (*)(const char *, int, ...);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "open"));
    return real(path, flags, mode);
}

using namespace quorvane;
using Look = log::GrowingFile::Look;

Q_DECLARE_METATYPE(Look)

class TestLogFormat : public QObject {
    Q_OBJECT

private slots:
    void namesCopyFiles_data();
    void namesCopyFiles();
    void namesDays_data();
    void namesDays();
    void tellsDayFilesFromOthers_data();
    void tellsDayFilesFromOthers();
    void listsOnlyDayFiles();
    void listsTheLoggedValues();
    void followsAGrowingFile_data();
    void followsAGrowingFile();
    void resumesFromAPosition_data();
    void resumesFromAPosition();
    void passesOverAnOverlongLine();
    void readsNoPipe();
    void opensThroughASignal();
};

void TestLogFormat::namesCopyFiles_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("copy"); // empty: no copy's folder

    QTest::newRow("a copy") << "Monitor1Log"
                            << "Monitor1";
    QTest::newRow("one character") << "aLog"
                                   << "a";
    QTest::newRow("no name") << "Log"
                             << "";
    QTest::newRow("case as written") << "kitchenlog"
                                     << "";
    QTest::newRow("Log not at the end") << "LogBook"
                                        << "";
    QTest::newRow("a name with blanks") << "Living room Log"
                                        << "Living room ";
}

void TestLogFormat::namesCopyFiles()
{
    QFETCH(QString, folder);
    QFETCH(QString, copy);
    QCOMPARE(log::copyOfLogFolder(folder), copy);
    QCOMPARE(log::isLogFolder(folder), !copy.isEmpty());
    if (!copy.isEmpty()) {
        QCOMPARE(log::logFolderName(copy), folder);
        QCOMPARE(log::settingsFileName(copy), copy + QStringLiteral(".ini"));
    }
}

void TestLogFormat::namesDays_data()
{
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QDate>("readBack"); // the century is the log's

    QTest::newRow("ordinary") << QDate(2024, 3, 15) << "240315.txt" << QDate(2024, 3, 15);
    QTest::newRow("year 2000") << QDate(2000, 1, 2) << "000102.txt" << QDate(2000, 1, 2);
    QTest::newRow("end of a century year") << QDate(1999, 12, 31) << "991231.txt" << QDate(2099, 12, 31);
    QTest::newRow("single-digit year") << QDate(2009, 10, 5) << "091005.txt" << QDate(2009, 10, 5);
    QTest::newRow("leap day") << QDate(2024, 2, 29) << "240229.txt" << QDate(2024, 2, 29);
}

void TestLogFormat::namesDays()
{
    QFETCH(QDate, date);
    QFETCH(QString, name);
    QFETCH(QDate, readBack);
    QCOMPARE(log::logFileName(date), name);
    QCOMPARE(log::dateOfLogName(name), readBack);
    QVERIFY(log::isLogFileName(name));
}

void TestLogFormat::tellsDayFilesFromOthers_data()
{
    QTest::addColumn<QString>("name");

    QTest::newRow("a readme of six letters") << "readme.txt";
    QTest::newRow("no such day") << "240231.txt";
    QTest::newRow("month 13") << "241301.txt";
    QTest::newRow("day 0") << "240300.txt";
    QTest::newRow("seven digits") << "2403151.txt";
    QTest::newRow("five digits") << "24031.txt";
    QTest::newRow("another ending") << "240315.TXT";
    QTest::newRow("a copy kept aside") << "240315.txt.bak";
    QTest::newRow("a blank") << " 40315.txt";
    QTest::newRow("a sign") << "+40315.txt";
    QTest::newRow("digits of another script")
        << QString::fromUtf8("\u0662\u0664\u0660\u0663\u0661\u0665.txt");
    QTest::newRow("empty") << "";
}

void TestLogFormat::tellsDayFilesFromOthers()
{
    QFETCH(QString, name);
    QVERIFY(!log::isLogFileName(name));
    QVERIFY(!log::dateOfLogName(name).isValid());
}

void TestLogFormat::listsOnlyDayFiles()
{
    QTemporaryDir tmp;
    for (const char *name : {"240316.txt", "readme.txt", "240315.txt", "240231.txt", "notes.txt"}) {
        QFile f(tmp.filePath(QLatin1String(name)));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QVERIFY(QDir(tmp.path()).mkdir(QStringLiteral("240317.txt"))); // a folder is no day file
    QCOMPARE(log::logFiles(tmp.path()),
             QStringList({QStringLiteral("240315.txt"), QStringLiteral("240316.txt")}));
}

void TestLogFormat::listsTheLoggedValues()
{
    // The order is the line's; the names are what the bridge's messages and the trend's CSV call them.
    QStringList names;
    for (const log::LoggedValue &value : log::LoggedValues)
        names << value.name;
    QCOMPARE(names, QStringList({"temperature", "temperature_low", "temperature_high", "humidity",
                                 "humidity_low", "humidity_high"}));
    for (std::size_t i = 0; i < log::LoggedValueCount; ++i) {
        QCOMPARE(log::LoggedValues[i].setPoint, i % 3 != 0);
        QCOMPARE(log::LoggedValues[i].quantity, i < 3 ? &log::Temperature : &log::Humidity);
    }
    QCOMPARE(QString::fromUtf8(log::Temperature.unit), QString::fromUtf8("\u00b0C"));
    QCOMPARE(QString::fromUtf8(log::Humidity.unit), QStringLiteral("%"));
    QCOMPARE(QString::fromUtf8(log::Humidity.label), QStringLiteral("%RH"));
}

namespace {

void write(const QString &path, const QByteArray &bytes, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile f(path);
    QVERIFY(f.open(mode));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Reads on to the file's end and gives the lines taken.
QList<QByteArray> readOn(log::GrowingFile &file)
{
    QList<QByteArray> lines;
    while (file.read(5) > 0) // a few bytes at a time: lines cross the reads
        while (const auto line = file.nextLine())
            lines << line->text.toByteArray();
    return lines;
}

} // namespace

void TestLogFormat::followsAGrowingFile_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Look>("look");
    QTest::addColumn<QList<QByteArray>>("then");

    const QByteArray day = "\"12:00\",1\r\n\"12:01\",2\r\n\"12:0";
    QTest::newRow("grows, the unfinished line with it")
        << day << "append" << QByteArray("2\",3\r\n\"12:03\",4\r\n") << Look::Readable
        << QList<QByteArray>{"\"12:02\",3\r", "\"12:03\",4\r"};
    QTest::newRow("does not grow") << day << "append" << QByteArray() << Look::Readable
                                   << QList<QByteArray>{};
    QTest::newRow("cut shorter") << day << "cut" << QByteArray("\"12:00\",1\r\n") << Look::Shorter
                                 << QList<QByteArray>{};
    QTest::newRow("cut to nothing") << day << "cut" << QByteArray() << Look::Shorter << QList<QByteArray>{};
    QTest::newRow("written over in place, longer")
        << day << "cut" << QByteArray("\"13:00\",9\r\n\"13:01\",9\r\n\"13:02\",9\r\n\"13:03\",9\r\n")
        << Look::WrittenOver << QList<QByteArray>{};
    QTest::newRow("replaced under its name") << day << "replace" << day + "2\",3\r\n"
                                             << Look::Replaced << QList<QByteArray>{};
    QTest::newRow("removed") << day << "remove" << QByteArray() << Look::Missing << QList<QByteArray>{};
}

void TestLogFormat::followsAGrowingFile()
{
    QFETCH(QByteArray, first);
    QFETCH(QString, change);
    QFETCH(QByteArray, bytes);
    QFETCH(Look, look);
    QFETCH(QList<QByteArray>, then);

    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("240315.txt"));
    write(path, first);
    log::GrowingFile file;
    file.reset(path);
    QCOMPARE(file.open(), Look::Readable);
    QCOMPARE(readOn(file), QList<QByteArray>({"\"12:00\",1\r", "\"12:01\",2\r"}));
    QCOMPARE(file.held(), QByteArrayView("\"12:0"));
    QCOMPARE(file.end(), first.size() - 5);
    file.close();

    if (change == QLatin1String("append")) {
        write(path, bytes, QIODevice::Append);
    } else if (change == QLatin1String("cut")) {
        write(path, bytes, QIODevice::WriteOnly | QIODevice::Truncate); // the same inode
    } else if (change == QLatin1String("replace")) {
        write(path + QStringLiteral(".new"), bytes);
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::rename(path + QStringLiteral(".new"), path));
    } else if (change == QLatin1String("remove")) {
        QVERIFY(QFile::remove(path));
    }
    QCOMPARE(file.open(), look);
    if (look == Look::Readable)
        QCOMPARE(readOn(file), then);
}

void TestLogFormat::resumesFromAPosition_data()
{
    QTest::addColumn<qint64>("at");
    QTest::addColumn<Look>("look");
    QTest::addColumn<QList<QByteArray>>("lines");

    QTest::newRow("at the start") << qint64(0) << Look::Readable << QList<QByteArray>{"a", "bb", "c"};
    QTest::newRow("after a line") << qint64(2) << Look::Readable << QList<QByteArray>{"bb", "c"};
    QTest::newRow("inside a line") << qint64(3) << Look::WrittenOver << QList<QByteArray>{};
    QTest::newRow("at the end") << qint64(7) << Look::Readable << QList<QByteArray>{};
    // Shorter than the position, and its identity was never known: not the file it was taken in.
    QTest::newRow("past the end") << qint64(8) << Look::Replaced << QList<QByteArray>{};
}

// A position kept from an earlier run has no bytes read before it: it must still follow a line end.
void TestLogFormat::resumesFromAPosition()
{
    QFETCH(qint64, at);
    QFETCH(Look, look);
    QFETCH(QList<QByteArray>, lines);

    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("240315.txt"));
    write(path, "a\nbb\nc\n");
    log::GrowingFile file;
    file.reset(path, at);
    QCOMPARE(file.open(), look);
    if (look != Look::Readable)
        return;
    QVERIFY(file.identity().known()); // taken from the file
    QCOMPARE(readOn(file), lines);
    QCOMPARE(file.end(), 7);

    // Known by its identity from then on: another file under the name is not read on.
    write(path + QStringLiteral(".new"), "a\nbb\nc\nd\n");
    QVERIFY(::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(),
                     QFile::encodeName(path).constData()) == 0);
    QCOMPARE(file.open(), Look::Replaced);
    QCOMPARE(file.found().inode == file.identity().inode, false);
}

void TestLogFormat::passesOverAnOverlongLine()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("240315.txt"));
    write(path, "a\n" + QByteArray(1000, 'x'));
    log::GrowingFile file;
    file.reset(path);
    QCOMPARE(file.open(), Look::Readable);
    QVERIFY(file.read(4096) > 0);
    QCOMPARE(file.nextLine()->text, QByteArrayView("a"));
    QVERIFY(!file.nextLine());
    QCOMPARE(file.held().size(), 1000);
    file.passOver(); // not held, however long it grows
    QCOMPARE(file.held().size(), 0);
    write(path, QByteArray(5000, 'y') + "\nb\n", QIODevice::Append);
    QCOMPARE(file.open(), Look::Readable);
    qsizetype most = 0;
    while (file.read(700) > 0 && !file.nextLine())
        most = std::max(most, file.held().size());
    QCOMPARE(most, 0);
    // The line passed over was given when its end came (above); the next is whole.
    QCOMPARE(file.end(), 2 + 1000 + 5000 + 1);
    QVERIFY(file.read(4096) >= 0);
    const auto b = file.nextLine();
    QVERIFY(b && !b->passedOver);
    QCOMPARE(b->text, QByteArrayView("b"));
}

void TestLogFormat::readsNoPipe()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("240315.txt"));
    QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    // Opening a pipe is not harmless: a writer waiting in its open goes on, and dies on its first
    // write once the reader has closed it again. (A serial device, opened, is reset.)
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    QVERIFY(::inotify_add_watch(watch, QFile::encodeName(path).constData(), IN_OPEN) >= 0);
    log::GrowingFile file;
    file.reset(path);
    QCOMPARE(file.open(), Look::NotPlain); // and it did not hang
    char events[4096];
    const ssize_t opened = ::read(watch, events, sizeof events);
    ::close(watch);
    QVERIFY2(opened < 0, "the pipe was opened");
}

void TestLogFormat::opensThroughASignal()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("240315.txt"));
    write(path, "a\nbb\n");
    const QByteArray name = QFile::encodeName(path);
    log::GrowingFile file;
    file.reset(path);
    interruptNextOpenOf = name.constData();
    // Not a file that cannot be read: the trend would show the day as unreadable until it changes.
    QCOMPARE(file.open(), Look::Readable);
    QVERIFY(!interruptNextOpenOf); // the open was interrupted
    QCOMPARE(readOn(file), QList<QByteArray>({"a", "bb"}));
}

QTEST_GUILESS_MAIN(TestLogFormat)
#include "tst_logformat.moc"

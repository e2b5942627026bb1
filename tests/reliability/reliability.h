#pragma once
// What the reliability suites share: process figures from /proc, the monitor's executable in a
// folder of its own with a settings file and a com link, and the log line check.

#include "../memoryfigures.h"
#include "log/logformat.h"
#include "../pty/devsim.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <QProcess>

#include <csignal>
#include <ctime>

#include <sys/prctl.h>

namespace reliability
{

using ::MemoryFiguresHold;

inline QString programFromEnvironment(const char *variable)
{
    const QString path = qEnvironmentVariable(variable);
    return QFileInfo(path).isExecutable() ? path : QString();
}

// A figure from the long runs; the CI runs use the defaults.
inline int countFromEnvironment(const char *variable, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(variable, &ok);
    return ok && value > 0 ? value : fallback;
}

// One "Vm..." line of /proc/<pid>/status in KiB; -1 when the process is gone.
inline qint64 statusKiB(const QString &pid, const char *field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}
inline qint64 selfKiB(const char *field)
{
    return statusKiB(QStringLiteral("self"), field);
}

inline int openDescriptors(const QString &pid = QStringLiteral("self"))
{
    return static_cast<int>(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                                .size());
}

inline qint64 processorMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A program the test starts dies with the test, even when the test is killed or aborts on a
// timeout: a monitor left behind would go on sampling for good.
inline void endWithTest(QProcess &process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Settings line 1 (ComPort, Baud, DevPass, STime, application code, LogFlag) and the labels.
inline QByteArray settingsText(int sTime, bool logging = true)
{
    return "1,\"9600\",\"-\"," + QByteArray::number(sTime) + ",\"KVRT250\"," + (logging ? "1" : "0") +
           "\r\n\"Temp\",\"Hum\",\"MyLabel3:\",\"MyLabel4:\"\r\n";
}

// A sample line of the daily log, CR LF included: "hh:mm" and a number for each logged value.
inline const QRegularExpression &logLinePattern()
{
    static const QRegularExpression re(
        QStringLiteral(R"(^"\d\d:\d\d"(,-?\d+(\.\d+)?(e[-+]\d+)?){%1}\r\n$)").arg(quorvane::log::LoggedValueCount));
    return re;
}

// Every line of every day file in the log folder; whole lines end in CR LF, a torn last line
// shows as a line without it.
inline QList<QByteArray> logLines(const QString &logFolder)
{
    QList<QByteArray> lines;
    const QDir dir(logFolder);
    for (const QString &name : dir.entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name)) {
        const QByteArray content = readFile(dir.filePath(name));
        qsizetype start = 0;
        while (start < content.size()) {
            const qsizetype nl = content.indexOf('\n', start);
            const qsizetype end = nl < 0 ? content.size() : nl + 1;
            lines << content.mid(start, end - start);
            start = end;
        }
    }
    return lines;
}

// The monitor copied into a folder of its own under a name of its own, with its settings file;
// the simulator's link becomes its com1.
struct MonitorCopy {
    QString folder;
    QString name;
    [[nodiscard]] QString executable() const { return QDir(folder).filePath(name); }
    [[nodiscard]] QString settingsPath() const { return executable() + QStringLiteral(".ini"); }
    [[nodiscard]] QString logFolder() const { return executable() + QStringLiteral("Log"); }
    [[nodiscard]] QString comLink() const { return QDir(folder).filePath(QStringLiteral("com1")); }

    bool install(const QString &program, const QByteArray &settings)
    {
        QFile::remove(executable());
        return QFile::copy(program, executable()) &&
               QFile::setPermissions(executable(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) &&
               writeFile(settingsPath(), settings);
    }
};

} // namespace reliability

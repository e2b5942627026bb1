#pragma once
// What the reliability suites share: process figures from /proc, the monitor's executable in a
// folder of its own with a settings file and a com link.

#include "../pty/devsim.h"
#include "support/memoryfigures.h"
#include "support/monitorfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <QProcess>

#include <csignal>
#include <ctime>

#include <sys/prctl.h>

namespace reliability {

using ::MemoryFiguresHold;
using namespace support;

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
        return installProgram(program, executable()) && writeFile(settingsPath(), settings);
    }

    // Runs the copy as a process of its own that dies with the test, its output passed through.
    bool start(QProcess &process) const
    {
        process.setProgram(executable());
        endWithTest(process);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start();
        return process.waitForStarted(5000);
    }
};

} // namespace reliability

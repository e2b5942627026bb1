#pragma once
// Why a port did not open, in the user's words. The status line keeps its short texts; the
// explanation goes beside it, so it carries what the user needs to act: which device, which
// program holds it, which group to join.

#include <QString>
#include <QStringList>

namespace quorvane::link {

enum class OpenCause {
    Unknown,      // nothing known beyond the error number
    NoDevice,     // no com<n> link and no /dev/ttyS<n-1>, or the device went away
    DanglingLink, // com<n> names something that is not there (adapter unplugged)
    Busy,         // another program or copy holds it
    NoPermission, // this user may not open it
    NotSerial,    // it opened as a file but takes no line settings
    Other,
};

// How the holder of a busy device was told.
enum class HolderSeen {
    LockFile,   // the lock file QSerialPort and the uucp tools write
    Flock,      // a flock() on the device (picocom and others)
    OpenDevice, // it has the device open, without a lock we could see
};

struct PortProblem {
    OpenCause cause = OpenCause::Unknown;
    int portNumber = 0;
    QString linkFolder; // where the program looks for com<n> links
    QString linkPath;   // <folder>/com<n> when the number went through a link
    QString linkTarget; // what that link says
    QString devicePath; // the device that was to be opened
    QString systemText; // the port library's own words
    qint64 lockPid = 0; // the holder; 0 when it could not be told
    QString lockProgram;
    QString lockFile;
    HolderSeen lockSeen = HolderSeen::LockFile;
    QString deviceGroup;        // the group the device belongs to
    QStringList availablePorts; // the serial ports there are, for "no such device"
};

// The explanation for an error number, with the problem's details where there are any.
[[nodiscard]] QString explainPortError(int number, const PortProblem &problem);

// Who holds a device, from the lock file QSerialPort writes (pid, program, host; one a line).
struct LockHolder {
    QString file;
    qint64 pid = 0;
    QString program;
    HolderSeen seen = HolderSeen::LockFile;
};
[[nodiscard]] LockHolder lockHolder(const QString &devicePath,
                                    const QStringList &lockFolders = {QStringLiteral("/run/lock"),
                                                                      QStringLiteral("/var/lock")});

// The process with a flock on the device, from /proc/locks alone: the device is not opened (an
// open raises the modem lines of a serial device whoever holds it). This process counts too:
// another port object is another holder.
[[nodiscard]] LockHolder flockHolder(const QString &devicePath);

// Who holds a device that left no lock file: its flock holder, else another process with the
// device open among those whose descriptors this user may see. The look through the processes
// never enters the file systems their descriptors lie on, and gives up after `budgetMs`.
[[nodiscard]] LockHolder deviceHolder(const QString &devicePath, int budgetMs = 250);

// Who holds a busy device, as the user is told: the process its lock file names while that
// process still has the device open, else what deviceHolder() sees, else a live process's lock
// file alone. A lock file naming a process that is gone is no holder.
[[nodiscard]] LockHolder busyHolder(const QString &devicePath,
                                    const QStringList &lockFolders = {QStringLiteral("/run/lock"),
                                                                      QStringLiteral("/var/lock")},
                                    int budgetMs = 250);

// The name of the group that owns the file, or an empty text.
[[nodiscard]] QString fileGroup(const QString &path);

} // namespace quorvane::link

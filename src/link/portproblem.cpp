#include "link/portproblem.h"

#include "link/serialport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace quorvane::link {

namespace {

QString portsThereAre(const QStringList &ports)
{
    if (ports.isEmpty())
        return QStringLiteral("This computer shows no serial ports at all: is the adapter plugged in?");
    return QStringLiteral("Serial ports on this computer: ") + ports.join(QStringLiteral(", ")) +
           QStringLiteral(".");
}

QString linkAdvice(const PortProblem &p)
{
    QString link = p.linkPath;
    if (link.isEmpty()) {
        link = QStringLiteral("com%1").arg(p.portNumber);
        if (!p.linkFolder.isEmpty())
            link = p.linkFolder + QLatin1Char('/') + link;
    }
    return QStringLiteral("Point the link at the adapter: ln -sf /dev/serial/by-id/NAME %1 "
                          "(the COM box in Set lists the names).")
        .arg(link);
}

QString byNumber(int number, const QString &systemText)
{
    const QString words =
        systemText.isEmpty() ? QString() : QStringLiteral(" (") + systemText + QLatin1Char(')');
    switch (number) {
    case InvalidPropertyValue:
        return QStringLiteral("The baud rate in Set does not make usable line settings.");
    case InvalidPortNumber:
        return QStringLiteral("There is no device behind this port number.");
    case PortAlreadyOpen:
        return QStringLiteral("Another program, or another copy of this one, holds the port.");
    case PermissionDenied:
        return QStringLiteral("You may not open the device") + words + QStringLiteral(".");
    case PortNotOpen:
        return QStringLiteral("The port closed: the device went away.");
    case CannotSetCommState:
        return QStringLiteral("The device refused the line settings") + words + QStringLiteral(".");
    case WriteFailed:
        return QStringLiteral("The device did not take all the bytes sent") + words +
               QStringLiteral(": the adapter went away, or the line is stuck.");
    default:
        return QStringLiteral("The port could not be used") + words + QStringLiteral(".");
    }
}

} // namespace

QString explainPortError(int number, const PortProblem &p)
{
    const QString device = p.devicePath;
    switch (p.cause) {
    case OpenCause::Unknown:
        return byNumber(number, p.systemText);
    case OpenCause::NoDevice: {
        QString head;
        if (!p.linkPath.isEmpty())
            head = QStringLiteral("%1 leads to %2, which is not there now.").arg(p.linkPath, device);
        else if (!device.isEmpty())
            head = QStringLiteral("There is no %1: without a com%2 link beside the program, COM %2 means %1.")
                       .arg(device)
                       .arg(p.portNumber);
        else
            head = QStringLiteral("There is no device for COM %1.").arg(p.portNumber);
        return head + QLatin1Char('\n') + portsThereAre(p.availablePorts) + QLatin1Char('\n') + linkAdvice(p);
    }
    case OpenCause::DanglingLink:
        return QStringLiteral("%1 points to %2, which does not exist: the adapter is unplugged or now has "
                              "another name.\n")
                   .arg(p.linkPath, p.linkTarget) +
               portsThereAre(p.availablePorts) + QLatin1Char('\n') + linkAdvice(p);
    case OpenCause::Busy: {
        QString head = QStringLiteral("%1 is held by another program").arg(device);
        if (p.lockPid > 0) {
            head += QStringLiteral(": process %1").arg(p.lockPid);
            if (!p.lockProgram.isEmpty())
                head += QStringLiteral(" (%1)").arg(p.lockProgram);
            switch (p.lockSeen) {
            case HolderSeen::LockFile:
                head += QStringLiteral(", as its lock file %1 says.").arg(p.lockFile);
                break;
            case HolderSeen::Flock:
                head += QStringLiteral(", which has locked it.");
                break;
            case HolderSeen::OpenDevice:
                head += QStringLiteral(" has it open.");
                break;
            }
            head += QStringLiteral("\nClose that program, or stop the other copy.");
        } else {
            head += QStringLiteral(", which left no lock file.\n`fuser -v %1` names it.").arg(device);
        }
        return head;
    }
    case OpenCause::NoPermission: {
        QString text = QStringLiteral("You may not open %1").arg(device);
        if (p.deviceGroup.isEmpty() || p.deviceGroup == QLatin1String("root"))
            return text + QStringLiteral(": only its owner may. Ask whoever runs this computer for access.");
        return text + QStringLiteral(": it belongs to the group %1, and you are not in it.\n"
                                     "Add yourself, then log out and in again: sudo adduser $USER %1")
                          .arg(p.deviceGroup);
    }
    case OpenCause::NotSerial: {
        QString text = QStringLiteral("%1 is not a serial port").arg(device);
        if (!p.systemText.isEmpty())
            text += QStringLiteral(" (") + p.systemText + QLatin1Char(')');
        text += QStringLiteral(".");
        if (!p.linkPath.isEmpty())
            text += QLatin1Char('\n') + linkAdvice(p);
        return text;
    }
    case OpenCause::Other:
        break;
    }
    return QStringLiteral("%1 could not be opened").arg(device) +
           (p.systemText.isEmpty() ? QString() : QStringLiteral(": ") + p.systemText) + QLatin1Char('.');
}

LockHolder lockHolder(const QString &devicePath, const QStringList &lockFolders)
{
    // QSerialPort names the lock after the device with /dev/ cut off and other slashes made
    // underscores: /dev/pts/3 locks LCK..pts_3.
    QString name = devicePath;
    if (name.startsWith(QLatin1String("/dev/")))
        name = name.mid(5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const QString &folder : lockFolders) {
        QFile file(folder + QStringLiteral("/LCK..") + name);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.read(4096).split('\n');
        LockHolder holder;
        holder.file = file.fileName();
        // Older tools write the pid as ten right-aligned digits, QLockFile as a plain line.
        holder.pid = lines.value(0).trimmed().toLongLong();
        holder.program = QString::fromUtf8(lines.value(1).trimmed());
        return holder;
    }
    return {};
}

namespace {

QString programOf(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(comm.readAll().trimmed());
}

// A flock on the device node in /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:1b:5 0 EOF",
// the file given as the major and minor of its file system in hex and its inode. Only flock
// locks stand in the port's way; record locks (fcntl) on a device do not.
qint64 lockingPid(const struct stat &node)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray file = QByteArray::number(major(node.st_dev), 16).rightJustified(2, '0') + ':' +
                            QByteArray::number(minor(node.st_dev), 16).rightJustified(2, '0') + ':' +
                            QByteArray::number(quint64(node.st_ino));
    for (const QByteArray &line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Waiters show as "1: -> FLOCK ..." and hold nothing.
        if (fields.size() < 6 || fields[1] != "FLOCK" || fields[5] != file)
            continue;
        const qint64 pid = fields[4].toLongLong();
        if (pid > 0)
            return pid;
    }
    return 0;
}

// Whether a process's descriptor, /proc/<pid>/fd/<n>, is on the device. The descriptor is read
// as the path it names, which asks nothing of the file system the file lies on: following it
// (stat) into a hung network mount would hang the window with it. Only a node under /dev, where
// device nodes live, is followed, for the same device under another name.
bool onDevice(const QByteArray &descriptor, const QByteArray &devicePath, const struct stat &node)
{
    char target[PATH_MAX];
    const ssize_t n = ::readlink(descriptor.constData(), target, sizeof target - 1);
    if (n <= 0)
        return false;
    const QByteArrayView named(target, n);
    if (named == devicePath)
        return true;
    struct stat st {};
    return named.startsWith("/dev/") && ::stat(descriptor.constData(), &st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == node.st_rdev;
}

enum class Holds { Yes, No, CannotTell };

// Whether the process has a descriptor on the device. Another user's process keeps its
// descriptors to itself, and a look that runs out of time has not seen them all.
Holds holdsDevice(long pid, const QByteArray &devicePath, const struct stat &node, const QElapsedTimer &spent,
                  int budgetMs)
{
    const QByteArray folder = "/proc/" + QByteArray::number(qint64(pid)) + "/fd";
    DIR *fds = ::opendir(folder.constData());
    if (!fds)
        return errno == ENOENT ? Holds::No : Holds::CannotTell;
    Holds holds = Holds::No;
    while (const dirent *fd = ::readdir(fds)) {
        if (fd->d_name[0] != '.' && onDevice(folder + '/' + fd->d_name, devicePath, node)) {
            holds = Holds::Yes;
            break;
        }
        if (spent.elapsed() > budgetMs) {
            holds = Holds::CannotTell;
            break;
        }
    }
    ::closedir(fds);
    return holds;
}

// Another process with a descriptor on the same device. Only processes whose descriptors this
// user may read are seen; this one is left out, its own descriptor is no holder.
qint64 openingPid(const QByteArray &devicePath, const struct stat &node, int budgetMs)
{
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return 0;
    QElapsedTimer spent;
    spent.start();
    const long self = static_cast<long>(::getpid());
    qint64 found = 0;
    while (const dirent *entry = ::readdir(proc)) {
        if (spent.elapsed() > budgetMs)
            break;
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self)
            continue;
        if (holdsDevice(pid, devicePath, node, spent, budgetMs) == Holds::Yes) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

bool isRunning(qint64 pid)
{
    return pid > 0 && pid <= INT_MAX && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

bool deviceNode(const QString &devicePath, struct stat &node)
{
    return ::stat(QFile::encodeName(devicePath).constData(), &node) == 0 && S_ISCHR(node.st_mode);
}

} // namespace

LockHolder flockHolder(const QString &devicePath)
{
    struct stat node {};
    if (!deviceNode(devicePath, node))
        return {};
    LockHolder holder;
    holder.seen = HolderSeen::Flock;
    holder.pid = lockingPid(node);
    if (holder.pid == 0)
        return {};
    holder.program = programOf(holder.pid);
    return holder;
}

LockHolder deviceHolder(const QString &devicePath, int budgetMs)
{
    LockHolder holder = flockHolder(devicePath);
    struct stat node {};
    if (holder.pid != 0 || !deviceNode(devicePath, node))
        return holder;
    holder.seen = HolderSeen::OpenDevice;
    holder.pid = openingPid(QFile::encodeName(devicePath), node, budgetMs);
    if (holder.pid == 0)
        return {};
    holder.program = programOf(holder.pid);
    return holder;
}

LockHolder busyHolder(const QString &devicePath, const QStringList &lockFolders, int budgetMs)
{
    // A lock file outlives a program that was killed or crashed, its pid can since belong to
    // another process, and its device name to another adapter or pseudo-terminal. It names the
    // holder only while that process still has the device open, or keeps its descriptors from us.
    // One budget for both looks: they run on the window's thread.
    QElapsedTimer spent;
    spent.start();
    const LockHolder written = lockHolder(devicePath, lockFolders);
    struct stat node {};
    if (isRunning(written.pid) &&
        (!deviceNode(devicePath, node) ||
         holdsDevice(long(written.pid), QFile::encodeName(devicePath), node, spent, budgetMs) != Holds::No))
        return written;
    const LockHolder seen = deviceHolder(devicePath, int(qMax<qint64>(0, budgetMs - spent.elapsed())));
    if (seen.pid != 0 || !isRunning(written.pid))
        return seen;
    // Nobody else holds it: the live process's lock file alone is what keeps the port shut.
    return written;
}

QString fileGroup(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    if (const struct group *g = ::getgrgid(st.st_gid))
        return QString::fromLocal8Bit(g->gr_name);
    return QString::number(st.st_gid);
}

} // namespace quorvane::link

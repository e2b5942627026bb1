#include "ledger.h"

#include "log/logformat.h"

#include "say.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace quorvane::bridge {

namespace {

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

Ledger::Ledger(QString dir, QObject *parent) : QObject(parent), m_dir(std::move(dir))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &Ledger::handOff);
    m_worker = std::thread([this] { work(); });
}

Ledger::~Ledger()
{
    flush(m_stuck ? 0 : 5000); // a stop has waited for a stuck disk already
    {
        const std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_one();
    m_worker.join();
    if (m_lock >= 0)
        ::close(m_lock); // and with it the lock
}

bool Ledger::open(QString *error)
{
    if (!QDir().mkpath(m_dir)) {
        *error = QStringLiteral("cannot create the state folder %1").arg(m_dir);
        return false;
    }
    const QByteArray lockPath = QFile::encodeName(QDir(m_dir).filePath(QStringLiteral("lock")));
    // Not through a link: the process id written into it would overwrite another file.
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = QStringLiteral("cannot open the lock file %1: %2").arg(QFile::decodeName(lockPath), errnoText());
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        const QString why = errnoText();
        char pid[32] = {};
        const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
        ::close(fd);
        const QByteArray holder = QByteArray(pid, n > 0 ? int(n) : 0).trimmed();
        if (held)
            *error = QStringLiteral("the state folder %1 is in use by another bridge (process %2); "
                                    "give each bridge a state folder of its own")
                         .arg(m_dir, holder.isEmpty() ? QStringLiteral("unknown") : QString::fromLatin1(holder));
        else
            *error = QStringLiteral("cannot lock the state folder %1: %2").arg(m_dir, why);
        return false;
    }
    // The holder's process id, for the message a second bridge gives.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) != pid.size()) {
        // The lock holds all the same; only the message a second bridge gives is poorer.
    }
    m_lock = fd;
    return true;
}

// A file name holds 255 bytes, and so may a copy's folder name; the temporary file adds its
// ending. A name too long for it is cut, and a hash of the whole keeps it apart from the others
// that begin alike; a name that fits keeps the file it always had.
QString Ledger::pathOf(const QString &name) const
{
    constexpr qsizetype MaxBytes = 255 - 10; // ".state.new"
    QString base = name;
    if (QFile::encodeName(base).size() > MaxBytes) {
        while (QFile::encodeName(base).size() > MaxBytes - 17)
            base.chop(base.size() >= 2 && base.at(base.size() - 1).isLowSurrogate() ? 2 : 1);
        base += u'~' + QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
    }
    return QDir(m_dir).filePath(base + QStringLiteral(".state"));
}

QByteArray Ledger::format(const Position &p)
{
    return QStringLiteral("%1 %2 %3 %4 %5\n").arg(p.file).arg(p.end).arg(p.line).arg(p.device).arg(p.inode).toLatin1();
}

bool Ledger::parse(const QByteArray &text, Position *position)
{
    if (!text.endsWith('\n'))
        return false; // a file cut short
    const QList<QByteArray> fields = text.trimmed().split(' ');
    // Three fields: written before files were known by identity; the file is taken as it is.
    if ((fields.size() != 3 && fields.size() != 5) || !log::isLogFileName(QString::fromLatin1(fields[0])))
        return false;
    Position p;
    p.file = QString::fromLatin1(fields[0]);
    bool ok[4] = {false, false, true, true};
    p.end = fields[1].toLongLong(&ok[0]);
    p.line = fields[2].toInt(&ok[1]);
    if (fields.size() == 5) {
        p.device = fields[3].toULongLong(&ok[2]);
        p.inode = fields[4].toULongLong(&ok[3]);
    }
    if (!ok[0] || !ok[1] || !ok[2] || !ok[3] || p.end < 0 || p.line < 0 || (p.line == 0) != (p.end == 0))
        return false;
    *position = p;
    return true;
}

Ledger::Loaded Ledger::load(const QString &name, Position *position, QString *keptAs)
{
    const QString path = pathOf(name);
    QFile file(path);
    if (!file.exists())
        return Loaded::Nothing;
    // Only a plain file: opening a pipe put in its place would wait for a writer for good.
    if (QFileInfo(path).isFile() && file.open(QIODevice::ReadOnly) && parse(file.read(4096), position))
        return Loaded::Position;
    file.close();
    // Aside under a name no later failure reuses.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyMMdd-HHmmss"));
    QString aside = path + QStringLiteral(".unreadable-") + stamp;
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = path + QStringLiteral(".unreadable-%1-%2").arg(stamp).arg(n);
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) != 0)
        aside.clear();
    if (keptAs)
        *keptAs = aside;
    return Loaded::Unreadable;
}

void Ledger::save(const QString &name, const Position &position)
{
    m_pending.insert(name, position);
    if (m_timer.isActive())
        return;
    // The first change after a quiet second goes at once: a bridge killed soon after it
    // started still keeps some progress. The rest wait for the end of the second.
    const qint64 since = m_lastHandOff.isValid() ? m_lastHandOff.elapsed() : 1000;
    if (since >= 1000)
        handOff();
    else
        m_timer.start(int(1000 - since));
}

void Ledger::handOff()
{
    m_timer.stop();
    if (m_pending.isEmpty())
        return;
    m_lastHandOff.start();
    {
        const std::lock_guard lock(m_mutex);
        for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it)
            m_queued.insert(it.key(), it.value());
    }
    m_pending.clear();
    m_wake.notify_one();
}

bool Ledger::flush(int timeoutMs)
{
    handOff();
    std::unique_lock lock(m_mutex);
    m_stuck = !m_idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_queued.isEmpty() && !m_busy; });
    return !m_stuck;
}

// Off the event loop: a sync can take the disk's time, hundreds of milliseconds on a busy one,
// and nothing else should wait for it. Positions that arrive meanwhile replace the queued ones.
void Ledger::work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_quit || !m_queued.isEmpty(); });
        if (m_queued.isEmpty())
            return; // and m_quit
        const QHash<QString, Position> batch = std::exchange(m_queued, {});
        m_busy = true;
        lock.unlock();
        const QHash<QString, Position> failed = write(batch);
        lock.lock();
        for (auto it = failed.cbegin(); it != failed.cend(); ++it)
            if (!m_queued.contains(it.key()))
                m_queued.insert(it.key(), it.value());
        m_busy = false;
        m_idle.notify_all();
        if (!failed.isEmpty()) {
            // A full disk may have room in a while; a bridge stopping does not wait for it.
            if (m_quit || m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_quit; }))
                return;
        }
    }
}

// Each new file reaches the disk before its rename does: a power cut between the two leaves the
// old file, never an empty one under the real name. Then the folder, for the renames themselves.
QHash<QString, Position> Ledger::write(const QHash<QString, Position> &batch)
{
    QString failure;
    QHash<QString, Position> failed;
    for (auto it = batch.cbegin(); it != batch.cend(); ++it) {
        const QByteArray path = QFile::encodeName(pathOf(it.key()));
        const QByteArray temp = path + ".new";
        // Made new, never opened as found: a pipe left there would hold the writer for good, and
        // a link would be written through to another file.
        ::unlink(temp.constData());
        const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        bool done = fd >= 0 && writeAll(fd, format(it.value())) && ::fdatasync(fd) == 0;
        if (fd >= 0)
            done = ::close(fd) == 0 && done;
        done = done && ::rename(temp.constData(), path.constData()) == 0;
        if (!done) {
            if (failure.isEmpty())
                failure = QStringLiteral("cannot save the state of %1 in %2: %3; trying again every second")
                              .arg(it.key(), m_dir, errnoText());
            ::unlink(temp.constData());
            failed.insert(it.key(), it.value());
        }
    }
    const int dir = ::open(QFile::encodeName(m_dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    if (!failure.isEmpty() && !m_saidError)
        say(failure);
    if (failure.isEmpty() && m_saidError)
        say(QStringLiteral("the state is saved again in %1").arg(m_dir));
    m_saidError = !failure.isEmpty();
    return failed;
}

} // namespace quorvane::bridge

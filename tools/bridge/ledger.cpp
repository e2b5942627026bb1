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

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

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
        *error =
            QStringLiteral("cannot open the lock file %1: %2").arg(QFile::decodeName(lockPath), errnoText());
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
            *error =
                QStringLiteral("the state folder %1 is in use by another bridge (process %2); "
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
    // Every copy's positions, read once.
    QFile all(positionsPath());
    if (all.exists()) {
        if (!(QFileInfo(all).isFile() && all.open(QIODevice::ReadOnly) && parseAll(all.readAll(), &m_all))) {
            all.close();
            m_all.clear();
            const QString path = positionsPath();
            const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyMMdd-HHmmss"));
            QString aside = path + QStringLiteral(".unreadable-") + stamp;
            for (int n = 2; QFileInfo::exists(aside); ++n)
                aside = path + QStringLiteral(".unreadable-%1-%2").arg(stamp).arg(n);
            m_unreadable =
                ::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) == 0
                    ? aside
                    : QStringLiteral("-");
        }
    }
    return true;
}

QString Ledger::positionsPath() const
{
    return QDir(m_dir).filePath(QStringLiteral("positions"));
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
        base +=
            u'~' + QString::fromLatin1(
                       QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
    }
    return QDir(m_dir).filePath(base + QStringLiteral(".state"));
}

QByteArray Ledger::format(const Positions &positions)
{
    QByteArray out;
    for (const Position &p : positions)
        out += QStringLiteral("%1 %2 %3 %4 %5 %6 %7\n")
                   .arg(p.file)
                   .arg(p.end)
                   .arg(p.line)
                   .arg(p.device)
                   .arg(p.inode)
                   .arg(p.tail.length)
                   .arg(p.tail.hash, 8, 16, QLatin1Char('0'))
                   .toLatin1();
    return out;
}

// One line per day file. Three fields: written before files were known by identity, five:
// before the bytes before the point were kept; the file is taken as it is.
bool Ledger::parse(const QByteArray &text, Positions *positions)
{
    if (!text.endsWith('\n'))
        return false; // a file cut short
    Positions read;
    for (const QByteArray &line : text.chopped(1).split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        if ((fields.size() != 3 && fields.size() != 5 && fields.size() != 7) ||
            !log::isLogFileName(QString::fromLatin1(fields[0])))
            return false;
        Position p;
        p.file = QString::fromLatin1(fields[0]);
        bool ok[6] = {false, false, true, true, true, true};
        p.end = fields[1].toLongLong(&ok[0]);
        p.line = fields[2].toInt(&ok[1]);
        if (fields.size() >= 5) {
            p.device = fields[3].toULongLong(&ok[2]);
            p.inode = fields[4].toULongLong(&ok[3]);
        }
        if (fields.size() == 7) {
            p.tail.length = fields[5].toInt(&ok[4]);
            p.tail.hash = fields[6].toUInt(&ok[5], 16);
        }
        if (!ok[0] || !ok[1] || !ok[2] || !ok[3] || !ok[4] || !ok[5] || p.end < 0 || p.line < 0 ||
            (p.line == 0) != (p.end == 0) || p.tail.length < 0 || p.tail.length > p.end ||
            (!read.isEmpty() && read.last().file >= p.file))
            return false;
        read.append(p);
    }
    *positions = read;
    return true;
}

// A line per copy naming it (percent-encoded: a name may hold anything), its positions' lines
// after it, and a last line that says the file is whole.
QByteArray Ledger::formatAll(const QHash<QString, Positions> &all)
{
    QStringList names = all.keys();
    names.sort();
    QByteArray out = "quorvane-bridge positions 1\n";
    for (const QString &name : std::as_const(names)) {
        out += "copy " + name.toUtf8().toPercentEncoding() + '\n';
        out += format(all.value(name));
    }
    return out + "end\n";
}

bool Ledger::parseAll(const QByteArray &text, QHash<QString, Positions> *all)
{
    if (!text.startsWith("quorvane-bridge positions 1\n") || !text.endsWith("\nend\n"))
        return false;
    const QByteArray body = text.mid(28, text.size() - 28 - 4);
    QHash<QString, Positions> read;
    QString name;
    QByteArray lines;
    const auto done = [&] {
        if (name.isNull())
            return lines.isEmpty();
        Positions p;
        if (!parse(lines, &p) || p.isEmpty())
            return false;
        read.insert(name, p);
        return true;
    };
    for (const QByteArray &line : body.split('\n')) {
        if (line.isEmpty())
            continue;
        if (line.startsWith("copy ")) {
            if (!done())
                return false;
            name = QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(5)));
            lines.clear();
        } else {
            lines += line + '\n';
        }
    }
    if (!done())
        return false;
    *all = read;
    return true;
}

Ledger::Loaded Ledger::load(const QString &name, Positions *position, QString *keptAs)
{
    if (const auto it = m_all.constFind(name); it != m_all.cend()) {
        *position = *it;
        return Loaded::Position;
    }
    // The folder's file was unreadable: every copy it held is sent again from its start rule.
    if (!m_unreadable.isEmpty() && !m_toldUnreadable.contains(name)) {
        m_toldUnreadable.insert(name);
        if (keptAs)
            *keptAs = m_unreadable == QStringLiteral("-") ? QString() : m_unreadable;
        return Loaded::Unreadable;
    }
    const QString path = pathOf(name);
    QFile file(path);
    if (!file.exists())
        return Loaded::Nothing;
    // Only a plain file: opening a pipe put in its place would wait for a writer for good.
    if (QFileInfo(path).isFile() && file.open(QIODevice::ReadOnly) && parse(file.read(64 * 1024), position))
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

void Ledger::save(const QString &name, const Positions &position)
{
    m_all.insert(name, position);
    m_pending = true;
    if (m_timer.isActive())
        return;
    // The first change after a quiet second goes at the end of this turn of the event loop (all
    // the copies that moved in it together): a bridge killed soon after it started still keeps
    // some progress. The rest wait for the end of the second.
    const qint64 since = m_lastHandOff.isValid() ? m_lastHandOff.elapsed() : 1000;
    m_timer.start(int(std::max<qint64>(0, 1000 - since)));
}

void Ledger::handOff()
{
    m_timer.stop();
    if (!m_pending)
        return;
    m_pending = false;
    m_lastHandOff.start();
    {
        const std::lock_guard lock(m_mutex);
        m_queued = m_all; // shared, not copied
        m_queuedAny = true;
    }
    m_wake.notify_one();
}

bool Ledger::flush(int timeoutMs)
{
    handOff();
    std::unique_lock lock(m_mutex);
    m_stuck = !m_idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [this] { return !m_queuedAny && !m_busy; });
    return !m_stuck;
}

// Off the event loop: a sync can take the disk's time, hundreds of milliseconds on a busy one,
// and nothing else should wait for it. Positions that arrive meanwhile replace the queued ones.
void Ledger::work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_quit || m_queuedAny; });
        if (!m_queuedAny)
            return; // and m_quit
        const QHash<QString, Positions> all = std::exchange(m_queued, {});
        m_queuedAny = false;
        m_busy = true;
        lock.unlock();
        const bool done = write(all);
        lock.lock();
        if (!done && !m_queuedAny) {
            m_queued = all;
            m_queuedAny = true;
        }
        m_busy = false;
        m_idle.notify_all();
        if (!done) {
            // A full disk may have room in a while; a bridge stopping does not wait for it.
            if (m_quit || m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_quit; }))
                return;
        }
    }
}

// The new file reaches the disk before its rename does: a power cut between the two leaves the
// old file, never an empty one under the real name. One sync for every copy. The folder is not
// synced for the rename: a power cut before the file system commits it (5 s on ext4) leaves the
// positions before, and lines of those seconds are sent again; none is lost.
bool Ledger::write(const QHash<QString, Positions> &all)
{
    const QByteArray path = QFile::encodeName(positionsPath());
    const QByteArray temp = path + ".new";
    // Made new, never opened as found: a pipe left there would hold the writer for good, and
    // a link would be written through to another file.
    ::unlink(temp.constData());
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool done = fd >= 0 && writeAll(fd, formatAll(all)) && ::fdatasync(fd) == 0;
    if (fd >= 0) {
        if (m_syncHook)
            m_syncHook();
        done = ::close(fd) == 0 && done;
    }
    done = done && ::rename(temp.constData(), path.constData()) == 0;
    if (!done) {
        const QString failure = QStringLiteral("cannot save the state in %1: %2; trying again every second")
                                    .arg(m_dir, errnoText());
        ::unlink(temp.constData());
        if (!m_saidError)
            say(failure);
    } else if (m_saidError) {
        say(QStringLiteral("the state is saved again in %1").arg(m_dir));
    }
    m_saidError = !done;
    return done;
}

} // namespace quorvane::bridge

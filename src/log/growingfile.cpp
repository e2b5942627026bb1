#include "log/growingfile.h"

#include <QFile>

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvane::log {

namespace {

qint64 readAt(int fd, char *into, qint64 bytes, qint64 at)
{
    ssize_t got = 0;
    while ((got = ::pread(fd, into, size_t(bytes), at)) < 0 && errno == EINTR) {
    }
    return got;
}

} // namespace

FileFacts factsOf(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return {true, quint64(info.st_dev), quint64(info.st_ino), qint64(info.st_size)};
}

Tail tailOf(QByteArrayView line)
{
    // FNV-1a: a few bytes, hashed per line sent, compared once per file at a start.
    const QByteArrayView text =
        line.size() >= GrowingFile::KeptBytes ? line.last(GrowingFile::KeptBytes - 1) : line;
    quint32 hash = 2166136261u;
    for (const char c : text)
        hash = (hash ^ quint8(c)) * 16777619u;
    hash = (hash ^ quint8('\n')) * 16777619u;
    return {int(text.size() + 1), hash};
}

GrowingFile::Descriptor &GrowingFile::Descriptor::operator=(const Descriptor &)
{
    close();
    return *this;
}

void GrowingFile::Descriptor::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void GrowingFile::reset(const QString &path, qint64 at, FileIdentity id, bool lineEndBefore, Tail tail)
{
    close();
    m_path = path;
    m_id = id;
    m_tail = tail.length > 0 && tail.length <= at ? tail : Tail{};
    m_end = m_readTo = at;
    // Without the bytes read last (a position kept from an earlier run, say), a position after
    // a line still has an LF just before it.
    m_kept = at > 0 && lineEndBefore ? QByteArray("\n") : QByteArray();
    m_held.clear();
    m_from = 0;
    m_passing = false;
    m_passedEnd = -1;
}

GrowingFile::Look GrowingFile::open()
{
    close();
    return refresh();
}

GrowingFile::Look GrowingFile::refresh()
{
    m_error = 0;
    const bool reopened = m_fd.fd < 0;
    if (reopened) {
        const QByteArray path = QFile::encodeName(m_path);
        // Looked at before it is opened: opening a pipe lets a writer waiting for a reader go on
        // (to die on its first write once it is closed again), and opening a serial device resets
        // it. Whatever fails here is said by the open below.
        struct stat before {};
        if (::stat(path.constData(), &before) == 0 && !S_ISREG(before.st_mode))
            return Look::NotPlain;
        // Non-blocking: a pipe put in its place since must not stop the reader. An open that waits
        // (a network file system) may be cut short by a signal: that says nothing of the file.
        while ((m_fd.fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) < 0 &&
               errno == EINTR) {
        }
    }
    if (m_fd.fd < 0) {
        m_error = errno;
        return m_error == ENOENT ? Look::Missing : Look::Failed;
    }
    // A file may be kept open for as long as it is followed, a thousand of them at once: they
    // go above the first 1024 descriptors, which are left to sockets (a library that select()s
    // cannot watch one beyond them). Where the limit allows no more, it stays where it is.
    if (reopened && m_fd.fd < FD_SETSIZE) {
        const int high = ::fcntl(m_fd.fd, F_DUPFD_CLOEXEC, FD_SETSIZE);
        if (high >= 0) {
            ::close(m_fd.fd);
            m_fd.fd = high;
        }
    }
    struct stat info {};
    if (::fstat(m_fd.fd, &info) != 0) {
        m_error = errno;
        close();
        return Look::Failed;
    }
    if (!S_ISREG(info.st_mode)) {
        close();
        return Look::NotPlain;
    }
    m_size = info.st_size;
    m_found = {quint64(info.st_dev), quint64(info.st_ino)};
    if (!m_id.known() && m_size >= m_end)
        m_id = m_found;
    Look look = Look::Readable;
    if (m_id != m_found) {
        look = Look::Replaced;
    } else if (m_tail.length > 0 && m_size >= m_readTo) {
        // Known from an earlier run by the bytes before the position, not by its inode alone.
        QByteArray there(m_tail.length, Qt::Uninitialized);
        const qint64 got = readAt(m_fd.fd, there.data(), there.size(), m_readTo - there.size());
        if (got == there.size() && tailOf(QByteArrayView(there).chopped(1)) == m_tail &&
            there.endsWith('\n')) {
            m_kept = there;
            m_tail = {};
        } else if (got == there.size()) {
            look = Look::WrittenOver;
        }
    } else if (reopened && m_size >= m_readTo && !m_kept.isEmpty()) {
        QByteArray there(m_kept.size(), Qt::Uninitialized);
        const qint64 got = readAt(m_fd.fd, there.data(), there.size(), m_readTo - there.size());
        if (got == there.size() && there != m_kept)
            look = Look::WrittenOver;
    }
    // Still open: the bytes before the read position are compared in the read of what follows
    // them, one read instead of two, and none while the file has not grown.
    m_checkKept = !reopened && !m_kept.isEmpty();
    if (look == Look::Readable && m_size < m_readTo) {
        // Cut back no further than the lines taken: a writer taking back an append that failed
        // part way. Only what was read ahead of the lines goes.
        if (m_size >= m_end && !m_passing && m_passedEnd < 0) {
            m_held.truncate(m_from + qsizetype(m_size - m_end));
            m_readTo = m_size;
            const QByteArrayView rest = held();
            m_kept = rest.isEmpty() ? (m_end > 0 ? QByteArray("\n") : QByteArray())
                                    : rest.last(std::min<qsizetype>(rest.size(), KeptBytes)).toByteArray();
        } else {
            look = Look::Shorter;
        }
    }
    if (look != Look::Readable)
        close();
    return look;
}

void GrowingFile::close()
{
    m_fd.close();
    letGo();
}

void GrowingFile::letGo()
{
    // Kept between reads is only what is not taken yet: a day's file read in large pieces must
    // not leave its last piece behind, nor a thousand followed files a buffer each.
    if (m_from >= m_held.size()) {
        m_held = QByteArray();
    } else {
        m_held.remove(0, m_from);
        if (m_held.capacity() - m_held.size() > 64 * 1024)
            m_held.squeeze();
    }
    m_from = 0;
}

qint64 GrowingFile::read(qint64 most)
{
    if (m_fd.fd < 0)
        return -1;
    if (m_from > 0) {
        m_held.remove(0, m_from);
        m_from = 0;
    }
    const qint64 want = std::min(most, m_size - m_readTo);
    if (want <= 0)
        return 0;
    const qsizetype had = m_held.size();
    const qsizetype check = m_checkKept ? m_kept.size() : 0;
    // A small read into nothing held gets a buffer of its exact size: growing one rounds it up to
    // a power of two, and a follower of a thousand files holds a thousand of them. A large piece's
    // untouched pages cost nothing.
    if (had == 0 && want + check <= 64 * 1024)
        m_held = QByteArray(qsizetype(want + check), Qt::Uninitialized);
    else
        m_held.resize(had + check + want);
    qint64 got = readAt(m_fd.fd, m_held.data() + had, want + check, m_readTo - check);
    if (got < 0) {
        m_error = errno;
        m_held.truncate(had);
        return -1;
    }
    if (check > 0) {
        if (got < check || QByteArrayView(m_held).sliced(had, check) != QByteArrayView(m_kept)) {
            m_held.truncate(had);
            return WrittenOverRead;
        }
        m_checkKept = false;
        std::memmove(m_held.data() + had, m_held.data() + had + check, size_t(got - check));
        got -= check;
    }
    m_held.truncate(had + got);
    const QByteArrayView fresh = QByteArrayView(m_held).sliced(had);
    if (fresh.size() >= KeptBytes) {
        m_kept = fresh.last(KeptBytes).toByteArray();
    } else {
        m_kept.append(fresh);
        if (m_kept.size() > KeptBytes)
            m_kept.remove(0, m_kept.size() - KeptBytes);
    }
    const qint64 before = m_readTo;
    m_readTo += got;
    if (m_passing) {
        const qsizetype lf = m_held.indexOf('\n');
        if (lf < 0) {
            m_held.truncate(0);
        } else {
            m_passedEnd = before + lf + 1;
            m_held.remove(0, lf + 1);
            m_passing = false;
        }
    }
    return got;
}

std::optional<GrowingFile::Line> GrowingFile::nextLine()
{
    if (m_passedEnd >= 0) {
        m_end = std::exchange(m_passedEnd, -1);
        return Line{{}, m_end, true};
    }
    if (m_passing)
        return std::nullopt;
    const qsizetype lf = m_held.indexOf('\n', m_from);
    if (lf < 0)
        return std::nullopt;
    const QByteArrayView text = QByteArrayView(m_held).sliced(m_from, lf - m_from);
    m_end += lf - m_from + 1;
    m_from = lf + 1;
    return Line{text, m_end, false};
}

QByteArrayView GrowingFile::takeLines()
{
    if (m_passedEnd >= 0)
        m_end = std::exchange(m_passedEnd, -1);
    if (m_passing)
        return {};
    const qsizetype lf = m_held.lastIndexOf('\n');
    if (lf < m_from)
        return {};
    const QByteArrayView lines = QByteArrayView(m_held).sliced(m_from, lf + 1 - m_from);
    m_end += lines.size();
    m_from = lf + 1;
    return lines;
}

void GrowingFile::skipZeros()
{
    if (m_passing || m_passedEnd >= 0)
        return;
    qsizetype at = m_from;
    while (at < m_held.size() && m_held.at(at) == '\0')
        ++at;
    m_end += at - m_from;
    m_from = at;
}

void GrowingFile::passOver()
{
    m_held.truncate(0);
    m_from = 0;
    m_passing = true;
}

} // namespace quorvane::log

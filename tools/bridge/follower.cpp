#include "follower.h"

#include "say.h"

#include "log/logformat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvane::bridge {

namespace {

// A read takes a little more than a window of lines (about 40 bytes each), not the rest of the
// file: with a backlog, every acknowledgement would otherwise read it all again.
constexpr qint64 ChunkBytes = 16 * 1024;
// Through an overlong line: only its end is looked for, so larger reads cost nothing.
constexpr qint64 SkipChunkBytes = 64 * 1024;
// The last bytes read of a file, compared before each further read: a file written over in
// place (cut and written again before it is looked at, or rewritten in one open) keeps its name,
// its inode and, when longer, a size that looks right. A sample line is shorter than this.
constexpr qsizetype TailBytes = 64;
// Skipped lines told one by one before they are only counted.
constexpr int ToldOneByOne = 5;
// And of all copies together between two counts: a thousand copies with junk are a few lines.
constexpr int ToldAtOnce = 20;

constexpr uint32_t CopyEvents = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t ParentEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

struct Identity {
    bool exists = false;
    quint64 device = 0, inode = 0;
    qint64 size = 0;
};

Identity identify(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return {true, quint64(info.st_dev), quint64(info.st_ino), qint64(info.st_size)};
}

} // namespace

LogFollower::LogFollower(FollowerOptions options, QObject *parent) : QObject(parent), m_options(std::move(options))
{
    m_rescanTimer.setInterval(m_options.rescanMs);
    connect(&m_rescanTimer, &QTimer::timeout, this, &LogFollower::rescan);
    m_reportTimer.setInterval(m_options.reportMs);
    connect(&m_reportTimer, &QTimer::timeout, this, &LogFollower::tellSkipped);
}

LogFollower::~LogFollower()
{
    if (m_inotify >= 0)
        ::close(m_inotify);
}

void LogFollower::say(const QString &text) const
{
    if (m_options.report)
        m_options.report(text);
    else
        bridge::say(text);
}

bool LogFollower::start(QString *error)
{
    m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0) {
        *error = QStringLiteral("cannot watch files: %1").arg(errnoText(errno));
        return false;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_inotify, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &LogFollower::processEvents);
    for (const QString &folder : std::as_const(m_options.folders))
        if (!QFileInfo(folder).isDir()) {
            *error = QStringLiteral("%1 is not a folder").arg(folder);
            return false;
        }
    for (const QString &folder : std::as_const(m_options.folders))
        addFolder(QDir(folder).absolutePath());
    m_started = true;
    return true;
}

// A copy's folder given directly is watched through its parent too, so that its removal and its
// return are seen.
void LogFollower::addFolder(const QString &path)
{
    const QFileInfo info(path);
    if (log::isLogFolder(info.fileName())) {
        watchParent(info.path(), info.fileName());
        appeared(path);
        return;
    }
    watchParent(path, QString());
}

void LogFollower::watchParent(const QString &path, const QString &only, bool quiet)
{
    const int wd = inotify_add_watch(m_inotify, QFile::encodeName(path).constData(), ParentEvents);
    Parent unwatched;
    Parent &parent = wd < 0 ? unwatched : m_parents[wd];
    if (wd < 0) {
        if (!quiet)
            say(QStringLiteral("cannot watch %1 for copies: %2; looking again every %3 s")
                    .arg(path, errnoText(errno)).arg(m_options.rescanMs / 1000));
        m_unwatchedParents.append({path, only});
        needRescan();
    }
    parent.path = path;
    if (only.isEmpty())
        parent.all = true;
    else
        parent.names.insert(only);
    if (only.isEmpty())
        listParent(parent);
}

void LogFollower::listParent(const Parent &parent)
{
    const QStringList found = QDir(parent.path).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : found)
        if ((parent.all && log::isLogFolder(name)) || parent.names.contains(name))
            appeared(QDir(parent.path).filePath(name));
    if (!parent.all)
        return;
    // QDir leaves out the names that are not UTF-8: they are only seen here, to be told.
    if (DIR *dir = ::opendir(QFile::encodeName(parent.path).constData())) {
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArray raw(entry->d_name);
            const QString name = QFile::decodeName(raw);
            if (QFile::encodeName(name) != raw && log::isLogFolder(name))
                appeared(QDir(parent.path).filePath(name));
        }
        ::closedir(dir);
    }
}

void LogFollower::appeared(const QString &folder, bool made)
{
    const Identity id = identify(folder);
    if (!id.exists) {
        // Its bytes were not UTF-8 and came back as U+FFFD: no path names it, so it is not
        // silently left out.
        if (folder.contains(QChar::ReplacementCharacter) && !m_saidUnnamed.contains(folder)) {
            m_saidUnnamed.insert(folder);
            say(QStringLiteral("%1: the folder's name is not UTF-8, so it cannot be followed; give it a UTF-8 name").arg(folder));
        }
        return;
    }
    const QString name = log::copyOfLogFolder(QFileInfo(folder).fileName());
    for (Source &s : m_sources) {
        if (s.name != name)
            continue;
        if (s.folder != folder) {
            say(QStringLiteral("%1: a copy named %2 is followed already (%3); not this one").arg(folder, name, s.folder));
            return;
        }
        // A folder removed and made again may get the old one's inode, and its files theirs:
        // only a folder moved away and back is the one that was followed. (A folder followed
        // and still there is "made" only for an event that came after the listing at start.)
        const bool same = !s.removed && (s.present || !made) && s.folderDevice == id.device && s.folderInode == id.inode;
        if (s.present && same)
            return; // seen already
        s.present = true;
        s.removed = false;
        s.folderDevice = id.device;
        s.folderInode = id.inode;
        unwatchCopy(s);
        if (m_watching)
            watchCopy(s);
        clearRead(s);
        if (!same || !keepsPosition(s)) {
            say(QStringLiteral("%1 is there again; following its files from their first lines").arg(folder));
            s.restart = true;
        }
        s.listAgain = true;
        changed(s.index);
        return;
    }
    Source &s = m_sources.emplace_back();
    const int index = int(m_sources.size() - 1);
    s.index = index;
    s.name = name;
    s.folder = folder;
    s.folderDevice = id.device;
    s.folderInode = id.inode;
    s.fromOldest = m_started || m_options.since.isEmpty();
    if (onCopyAdded)
        onCopyAdded(index);
    // Made or moved in while running: whatever is in it is new, unless it is the very file the
    // position names.
    if (m_started && !s.pos.file.isEmpty() && (made || !keepsPosition(s)))
        s.restart = true;
    if (m_watching)
        watchCopy(s);
    changed(index);
}

void LogFollower::gone(Source &s, const QString &why, bool removed)
{
    unwatchCopy(s);
    s.removed |= removed;
    if (!s.present)
        return;
    s.present = false;
    clearRead(s);
    say(QStringLiteral("%1 %2; following it again when it is back").arg(s.folder, why));
}

void LogFollower::watchCopy(Source &s)
{
    if (s.watch >= 0 || !s.present)
        return;
    int wd = -1;
    int error = ENOSPC;
    if (m_options.watchLimit < 0 || m_watched < m_options.watchLimit) {
        wd = inotify_add_watch(m_inotify, QFile::encodeName(s.folder).constData(), CopyEvents);
        error = errno;
    }
    if (wd >= 0) {
        s.watch = wd;
        s.unwatchable = false;
        m_byWatch.insert(wd, s.index);
        ++m_watched;
        return;
    }
    if (error == ENOENT || error == ENOTDIR) {
        gone(s, QStringLiteral("is gone"));
        return;
    }
    if (!s.unwatchable) {
        if (error == ENOSPC) {
            if (!m_saidLimit)
                say(QStringLiteral("the system's limit of watched folders is reached (fs.inotify.max_user_watches); "
                                   "%1 and any copy beyond it are looked at every %2 s instead")
                        .arg(s.folder).arg(m_options.rescanMs / 1000));
            m_saidLimit = true;
        } else {
            say(QStringLiteral("cannot watch %1: %2; looking at it every %3 s").arg(s.folder, errnoText(error)).arg(m_options.rescanMs / 1000));
        }
    }
    s.unwatchable = true;
    needRescan();
}

void LogFollower::unwatchCopy(Source &s)
{
    if (s.watch < 0)
        return;
    m_byWatch.remove(s.watch, s.index);
    if (!m_byWatch.contains(s.watch))
        inotify_rm_watch(m_inotify, s.watch);
    s.watch = -1;
    --m_watched;
}

void LogFollower::setWatching(bool on)
{
    m_watching = on;
    for (Source &s : m_sources) {
        if (!on) {
            unwatchCopy(s);
            continue;
        }
        checkFolder(s);
        watchCopy(s);
        s.listAgain = true;
    }
}

// Whether the copy's folder is still the one followed; what changed unseen is acted on.
void LogFollower::checkFolder(Source &s)
{
    const Identity id = identify(s.folder);
    if (!id.exists) {
        gone(s, QStringLiteral("is gone"));
        return;
    }
    if (!s.present || id.device != s.folderDevice || id.inode != s.folderInode) {
        unwatchCopy(s);
        s.present = false;
        appeared(s.folder);
    }
}

// The position still names a file that is there, the same file, at least as long.
bool LogFollower::keepsPosition(const Source &s) const
{
    if (s.pos.file.isEmpty())
        return true;
    const Identity id = identify(QDir(s.folder).filePath(s.pos.file));
    if (!id.exists || id.size < s.pos.end)
        return false;
    return (s.pos.device == 0 && s.pos.inode == 0) || (id.device == s.pos.device && id.inode == s.pos.inode);
}

void LogFollower::clearRead(Source &s)
{
    s.buf.clear();
    s.bufPos = 0;
    s.skipAt = -1;
    s.tail.clear();
    s.tailAt = -1;
    s.pastTail = false;
    s.linkChecked = false;
}

void LogFollower::setPosition(int copy, const Position &position)
{
    Source &s = m_sources[std::size_t(copy)];
    s.pos = position;
    s.listAgain = true;
    clearRead(s);
}

void LogFollower::startFromOldest(int copy)
{
    Source &s = m_sources[std::size_t(copy)];
    s.fromOldest = true;
    setPosition(copy, Position{});
}

QStringList LogFollower::dayFiles(const Source &s) const
{
    return log::logFiles(s.folder);
}

// The first file of a copy with no position, or the oldest after its folder came back.
std::optional<Step> LogFollower::choose(Source &s)
{
    const QString from = s.fromOldest || s.restart ? QString() : m_options.since;
    const QStringList files = dayFiles(s);
    const auto first = std::find_if(files.begin(), files.end(), [&](const QString &f) { return f >= from; });
    if (first == files.end())
        return std::nullopt;
    const Identity id = identify(QDir(s.folder).filePath(*first));
    s.restart = false;
    s.goneFile.clear(); // the identity is taken now
    s.pos = Position{*first, 0, 0, id.device, id.inode};
    s.listAgain = true;
    clearRead(s);
    return Step{Step::Started, s.pos, {}};
}

std::optional<Step> LogFollower::next(int copy)
{
    Source &s = m_sources[std::size_t(copy)];
    if (!s.present)
        return std::nullopt;
    if (s.restart || s.pos.file.isEmpty())
        return choose(s);
    for (;;) {
        if (s.skipAt < 0) {
            const qsizetype lf = s.buf.indexOf('\n', s.bufPos);
            if (lf >= 0)
                return takeLine(s, lf);
        }
        const QString path = QDir(s.folder).filePath(s.pos.file);
        // Non-blocking: a pipe put in place of a day file must not stop the bridge.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT)
                return moveOn(s, -1); // removed: a later day's file may follow; the same name again is a new file
            failed(s, errnoText(errno));
            return std::nullopt;
        }
        struct stat info {};
        const bool statted = ::fstat(fd, &info) == 0;
        if (!statted || !S_ISREG(info.st_mode)) {
            // A device or a pipe in its place would never end: not read at all.
            failed(s, statted ? QStringLiteral("not a plain file") : errnoText(errno));
            ::close(fd);
            return std::nullopt;
        }
        const qint64 size = info.st_size;
        const qint64 readAt = s.skipAt >= 0 ? s.skipAt : s.pos.end + (s.buf.size() - s.bufPos);
            if (s.pos.device == 0 && s.pos.inode == 0 && size >= s.pos.end && s.goneFile != s.pos.file) {
            s.pos.device = quint64(info.st_dev);
            s.pos.inode = quint64(info.st_ino);
        }
        const bool replaced = s.pos.device != quint64(info.st_dev) || s.pos.inode != quint64(info.st_ino) ||
                              s.goneFile == s.pos.file;
        // Without the bytes read last (a position set from the state, say), a position after a
        // line still has an LF just before it; only an unfinished tail skipped has none.
        const QByteArray expected = s.tailAt == readAt && !s.tail.isEmpty() ? s.tail
                                    : s.skipAt < 0 && readAt == s.pos.end && readAt > 0 && !s.pastTail
                                        ? QByteArray("\n")
                                        : QByteArray();
        bool writtenOver = false;
        if (!replaced && size >= readAt && !expected.isEmpty()) {
            QByteArray there(expected.size(), Qt::Uninitialized);
            ssize_t got = 0;
            while ((got = ::pread(fd, there.data(), size_t(there.size()), readAt - there.size())) < 0 && errno == EINTR) {
            }
            writtenOver = got == there.size() && there != expected;
        }
        if (replaced || writtenOver || size < readAt) {
            ::close(fd);
            say(QStringLiteral("%1/%2 %3; sending it again from its first line")
                    .arg(s.name, s.pos.file,
                         replaced      ? QStringLiteral("was replaced")
                         : writtenOver ? QStringLiteral("was written over")
                                       : QStringLiteral("is shorter than what was read of it")));
            s.pos = Position{s.pos.file, 0, 0, quint64(info.st_dev), quint64(info.st_ino)};
            s.goneFile.clear();
            clearRead(s);
            return Step{Step::Started, s.pos, {}};
        }
        if (s.skipAt < 0 && s.bufPos > 0) {
            s.buf.remove(0, s.bufPos);
            s.bufPos = 0;
        }
        // No further than the size just seen: a file written faster than it is read still
        // gives this call an end.
        const qint64 want = std::min(s.skipAt >= 0 ? SkipChunkBytes : ChunkBytes - s.buf.size(), size - readAt);
        QByteArray chunk(std::max<qint64>(want, 0), Qt::Uninitialized);
        ssize_t n = 0;
        while (want > 0 && (n = ::pread(fd, chunk.data(), size_t(want), readAt)) < 0 && errno == EINTR) {
        }
        const int error = errno;
        ::close(fd);
        if (n < 0) {
            failed(s, errnoText(error));
            return std::nullopt;
        }
        if (s.failing) {
            say(QStringLiteral("%1/%2 can be read again").arg(s.name, s.pos.file));
            s.failing = false;
        }
        // A link's file changes where the copy's watch does not see it: looked at slowly instead.
        if (!s.linkChecked) {
            struct stat link {};
            s.linkChecked = true;
            s.linked = ::lstat(QFile::encodeName(path).constData(), &link) == 0 && S_ISLNK(link.st_mode);
            if (s.linked) {
                if (s.saidLinked != s.pos.file)
                    say(QStringLiteral("%1/%2 is a link to a file elsewhere, whose changes are not seen; "
                                       "looking at it every %3 s").arg(s.name, s.pos.file).arg(m_options.rescanMs / 1000));
                s.saidLinked = s.pos.file;
                needRescan();
            }
        }
        if (n == 0)
            return moveOn(s, size);
        chunk.truncate(n);
        s.tail = (s.tailAt == readAt ? s.tail + chunk : chunk).right(TailBytes);
        s.tailAt = readAt + n;
        if (s.skipAt >= 0) {
            const qsizetype lf = chunk.indexOf('\n');
            if (lf < 0) {
                s.skipAt += n;
                continue;
            }
            const qint64 end = s.skipAt + lf + 1;
            s.skipAt = -1;
            return skip(s, end, QStringLiteral("is longer than %1 KiB").arg(m_options.maxLine / 1024));
        }
        s.buf += chunk;
        if (s.buf.indexOf('\n') < 0 && s.buf.size() > m_options.maxLine) {
            // Its bytes are not kept: only where it ends matters.
            s.skipAt = s.pos.end + s.buf.size();
            s.buf.clear();
            s.bufPos = 0;
        }
    }
}

std::optional<Step> LogFollower::takeLine(Source &s, qsizetype lf)
{
    const qint64 end = s.pos.end + (lf - s.bufPos) + 1;
    // Zeros before a line are what a power cut leaves of a block that never reached the disk;
    // the monitor appends its next line after them, whole. They are part of the line's place in
    // the file, not of its text.
    qsizetype from = s.bufPos;
    while (from < lf && s.buf.at(from) == '\0')
        ++from;
    const qsizetype length = lf - from;
    if (length > m_options.maxLine) {
        s.bufPos = lf + 1;
        return skip(s, end, QStringLiteral("is longer than %1 KiB").arg(m_options.maxLine / 1024));
    }
    const QByteArray text = s.buf.mid(from, length);
    s.bufPos = lf + 1;
    if (s.bufPos >= s.buf.size()) {
        s.buf.clear();
        s.bufPos = 0;
    }
    if (m_options.accept && !m_options.accept(text))
        return skip(s, end, QStringLiteral("is not a sample"));
    s.pos.end = end;
    ++s.pos.line;
    return Step{Step::Line, s.pos, text};
}

// At the end of the file. A newer day's file means this one is finished: the monitor writes each
// line whole, so an unfinished tail will never get its LF. The folder is listed only when a file
// has appeared in it, not for every line.
std::optional<Step> LogFollower::moveOn(Source &s, qint64 size)
{
    if (!s.listAgain)
        return std::nullopt;
    const QStringList files = dayFiles(s);
    const auto next = std::find_if(files.begin(), files.end(), [&](const QString &f) { return f > s.pos.file; });
    if (next == files.end()) {
        s.listAgain = false;
        return std::nullopt;
    }
    if (size > s.pos.end) {
        clearRead(s);
        s.pastTail = true;
        return skip(s, size, QStringLiteral("is unfinished at the end of its day"));
    }
    const Identity id = identify(QDir(s.folder).filePath(*next));
    s.leftFile = s.pos.file;
    s.leftAt = s.pos.end;
    s.goneFile.clear();
    s.pos = Position{*next, 0, 0, id.device, id.inode};
    clearRead(s);
    return Step{Step::Started, s.pos, {}}; // there may be one newer still: listAgain stays
}

Step LogFollower::skip(Source &s, qint64 end, const QString &reason)
{
    s.pos.end = end;
    ++s.pos.line;
    const QString what = QStringLiteral("%1/%2 line %3 %4").arg(s.name, s.pos.file).arg(s.pos.line).arg(reason);
    if (s.told < ToldOneByOne && m_toldAtOnce < ToldAtOnce) {
        ++s.told;
        ++m_toldAtOnce;
        const QString counted = QStringLiteral("; skipped (further skipped lines of %1 are counted, told every %2 s)");
        say(what + (s.told == ToldOneByOne         ? counted.arg(s.name).arg(m_options.reportMs / 1000)
                    : m_toldAtOnce == ToldAtOnce ? counted.arg(QStringLiteral("every copy")).arg(m_options.reportMs / 1000)
                                                 : QStringLiteral("; skipped")));
    } else {
        ++s.untold;
        m_lastSkip = s.lastSkip = what;
        if (!m_reportTimer.isActive())
            m_reportTimer.start();
    }
    return Step{Step::Skipped, s.pos, {}};
}

void LogFollower::tellSkipped()
{
    m_toldAtOnce = 0;
    int copies = 0;
    qint64 lines = 0;
    for (const Source &s : m_sources) {
        copies += s.untold > 0;
        lines += s.untold;
    }
    if (!copies)
        m_reportTimer.stop();
    if (copies > ToldOneByOne)
        say(QStringLiteral("%1 more lines skipped in %2 copies (the last: %3)").arg(lines).arg(copies).arg(m_lastSkip));
    for (Source &s : m_sources) {
        if (s.untold && copies <= ToldOneByOne)
            say(QStringLiteral("%1: %2 more lines skipped (the last: %3)").arg(s.name).arg(s.untold).arg(s.lastSkip));
        s.untold = 0;
    }
}

void LogFollower::failed(Source &s, const QString &why)
{
    clearRead(s);
    if (!s.failing)
        say(QStringLiteral("cannot read %1/%2: %3; trying again when it changes and every %4 s")
                .arg(s.name, s.pos.file, why).arg(m_options.rescanMs / 1000));
    s.failing = true;
    needRescan();
}

void LogFollower::needRescan()
{
    if (!m_rescanTimer.isActive())
        m_rescanTimer.start();
}

void LogFollower::changed(int copy)
{
    if (onChanged)
        onChanged(copy);
}

void LogFollower::rescan()
{
    for (const auto &[path, only] : std::exchange(m_unwatchedParents, {})) {
        watchParent(path, only, true); // keeps trying while it fails
        if (!only.isEmpty())
            appeared(QDir(path).filePath(only));
    }
    bool again = !m_unwatchedParents.isEmpty();
    for (Source &s : m_sources) {
        if (!s.unwatchable && !s.failing && !s.linked && s.present)
            continue;
        if (s.present || QFileInfo(s.folder).isDir()) {
            checkFolder(s);
            if (m_watching)
                watchCopy(s);
        }
        s.listAgain = true;
        again |= s.unwatchable || s.failing || s.linked;
        changed(s.index);
    }
    if (!again)
        m_rescanTimer.stop();
}

void LogFollower::overflowed()
{
    for (auto it = m_parents.cbegin(); it != m_parents.cend(); ++it)
        listParent(it.value());
    for (Source &s : m_sources) {
        checkFolder(s);
        if (m_watching)
            watchCopy(s);
        s.listAgain = true;
        changed(s.index);
    }
}

void LogFollower::processEvents()
{
    alignas(inotify_event) char buffer[16 * 1024];
    QSet<int> touched;
    bool overflow = false;
    for (;;) {
        const ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (char *p = buffer; p < buffer + n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(p);
            p += sizeof(inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                overflow = true;
                continue;
            }
            const QString name = event->len ? QFile::decodeName(event->name) : QString();
            if (const auto parent = m_parents.constFind(event->wd); parent != m_parents.cend()) {
                if (event->mask & IN_IGNORED) { // the folder itself went away: looked for by the rescan
                    if (parent->all)
                        m_unwatchedParents.append({parent->path, QString()});
                    for (const QString &only : parent->names)
                        m_unwatchedParents.append({parent->path, only});
                    m_parents.erase(parent);
                    needRescan();
                    continue;
                }
                if (!((parent->all && log::isLogFolder(name)) || parent->names.contains(name)))
                    continue;
                // A link to a folder is a copy's folder as at start, though its events say "file".
                const QString path = QDir(parent->path).filePath(name);
                if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
                    if ((event->mask & IN_ISDIR) || QFileInfo(path).isDir())
                        appeared(path, event->mask & IN_CREATE);
                } else {
                    const bool removed = event->mask & IN_DELETE;
                    for (Source &s : m_sources)
                        if (s.folder == path)
                            gone(s, removed ? QStringLiteral("was removed") : QStringLiteral("was moved away"), removed);
                }
                continue;
            }
            // Two copies' folders may be one (a link left under an old name): one watch for both.
            for (const int index : m_byWatch.values(event->wd)) {
                Source &s = m_sources[std::size_t(index)];
                if (event->mask & IN_IGNORED) {
                    m_byWatch.remove(event->wd, index);
                    s.watch = -1;
                    --m_watched;
                    continue;
                }
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                    const bool removed = event->mask & IN_DELETE_SELF;
                    gone(s, removed ? QStringLiteral("was removed") : QStringLiteral("was moved away"), removed);
                    continue;
                }
                // The file being read is gone: whatever comes under its name is another file, even
                // on the old one's inode.
                if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) && name == s.pos.file)
                    s.goneFile = name;
                if (event->mask & (IN_CREATE | IN_MOVED_TO))
                    s.listAgain = true;
                // Days are taken in order and a finished one is not looked at again: a clock set
                // back makes the monitor write behind the follower, which can only say so.
                // (An event for the file just left may tell of what was read before it was left.)
                if ((event->mask & (IN_MODIFY | IN_MOVED_TO)) && name < s.pos.file && log::isLogFileName(name) &&
                    !s.saidOlder.contains(name) &&
                    (name != s.leftFile || identify(QDir(s.folder).filePath(name)).size > s.leftAt)) {
                    s.saidOlder.insert(name);
                    say(QStringLiteral("%1/%2 is older than %3 but was written after it was begun (a clock set back?); "
                                       "what is written to it is not sent").arg(s.name, name, s.pos.file));
                }
                touched.insert(index);
            }
        }
    }
    if (overflow)
        overflowed();
    for (int index : std::as_const(touched))
        changed(index);
}

} // namespace quorvane::bridge

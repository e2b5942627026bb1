#include "follower.h"

#include "say.h"

#include "log/growingfile.h"
#include "log/logformat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <climits>
#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvane::bridge {

namespace {

constexpr uint32_t CopyEvents = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t ParentEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

LogFollower::LogFollower(FollowerOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options)),
      m_skips(m_options.reportMs, [this](const QString &text) { say(text); })
{
    m_rescanTimer.setInterval(m_options.rescanMs);
    connect(&m_rescanTimer, &QTimer::timeout, this, &LogFollower::rescan);
    m_gatherTimer.setSingleShot(true);
    m_gatherTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_gatherTimer, &QTimer::timeout, this, [this] {
        processEvents();
        m_notifier->setEnabled(true);
    });
    m_lookTimer.setInterval(m_options.lookMs);
    connect(&m_lookTimer, &QTimer::timeout, this, &LogFollower::look);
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
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &LogFollower::eventsArrived);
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
                    .arg(path, errnoText(errno))
                    .arg(m_options.rescanMs / 1000));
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
    const log::FileFacts id = log::factsOf(folder);
    if (!id.exists) {
        // Its bytes were not UTF-8 and came back as U+FFFD: no path names it, so it is not
        // silently left out.
        if (folder.contains(QChar::ReplacementCharacter) && !m_saidUnnamed.contains(folder)) {
            m_saidUnnamed.insert(folder);
            say(QStringLiteral(
                    "%1: the folder's name is not UTF-8, so it cannot be followed; give it a UTF-8 name")
                    .arg(folder));
        }
        return;
    }
    const QString name = log::copyOfLogFolder(QFileInfo(folder).fileName());
    for (Source &s : m_sources) {
        if (s.name != name)
            continue;
        if (s.folder != folder) {
            say(QStringLiteral("%1: a copy named %2 is followed already (%3); not this one")
                    .arg(folder, name, s.folder));
            return;
        }
        // A folder removed and made again may get the old one's inode, and its files theirs:
        // only a folder moved away and back is the one that was followed. (A folder followed
        // and still there is "made" only for an event that came after the listing at start.)
        const bool same =
            !s.removed && (s.present || !made) && s.folderDevice == id.device && s.folderInode == id.inode;
        if (s.present && same)
            return; // seen already
        s.present = true;
        s.removed = false;
        s.folderDevice = id.device;
        s.folderInode = id.inode;
        unwatchCopy(s);
        if (m_watching)
            watchCopy(s);
        s.reader->clearRead();
        if (!same || !s.reader->keepsPosition()) {
            say(QStringLiteral("%1 is there again; following its files from their first lines").arg(folder));
            s.reader->restart();
        }
        s.reader->listAgain();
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
    s.reader = std::make_unique<DayReader>(
        index, name, folder, DayReaderOptions{m_options.since, m_options.maxLine, m_options.rescanMs},
        m_skips, [this](const QString &text) { say(text); }, [this] { needRescan(); });
    s.reader->setFromOldest(m_started || m_options.since.isEmpty());
    if (onCopyAdded)
        onCopyAdded(index);
    // Made or moved in while running: whatever is in it is new, unless it is the very file the
    // position names.
    if (m_started && !s.reader->position().file.isEmpty() && (made || !s.reader->keepsPosition()))
        s.reader->restart();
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
    s.reader->clearRead();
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
                say(QStringLiteral(
                        "the system's limit of watched folders is reached (fs.inotify.max_user_watches); "
                        "%1 and any copy beyond it are looked at every %2 s instead")
                        .arg(s.folder)
                        .arg(m_options.rescanMs / 1000));
            m_saidLimit = true;
        } else {
            say(QStringLiteral("cannot watch %1: %2; looking at it every %3 s")
                    .arg(s.folder, errnoText(error))
                    .arg(m_options.rescanMs / 1000));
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
    if (on)
        m_lookTimer.start();
    else
        m_lookTimer.stop();
    for (Source &s : m_sources) {
        if (!on) {
            unwatchCopy(s);
            continue;
        }
        checkFolder(s);
        watchCopy(s);
        s.reader->listAgain();
    }
}

// Whether the copy's folder is still the one followed; what changed unseen is acted on.
void LogFollower::checkFolder(Source &s)
{
    const log::FileFacts id = log::factsOf(s.folder);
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

std::optional<Step> LogFollower::next(int copy)
{
    Source &s = m_sources[std::size_t(copy)];
    if (!s.present)
        return std::nullopt;
    return s.reader->next();
}

void LogFollower::setPosition(int copy, const Position &position)
{
    m_sources[std::size_t(copy)].reader->setPosition(position);
}

void LogFollower::setPositions(int copy, const Positions &positions)
{
    m_sources[std::size_t(copy)].reader->setPositions(positions);
}

void LogFollower::startFromOldest(int copy)
{
    DayReader &reader = *m_sources[std::size_t(copy)].reader;
    reader.setFromOldest(true);
    reader.setPosition(Position{});
}

void LogFollower::tellSkipped()
{
    m_skips.tell();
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
        if (!s.unwatchable && !s.reader->needsLooking() && s.present)
            continue;
        if (s.present || QFileInfo(s.folder).isDir()) {
            checkFolder(s);
            if (m_watching)
                watchCopy(s);
        }
        s.reader->listAgain();
        again |= s.unwatchable || s.reader->needsLooking();
        changed(s.index);
    }
    if (!again)
        m_rescanTimer.stop();
}

// A copy whose files grew with no event for them is on a file system that sends none (a share
// written from another PC): its lines come this way only, and it is said once. The folder of
// such a copy is listed too, for a new day's file; a copy with events has its own.
void LogFollower::look()
{
    processEvents();
    for (Source &s : m_sources) {
        if (!s.present)
            continue;
        const bool heard = std::exchange(s.heard, false);
        const DayReader::Looked looked = s.reader->look(!heard);
        if (looked == DayReader::Looked::Same)
            continue;
        if (looked == DayReader::Looked::ChangedUnseen && !heard && !s.saidSilent && s.watch >= 0) {
            s.saidSilent = true;
            say(QStringLiteral(
                    "%1: its files change without the system telling (a share written from another PC?); "
                    "looking at them every %2 s")
                    .arg(s.folder)
                    .arg(m_options.lookMs / 1000.0));
        }
        changed(s.index);
    }
}

void LogFollower::overflowed()
{
    for (auto it = m_parents.cbegin(); it != m_parents.cend(); ++it)
        listParent(it.value());
    for (Source &s : m_sources) {
        checkFolder(s);
        if (m_watching)
            watchCopy(s);
        s.reader->listAgain();
        changed(s.index);
    }
}

// Events that come within gatherMs of the last ones wait for the rest of that time, with the
// notifier off, and are then taken together.
void LogFollower::eventsArrived()
{
    const qint64 since = m_lastEvents.isValid() ? m_lastEvents.elapsed() : m_options.gatherMs;
    if (since >= m_options.gatherMs || m_options.gatherMs <= 0) {
        processEvents();
        return;
    }
    m_notifier->setEnabled(false);
    m_gatherTimer.start(int(m_options.gatherMs - since));
}

void LogFollower::processEvents()
{
    m_lastEvents.start();
    alignas(inotify_event) char buffer[16 * 1024];
    QSet<int> touched;
    bool overflow = false;
    for (;;) {
        const ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
        if (n <= 0)
            break;
        // Room left for another event: the queue was empty (what comes later wakes the notifier).
        const bool drained = std::size_t(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer;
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
                            gone(s,
                                 removed ? QStringLiteral("was removed") : QStringLiteral("was moved away"),
                                 removed);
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
                    gone(s, removed ? QStringLiteral("was removed") : QStringLiteral("was moved away"),
                         removed);
                    continue;
                }
                s.heard = true;
                if (event->mask & (IN_DELETE | IN_MOVED_FROM))
                    s.reader->fileGone(name);
                if (event->mask & (IN_CREATE | IN_MOVED_TO))
                    s.reader->fileMade(name);
                else if ((event->mask & IN_ATTRIB) && !name.isEmpty())
                    s.reader->fileChanged(name);
                else if (!name.isEmpty())
                    s.reader->fileWritten(name);
                touched.insert(index);
            }
        }
        if (drained)
            break;
    }
    if (overflow)
        overflowed();
    for (int index : std::as_const(touched))
        changed(index);
}

} // namespace quorvane::bridge

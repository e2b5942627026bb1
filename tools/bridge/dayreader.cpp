#include "dayreader.h"

#include "skipreport.h"

#include "log/logformat.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorvane::bridge {

namespace {

// A read takes a little more than a window of lines (about 40 bytes each), not the rest of the
// file: with a backlog, every acknowledgement would otherwise read it all again.
constexpr qint64 ChunkBytes = 16 * 1024;
// Through an overlong line: only its end is looked for, so larger reads cost nothing.
constexpr qint64 SkipChunkBytes = 64 * 1024;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A day file by its date: a few bytes each, for folders of years of them.
int dateOf(const QString &file)
{
    return file.left(6).toInt();
}

} // namespace

bool KeptOpen::take()
{
    if (m_held)
        return true;
    rlimit limit{};
    const rlim_t allowed =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 1 << 20;
    if (rlim_t(s_held) >= allowed / 2)
        return false;
    ++s_held;
    m_held = true;
    return true;
}

void KeptOpen::release()
{
    if (std::exchange(m_held, false))
        --s_held;
}

DayReader::DayReader(int copy, QString name, QString folder, DayReaderOptions options, SkipReporter &skips,
                     std::function<void(const QString &)> say, std::function<void()> needRescan)
    : m_copy(copy), m_name(std::move(name)), m_folder(std::move(folder)), m_options(std::move(options)),
      m_skips(skips), m_say(std::move(say)), m_needRescan(std::move(needRescan))
{
}

QString DayReader::pathOf(const QString &file) const
{
    return QDir(m_folder).filePath(file);
}

Positions DayReader::positions() const
{
    Positions out;
    out.reserve(qsizetype(m_files.size()));
    for (const auto &[name, f] : m_files)
        out.append(f.pos);
    return out;
}

Position DayReader::position() const
{
    return m_files.empty() ? Position{} : m_files.rbegin()->second.pos;
}

QString DayReader::oldest() const
{
    return m_files.empty() ? QString() : m_files.begin()->first;
}

void DayReader::setPositions(const Positions &positions)
{
    m_files.clear();
    for (const Position &p : positions) {
        Followed &f = m_files[p.file];
        f.pos = p;
        clearRead(f);
    }
    m_listAgain = true;
}

void DayReader::putBack(const Position &position)
{
    const auto it = m_files.find(position.file);
    if (it == m_files.end())
        return;
    it->second.pos = position;
    it->second.dirty = true;
    clearRead(it->second);
}

void DayReader::clearRead()
{
    for (auto &[name, f] : m_files)
        clearRead(f);
}

void DayReader::clearRead(Followed &f)
{
    f.file.reset(pathOf(f.pos.file), f.pos.end, {f.pos.device, f.pos.inode}, true, f.pos.tail);
    f.linkChecked = false;
    f.dirty = f.stale = true;
}

bool DayReader::keepsPosition() const
{
    for (const auto &[name, f] : m_files) {
        if (f.gone || f.pos.end == 0)
            continue;
        const log::FileFacts id = log::factsOf(pathOf(f.pos.file));
        if (!id.exists || id.size < f.pos.end)
            return false;
        if ((f.pos.device != 0 || f.pos.inode != 0) && (id.device != f.pos.device || id.inode != f.pos.inode))
            return false;
    }
    return true;
}

bool DayReader::needsLooking() const
{
    for (const auto &[name, f] : m_files)
        if (f.failing || f.linked)
            return true;
    return false;
}

void DayReader::listAgain()
{
    m_listAgain = true;
    for (auto &[name, f] : m_files)
        f.dirty = f.stale = true;
}

void DayReader::fileMade(const QString &file)
{
    if (!log::isLogFileName(file))
        return;
    if (const auto it = m_files.find(file); it != m_files.end()) {
        // Made again, or another moved over it: another file, even on the old one's inode.
        // (One followed before anything was read of it is the file that was found.)
        if (it->second.pos.end > 0 || it->second.file.isOpen())
            it->second.gone = true;
    } else
        m_made.insert(file);
    listAgain();
}

void DayReader::fileGone(const QString &file)
{
    // Whatever comes under its name is another file, even on the old one's inode.
    if (const auto it = m_files.find(file); it != m_files.end()) {
        it->second.gone = true;
        it->second.dirty = it->second.stale = true;
    }
}

void DayReader::fileWritten(const QString &file)
{
    if (const auto it = m_files.find(file); it != m_files.end())
        it->second.dirty = it->second.stale = true;
    else if (log::isLogFileName(file))
        m_listAgain = true;
}

void DayReader::fileChanged(const QString &file)
{
    if (const auto it = m_files.find(file); it != m_files.end()) {
        it->second.file.close();
        it->second.dirty = it->second.stale = true;
    }
}

DayReader::Looked DayReader::look(bool listing)
{
    Looked looked = Looked::Same;
    for (auto &[name, f] : m_files) {
        const log::FileFacts id = log::factsOf(pathOf(name));
        if (!id.exists) {
            if (f.file.isOpen()) { // removed, and no event said so
                f.gone = f.dirty = f.stale = true;
                looked = std::max(looked, f.linked ? Looked::Changed : Looked::ChangedUnseen);
            }
            continue;
        }
        const bool other =
            (f.pos.device != 0 || f.pos.inode != 0) && (id.device != f.pos.device || id.inode != f.pos.inode);
        if (f.looked >= 0 && (id.size != f.looked || other)) {
            f.dirty = f.stale = true;
            f.gone |= other; // the file kept open is no longer the one under the name
            looked = std::max(looked, f.linked ? Looked::Changed : Looked::ChangedUnseen);
        }
        f.looked = id.size;
    }
    if (listing) {
        const qsizetype had = qsizetype(m_files.size());
        list();
        if (qsizetype(m_files.size()) > had)
            looked = Looked::ChangedUnseen;
    }
    return looked;
}

DayReader::Followed &DayReader::follow(const QString &file)
{
    const log::FileFacts id = log::factsOf(pathOf(file));
    Followed &f = m_files[file];
    f.pos = Position{file, 0, 0, id.device, id.inode, {}};
    f.fresh = true;
    clearRead(f);
    // A day after tomorrow (tomorrow may be today elsewhere): a clock set ahead, or a mistyped
    // date. Its lines are sent, and the days before it go on being read.
    const QDate day = log::dateOfLogName(file);
    if (day.isValid() && day > QDate::currentDate().addDays(1) && !m_saidAhead.contains(file)) {
        m_saidAhead.insert(file);
        m_say(QStringLiteral(
                  "%1/%2 is dated after today (a clock set ahead?); its lines are sent, and the other "
                  "day files are read on")
                  .arg(m_name, file));
    }
    return f;
}

// The first files of a copy with no position, or all of them after its folder came back.
void DayReader::choose()
{
    const QString from = m_fromOldest || m_restart ? QString() : m_options.since;
    m_restart = false;
    m_files.clear();
    const QStringList files = log::logFiles(m_folder);
    m_left.clear();
    for (const QString &file : files) {
        if (file >= from)
            follow(file);
        else
            m_left.push_back(dateOf(file));
    }
    m_listedOnce = !files.isEmpty();
    m_made.clear();
    m_listAgain = false;
}

// Day files newer than the oldest followed, and those made while followed, are followed from
// their first line. The oldest, read to its end and untouched for days, is left: the monitor
// has gone on to later days.
void DayReader::list()
{
    m_listAgain = false;
    const QStringList files = log::logFiles(m_folder);
    const QString floor = oldest();
    for (const QString &file : files) {
        if (m_files.contains(file))
            continue;
        const bool left = std::binary_search(m_left.begin(), m_left.end(), dateOf(file));
        if (m_made.contains(file) || (m_listedOnce ? !left : file >= floor))
            follow(file);
    }
    m_made.clear();
    while (m_files.size() > 1) {
        const Followed &f = m_files.begin()->second;
        if (f.fresh || f.failing || f.gone)
            break;
        const QFileInfo info(pathOf(f.pos.file));
        if (info.exists() &&
            (info.size() != f.pos.end ||
             info.lastModified().daysTo(QDateTime::currentDateTime()) < m_options.leaveAfterDays))
            break;
        m_files.erase(m_files.begin());
    }
    // A listing that found nothing (the folder unreadable for a moment) is not taken for one that
    // lost every file: every file of the next would be new.
    if (files.isEmpty())
        return;
    m_left.clear();
    for (const QString &file : files)
        if (!m_files.contains(file))
            m_left.push_back(dateOf(file));
    m_listedOnce = true;
}

void DayReader::leave(const QString &file)
{
    const int date = dateOf(file);
    const auto at = std::lower_bound(m_left.begin(), m_left.end(), date);
    if (at == m_left.end() || *at != date)
        m_left.insert(at, date);
}

std::optional<Step> DayReader::next()
{
    if (m_restart || m_files.empty())
        choose();
    if (m_listAgain)
        list();
    for (auto it = m_files.begin(); it != m_files.end();) {
        Followed &f = it->second;
        if (f.fresh) {
            f.fresh = false;
            return Step{Step::Started, f.pos, f.pos, {}, {}};
        }
        if (!f.dirty) {
            ++it;
            continue;
        }
        const qsizetype had = qsizetype(m_files.size());
        if (std::optional<Step> step = read(it)) {
            spare(it->second);
            return step;
        }
        if (qsizetype(m_files.size()) != had)
            it = m_files.begin(); // one was left
        else
            ++it;
    }
    return std::nullopt;
}

// A step of one file; nothing once it has none to give for now.
std::optional<Step> DayReader::read(Files::iterator it)
{
    using Look = log::GrowingFile::Look;
    Followed &f = it->second;
    for (;;) {
        if (const auto line = f.file.nextLine())
            return take(f, *line);
        f.file.skipZeros();
        if (f.gone)
            f.file.close(); // another file under the name: opened anew
        // Nothing has happened to the open file since it was looked at: the end it had then is
        // its end, and nothing more is asked of the system. An event or a look says otherwise.
        if (f.file.isOpen() && !f.stale && f.file.readTo() >= f.file.size())
            return atEnd(it);
        const Look look = f.file.isOpen() && !f.stale ? Look::Readable : f.file.refresh();
        f.stale = false;
        if (look == Look::Missing) {
            f.dirty = false;
            f.gone = true;
            // Removed: the same name again is a new file. The newest stays, so what is before it stays done.
            if (std::next(it) != m_files.end())
                m_files.erase(it);
            return std::nullopt;
        }
        if (look == Look::Failed || look == Look::NotPlain) {
            failed(f, look == Look::Failed ? errnoText(f.file.error()) : QStringLiteral("not a plain file"));
            return std::nullopt;
        }
        f.looked = f.file.size();
        if (f.gone || look != Look::Readable) {
            const bool replaced = look == Look::Replaced || f.gone;
            f.file.close();
            m_say(QStringLiteral("%1/%2 %3; sending it again from its first line")
                      .arg(m_name, f.pos.file,
                           replaced ? QStringLiteral("was replaced")
                           : look == Look::WrittenOver
                               ? QStringLiteral("was written over")
                               : QStringLiteral("is shorter than what was read of it")));
            const Position from = f.pos;
            f.pos = Position{f.pos.file, 0, 0, f.file.found().device, f.file.found().inode, {}};
            f.gone = false;
            clearRead(f);
            return Step{Step::Started, f.pos, from, {}, {}};
        }
        f.pos.device = f.file.identity().device; // taken from the file when it was not known
        f.pos.inode = f.file.identity().inode;
        const qint64 n =
            f.file.read(f.file.passingOver() ? SkipChunkBytes : ChunkBytes - f.file.held().size());
        const int error = f.file.error();
        f.file.letGo();
        if (n == log::GrowingFile::WrittenOverRead) {
            f.file.close();
            m_say(QStringLiteral("%1/%2 was written over; sending it again from its first line")
                      .arg(m_name, f.pos.file));
            const Position from = f.pos;
            f.pos = Position{f.pos.file, 0, 0, f.file.found().device, f.file.found().inode, {}};
            clearRead(f);
            return Step{Step::Started, f.pos, from, {}, {}};
        }
        if (n < 0) {
            f.file.close();
            failed(f, errnoText(error));
            return std::nullopt;
        }
        if (f.failing) {
            m_say(QStringLiteral("%1/%2 can be read again").arg(m_name, f.pos.file));
            f.failing = false;
        }
        checkLink(f);
        if (n == 0)
            return atEnd(it);
        f.file.skipZeros();
        // Its bytes are not kept: only where it ends matters.
        if (!f.file.passingOver() && !f.file.held().contains('\n') &&
            f.file.held().size() > m_options.maxLine)
            f.file.passOver();
    }
}

// At the end of a file, for now.
std::optional<Step> DayReader::atEnd(Files::iterator it)
{
    Followed &f = it->second;
    f.dirty = false;
    const bool newest = std::next(it) == m_files.end();
    // The oldest day, read to its end and untouched for days, is done: a backlog of many days
    // keeps no position for each.
    if (it == m_files.begin() && !newest && !f.fresh && f.file.size() == f.pos.end &&
        QFileInfo(pathOf(f.pos.file)).lastModified().daysTo(QDateTime::currentDateTime()) >=
            m_options.leaveAfterDays) {
        leave(it->first);
        m_files.erase(it);
        return std::nullopt;
    }
    if (newest) {
        spare(f); // kept open: the next line is read without opening it again
        return std::nullopt;
    }
    // A newer day's file is there: the monitor writes each line whole, so an unfinished tail of
    // this one will never get its LF. An older day is written to seldom: not kept open.
    const qint64 size = f.file.size();
    f.file.close();
    spare(f);
    if (size > f.pos.end) {
        const Step skipped = skip(f, size, QStringLiteral("is unfinished at the end of its day"));
        // Reading goes on after a tail with no LF before the position.
        f.file.reset(pathOf(f.pos.file), f.pos.end, {f.pos.device, f.pos.inode}, false);
        f.linkChecked = false;
        return skipped;
    }
    return std::nullopt;
}

// An open file stays open only with leave to; a closed one gives its leave back.
void DayReader::spare(Followed &f)
{
    if (!f.file.isOpen())
        f.kept.release();
    else if (!f.kept.take())
        f.file.close();
}

// A link's file changes where the copy's watch does not see it: looked at slowly instead.
void DayReader::checkLink(Followed &f)
{
    if (f.linkChecked)
        return;
    struct stat link {};
    f.linkChecked = true;
    f.linked =
        ::lstat(QFile::encodeName(pathOf(f.pos.file)).constData(), &link) == 0 && S_ISLNK(link.st_mode);
    if (!f.linked)
        return;
    if (!m_saidLinked.contains(f.pos.file))
        m_say(QStringLiteral("%1/%2 is a link to a file elsewhere, whose changes are not seen; "
                             "looking at it every %3 s")
                  .arg(m_name, f.pos.file)
                  .arg(m_options.rescanMs / 1000));
    m_saidLinked.insert(f.pos.file);
    m_needRescan();
}

std::optional<Step> DayReader::take(Followed &f, const log::GrowingFile::Line &line)
{
    const QString tooLong = QStringLiteral("is longer than %1 KiB").arg(m_options.maxLine / 1024);
    if (line.passedOver) {
        // Its bytes were let go: the last ones are read back, so that the position after it still
        // tells a file made again on the old inode (a skip with nothing to hash would not).
        Step skipped = skip(f, line.end, tooLong);
        QFile file(pathOf(f.pos.file));
        const qint64 from = std::max<qint64>(0, line.end - log::GrowingFile::KeptBytes);
        if (file.open(QIODevice::ReadOnly) && file.seek(from)) {
            const QByteArray last = file.read(line.end - from);
            if (last.size() == line.end - from && last.endsWith('\n'))
                f.pos.tail = skipped.at.tail = log::tailOf(QByteArrayView(last).chopped(1));
        }
        return skipped;
    }
    // Zeros before a line are what a power cut leaves of a block that never reached the disk;
    // the monitor appends its next line after them, whole. They are part of the line's place in
    // the file, not of its text.
    QByteArrayView text = line.text;
    while (!text.isEmpty() && text.front() == '\0')
        text = text.sliced(1);
    if (text.size() > m_options.maxLine) {
        Step skipped = skip(f, line.end, tooLong);
        f.pos.tail = skipped.at.tail = log::tailOf(line.text);
        return skipped;
    }
    const std::optional<log::LogSample> sample =
        text.endsWith('\r') ? log::parseLogLine(text.chopped(1)) : std::optional<log::LogSample>();
    if (!sample) {
        Step skipped = skip(f, line.end, QStringLiteral("is not a sample"));
        f.pos.tail = skipped.at.tail = log::tailOf(line.text);
        return skipped;
    }
    const Position from = f.pos;
    f.pos.end = line.end;
    ++f.pos.line;
    f.pos.tail = log::tailOf(line.text);
    return Step{Step::Line, f.pos, from, text.toByteArray(), *sample};
}

Step DayReader::skip(Followed &f, qint64 end, const QString &reason)
{
    const Position from = f.pos;
    f.pos.end = end;
    ++f.pos.line;
    f.pos.tail = {};
    m_skips.skipped(m_copy, m_name,
                    QStringLiteral("%1/%2 line %3 %4").arg(m_name, f.pos.file).arg(f.pos.line).arg(reason));
    return Step{Step::Skipped, f.pos, from, {}, {}};
}

void DayReader::failed(Followed &f, const QString &why)
{
    clearRead(f);
    f.dirty = false; // until its next event or the next look
    if (!f.failing)
        m_say(QStringLiteral("cannot read %1/%2: %3; trying again when it changes and every %4 s")
                  .arg(m_name, f.pos.file, why)
                  .arg(m_options.rescanMs / 1000));
    f.failing = true;
    m_needRescan();
}

} // namespace quorvane::bridge

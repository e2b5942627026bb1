#include "dayreader.h"

#include "skipreport.h"

#include "log/logformat.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace quorvane::bridge {

namespace {

// A read takes a little more than a window of lines (about 40 bytes each), not the rest of the
// file: with a backlog, every acknowledgement would otherwise read it all again.
constexpr qint64 ChunkBytes = 16 * 1024;
// Through an overlong line: only its end is looked for, so larger reads cost nothing.
constexpr qint64 SkipChunkBytes = 64 * 1024;

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

} // namespace

DayReader::DayReader(int copy, QString name, QString folder, DayReaderOptions options, SkipReporter &skips,
                     std::function<void(const QString &)> say, std::function<void()> needRescan)
    : m_copy(copy), m_name(std::move(name)), m_folder(std::move(folder)), m_options(std::move(options)),
      m_skips(skips), m_say(std::move(say)), m_needRescan(std::move(needRescan))
{
}

QString DayReader::pathOf(const QString &file) const { return QDir(m_folder).filePath(file); }

void DayReader::setPosition(const Position &position)
{
    m_pos = position;
    m_listAgain = true;
    clearRead();
}

void DayReader::clearRead()
{
    m_file.reset(pathOf(m_pos.file), m_pos.end, {m_pos.device, m_pos.inode});
    m_linkChecked = false;
}

bool DayReader::keepsPosition() const
{
    if (m_pos.file.isEmpty())
        return true;
    const log::FileFacts id = log::factsOf(pathOf(m_pos.file));
    if (!id.exists || id.size < m_pos.end)
        return false;
    return (m_pos.device == 0 && m_pos.inode == 0) || (id.device == m_pos.device && id.inode == m_pos.inode);
}

void DayReader::fileGone(const QString &file)
{
    // Whatever comes under its name is another file, even on the old one's inode.
    if (file == m_pos.file)
        m_goneFile = file;
}

// Days are taken in order and a finished one is not looked at again: a clock set back makes the
// monitor write behind the reader, which can only say so. (An event for the file just left may
// tell of what was read before it was left.)
void DayReader::fileWritten(const QString &file)
{
    if (file < m_pos.file && log::isLogFileName(file) && !m_saidOlder.contains(file) &&
        (file != m_leftFile || log::factsOf(pathOf(file)).size > m_leftAt)) {
        m_saidOlder.insert(file);
        m_say(QStringLiteral("%1/%2 is older than %3 but was written after it was begun (a clock set back?); "
                             "what is written to it is not sent").arg(m_name, file, m_pos.file));
    }
}

std::optional<Step> DayReader::next()
{
    if (m_restart || m_pos.file.isEmpty())
        return choose();
    using Look = log::GrowingFile::Look;
    for (;;) {
        if (const auto line = m_file.nextLine())
            return take(*line);
        const Look look = m_file.open();
        if (look == Look::Missing)
            return moveOn(-1); // removed: a later day's file may follow; the same name again is a new file
        if (look == Look::Failed || look == Look::NotPlain) {
            failed(look == Look::Failed ? errnoText(m_file.error()) : QStringLiteral("not a plain file"));
            return std::nullopt;
        }
        const bool replaced = look == Look::Replaced || m_goneFile == m_pos.file;
        if (replaced || look != Look::Readable) {
            m_file.close();
            m_say(QStringLiteral("%1/%2 %3; sending it again from its first line")
                      .arg(m_name, m_pos.file,
                           replaced                   ? QStringLiteral("was replaced")
                           : look == Look::WrittenOver ? QStringLiteral("was written over")
                                                       : QStringLiteral("is shorter than what was read of it")));
            m_pos = Position{m_pos.file, 0, 0, m_file.found().device, m_file.found().inode};
            m_goneFile.clear();
            clearRead();
            return Step{Step::Started, m_pos, {}, {}};
        }
        m_pos.device = m_file.identity().device; // taken from the file when it was not known
        m_pos.inode = m_file.identity().inode;
        const qint64 n = m_file.read(m_file.passingOver() ? SkipChunkBytes : ChunkBytes - m_file.held().size());
        const int error = m_file.error();
        m_file.close();
        if (n < 0) {
            failed(errnoText(error));
            return std::nullopt;
        }
        if (m_failing) {
            m_say(QStringLiteral("%1/%2 can be read again").arg(m_name, m_pos.file));
            m_failing = false;
        }
        checkLink();
        if (n == 0)
            return moveOn(m_file.size());
        // Its bytes are not kept: only where it ends matters.
        if (!m_file.passingOver() && !m_file.held().contains('\n') && m_file.held().size() > m_options.maxLine)
            m_file.passOver();
    }
}

// A link's file changes where the copy's watch does not see it: looked at slowly instead.
void DayReader::checkLink()
{
    if (m_linkChecked)
        return;
    struct stat link {};
    m_linkChecked = true;
    m_linked = ::lstat(QFile::encodeName(pathOf(m_pos.file)).constData(), &link) == 0 && S_ISLNK(link.st_mode);
    if (!m_linked)
        return;
    if (m_saidLinked != m_pos.file)
        m_say(QStringLiteral("%1/%2 is a link to a file elsewhere, whose changes are not seen; "
                             "looking at it every %3 s").arg(m_name, m_pos.file).arg(m_options.rescanMs / 1000));
    m_saidLinked = m_pos.file;
    m_needRescan();
}

std::optional<Step> DayReader::take(const log::GrowingFile::Line &line)
{
    const QString tooLong = QStringLiteral("is longer than %1 KiB").arg(m_options.maxLine / 1024);
    if (line.passedOver)
        return skip(line.end, tooLong);
    // Zeros before a line are what a power cut leaves of a block that never reached the disk;
    // the monitor appends its next line after them, whole. They are part of the line's place in
    // the file, not of its text.
    QByteArrayView text = line.text;
    while (!text.isEmpty() && text.front() == '\0')
        text = text.sliced(1);
    if (text.size() > m_options.maxLine)
        return skip(line.end, tooLong);
    const std::optional<log::LogSample> sample =
        text.endsWith('\r') ? log::parseLogLine(text.chopped(1)) : std::optional<log::LogSample>();
    if (!sample)
        return skip(line.end, QStringLiteral("is not a sample"));
    m_pos.end = line.end;
    ++m_pos.line;
    return Step{Step::Line, m_pos, text.toByteArray(), *sample};
}

// At the end of the file. A newer day's file means this one is finished: the monitor writes each
// line whole, so an unfinished tail will never get its LF. The folder is listed only when a file
// has appeared in it, not for every line.
std::optional<Step> DayReader::moveOn(qint64 size)
{
    if (!m_listAgain)
        return std::nullopt;
    const QStringList files = log::logFiles(m_folder);
    const auto next = std::find_if(files.begin(), files.end(), [&](const QString &f) { return f > m_pos.file; });
    if (next == files.end()) {
        m_listAgain = false;
        return std::nullopt;
    }
    if (size > m_pos.end) {
        const Step skipped = skip(size, QStringLiteral("is unfinished at the end of its day"));
        // Reading goes on after a tail with no LF before the position.
        m_file.reset(pathOf(m_pos.file), m_pos.end, {m_pos.device, m_pos.inode}, false);
        m_linkChecked = false;
        return skipped;
    }
    const log::FileFacts id = log::factsOf(pathOf(*next));
    m_leftFile = m_pos.file;
    m_leftAt = m_pos.end;
    m_goneFile.clear();
    m_pos = Position{*next, 0, 0, id.device, id.inode};
    clearRead();
    return Step{Step::Started, m_pos, {}, {}}; // there may be one newer still: listAgain stays
}

Step DayReader::skip(qint64 end, const QString &reason)
{
    m_pos.end = end;
    ++m_pos.line;
    m_skips.skipped(m_copy, m_name, QStringLiteral("%1/%2 line %3 %4").arg(m_name, m_pos.file).arg(m_pos.line).arg(reason));
    return Step{Step::Skipped, m_pos, {}, {}};
}

void DayReader::failed(const QString &why)
{
    clearRead();
    if (!m_failing)
        m_say(QStringLiteral("cannot read %1/%2: %3; trying again when it changes and every %4 s")
                  .arg(m_name, m_pos.file, why).arg(m_options.rescanMs / 1000));
    m_failing = true;
    m_needRescan();
}

// The first file of a copy with no position, or the oldest after its folder came back.
std::optional<Step> DayReader::choose()
{
    const QString from = m_fromOldest || m_restart ? QString() : m_options.since;
    const QStringList files = log::logFiles(m_folder);
    const auto first = std::find_if(files.begin(), files.end(), [&](const QString &f) { return f >= from; });
    if (first == files.end())
        return std::nullopt;
    const log::FileFacts id = log::factsOf(pathOf(*first));
    m_restart = false;
    m_goneFile.clear(); // the identity is taken now
    m_pos = Position{*first, 0, 0, id.device, id.inode};
    m_listAgain = true;
    clearRead();
    return Step{Step::Started, m_pos, {}, {}};
}

} // namespace quorvane::bridge

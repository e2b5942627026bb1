#pragma once
// Reads one copy's day files in order, a step at a time: numbered lines with their samples,
// skipped lines, and changes of file. It is told what the watcher saw (a file appeared, the file
// read is gone, an older day was written) and never watches anything itself, so it can be
// driven by hand.
//
// What it promises: each line of a file is given once per pass over it, numbered as it stands in
// the file; a file replaced under the same name, written over, or cut shorter than the lines read
// of it is read again from its first line; a line of any length is one line; an error is "try
// again later", never "the file ends here", and holds up no other file.

#include "ledger.h"

#include "log/growingfile.h"
#include "log/logline.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace quorvane::bridge {

class SkipReporter;

// Leave for a reader to keep a day file open between reads, shared by every reader: at most half
// the descriptors the process may have, so that the broker's socket, the state file and the
// folders' listings always find one. A file without it is opened for each read, as an older
// day's is.
class KeptOpen {
public:
    KeptOpen() = default;
    KeptOpen(const KeptOpen &) = delete;
    KeptOpen &operator=(const KeptOpen &) = delete;
    ~KeptOpen() { release(); }
    bool take();
    void release();

private:
    static inline int s_held = 0;
    bool m_held = false;
};

struct Step {
    enum Kind {
        Line,    // a sample to send
        Skipped, // a line that is not sent; counts as handled
        Started, // a file (re)started at its first line, or a day file newly followed
    };
    Kind kind = Line;
    Position at;           // the position in its file just after this step
    Position from;         // and just before it
    QByteArray text;       // a line's, without its LF
    log::LogSample sample; // a line's, read once on its way
};

struct DayReaderOptions {
    // The first day file of a copy with no position, unless it reads from its oldest; empty: its oldest.
    QString since;
    qint64 maxLine = 8 * 1024; // longer lines are skipped without being held
    int rescanMs = 10000;      // said in messages: how often a file in error is looked at
    int leaveAfterDays = 3;    // a day file read to its end and untouched this long is no longer followed
};

class DayReader {
public:
    DayReader(int copy, QString name, QString folder, DayReaderOptions options, SkipReporter &skips,
              std::function<void(const QString &)> say, std::function<void()> needRescan);

    [[nodiscard]] const QString &name() const { return m_name; }
    [[nodiscard]] const QString &folder() const { return m_folder; }

    // The next step, or nothing until the files change. Every day file followed gives its lines,
    // the older days' first: a clock set back or ahead for a while makes the monitor write into
    // another day's file, and what it writes there is sent too.
    std::optional<Step> next();

    // Where reading stands in each day file followed, oldest first.
    [[nodiscard]] Positions positions() const;
    // In the newest day file followed.
    [[nodiscard]] Position position() const;
    // Reading goes on from here (nothing: the first file by the start rule); files older than
    // the first are done, newer ones not named are read from their first line.
    void setPositions(const Positions &positions);
    void setPosition(const Position &position)
    {
        setPositions(position.file.isEmpty() ? Positions{} : Positions{position});
    }
    // One file's position taken back: what follows it is read again.
    void putBack(const Position &position);
    // The oldest day file followed: what is before it is done.
    [[nodiscard]] QString oldest() const;
    // From the oldest day file whatever the start rule says.
    void setFromOldest(bool on) { m_fromOldest = on; }
    // From the oldest day file at the next step (the folder is another one now).
    void restart() { m_restart = true; }
    // Forgets what was read beyond the positions; reading takes it up again.
    void clearRead();
    // Every position still names a file that is there, the same file, at least as long.
    [[nodiscard]] bool keepsPosition() const;
    // Whether it wants looking at now and then: a file in error, or one behind a link.
    [[nodiscard]] bool needsLooking() const;
    // Looks at the size of every file followed (and lists the folder, when `list`): which grew
    // or changed since the last look or read, to be read at the next step.
    enum class Looked { Same, Changed, ChangedUnseen };
    Looked look(bool list); // ChangedUnseen: a file that is no link (whose events come elsewhere)

    // What the watcher saw: a file may have appeared; a file was made; a file was removed or
    // renamed away; a file was written to.
    void listAgain();
    void fileMade(const QString &file);
    void fileGone(const QString &file);
    void fileWritten(const QString &file);
    // Its permissions or owner changed: a file kept open would not notice.
    void fileChanged(const QString &file);

private:
    struct Followed {
        Position pos;
        log::GrowingFile file;
        qint64 looked = -1; // the size the last look or open saw
        bool fresh = false; // newly followed: its start is still to be given
        bool dirty = true;  // may have something to read
        bool stale = true;  // changed since the open file was last looked at
        bool gone = false;  // removed or renamed away: what comes under its name is new
        bool linkChecked = false;
        bool linked = false;  // a link: its events come elsewhere
        bool failing = false; // an open or read error was reported
        KeptOpen kept;        // may stay open between reads
    };
    using Files = std::map<QString, Followed>;

    void choose();
    void list();
    Followed &follow(const QString &file);
    std::optional<Step> read(Files::iterator it);
    std::optional<Step> atEnd(Files::iterator it);
    std::optional<Step> take(Followed &f, const log::GrowingFile::Line &line);
    Step skip(Followed &f, qint64 end, const QString &reason);
    void failed(Followed &f, const QString &why);
    void checkLink(Followed &f);
    void clearRead(Followed &f);
    void spare(Followed &f);
    void leave(const QString &file);
    [[nodiscard]] QString pathOf(const QString &file) const;

    int m_copy;
    QString m_name, m_folder;
    DayReaderOptions m_options;
    SkipReporter &m_skips;
    std::function<void(const QString &)> m_say;
    std::function<void()> m_needRescan;

    Files m_files; // by name, so by day
    bool m_fromOldest = false;
    bool m_restart = false;  // from the oldest file at the next step
    bool m_listAgain = true; // a day file may have appeared since the folder was last listed
    QSet<QString> m_made;    // day files made while followed, older ones too
    // The day files (yymmdd, sorted) listed and not followed: a day file listed later and not
    // among them was made since, though no event said so (a share), an older day's too.
    std::vector<int> m_left;
    bool m_listedOnce = false;
    QSet<QString> m_saidLinked;
    QSet<QString> m_saidAhead; // day files dated after today, told
};

} // namespace quorvane::bridge

#pragma once
// Reads one copy's day files in order, a step at a time: numbered lines with their samples,
// skipped lines, and changes of file. It is told what the watcher saw (a file appeared, the file
// read is gone, an older day was written) and never watches anything itself, so it can be
// driven by hand.
//
// What it promises: each line of a file is given once per pass over it, numbered as it stands in
// the file; a file replaced under the same name, written over, or cut shorter than what was read
// of it is read again from its first line; a line of any length is one line; an error is "try
// again later", never "the file ends here"; a newer day's file means the one read is finished.

#include "ledger.h"

#include "log/growingfile.h"
#include "log/logline.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace quorvane::bridge {

class SkipReporter;

struct Step {
    enum Kind {
        Line,     // a sample to send
        Skipped,  // a line that is not sent; counts as handled
        Started,  // a file (re)started at its first line, or the next day's file
    };
    Kind kind = Line;
    Position at; // the position just after this step
    QByteArray text;       // a line's, without its LF
    log::LogSample sample; // a line's, read once on its way
};

struct DayReaderOptions {
    // The first day file of a copy with no position, unless it reads from its oldest; empty: its oldest.
    QString since;
    qint64 maxLine = 8 * 1024; // longer lines are skipped without being held
    int rescanMs = 10000;      // said in messages: how often a file in error is looked at
};

class DayReader {
public:
    DayReader(int copy, QString name, QString folder, DayReaderOptions options, SkipReporter &skips,
              std::function<void(const QString &)> say, std::function<void()> needRescan);

    [[nodiscard]] const QString &name() const { return m_name; }
    [[nodiscard]] const QString &folder() const { return m_folder; }

    // The next step, or nothing until the files change.
    std::optional<Step> next();

    [[nodiscard]] const Position &position() const { return m_pos; }
    // Reading goes on from here (an empty file: the first file by the start rule).
    void setPosition(const Position &position);
    // From the oldest day file whatever the start rule says.
    void setFromOldest(bool on) { m_fromOldest = on; }
    // From the oldest day file at the next step (the folder is another one now).
    void restart() { m_restart = true; }
    // Forgets what was read beyond the position; reading takes it up again.
    void clearRead();
    // The position still names a file that is there, the same file, at least as long.
    [[nodiscard]] bool keepsPosition() const;
    // Whether it wants looking at now and then: a file in error, or one behind a link.
    [[nodiscard]] bool needsLooking() const { return m_failing || m_linked; }

    // What the watcher saw: a file may have appeared; a file was removed or renamed away; a file
    // was written to.
    void listAgain() { m_listAgain = true; }
    void fileGone(const QString &file);
    void fileWritten(const QString &file);

private:
    std::optional<Step> choose();
    std::optional<Step> take(const log::GrowingFile::Line &line);
    std::optional<Step> moveOn(qint64 size);
    Step skip(qint64 end, const QString &reason);
    void failed(const QString &why);
    void checkLink();
    [[nodiscard]] QString pathOf(const QString &file) const;

    int m_copy;
    QString m_name, m_folder;
    DayReaderOptions m_options;
    SkipReporter &m_skips;
    std::function<void(const QString &)> m_say;
    std::function<void()> m_needRescan;

    Position m_pos;
    log::GrowingFile m_file;
    bool m_fromOldest = false;
    bool m_restart = false;   // from the oldest file at the next step
    bool m_listAgain = true;  // a day file may have appeared since the folder was last listed
    bool m_linkChecked = false;
    bool m_linked = false;    // the file read is a link: its events come elsewhere
    QString m_saidLinked;
    QString m_goneFile;       // the file read was removed or renamed away
    bool m_failing = false;   // an open or read error was reported
    QSet<QString> m_saidOlder; // day files behind the one read, told as written to
    QString m_leftFile;       // the day file last finished, and how much of it was read
    qint64 m_leftAt = 0;
};

} // namespace quorvane::bridge

#pragma once
// Follows the copies' daily logs as the monitors write them: folders in; numbered lines, skipped
// lines and changes of file out, one step at a time, so the caller takes only as many as it can
// send. It knows nothing of the broker. A copy is a folder named <name>Log holding one file per
// day, <yymmdd>.txt; a folder of another name holds copies, now and later.
//
// What the follower promises: each line of a file is given once per pass over it, numbered as it
// stands in the file; a file replaced under the same name, or cut shorter than what was read of
// it, is read again from its first line; a line of any length is one line; an error is "try
// again later", never "the file ends here".

#include "ledger.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace quorvane::bridge {

struct FollowerOptions {
    QStringList folders;
    // The first day file (yymmdd.txt) of a copy found at start with no position; empty: its
    // oldest. Copies that appear later are followed from their oldest file.
    QString since;
    // Lines it refuses are skipped as "not a sample"; it sees the line without its LF.
    std::function<bool(QByteArrayView line)> accept;
    // Where the follower says what it skips and what goes wrong.
    std::function<void(const QString &)> report;
    qint64 maxLine = 8 * 1024;   // longer lines are skipped without being held
    int rescanMs = 10000;        // copies without a watch, or with a file in error, are looked at this often
    int reportMs = 60000;        // after the first few, skipped lines are counted and told this often
    int watchLimit = -1;         // copies watched at most (beyond: as when the system's limit is reached)
};

struct Step {
    enum Kind {
        Line,     // a line to send; text without its LF
        Skipped,  // a line that is not sent; counts as handled
        Started,  // a file (re)started at its first line, or the next day's file
    };
    Kind kind = Line;
    Position at; // the position just after this step
    QByteArray text;
};

class LogFollower : public QObject {
public:
    explicit LogFollower(FollowerOptions options, QObject *parent = nullptr);
    ~LogFollower() override;

    // Finds the copies and watches the folders; false with a message when a folder cannot be
    // followed at all.
    bool start(QString *error);

    [[nodiscard]] int copies() const { return int(m_sources.size()); }
    [[nodiscard]] QString name(int copy) const { return m_sources[std::size_t(copy)].name; }
    [[nodiscard]] QString folder(int copy) const { return m_sources[std::size_t(copy)].folder; }

    // Reading goes on from here (an empty file: the copy's first file by the start rule).
    void setPosition(int copy, const Position &position);
    [[nodiscard]] Position position(int copy) const { return m_sources[std::size_t(copy)].pos; }
    // The copy starts at its oldest day file whatever the start rule says (its saved position
    // was lost: a repeat is better than a loss).
    void startFromOldest(int copy);

    // The next step of the copy, or nothing until the files change.
    std::optional<Step> next(int copy);

    // Copies' folders are watched only while something consumes the steps.
    void setWatching(bool on);
    // Acts on the file events that have arrived.
    void processEvents();
    // After the kernel dropped events: every copy looks again at its folder and files, and the
    // folders holding copies are listed again.
    void overflowed();
    // What the slow timer does for copies without a watch or with a file in error.
    void rescan();
    // Tells the skipped lines counted and not yet told.
    void tellSkipped();

    // A copy was found: the caller sets its position before anything is read.
    std::function<void(int copy)> onCopyAdded;
    // The copy may have steps to give.
    std::function<void(int copy)> onChanged;

private:
    struct Source {
        int index = 0;
        QString name;
        QString folder;
        quint64 folderDevice = 0, folderInode = 0;
        bool present = true;
        bool removed = false;     // its folder was removed, not moved: what comes back is new
        int watch = -1;
        bool unwatchable = false; // beyond the watch limit: rescanned instead
        Position pos;
        bool fromOldest = false;
        bool restart = false;     // from the oldest file at the next step
        bool listAgain = true;    // a day file may have appeared since the folder was last listed
        QByteArray buf;           // bytes read from pos.end on, from bufPos
        qsizetype bufPos = 0;
        qint64 skipAt = -1;       // inside an overlong line: its end is looked for from here
        QByteArray tail;          // the last bytes read of the file, ending at tailAt
        qint64 tailAt = -1;
        bool pastTail = false;    // pos.end is after an unfinished tail skipped, not after an LF
        bool linkChecked = false; // whether the file read is a link is known
        bool linked = false;      // it is: rescanned, its events come elsewhere
        QString saidLinked;
        QString goneFile;         // the file read was removed or renamed away
        bool failing = false;     // an open or read error was reported
        int told = 0;             // skipped lines reported one by one
        int untold = 0;           // skipped lines counted since the last report
        QString lastSkip;
        QSet<QString> saidOlder;  // day files behind the one read, told as written to
        QString leftFile;         // the day file last finished, and how much of it was read
        qint64 leftAt = 0;
    };
    struct Parent {
        QString path;
        bool all = false;       // every <name>Log in it, or only these
        QSet<QString> names;
    };

    void say(const QString &text) const;
    void addFolder(const QString &path);
    void watchParent(const QString &path, const QString &only, bool quiet = false);
    void listParent(const Parent &parent);
    void appeared(const QString &folder, bool made = false);
    void gone(Source &s, const QString &why, bool removed = false);
    void watchCopy(Source &s);
    void unwatchCopy(Source &s);
    void checkFolder(Source &s);
    bool keepsPosition(const Source &s) const;
    void clearRead(Source &s);
    QStringList dayFiles(const Source &s) const;
    std::optional<Step> choose(Source &s);
    std::optional<Step> takeLine(Source &s, qsizetype lf);
    std::optional<Step> moveOn(Source &s, qint64 size);
    Step skip(Source &s, qint64 end, const QString &reason);
    void failed(Source &s, const QString &why);
    void needRescan();
    void changed(int copy);

    FollowerOptions m_options;
    std::deque<Source> m_sources; // copies are only ever added
    QMultiHash<int, int> m_byWatch;
    QHash<int, Parent> m_parents;
    QList<std::pair<QString, QString>> m_unwatchedParents; // path, and the one copy wanted in it (empty: all)
    int m_inotify = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_rescanTimer, m_reportTimer;
    bool m_started = false;
    bool m_watching = false;
    bool m_saidLimit = false;
    QSet<QString> m_saidUnnamed;
    int m_toldAtOnce = 0;  // skipped lines told one by one since the last count
    QString m_lastSkip;
    int m_watched = 0;
};

} // namespace quorvane::bridge

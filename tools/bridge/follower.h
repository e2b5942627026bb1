#pragma once
// Follows the copies' daily logs as the monitors write them: folders in; numbered lines, skipped
// lines and changes of file out, one step at a time, so the caller takes only as many as it can
// send. It knows nothing of the broker. A copy is a folder named <name>Log holding one file per
// day, <yymmdd>.txt; a folder of another name holds copies, now and later.
//
// Three parts, each with one job: this watcher finds the copies and watches their folders
// (inotify, with a slow look as the fallback where a watch cannot be had), each copy's
// DayReader reads its day files, and the SkipReporter tells what is skipped.

#include "dayreader.h"
#include "ledger.h"
#include "skipreport.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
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
    // Where the follower says what it skips and what goes wrong.
    std::function<void(const QString &)> report;
    qint64 maxLine = 8 * 1024; // longer lines are skipped without being held
    int rescanMs = 10000;      // copies without a watch, or with a file in error, are looked at this often
    // Every followed file's size is looked at this often, beside the file events: a share written
    // from another PC (NFS, SMB) sends none.
    int lookMs = 10000;
    // File events closer together than this are taken together: at 500 lines a second one wake
    // serves several lines instead of each its own. A line alone is read at once.
    int gatherMs = 10;
    int reportMs = 60000; // after the first few, skipped lines are counted and told this often
    int watchLimit = -1;  // copies watched at most (beyond: as when the system's limit is reached)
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
    void setPositions(int copy, const Positions &positions);
    // In the newest day file followed; in every one.
    [[nodiscard]] Position position(int copy) const
    {
        return m_sources[std::size_t(copy)].reader->position();
    }
    [[nodiscard]] Positions positions(int copy) const
    {
        return m_sources[std::size_t(copy)].reader->positions();
    }
    // A step not taken after all: its file is read again from where the step began.
    void putBack(int copy, const Position &from) { m_sources[std::size_t(copy)].reader->putBack(from); }
    // The copy's oldest day file followed: the ones before it are done.
    [[nodiscard]] QString oldest(int copy) const { return m_sources[std::size_t(copy)].reader->oldest(); }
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
    // What the look beside the file events does: the events that came are taken first, then
    // every followed file's size is looked at.
    void look();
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
        bool removed = false; // its folder was removed, not moved: what comes back is new
        int watch = -1;
        bool unwatchable = false; // beyond the watch limit: rescanned instead
        bool heard = false;       // a file event came since the last look
        bool saidSilent = false;
        std::unique_ptr<DayReader> reader;
    };
    struct Parent {
        QString path;
        bool all = false; // every <name>Log in it, or only these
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
    void needRescan();
    void changed(int copy);

    FollowerOptions m_options;
    SkipReporter m_skips;
    std::deque<Source> m_sources; // copies are only ever added
    QMultiHash<int, int> m_byWatch;
    QHash<int, Parent> m_parents;
    QList<std::pair<QString, QString>> m_unwatchedParents; // path, and the one copy wanted in it (empty: all)
    int m_inotify = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_gatherTimer;
    QElapsedTimer m_lastEvents;
    void eventsArrived();
    QTimer m_rescanTimer;
    QTimer m_lookTimer;
    bool m_started = false;
    bool m_watching = false;
    bool m_saidLimit = false;
    QSet<QString> m_saidUnnamed;
    int m_watched = 0;
};

} // namespace quorvane::bridge

#pragma once
// How far the broker has acknowledged each copy's lines, kept in one file for the whole state
// folder (`positions`), written at most once a second with one sync: a thousand copies logging
// every 2 s cost the disk one small file a second, not five hundred. Only one bridge may use a
// folder at a time. The file is written so that a crash or a power cut leaves either the old
// positions or the new ones on the disk, never a broken file.

#include "log/growingfile.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvane::bridge {

// A point in a copy's logs: the day file, which file it was (device and inode: a file replaced
// under the same name is another file; and the bytes before the point, for a file made again on
// a freed inode), the offset just after a line and that line's number.
struct Position {
    QString file;
    qint64 end = 0;
    int line = 0;
    quint64 device = 0; // 0 and 0: not known yet, taken from the file when it is next opened
    quint64 inode = 0;
    log::Tail tail{}; // not known: the file is taken for the same by its identity alone
    bool operator==(const Position &) const = default;
};

// A copy's point in each day file still followed, oldest first. Day files older than the first
// are done.
using Positions = QList<Position>;

class Ledger : public QObject {
public:
    explicit Ledger(QString dir, QObject *parent = nullptr);
    ~Ledger() override;

    // Makes the folder and takes its lock; false with the reason (a second bridge is told which
    // process holds the folder).
    bool open(QString *error);

    enum class Loaded { Nothing, Position, Unreadable };
    // Reads a copy's saved position: from the folder's file, or a copy's own file of an earlier
    // version. A file that is there but cannot be read is renamed aside (its new path in
    // *keptAs), never overwritten: what it held may still be wanted.
    Loaded load(const QString &name, Positions *positions, QString *keptAs = nullptr);

    // Kept, and written with all the others at most once a second (or at flush()): the folder's
    // file written anew, synced, and renamed into place, by a thread of its own.
    void save(const QString &name, const Positions &positions);
    // Writes everything pending now and waits for it, a while at most; false if the disk did
    // not take it in that time.
    bool flush(int timeoutMs = 5000);

    [[nodiscard]] QString dir() const { return m_dir; }
    [[nodiscard]] QString pathOf(const QString &name) const; // a copy's own file, of an earlier version
    [[nodiscard]] QString positionsPath() const;
    // Called by the writer for each sync of the positions (a test counts them).
    void setSyncHook(std::function<void()> hook) { m_syncHook = std::move(hook); }

    static QByteArray format(const Positions &positions);
    static bool parse(const QByteArray &text, Positions *positions);
    // The folder's file: every copy's positions.
    static QByteArray formatAll(const QHash<QString, Positions> &all);
    static bool parseAll(const QByteArray &text, QHash<QString, Positions> *all);

private:
    void handOff();
    void work();
    bool write(const QHash<QString, Positions> &all);

    QString m_dir;
    int m_lock = -1;
    QHash<QString, Positions> m_all; // every copy's, as last saved
    bool m_pending = false;          // changed since the last hand-off
    QString m_unreadable;            // the folder's file could not be read: kept aside here
    QSet<QString> m_toldUnreadable;
    std::function<void()> m_syncHook;
    QTimer m_timer;
    QElapsedTimer m_lastHandOff;
    bool m_stuck = false; // the last flush timed out

    // Shared with the writer thread.
    std::mutex m_mutex;
    std::condition_variable m_wake, m_idle;
    QHash<QString, Positions> m_queued;
    bool m_queuedAny = false;
    bool m_busy = false;
    bool m_quit = false;
    bool m_saidError = false; // the writer's alone
    std::thread m_worker;
};

} // namespace quorvane::bridge

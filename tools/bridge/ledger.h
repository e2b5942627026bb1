#pragma once
// How far the broker has acknowledged each copy's lines, kept in a folder of small files, one per
// copy. Only one bridge may use a folder at a time. The files are written so that a crash or a
// power cut leaves either the old position or the new one on the disk, never a broken file.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvane::bridge {

// A point in a copy's logs: the day file, which file it was (device and inode: a file replaced
// under the same name is another file), the offset just after a line and that line's number.
struct Position {
    QString file;
    qint64 end = 0;
    int line = 0;
    quint64 device = 0; // 0 and 0: not known yet, taken from the file when it is next opened
    quint64 inode = 0;
    bool operator==(const Position &) const = default;
};

class Ledger : public QObject {
public:
    explicit Ledger(QString dir, QObject *parent = nullptr);
    ~Ledger() override;

    // Makes the folder and takes its lock; false with the reason (a second bridge is told which
    // process holds the folder).
    bool open(QString *error);

    enum class Loaded { Nothing, Position, Unreadable };
    // Reads a copy's saved position. A file that is there but cannot be read is renamed aside
    // (its new path in *keptAs), never overwritten: what it held may still be wanted.
    Loaded load(const QString &name, Position *position, QString *keptAs = nullptr);

    // Kept, and written with the others at most once a second (or at flush()), each file synced
    // before it is renamed into place, by a thread of its own.
    void save(const QString &name, const Position &position);
    // Writes everything pending now and waits for it, a while at most; false if the disk did
    // not take it in that time.
    bool flush(int timeoutMs = 5000);

    [[nodiscard]] QString dir() const { return m_dir; }
    [[nodiscard]] QString pathOf(const QString &name) const;

    static QByteArray format(const Position &position);
    static bool parse(const QByteArray &text, Position *position);

private:
    void handOff();
    void work();
    QHash<QString, Position> write(const QHash<QString, Position> &batch);

    QString m_dir;
    int m_lock = -1;
    QHash<QString, Position> m_pending; // not yet handed to the writer
    QTimer m_timer;
    QElapsedTimer m_lastHandOff;
    bool m_stuck = false; // the last flush timed out

    // Shared with the writer thread.
    std::mutex m_mutex;
    std::condition_variable m_wake, m_idle;
    QHash<QString, Position> m_queued;
    bool m_busy = false;
    bool m_quit = false;
    bool m_saidError = false; // the writer's alone
    std::thread m_worker;
};

} // namespace quorvane::bridge

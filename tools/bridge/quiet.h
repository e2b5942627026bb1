#pragma once
// Which copies are logging. A copy whose log has not grown for three of its sample times (and
// never less than a floor) while its settings say it logs is quiet: the room's last values
// are no longer current. One timer serves all copies, set for the earliest deadline.

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace quorvane::bridge {

class Quiet : public QObject {
public:
    // (copy, online, reason): called on each change, and once per copy when it is added.
    using Changed = std::function<void(int copy, bool online, const QString &reason)>;
    using Now = std::function<qint64()>; // a monotonic clock in ms

    static constexpr qint64 DefaultFloorMs = 60000;

    Quiet(Changed changed, qint64 floorMs = DefaultFloorMs, Now now = {}, QObject *parent = nullptr);

    // settingsFile: the copy's <name>.ini, read now and again before each verdict; logFolder:
    // its day files, whose last write says how long the log has been still already.
    void add(int copy, const QString &settingsFile, const QString &logFolder = {});
    // The copy's log has grown.
    void grew(int copy);
    // Decides every copy whose deadline has passed, and sets the timer for the next one.
    void check();
    // Nothing is judged while the lines cannot be followed (the broker away); on resuming,
    // every copy's clock starts again from its newest day file's last write, and a copy
    // already quiet is told so at once, not first announced online.
    void pause();
    void resume();

    // Whether the copy's lines are still being caught up with: only then does its newest day
    // file's time stand for lines not yet read. Not set: always.
    std::function<bool(int copy)> behind;

    [[nodiscard]] bool online(int copy) const { return m_copies.value(copy).online; }
    [[nodiscard]] QString reason(int copy) const { return m_copies.value(copy).reason; }
    [[nodiscard]] qint64 deadlineMs(int copy) const;
    // When the timer looks next, in ms from now (-1: not set).
    [[nodiscard]] int nextLookMs() const { return m_timer.isActive() ? m_timer.interval() : -1; }

private:
    struct Copy {
        QString settingsFile;
        QString logFolder;
        bool logs = true;
        qint64 sampleMs = 0;
        qint64 lastGrowth = 0;
        bool online = true;
        bool known = false; // told at least once
        QString reason;
    };
    void readSettings(Copy &copy);
    [[nodiscard]] qint64 deadline(const Copy &copy) const;
    [[nodiscard]] static QString loggingOff(const Copy &copy);
    void judge(int key, Copy &copy, qint64 now);
    void set(int key, Copy &copy, bool online, const QString &reason);
    void arm();

    Changed m_changed;
    qint64 m_floorMs;
    Now m_now;
    QHash<int, Copy> m_copies;
    QTimer m_timer;
    bool m_paused = false;
};

} // namespace quorvane::bridge

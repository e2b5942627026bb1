#include "quiet.h"

#include "log/logformat.h"
#include "settings/settingsfile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <limits>
#include <optional>

namespace quorvane::bridge {

Quiet::Quiet(Changed changed, qint64 floorMs, Now now, QObject *parent)
    : QObject(parent), m_changed(std::move(changed)), m_floorMs(floorMs), m_now(std::move(now))
{
    if (!m_now) {
        auto clock = std::make_shared<QElapsedTimer>();
        clock->start();
        m_now = [clock] { return clock->elapsed(); };
    }
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::CoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, &Quiet::check);
}

// A copy without a readable settings file is judged by the floor alone: its logs may have been
// carried here from elsewhere. Read again before each verdict (a small file, once a deadline),
// so a changed sample time or log flag counts without a watch on every settings file.
void Quiet::readSettings(Copy &copy)
{
    const auto settings = settings::readSettingsFile(copy.settingsFile);
    copy.logs = !settings || settings->LogFlag == 1;
    copy.sampleMs = settings ? std::max<qint64>(settings->STime, 0) * 1000 : 0;
}

// Three sample times without a new line, never less than the floor.
qint64 Quiet::deadline(const Copy &copy) const
{
    return std::max(m_floorMs, 3 * copy.sampleMs);
}

qint64 Quiet::deadlineMs(int key) const
{
    return deadline(m_copies.value(key));
}

QString Quiet::loggingOff(const Copy &copy)
{
    return QStringLiteral("logging is off in %1").arg(QFileInfo(copy.settingsFile).fileName());
}

void Quiet::set(int key, Copy &copy, bool online, const QString &reason)
{
    if (copy.known && copy.online == online && copy.reason == reason)
        return;
    copy.known = true;
    copy.online = online;
    copy.reason = reason;
    m_changed(key, online, reason);
}

// How long ago the copy's newest day file (the last by name: yymmdd) was written, in ms (0 for
// a time in the future); nothing when there is no such file. One listing and one stat.
static std::optional<qint64> sinceWritten(const QString &folder)
{
    if (folder.isEmpty())
        return std::nullopt;
    const QStringList days = log::logFiles(folder);
    if (days.isEmpty())
        return std::nullopt;
    const QDateTime written = QFileInfo(QDir(folder).filePath(days.last())).lastModified();
    if (!written.isValid())
        return std::nullopt;
    return std::max<qint64>(written.msecsTo(QDateTime::currentDateTime()), 0);
}

void Quiet::add(int key, const QString &settingsFile, const QString &logFolder)
{
    Copy &copy = m_copies[key];
    copy.settingsFile = settingsFile;
    copy.logFolder = logFolder;
    const qint64 now = m_now();
    copy.lastGrowth = now - sinceWritten(logFolder).value_or(0);
    readSettings(copy);
    if (m_paused)
        set(key, copy, copy.logs, copy.logs ? QString() : loggingOff(copy));
    else
        judge(key, copy, now);
    arm();
}

void Quiet::grew(int key)
{
    const auto it = m_copies.find(key);
    if (it == m_copies.end())
        return;
    it->lastGrowth = m_now();
    if (it->online)
        return; // the timer finds the new time when it comes: no work per line
    readSettings(*it);
    set(key, *it, true, QString());
    arm();
}

void Quiet::check()
{
    const qint64 now = m_now();
    for (auto it = m_copies.begin(); it != m_copies.end(); ++it) {
        Copy &copy = *it;
        if (!copy.online)
            continue;
        readSettings(copy);
        // The lines are seen growing only once the copy has caught up; while a long backlog is
        // still being sent, the file's own time says whether the room still logs. Not after: a
        // file whose lines are not read (a share that sends no events) is no room logging.
        if (copy.logs && now - copy.lastGrowth >= deadline(copy) && (!behind || behind(it.key())))
            if (const auto since = sinceWritten(copy.logFolder))
                copy.lastGrowth = std::max(copy.lastGrowth, now - *since);
        judge(it.key(), copy, now);
    }
    arm();
}

// The verdict on a copy whose settings were just read.
void Quiet::judge(int key, Copy &copy, qint64 now)
{
    if (!copy.logs)
        set(key, copy, false, loggingOff(copy));
    else if (now - copy.lastGrowth >= deadline(copy))
        set(key, copy, false,
            QStringLiteral("no sample logged for %1 s").arg((now - copy.lastGrowth) / 1000));
    else
        set(key, copy, true, QString());
}

void Quiet::pause()
{
    m_paused = true;
    m_timer.stop();
}

void Quiet::resume()
{
    m_paused = false;
    const qint64 now = m_now();
    for (Copy &copy : m_copies)
        copy.lastGrowth = now - sinceWritten(copy.logFolder).value_or(0);
    check();
}

void Quiet::arm()
{
    if (m_paused)
        return;
    const qint64 now = m_now();
    qint64 next = std::numeric_limits<qint64>::max();
    for (const Copy &copy : std::as_const(m_copies))
        if (copy.online)
            next = std::min(next, copy.lastGrowth + deadline(copy));
    if (next == std::numeric_limits<qint64>::max()) {
        m_timer.stop();
        return;
    }
    // Never later than the floor: a sample time shortened (or logging switched off) in a copy's
    // settings counts within a floor, not only once the old, longer deadline has passed.
    const qint64 wait = std::clamp<qint64>(
        next - now, 0, std::clamp<qint64>(m_floorMs, 1000, std::numeric_limits<int>::max()));
    if (!m_timer.isActive() || m_timer.remainingTime() > wait)
        m_timer.start(int(wait));
}

} // namespace quorvane::bridge

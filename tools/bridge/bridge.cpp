#include "bridge.h"

#include "log/logformat.h"
#include "log/logline.h"
#include "names.h"
#include "payload.h"
#include "say.h"

#include <QDir>
#include <QFileInfo>

#include <QMetaObject>

#include <optional>

#include <mosquitto.h>

namespace quorvane::bridge {

namespace {

// Skipped lines handled in one go before the event loop gets a turn: a file of junk must not
// hold up the other copies and the broker.
constexpr int StepsPerTurn = 4096;
// A line the library refused is tried again this much later.
constexpr int RefusedRetryMs = 10000;

FollowerOptions followerOptions(const Options &options)
{
    FollowerOptions f;
    f.folders = options.folders;
    f.since = log::logFileName(options.since.isValid() ? options.since : QDate::currentDate());
    return f;
}

} // namespace

Bridge::Bridge(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_ledger(m_options.stateDir),
      m_follower(followerOptions(m_options)), m_session(m_options),
      m_quiet([this](int index, bool online, const QString &reason) { availabilityChanged(index, online, reason); },
              m_options.quietFloorMs)
{
    m_quiet.pause(); // until the broker is there
    m_refusedTimer.setSingleShot(true);
    m_refusedTimer.setInterval(RefusedRetryMs);
    connect(&m_refusedTimer, &QTimer::timeout, this, [this] {
        for (int i = 0; i < int(m_copies.size()); ++i)
            if (std::exchange(m_copies[std::size_t(i)].refused, false))
                pump(i);
        m_session.settle();
    });
    m_session.onRoom = [this] { room(); };
    m_follower.onCopyAdded = [this](int index) { copyAdded(index); };
    m_follower.onChanged = [this](int index) {
        pump(index);
        m_session.settle();
    };
    m_session.onConnected = [this] { connected(); };
    m_session.onAcked = [this](const QList<InFlight::Ack> &acks) { acked(acks); };
    m_session.onDropped = [this] { dropped(); };
}

Bridge::~Bridge() = default;

bool Bridge::start(QString *error)
{
    m_starting = true;
    if (!m_ledger.open(error) || !m_follower.start(error))
        return false;
    m_starting = false;
    // The copies present at start are named all together, so which one yields to another does
    // not depend on the order the folders were listed in.
    QStringList names, warnings;
    for (const Copy &copy : m_copies)
        names << copy.name;
    const QHash<QString, CopyNames> given = m_namer.assign(names, &warnings);
    for (Copy &copy : m_copies)
        name(copy, given.value(copy.name));
    for (const QString &warning : std::as_const(warnings))
        say(warning);
    if (m_copies.empty())
        say(QStringLiteral("no copy's log folder (<name>Log) yet; waiting for one"));
    m_session.start();
    return true;
}

void Bridge::stop()
{
    m_session.stop();
    m_follower.tellSkipped();
    if (!m_ledger.flush())
        say(QStringLiteral("the disk did not take the state in %1 within 5 s; lines may be sent again at the next start")
                .arg(m_ledger.dir()));
}

void Bridge::name(Copy &copy, const CopyNames &given)
{
    copy.id = given.id;
    const QString topic = m_options.topicPrefix + u'/' + given.level;
    copy.sampleTopic = (topic + QStringLiteral("/sample")).toUtf8();
    copy.stateTopic = (topic + QStringLiteral("/state")).toUtf8();
    copy.availabilityTopic = (topic + QStringLiteral("/availability")).toUtf8();
}

void Bridge::copyAdded(int index)
{
    Copy &copy = m_copies.emplace_back();
    copy.name = m_follower.name(index);
    m_session.setCopies(int(m_copies.size()));
    if (!m_starting) {
        QStringList warnings;
        name(copy, m_namer.add(copy.name, &warnings));
        for (const QString &warning : std::as_const(warnings))
            say(warning);
    }
    // The copy's settings file sits beside its log folder.
    m_quiet.add(index, QFileInfo(m_follower.folder(index)).dir().filePath(log::settingsFileName(copy.name)),
                m_follower.folder(index));
    QString keptAs;
    switch (m_ledger.load(copy.name, &copy.acked, &keptAs)) {
    case Ledger::Loaded::Position:
        m_follower.setPosition(index, copy.acked);
        break;
    case Ledger::Loaded::Unreadable:
        say(QStringLiteral("the state of %1 (%2) cannot be read; %3; sending its lines again from %4")
                .arg(copy.name, m_ledger.pathOf(copy.name),
                     keptAs.isEmpty() ? QStringLiteral("it could not be moved aside either")
                                      : QStringLiteral("kept as %1").arg(keptAs),
                     m_options.since.isValid() ? QStringLiteral("--since") : QStringLiteral("its oldest day file")));
        if (!m_options.since.isValid())
            m_follower.startFromOldest(index);
        break;
    case Ledger::Loaded::Nothing:
        break;
    }
    if (m_session.connected() && !m_starting) {
        announce(copy);
        tellAvailability(index);
    }
}

void Bridge::connected()
{
    // Watched before reading, so no line falls between the read and the watch.
    m_follower.setWatching(true);
    m_quiet.resume();
    for (Copy &copy : m_copies)
        announce(copy);
    for (int i = 0; i < int(m_copies.size()); ++i)
        tellAvailability(i);
    for (int i = 0; i < int(m_copies.size()); ++i)
        pump(i);
}

void Bridge::availabilityChanged(int index, bool online, const QString &reason)
{
    if (index < int(m_copies.size()) && !m_copies[std::size_t(index)].availabilityTopic.isEmpty())
        say(online ? QStringLiteral("%1 logs again").arg(m_copies[std::size_t(index)].name)
                   : QStringLiteral("%1 is offline: %2").arg(m_copies[std::size_t(index)].name, reason));
    tellAvailability(index);
    m_session.settle();
}

// Retained, so a subscriber coming later knows too; the reason beside it as an attribute.
void Bridge::tellAvailability(int index)
{
    if (!m_session.connected() || index >= int(m_copies.size()))
        return;
    const Copy &copy = m_copies[std::size_t(index)];
    if (copy.availabilityTopic.isEmpty())
        return; // named once the start is through; told then
    const bool online = m_quiet.online(index);
    m_session.enqueue(copy.availabilityTopic, online ? "online" : "offline", true);
    m_session.enqueue(copy.availabilityTopic + "/attributes", availabilityAttributes(m_quiet.reason(index)), true);
}

// Acknowledgements made room: the copies that waited for it go on, the longest waiting first.
void Bridge::room()
{
    const std::deque<int> waiting = std::exchange(m_waiting, {});
    for (int index : waiting) {
        m_copies[std::size_t(index)].waiting = false;
        pump(index);
    }
}

void Bridge::wait(int index)
{
    Copy &copy = m_copies[std::size_t(index)];
    if (!std::exchange(copy.waiting, true))
        m_waiting.push_back(index);
}

void Bridge::acked(const QList<InFlight::Ack> &acks)
{
    QList<int> touched;
    for (const InFlight::Ack &ack : acks) {
        if (ack.copy < 0 || ack.copy >= int(m_copies.size()))
            continue;
        Copy &copy = m_copies[std::size_t(ack.copy)];
        for (Pending &step : copy.steps)
            if (step.mid == ack.mid && !step.done) {
                step.done = true;
                break;
            }
        if (!touched.contains(ack.copy))
            touched << ack.copy;
    }
    for (int index : std::as_const(touched)) {
        Copy &copy = m_copies[std::size_t(index)];
        if (advance(copy))
            m_ledger.save(copy.name, copy.acked);
        pump(index);
    }
}

// Forgets everything in flight: the next connection starts from the saved point, so lines the
// broker never acknowledged go out again.
void Bridge::dropped()
{
    m_follower.setWatching(false);
    m_quiet.pause();
    m_waiting.clear();
    for (int i = 0; i < int(m_copies.size()); ++i) {
        Copy &copy = m_copies[std::size_t(i)];
        copy.steps.clear();
        copy.waiting = false;
        copy.caughtUp = false;
        copy.stateDue = false;
        m_follower.setPosition(i, copy.acked);
    }
}

// Sends what the copy's files hold beyond what is in flight, as far as its share allows. The
// retained state goes out only once the copy has caught up with the end of its files: a backlog
// is history, and the state means now.
void Bridge::pump(int index)
{
    if (!m_session.connected() || m_session.stopping() || index >= int(m_copies.size()))
        return;
    Copy &copy = m_copies[std::size_t(index)];
    if (copy.refused || copy.waiting)
        return;
    int quick = 0;
    for (;;) {
        if (quick >= StepsPerTurn) {
            if (!copy.pumpQueued) {
                copy.pumpQueued = true;
                QMetaObject::invokeMethod(this, [this, index] {
                    m_copies[std::size_t(index)].pumpQueued = false;
                    pump(index);
                    m_session.settle();
                }, Qt::QueuedConnection);
            }
            break;
        }
        if (!m_session.mayPublish(index)) {
            wait(index);
            break;
        }
        const Position before = m_follower.position(index);
        const std::optional<Step> step = m_follower.next(index);
        if (!step) {
            if (!copy.caughtUp && copy.stateDue) {
                m_session.enqueue(copy.stateTopic, copy.lastSample, true);
                copy.stateDue = false;
            }
            copy.caughtUp = true;
            break;
        }
        // The log grew after the copy had reached its end: the room is logging.
        if (std::exchange(copy.caughtUp, false))
            m_quiet.grew(index);
        if (step->kind == Step::Line) {
            qint64 instant = copy.lastInstant;
            const QString time = localMinute(log::dateOfLogName(step->at.file), step->sample.time, &instant);
            const QByteArray json = sampleJson(time, step->at.file, step->at.line, step->sample);
            Pending pending{step->at, -1, false};
            const Session::Sent sent = m_session.publish(index, copy.sampleTopic, json, &pending.mid);
            if (sent != Session::Sent::Ok) {
                // Not sent, so not passed: this line goes out later (nothing moves past it).
                m_follower.setPosition(index, before);
                if (sent == Session::Sent::Held)
                    wait(index);
                if (sent == Session::Sent::Refused) {
                    copy.refused = true;
                    if (!m_refusedTimer.isActive())
                        m_refusedTimer.start();
                }
                break;
            }
            copy.lastInstant = instant;
            copy.steps.push_back(pending);
            copy.lastSample = json;
            copy.stateDue = true;
            continue;
        }
        ++quick;
        if (!copy.steps.empty() && copy.steps.back().done)
            copy.steps.back().at = step->at; // a run of them is one step
        else
            copy.steps.push_back({step->at, -1, true});
    }
    if (copy.caughtUp && copy.stateDue) {
        m_session.enqueue(copy.stateTopic, copy.lastSample, true);
        copy.stateDue = false;
    }
    if (advance(copy))
        m_ledger.save(copy.name, copy.acked);
}

// Moves the saved point over the unbroken run of finished steps at the front.
bool Bridge::advance(Copy &copy)
{
    bool moved = false;
    while (!copy.steps.empty() && copy.steps.front().done) {
        moved |= !(copy.steps.front().at == copy.acked);
        copy.acked = copy.steps.front().at;
        copy.steps.pop_front();
    }
    return moved;
}

void Bridge::announce(Copy &copy)
{
    if (!m_options.discovery || !m_session.connected() || copy.id.isEmpty())
        return;
    const DiscoveryTopics topics{copy.id, copy.name, QString::fromUtf8(copy.stateTopic),
                                 QString::fromUtf8(m_session.statusTopic()), QString::fromUtf8(copy.availabilityTopic)};
    for (std::size_t i = 0; i < log::LoggedValueCount; ++i) {
        const QByteArray topic = (m_options.discoveryPrefix + QStringLiteral("/sensor/") + copy.id + u'/' +
                                  log::LoggedValues[i].name + QStringLiteral("/config")).toUtf8();
        m_session.enqueue(topic, discoveryConfig(topics, i), true);
    }
}

} // namespace quorvane::bridge

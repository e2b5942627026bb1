#include "bridge.h"

#include "log/logformat.h"
#include "log/logline.h"
#include "names.h"
#include "payload.h"
#include "say.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

#include <QMetaObject>

#include <algorithm>
#include <optional>

#include <mosquitto.h>

#include <unistd.h>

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
      m_quiet([this](int index, bool online,
                     const QString &reason) { availabilityChanged(index, online, reason); },
              m_options.quietFloorMs)
{
    m_quiet.pause(); // until the broker is there
    m_quiet.behind = [this](int index) {
        return index < int(m_copies.size()) && !m_copies[std::size_t(index)].caughtUp;
    };
    m_refusedTimer.setSingleShot(true);
    m_refusedTimer.setInterval(RefusedRetryMs);
    connect(&m_refusedTimer, &QTimer::timeout, this, [this] {
        for (int i = 0; i < int(m_copies.size()); ++i)
            if (std::exchange(m_copies[std::size_t(i)].refused, false))
                pump(i);
        m_session.settle();
    });
    m_namesRetry.setSingleShot(true);
    m_namesRetry.setInterval(1000);
    connect(&m_namesRetry, &QTimer::timeout, this, [this] {
        saveNames();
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
    m_session.onMessage = [this](const QByteArray &topic, const QByteArray &payload) {
        message(topic, payload);
    };
    // The bridges' status first, so a claim heard next is known to be alive or not.
    m_session.setSubscriptions({(m_options.topicPrefix + QStringLiteral("/bridge/+/status")).toUtf8(),
                                (m_options.topicPrefix + QStringLiteral("/+/+/bridge")).toUtf8()});
    m_pcLevel = pcLevel(m_options.pcName);
    m_pcId = pcId(m_options.pcName);
    const QDateTime now = QDateTime::currentDateTime();
    m_self = {m_options.clientId,
              m_options.pcName,
              QString(),
              m_options.hostName,
              now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate),
              qint64(::getpid())};
}

Bridge::~Bridge() = default;

bool Bridge::start(QString *error)
{
    m_starting = true;
    if (!m_ledger.open(error))
        return false;
    m_namesPath = QDir(m_ledger.dir()).filePath(QStringLiteral("names.json"));
    QString aside;
    if (!m_kept.load(m_namesPath, &aside))
        say(QStringLiteral("the names kept in %1 cannot be read; %2; the copies are named anew")
                .arg(m_namesPath, aside.isEmpty() ? QStringLiteral("it could not be moved aside either")
                                                  : QStringLiteral("kept as %1").arg(aside)));
    for (const KeptNames::Copy &kept : std::as_const(m_kept.copies)) {
        m_namer.keep(kept.name, kept.given);
        if (kept.withPc)
            m_withPc.insert(kept.name);
    }
    if (!m_follower.start(error))
        return false;
    m_starting = false;
    // The copies present at start are named all together, so which one yields to another does
    // not depend on the order the folders were listed in; a name kept from before never yields.
    QStringList names, warnings;
    for (const Copy &copy : m_copies)
        names << copy.name;
    const QHash<QString, CopyNames> given = m_namer.assign(names, &warnings);
    for (int i = 0; i < int(m_copies.size()); ++i)
        name(i, given.value(m_copies[std::size_t(i)].name));
    for (const QString &warning : std::as_const(warnings))
        say(warning);

    // What an earlier run left on the broker that this one no longer uses: listed in the file
    // before anything is sent, and cleared from the next connection on until the broker has
    // taken each, so a clearing cut short by the broker or a kill goes on later.
    // The layout before the PC was part of the topics kept no names: its topics follow from the
    // names of the copies it had positions of in this folder. A folder without any was never
    // used by it, and nothing is cleared for it.
    if (!m_kept.oldLayoutCleared) {
        const QStringList states = QDir(m_ledger.dir()).entryList({QStringLiteral("*.state")}, QDir::Files);
        for (const QString &file : states)
            for (const QString &topic :
                 oldLayoutTopics(file.chopped(6), m_options.topicPrefix, m_options.discoveryPrefix))
                m_kept.clearing.insert(topic);
        // Its status under the client id it took by default, "offline" since it stopped.
        const QString oldId =
            QStringLiteral("quorvane-bridge-%1-%2")
                .arg(topicLevel(m_options.hostName).isEmpty() ? QStringLiteral("host")
                                                              : topicLevel(m_options.hostName),
                     shortHash(QDir::cleanPath(QDir(m_ledger.dir()).absolutePath())).left(6));
        if (!states.isEmpty() && oldId != m_options.clientId)
            m_kept.clearing.insert(m_options.topicPrefix + QStringLiteral("/bridge/") + oldId +
                                   QStringLiteral("/status"));
        m_kept.oldLayoutCleared = true;
    }
    // Another PC name or prefix: the rooms' retained topics under the old ones. The claims heard
    // there are this bridge's own of before, not another PC's.
    if (m_kept.found && !m_kept.pcName.isEmpty() && !m_kept.topicPrefix.isEmpty() &&
        (m_kept.pcName != m_options.pcName || m_kept.topicPrefix != m_options.topicPrefix)) {
        if (m_kept.topicPrefix == m_options.topicPrefix)
            m_oldPcLevel = pcLevel(m_kept.pcName);
        for (const KeptNames::Copy &kept : std::as_const(m_kept.copies))
            for (const char *what : {"state", "availability", "availability/attributes", "bridge"})
                m_kept.clearing.insert(QStringLiteral("%1/%2/%3/%4")
                                           .arg(m_kept.topicPrefix, pcLevel(m_kept.pcName), kept.given.level,
                                                QLatin1String(what)));
    }
    // The status of the bridge under another prefix or client id: "offline" for good, and no
    // bridge's any more.
    if (!m_kept.clientId.isEmpty() && !m_kept.topicPrefix.isEmpty() &&
        (m_kept.clientId != m_options.clientId || m_kept.topicPrefix != m_options.topicPrefix))
        m_kept.clearing.insert(m_kept.topicPrefix + QStringLiteral("/bridge/") + m_kept.clientId +
                               QStringLiteral("/status"));
    m_kept.pcName = m_options.pcName;
    m_kept.topicPrefix = m_options.topicPrefix;
    m_kept.clientId = m_options.clientId;
    saveNames();
    if (m_copies.empty())
        say(QStringLiteral("no copy's log folder (<name>Log) yet; waiting for one"));
    sayGathered();
    m_session.start();
    return true;
}

void Bridge::stop()
{
    m_session.stop();
    m_follower.tellSkipped();
    if (!m_ledger.flush())
        say(QStringLiteral(
                "the disk did not take the state in %1 within 5 s; lines may be sent again at the next start")
                .arg(m_ledger.dir()));
}

void Bridge::name(int index, const CopyNames &given)
{
    Copy &copy = m_copies[std::size_t(index)];
    copy.level = given.level;
    copy.id = roomId(m_pcId, given.id);
    // A copy appearing after another PC's copy of its name was heard of.
    if (m_elsewhere.contains(copy.name))
        m_withPc.insert(copy.name);
    copy.withPc = m_withPc.contains(copy.name);
    const QString topic = m_options.topicPrefix + u'/' + m_pcLevel + u'/' + given.level;
    copy.sampleTopic = (topic + QStringLiteral("/sample")).toUtf8();
    copy.stateTopic = (topic + QStringLiteral("/state")).toUtf8();
    copy.availabilityTopic = (topic + QStringLiteral("/availability")).toUtf8();
    copy.claimTopic = (topic + QStringLiteral("/bridge")).toUtf8();
    m_byLevel.insert(given.level, index);
    m_namesDirty = true;
}

QString Bridge::configTopic(const QString &id) const
{
    return m_options.discoveryPrefix + QStringLiteral("/device/") + id + QStringLiteral("/config");
}

// Before anything it names goes out: a config the broker holds is always one the file knows of,
// so a later run can clear it. While the file cannot be written (a full disk) it is tried again
// every second, and the configs wait for it.
void Bridge::saveNames()
{
    m_namesDirty = false;
    m_kept.copies.clear();
    for (auto it = m_namer.given().cbegin(); it != m_namer.given().cend(); ++it)
        m_kept.copies.append({it.key(), it.value(), m_withPc.contains(it.key())});
    std::sort(m_kept.copies.begin(), m_kept.copies.end(),
              [](const KeptNames::Copy &a, const KeptNames::Copy &b) { return a.name < b.name; });
    QString error;
    m_namesSaved = m_kept.save(m_namesPath, &error);
    if (!m_namesSaved) {
        if (!std::exchange(m_saidNamesError, true))
            say(QStringLiteral("cannot save the copies' names in %1: %2; trying again every second, and "
                               "their Home Assistant "
                               "configs wait until then")
                    .arg(m_namesPath, error));
        if (!m_namesRetry.isActive())
            m_namesRetry.start();
        return;
    }
    m_namesRetry.stop();
    if (std::exchange(m_saidNamesError, false))
        say(QStringLiteral("the copies' names are saved again in %1").arg(m_namesPath));
    for (Copy &copy : m_copies)
        if (std::exchange(copy.announceHeld, false))
            announce(copy);
}

// Clears, with an empty retained message, what an earlier run published that no name in use
// has: the earlier layout's topics, those under an earlier PC name or prefix, and discovery
// configs of ids no longer used (or all of them under --no-discovery). Each leaves the list in
// the file only once the broker has acknowledged it.
void Bridge::clearRetired()
{
    QSet<QString> current, inUse;
    for (auto it = m_namer.given().cbegin(); it != m_namer.given().cend(); ++it) {
        if (m_options.discovery)
            current.insert(configTopic(roomId(m_pcId, it.value().id)));
        const QString room = m_options.topicPrefix + u'/' + m_pcLevel + u'/' + it.value().level + u'/';
        for (const char *what : {"state", "availability", "availability/attributes", "bridge"})
            inUse.insert(room + QLatin1String(what));
    }
    for (const QString &topic : std::as_const(m_kept.published))
        if (!current.contains(topic))
            m_kept.clearing.insert(topic);
    m_kept.published.intersect(current);
    if (m_options.discovery)
        for (const Copy &copy : m_copies)
            if (!copy.id.isEmpty())
                m_kept.published.insert(configTopic(copy.id));
    // Topics this run publishes itself (a PC named back as before) are not cleared.
    m_kept.clearing.subtract(current);
    m_kept.clearing.subtract(inUse);
    m_kept.discoveryPrefix = m_options.discoveryPrefix;
    saveNames();
    QStringList clear(m_kept.clearing.cbegin(), m_kept.clearing.cend());
    clear.sort();
    for (const QString &topic : std::as_const(clear))
        m_session.enqueue(topic.toUtf8(), QByteArray(), true, [this, topic] {
            if (m_kept.clearing.remove(topic) && m_kept.clearing.isEmpty())
                saveNames();
        });
}

void Bridge::claim(const Copy &copy)
{
    if (!m_session.connected() || copy.claimTopic.isEmpty())
        return;
    Claim mine = m_self;
    mine.copy = copy.name;
    m_session.enqueue(copy.claimTopic, claimJson(mine), true);
}

void Bridge::later()
{
    if (std::exchange(m_laterQueued, true))
        return;
    QMetaObject::invokeMethod(
        this, [this] { flushLater(); }, Qt::QueuedConnection);
}

// Once per turn of the event loop: the copies that appeared together are saved in one write and
// announced together, and what they have to say is said in one line.
void Bridge::flushLater()
{
    m_laterQueued = false;
    const std::deque<int> announce = std::exchange(m_toAnnounce, {});
    QSet<int> renamed = std::exchange(m_renamed, {});
    if (m_session.connected() && m_options.discovery)
        for (int index : announce)
            if (const QString topic = configTopic(m_copies[std::size_t(index)].id);
                !m_kept.published.contains(topic)) {
                m_kept.published.insert(topic);
                m_namesDirty = true;
            }
    if (m_namesDirty)
        saveNames();
    if (m_session.connected()) {
        for (int index : announce) {
            Copy &copy = m_copies[std::size_t(index)];
            this->announce(copy);
            claim(copy);
            tellAvailability(index);
            renamed.remove(index);
        }
        for (int index : std::as_const(renamed))
            this->announce(m_copies[std::size_t(index)]);
    }
    sayGathered();
    m_session.settle();
}

static QString listed(const QStringList &items, const QString &separator)
{
    if (items.size() <= 3)
        return items.join(separator);
    return QStringList(items.mid(0, 3)).join(separator) +
           QStringLiteral(" and %1 more").arg(items.size() - 3);
}

void Bridge::sayGathered()
{
    const auto offline = std::exchange(m_saidOffline, {});
    const QStringList back = std::exchange(m_saidBack, {});
    if (offline.size() <= 3) {
        for (const auto &[name, reason] : offline)
            say(QStringLiteral("%1 is offline: %2").arg(name, reason));
    } else {
        QStringList each;
        for (const auto &[name, reason] : offline)
            each << QStringLiteral("%1 (%2)").arg(name, reason);
        say(QStringLiteral("%1 copies are offline: %2")
                .arg(offline.size())
                .arg(listed(each, QStringLiteral(", "))));
    }
    if (back.size() <= 3) {
        for (const QString &name : back)
            say(QStringLiteral("%1 logs again").arg(name));
    } else {
        say(QStringLiteral("%1 copies log again: %2")
                .arg(back.size())
                .arg(listed(back, QStringLiteral(", "))));
    }
    const auto conflicts = std::exchange(m_conflicts, {});
    for (auto it = conflicts.cbegin(); it != conflicts.cend(); ++it)
        say(QStringLiteral("%1 %2 of PC %3 %4 also published by %5; the two bridges' messages on %6 would "
                           "interleave: give "
                           "each PC a name of its own (--pc-name), or stop one of the bridges")
                .arg(it.value().size() == 1 ? QStringLiteral("copy")
                                            : QStringLiteral("%1 copies").arg(it.value().size()),
                     listed(it.value(), QStringLiteral(", ")), m_options.pcName,
                     it.value().size() == 1 ? QStringLiteral("is") : QStringLiteral("are"), it.key(),
                     it.value().size() == 1 ? QStringLiteral("its topics") : QStringLiteral("their topics")));
}

// The bridges' status and the claims on rooms, retained ones first. Nothing here reaches a copy
// or a device: what is heard only decides what the bridge says and how it names devices.
void Bridge::message(const QByteArray &topic, const QByteArray &payload)
{
    const QByteArray prefix = m_options.topicPrefix.toUtf8() + '/';
    if (!topic.startsWith(prefix))
        return;
    const QList<QByteArray> levels = topic.mid(prefix.size()).split('/');
    if (levels.size() != 3)
        return;
    if (levels[0] == "bridge" && levels[2] == "status") {
        const QString bridge = QString::fromUtf8(levels[1]);
        const bool online = payload == "online";
        if (m_bridgeOnline.value(bridge) == online && m_bridgeOnline.contains(bridge))
            return;
        m_bridgeOnline.insert(bridge, online);
        if (online)
            for (auto it = m_claims.cbegin(); it != m_claims.cend(); ++it)
                if (it.value().value(QStringLiteral("bridge")).toString() == bridge)
                    checkClaim(it.key());
        return;
    }
    if (levels[2] != "bridge")
        return;
    const std::optional<Claim> claim = parseClaim(payload);
    if (!claim) {
        m_claims.remove(topic);
        return;
    }
    m_claims.insert(topic, QJsonDocument::fromJson(payload).object());
    checkClaim(topic);
    // A copy of the same name on another PC: both devices say their PC from now on, so Home
    // Assistant shows two names where it would show one twice.
    // Not this bridge's own claims of before, nor those under the PC's old name (being cleared):
    // a PC renamed is not another PC.
    if (QString::fromUtf8(levels[0]) != m_pcLevel && QString::fromUtf8(levels[0]) != m_oldPcLevel &&
        claim->bridge != m_options.clientId && !m_withPc.contains(claim->copy)) {
        m_elsewhere.insert(claim->copy);
        for (int i = 0; i < int(m_copies.size()); ++i) {
            Copy &copy = m_copies[std::size_t(i)];
            if (copy.name != claim->copy || copy.id.isEmpty())
                continue;
            m_withPc.insert(copy.name);
            copy.withPc = true;
            m_namesDirty = true;
            m_renamed.insert(i);
            later();
        }
    }
}

// A room of this PC claimed by another bridge that is online: both publish it.
void Bridge::checkClaim(const QByteArray &topic)
{
    const QJsonObject claim = m_claims.value(topic);
    const QString bridge = claim.value(QStringLiteral("bridge")).toString();
    const QList<QByteArray> levels = topic.mid(m_options.topicPrefix.toUtf8().size() + 1).split('/');
    if (bridge == m_options.clientId || !m_bridgeOnline.value(bridge) ||
        QString::fromUtf8(levels[0]) != m_pcLevel)
        return;
    const QString level = QString::fromUtf8(levels[1]);
    const auto found = m_byLevel.constFind(level);
    if (found == m_byLevel.cend())
        return;
    // Once per room and process of the other bridge: one that stopped and started again is
    // said again.
    const QString key = level + u'\n' + bridge + u'\n' +
                        QString::number(qint64(claim.value(QStringLiteral("pid")).toDouble())) + u'\n' +
                        claim.value(QStringLiteral("started")).toString();
    if (m_saidConflict.contains(key))
        return;
    m_saidConflict.insert(key);
    const QString who =
        QStringLiteral("bridge %1 (process %2 on %3, started %4)")
            .arg(bridge, QString::number(qint64(claim.value(QStringLiteral("pid")).toDouble())),
                 claim.value(QStringLiteral("host")).toString(),
                 claim.value(QStringLiteral("started")).toString());
    m_conflicts[who].append(m_copies[std::size_t(*found)].name);
    // The other's retained claim has just replaced this bridge's: claimed again, so the other
    // hears of this one too, a second bridge started again while this one runs included.
    this->claim(m_copies[std::size_t(*found)]);
    later();
}

void Bridge::copyAdded(int index)
{
    Copy &copy = m_copies.emplace_back();
    copy.name = m_follower.name(index);
    m_session.setCopies(int(m_copies.size()));
    if (!m_starting) {
        QStringList warnings;
        name(index, m_namer.add(copy.name, &warnings));
        for (const QString &warning : std::as_const(warnings))
            say(warning);
    }
    // The copy's settings file sits beside its log folder: <name>.ini beside <name>Log. Its
    // availability is told once, with its announcement.
    m_quietBatch = true;
    m_quiet.add(index, QFileInfo(m_follower.folder(index)).dir().filePath(log::settingsFileName(copy.name)),
                m_follower.folder(index));
    m_quietBatch = false;
    QString keptAs;
    switch (m_ledger.load(copy.name, &copy.acked, &keptAs)) {
    case Ledger::Loaded::Position:
        m_follower.setPositions(index, copy.acked);
        break;
    case Ledger::Loaded::Unreadable:
        say(QStringLiteral("the state of %1 (%2) cannot be read; %3; sending its lines again from %4")
                .arg(copy.name,
                     keptAs.startsWith(m_ledger.positionsPath()) ? m_ledger.positionsPath()
                                                                 : m_ledger.pathOf(copy.name),
                     keptAs.isEmpty() ? QStringLiteral("it could not be moved aside either")
                                      : QStringLiteral("kept as %1").arg(keptAs),
                     m_options.since.isValid() ? QStringLiteral("--since")
                                               : QStringLiteral("its oldest day file")));
        if (!m_options.since.isValid())
            m_follower.startFromOldest(index);
        break;
    case Ledger::Loaded::Nothing:
        break;
    }
    if (!m_starting) {
        if (m_session.connected())
            m_toAnnounce.push_back(index);
        later();
    }
}

void Bridge::connected()
{
    // Watched before reading, so no line falls between the read and the watch.
    m_follower.setWatching(true);
    clearRetired();
    // Each room's availability goes out once, as the verdicts on resuming left it.
    m_quietBatch = true;
    m_quiet.resume();
    m_quietBatch = false;
    m_toAnnounce.clear();
    m_renamed.clear();
    for (Copy &copy : m_copies) {
        announce(copy);
        claim(copy);
    }
    for (int i = 0; i < int(m_copies.size()); ++i)
        tellAvailability(i);
    sayGathered();
    for (int i = 0; i < int(m_copies.size()); ++i)
        pump(i);
}

// Said only for a change: a copy that appears logging was never quiet. Many at once are said in
// one line, at the end of the turn.
void Bridge::availabilityChanged(int index, bool online, const QString &reason)
{
    if (index >= int(m_copies.size()))
        return;
    Copy &copy = m_copies[std::size_t(index)];
    if (online && std::exchange(copy.saidOffline, false))
        m_saidBack << copy.name;
    else if (!online) {
        copy.saidOffline = true;
        m_saidOffline.append({copy.name, reason});
    }
    later();
    if (m_quietBatch)
        return;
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
    m_session.enqueue(copy.availabilityTopic + "/attributes", availabilityAttributes(m_quiet.reason(index)),
                      true);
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
        if (advance(index))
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
        m_follower.setPositions(i, copy.acked);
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
                QMetaObject::invokeMethod(
                    this,
                    [this, index] {
                        m_copies[std::size_t(index)].pumpQueued = false;
                        pump(index);
                        m_session.settle();
                    },
                    Qt::QueuedConnection);
            }
            break;
        }
        if (!m_session.mayPublish(index)) {
            wait(index);
            break;
        }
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
                m_follower.putBack(index, step->from);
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
    if (advance(index))
        m_ledger.save(copy.name, copy.acked);
}

// Moves the saved point over the unbroken run of finished steps at the front, each in its day
// file; the days the follower has left are left by the saved points too.
bool Bridge::advance(int index)
{
    Copy &copy = m_copies[std::size_t(index)];
    bool moved = false;
    while (!copy.steps.empty() && copy.steps.front().done) {
        const Position &at = copy.steps.front().at;
        auto it = std::lower_bound(copy.acked.begin(), copy.acked.end(), at.file,
                                   [](const Position &p, const QString &file) { return p.file < file; });
        if (it == copy.acked.end() || it->file != at.file) {
            copy.acked.insert(it, at);
            moved = true;
        } else if (!(*it == at)) {
            *it = at;
            moved = true;
        }
        copy.steps.pop_front();
    }
    if (moved) {
        const QString oldest = m_follower.oldest(index);
        while (copy.acked.size() > 1 && !oldest.isEmpty() && copy.acked.first().file < oldest)
            copy.acked.removeFirst();
    }
    return moved;
}

void Bridge::announce(Copy &copy)
{
    if (!m_options.discovery || !m_session.connected() || copy.id.isEmpty())
        return;
    if (!m_namesSaved) {
        copy.announceHeld = true; // until the file knows of its config
        return;
    }
    const RoomDiscovery room{
        copy.id, copy.withPc ? QStringLiteral("%1 (%2)").arg(copy.name, m_options.pcName) : copy.name,
        QString::fromUtf8(copy.stateTopic), QString::fromUtf8(m_session.statusTopic()),
        QString::fromUtf8(copy.availabilityTopic)};
    m_session.enqueue(configTopic(copy.id).toUtf8(), deviceConfig(room), true);
}

} // namespace quorvane::bridge

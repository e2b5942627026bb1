#pragma once
// Carries every line of every copy's daily log to an MQTT broker. The log file is the queue:
// for each copy the bridge keeps how far the broker has acknowledged, and after any outage or
// crash it starts again from there, so a line may repeat but is never lost or reordered.
//
// Three parts do the work, each in a class of its own: the follower reads the files, the ledger
// keeps the acknowledged positions, the session talks to the broker. The bridge wires them: it
// takes from the follower only as many lines as may be in flight (the session's InFlight says how
// many: the lines of a copy the broker has not yet acknowledged, which it sees in order; skipped
// lines and changes of file need no acknowledgement and do not count), and moves the ledger's
// position over a step only once everything before it is done.

#include "follower.h"
#include "kept.h"
#include "ledger.h"
#include "names.h"
#include "payload.h"
#include "quiet.h"
#include "session.h"

#include <QByteArray>
#include <QDate>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>

namespace quorvane::bridge {

// The session's options (the broker, the client id, the topic prefix) and the rest.
struct Options : SessionOptions {
    // Part of every topic and id of a room, so copies of one name on two PCs are two rooms.
    QString pcName;
    QString hostName; // named in the claim on each room, for a second bridge's message
    QString discoveryPrefix = QStringLiteral("homeassistant");
    bool discovery = true;
    QString stateDir;
    // Where a copy without saved state starts; not given: today, and a copy whose state cannot
    // be read starts at its oldest file.
    QDate since;
    qint64 quietFloorMs = 60000; // the least time without a line before a room counts as quiet
    QStringList folders;
};

class Bridge : public QObject {
public:
    explicit Bridge(Options options, QObject *parent = nullptr);
    ~Bridge() override;

    // Takes the state folder, watches the folders, reads the saved state and starts connecting;
    // false with a message when that cannot be done.
    bool start(QString *error);
    // Says "offline", waits briefly for the broker to take it, disconnects, saves.
    void stop();

private:
    // One step of a copy's files after the saved point: a sent line waiting for its PUBACK, or
    // a run of skipped lines and changes of file, done at once. The saved position is the last
    // step of the unbroken run of done steps.
    struct Pending {
        Position at;
        int mid = -1;
        bool done = false;
    };
    struct Copy {
        QString name;
        // Where its lines go: under the prefix, the PC's level and the name made safe for one.
        QString level;
        QByteArray sampleTopic;
        QByteArray stateTopic;
        QByteArray availabilityTopic;
        QByteArray claimTopic; // which bridge publishes the room
        QString id;            // Home Assistant's, the PC's part in it
        bool withPc = false;   // its device's name says the PC: another has a copy of this name
        bool saidOffline = false;
        bool announceHeld = false; // its config waits for the names to be saved
        Positions acked;           // everything up to here, in each day file, is on the broker
        std::deque<Pending> steps;
        bool pumpQueued = false;
        bool waiting = false;  // for room among the messages in flight
        bool refused = false;  // its line was refused by the library: tried again later
        bool caughtUp = false; // at the end of its files
        bool stateDue = false; // lastSample is newer than the retained state
        QByteArray lastSample;
        qint64 lastInstant = 0; // of its last line sent, for the hour the clock goes back
    };

    void copyAdded(int index);
    void name(int index, const CopyNames &given);
    [[nodiscard]] QString configTopic(const QString &id) const;
    void saveNames();
    void later();
    void flushLater();
    void clearRetired();
    void claim(const Copy &copy);
    void message(const QByteArray &topic, const QByteArray &payload);
    void checkClaim(const QByteArray &topic);
    void sayGathered();
    void availabilityChanged(int index, bool online, const QString &reason);
    void tellAvailability(int index);
    void room();
    void wait(int index);
    void pump(int index);
    bool advance(int index);
    void announce(Copy &copy);
    void connected();
    void acked(const QList<InFlight::Ack> &acks);
    void dropped();

    Options m_options;
    Ledger m_ledger;
    LogFollower m_follower;
    Session m_session;
    Quiet m_quiet;
    Namer m_namer;
    std::deque<Copy> m_copies; // by the follower's index
    std::deque<int> m_waiting; // copies held for room, in the order they were held
    QTimer m_refusedTimer;
    bool m_starting = false;

    // The names kept in the state folder, and the retained topics of an earlier layout, an
    // earlier PC name or prefix, or ids no longer used, cleared at the next connection.
    QString m_namesPath;
    KeptNames m_kept;
    QString m_pcLevel, m_pcId;
    QString m_oldPcLevel; // the PC's level under an earlier --pc-name, same prefix
    bool m_namesDirty = false;

    // Copies that appeared while connected, announced together once their names are saved;
    // and what is to be said about many copies at once, said in one line.
    std::deque<int> m_toAnnounce;
    bool m_laterQueued = false;
    bool m_quietBatch = false; // availability changes are told by the caller, not one by one
    QSet<int> m_renamed;       // announced again: their device now names the PC
    QList<std::pair<QString, QString>> m_saidOffline; // copy, reason
    QStringList m_saidBack;

    // The claims heard on the broker: topic -> claim; bridge (client id) -> online.
    QHash<QByteArray, QJsonObject> m_claims;
    QHash<QString, bool> m_bridgeOnline;
    QHash<QString, int> m_byLevel; // a copy's topic level -> its index
    QSet<QString> m_saidConflict;  // level + the other bridge
    QSet<QString> m_withPc;        // copies whose device names the PC
    QSet<QString> m_elsewhere;     // copy names heard of on other PCs
    bool m_saidNamesError = false;
    bool m_namesSaved = false; // the last write of the names went through
    QTimer m_namesRetry;
    QHash<QString, QStringList> m_conflicts; // the other bridge's description -> rooms, to be said
    Claim m_self;
};

} // namespace quorvane::bridge

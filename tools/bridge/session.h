#pragma once
// The bridge's connection to the MQTT broker: connecting and reconnecting with a growing delay
// (the connect, with its name lookup, in a thread of its own), driving libmosquitto's loop from
// Qt's, publishing at QoS 1 and handing back the broker's acknowledgements. Every message goes
// out through here, and here only as many as the owner of the ids in flight allows. What is
// published, and what an acknowledgement means, is the caller's.

#include "connector.h"
#include "inflight.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>

struct mosquitto;
struct mosquitto_message;
class QSocketNotifier;

namespace quorvane::bridge {

struct SessionOptions {
    QString host = QStringLiteral("localhost");
    int port = 1883;
    bool tls = false;
    QString caFile;
    QString user;
    QByteArray password;
    QString clientId;
    QString topicPrefix = QStringLiteral("quorvane");
};

class Session : public QObject {
public:
    explicit Session(SessionOptions options, QObject *parent = nullptr);
    ~Session() override;

    void start();
    // Says "offline", waits briefly for the broker to take it (acknowledgements arriving
    // meanwhile still reach onAcked), disconnects.
    void stop();

    [[nodiscard]] bool connected() const { return m_connected; }
    [[nodiscard]] bool stopping() const { return m_stopping; }
    [[nodiscard]] QString brokerUrl() const;
    [[nodiscard]] QByteArray statusTopic() const { return m_statusTopic; }

    enum class Sent {
        Ok,      // in flight; its id in *mid
        Held,    // no room now: try again when onRoom says so
        Lost,    // the connection is gone (acted on at the next settle())
        Refused, // the library refused this message (said once per topic): hold it and retry later
    };
    // The copies sharing the messages in flight.
    void setCopies(int count) { m_inFlight.setCopies(count); }
    // Whether a message of the copy may go out now: the cap, the ids, its share, and nothing of
    // the bridge's own waiting before it.
    [[nodiscard]] bool mayPublish(int copy) const;
    // A copy's line at QoS 1, counted against its share; *mid is the id its acknowledgement
    // will carry. Anything but Ok leaves nothing in flight.
    Sent publish(int copy, const QByteArray &topic, const QByteArray &payload, int *mid);
    // The bridge's own messages (status, discovery, retained state and availability): sent in
    // order, ahead of lines, as room allows; forgotten with the connection. done, if given, is
    // called once the broker has acknowledged the message (or the library refused it for good),
    // never for one lost with the connection.
    void enqueue(const QByteArray &topic, const QByteArray &payload, bool retain,
                 std::function<void()> done = {});
    // After work outside the library's loop: a publish may have found the connection gone, and
    // what it queued wants the socket writable.
    void settle();

    // Called once a new connection is up and "online" is published.
    std::function<void()> onConnected;
    // The broker acknowledged these messages of copies, each with the copy it was sent for.
    std::function<void(const QList<InFlight::Ack> &acked)> onAcked;
    // The connection is forgotten with everything in flight on it.
    std::function<void()> onDropped;
    // Messages in flight were acknowledged: copies held for room may go on.
    std::function<void()> onRoom;

    // Topics listened to on every connection, before anything is published on it; what arrives
    // on them (retained ones first) goes to onMessage, outside the library's loop.
    void setSubscriptions(QList<QByteArray> topics) { m_subscriptions = std::move(topics); }
    std::function<void(const QByteArray &topic, const QByteArray &payload)> onMessage;

private:
    void connectBroker();
    void connectDone(int rc, int error);
    void forget();
    int send(const QByteArray &topic, const QByteArray &payload, bool retain, int *mid);
    void drain();
    void serviceSocket(bool readable);
    void afterLoop(int rc);
    void dropConnection(const QString &why);
    void updateWriteNotifier();
    void deliverAcks();

    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onMessageArrived(mosquitto *, void *self, const mosquitto_message *message);
    void deliverMessages();

    struct Queued {
        QByteArray topic, payload;
        bool retain = false;
        std::function<void()> done;
    };

    SessionOptions m_options;
    mosquitto *m_mosq = nullptr;
    Connector m_connector;
    bool m_connecting = false; // m_mosq is the connector's until it is done
    InFlight m_inFlight;
    std::deque<Queued> m_queue;
    QSet<QByteArray> m_saidRefused;
    std::unique_ptr<QSocketNotifier> m_readNotifier, m_writeNotifier;
    QTimer m_retryTimer, m_keepaliveTimer;
    QList<int> m_acked;
    QHash<int, std::function<void()>> m_done; // message id -> what its acknowledgement completes
    QList<QByteArray> m_subscriptions;
    QList<std::pair<QByteArray, QByteArray>> m_arrived;
    bool m_connected = false;
    bool m_justConnected = false; // set in a callback, acted on after the library returns
    bool m_lost = false;          // likewise
    QString m_lostWhy;
    int m_refusal = 0; // CONNACK code of a refused connection
    int m_saidRefusal = 0;
    bool m_stopping = false;
    int m_delay = 0;         // ms before the next try
    bool m_saidDown = false; // the outage has been reported
    int m_offlineMid = -1;
    bool m_offlineAcked = false;
    QByteArray m_statusTopic;
};

} // namespace quorvane::bridge

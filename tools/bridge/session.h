#pragma once
// The bridge's connection to the MQTT broker: connecting and reconnecting with a growing delay,
// driving libmosquitto's loop from Qt's, publishing at QoS 1 and handing back the broker's
// acknowledgements. What is published, and what an acknowledgement means, is the caller's.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

struct mosquitto;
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

    // QoS 1; *mid (if given) is the id its acknowledgement will carry. Anything but success
    // leaves nothing in flight; a lost connection is acted on at the next settle().
    int publish(const QByteArray &topic, const QByteArray &payload, bool retain, int *mid);
    // After work outside the library's loop: a publish may have found the connection gone, and
    // what it queued wants the socket writable.
    void settle();

    // Called once a new connection is up and "online" is published.
    std::function<void()> onConnected;
    // The broker acknowledged these messages.
    std::function<void(const QList<int> &mids)> onAcked;
    // The connection is forgotten with everything in flight on it.
    std::function<void()> onDropped;

private:
    void connectBroker();
    void serviceSocket();
    void afterLoop(int rc);
    void dropConnection(const QString &why);
    void updateWriteNotifier();
    void deliverAcks();

    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);

    SessionOptions m_options;
    mosquitto *m_mosq = nullptr;
    std::unique_ptr<QSocketNotifier> m_readNotifier, m_writeNotifier;
    QTimer m_retryTimer, m_keepaliveTimer;
    QList<int> m_acked;
    bool m_connected = false;
    bool m_justConnected = false; // set in a callback, acted on after the library returns
    bool m_lost = false;          // likewise
    QString m_lostWhy;
    int m_refusal = 0;            // CONNACK code of a refused connection
    int m_saidRefusal = 0;
    bool m_stopping = false;
    int m_delay = 0;           // ms before the next try
    bool m_saidDown = false;   // the outage has been reported
    int m_offlineMid = -1;
    bool m_offlineAcked = false;
    QByteArray m_statusTopic;
};

} // namespace quorvane::bridge

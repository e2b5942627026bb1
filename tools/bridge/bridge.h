#pragma once
// Carries every line of every copy's daily log to an MQTT broker. The log file is the queue:
// for each copy the bridge keeps how far the broker has acknowledged, and after any outage or
// crash it starts again from there, so a line may repeat but is never lost or reordered.

#include <QByteArray>
#include <QDate>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <memory>

struct mosquitto;
class QSocketNotifier;

namespace quorvane::bridge {

struct Options {
    QString host = QStringLiteral("localhost");
    int port = 1883;
    bool tls = false;
    QString caFile;
    QString user;
    QByteArray password;
    QString clientId;
    QString topicPrefix = QStringLiteral("quorvane");
    QString discoveryPrefix = QStringLiteral("homeassistant");
    bool discovery = true;
    QString stateDir;
    QDate since; // where a copy without saved state starts
    qint64 quietFloorMs = 60000; // the least time without a line before a room counts as quiet
    QStringList folders;
};

class Bridge : public QObject {
public:
    explicit Bridge(Options options, QObject *parent = nullptr);
    ~Bridge() override;

    // Watches the folders, reads the saved state and starts connecting; false with a message
    // when a folder cannot be followed at all.
    bool start(QString *error);
    // Says "offline", waits briefly for the broker to take it, disconnects.
    void stop();

    // Lines per copy that may be sent and not yet acknowledged. The broker sees them in order;
    // after a crash at most this many are sent again.
    static constexpr int Window = 64;

private:
    // One step of a copy's file: a sent line waiting for its PUBACK, or a skipped line or a
    // change of file, which count as done at once. The saved state is the last step of the
    // unbroken run of done steps.
    struct Step {
        QString file;
        qint64 end = 0; // offset just after the line
        int line = 0;   // its number in the file, from 1
        int mid = -1;
        bool done = false;
    };
    struct Copy {
        QString name;   // as the folder names it
        // Where its lines go, under the prefix and the name made safe for a topic level.
        QByteArray sampleTopic;
        QByteArray stateTopic;
        QString folder;
        int watch = -1;
        // Saved: everything up to here is on the broker.
        QString ackedFile;
        qint64 ackedEnd = 0;
        int ackedLine = 0;
        // Read and sent up to here.
        QString file;
        qint64 readEnd = 0;
        int readLine = 0;
        std::deque<Step> steps;
        QByteArray lastSample;
        bool announced = false;
        bool newFile = true; // a day file may have appeared since the folder was last listed
        bool dirty = false;
        int skipped = 0;
    };

    void addFolder(const QString &path);
    void addCopy(const QString &folder);
    void readInotify();
    void watch(Copy &copy);
    void unwatch(Copy &copy);
    QStringList dayFiles(const Copy &copy) const;
    void pump(Copy &copy);
    bool advance(Copy &copy);
    void saveState(Copy &copy);
    void syncState();
    void loadState(Copy &copy);
    void publishSample(Copy &copy, const QByteArray &json);
    void announce(Copy &copy);

    void connectBroker();
    void serviceSocket();
    void afterLoop(int rc);
    void dropConnection(const QString &why);
    QString brokerUrl() const;
    void updateWriteNotifier();
    void settle();
    int publish(const QByteArray &topic, const QByteArray &payload, bool retain, int *mid);

    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);

    Options m_options;
    std::deque<Copy> m_copies; // stable addresses: copies are only ever added
    QHash<int, Copy *> m_byWatch;
    QHash<int, QString> m_parents; // watch -> folder holding copies
    QHash<int, Copy *> m_byMid;
    QSet<Copy *> m_acked;
    QSet<QString> m_saidUnwatched;
    int m_inotify = -1;
    std::unique_ptr<QSocketNotifier> m_inotifyNotifier;

    mosquitto *m_mosq = nullptr;
    std::unique_ptr<QSocketNotifier> m_readNotifier, m_writeNotifier;
    QTimer m_retryTimer, m_keepaliveTimer, m_syncTimer;
    QSet<QString> m_unsynced;
    bool m_saidStateError = false;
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

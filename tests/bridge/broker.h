#pragma once
// A real Mosquitto broker for one test: a child process on a free port of 127.0.0.1 with a
// config file of its own, and a subscriber that keeps everything it hears.

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <mosquitto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace bridgetest {

inline int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline bool listening(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

class Broker {
public:
    // extra: config lines for TLS or passwords; the listener line is written here.
    // chatty: every packet in mosquitto.log, which the tests count; a benchmark wants errors only.
    explicit Broker(const QString &dir, QStringList extra = {}, bool chatty = true)
        : m_dir(dir), m_port(freePort())
    {
        QFile config(QDir(dir).filePath(QStringLiteral("mosquitto.conf")));
        if (!config.open(QIODevice::WriteOnly))
            qFatal("cannot write the broker's config");
        QStringList lines{QStringLiteral("listener %1 127.0.0.1").arg(m_port),
                          QStringLiteral("persistence true"),
                          QStringLiteral("persistence_location %1/").arg(dir),
                          QStringLiteral("log_dest file %1/mosquitto.log").arg(dir),
                          // A subscriber that falls behind a backlog must not lose lines here.
                          QStringLiteral("max_queued_messages 1000000"),
                          chatty ? QStringLiteral("log_type all") : QStringLiteral("log_type error")};
        // As root the broker would drop to a "mosquitto" user that cannot read our files.
        if (::getuid() == 0)
            lines << QStringLiteral("user root");
        if (extra.isEmpty())
            extra << QStringLiteral("allow_anonymous true");
        config.write((lines + extra).join(u'\n').toUtf8() + '\n');
    }
    ~Broker() { stop(); }

    bool start()
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("mosquitto"),
                        {QStringLiteral("-c"), QDir(m_dir).filePath(QStringLiteral("mosquitto.conf"))});
        if (!m_process.waitForStarted(5000))
            return false;
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 5000 && m_process.state() == QProcess::Running) {
            if (listening(m_port))
                return true;
            QTest::qWait(20);
        }
        return false;
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate(); // it saves its sessions and retained messages on the way out
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
    // A broker that hangs: connections stay open, nothing is answered.
    void pause() { ::kill(pid_t(m_process.processId()), SIGSTOP); }
    void resume() { ::kill(pid_t(m_process.processId()), SIGCONT); }
    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] QString url() const { return QStringLiteral("mqtt://127.0.0.1:%1").arg(m_port); }
    [[nodiscard]] QByteArray log() const
    {
        QFile file(QDir(m_dir).filePath(QStringLiteral("mosquitto.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QString m_dir;
    int m_port;
    QProcess m_process;
};

struct Message {
    QByteArray topic, payload;
    bool retained = false;
};

// QoS 1 on a lasting session, so what the broker takes while the subscriber is away (a broker
// restart) still reaches it.
class Subscriber {
public:
    struct Tls {
        QByteArray caFile, user, password;
    };
    Subscriber(int port, const QByteArray &id, const Tls &tls = {})
    {
        m_mosq = mosquitto_new(id.constData(), false, this);
        mosquitto_connect_callback_set(m_mosq, [](mosquitto *m, void *, int rc) {
            if (rc == 0) {
                mosquitto_subscribe(m, nullptr, "quorvane/#", 1);
                mosquitto_subscribe(m, nullptr, "homeassistant/#", 1);
            }
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto *, void *self, int, int, const int *) {
            ++static_cast<Subscriber *>(self)->m_subscribed;
        });
        mosquitto_message_callback_set(m_mosq, [](mosquitto *, void *self, const mosquitto_message *msg) {
            auto *sub = static_cast<Subscriber *>(self);
            std::lock_guard lock(sub->m_mutex);
            sub->m_messages.push_back({QByteArray(msg->topic),
                                       QByteArray(static_cast<const char *>(msg->payload), msg->payloadlen),
                                       msg->retain});
        });
        if (!tls.caFile.isEmpty())
            mosquitto_tls_set(m_mosq, tls.caFile.constData(), nullptr, nullptr, nullptr, nullptr);
        if (!tls.user.isEmpty())
            mosquitto_username_pw_set(m_mosq, tls.user.constData(), tls.password.constData());
        mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
        mosquitto_connect_async(m_mosq, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_mosq);
    }
    ~Subscriber()
    {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, true);
        mosquitto_destroy(m_mosq);
    }
    // Both subscriptions are in place (on the first connection).
    [[nodiscard]] bool ready() const { return m_subscribed >= 2; }
    [[nodiscard]] QList<Message> messages() const
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    [[nodiscard]] QList<QByteArray> payloads(const QByteArray &topic) const
    {
        QList<QByteArray> out;
        for (const Message &m : messages())
            if (m.topic == topic)
                out << m.payload;
        return out;
    }

private:
    mosquitto *m_mosq = nullptr;
    std::atomic<int> m_subscribed{0};
    mutable std::mutex m_mutex;
    QList<Message> m_messages;
};

} // namespace bridgetest

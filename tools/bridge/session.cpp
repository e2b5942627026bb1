#include "session.h"

#include "say.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>

#include <mosquitto.h>

#include <cerrno>
#include <cstring>

namespace quorvane::bridge {

namespace {

constexpr int KeepaliveSeconds = 60;
constexpr int MaxDelayMs = 30000;

// The library's texts end in a full stop; ours go inside a sentence.
QString mosquittoError(int rc)
{
    // The library has no words for a broker that stopped answering (it says "unknown error").
    if (rc == MOSQ_ERR_KEEPALIVE)
        return QStringLiteral("the broker did not answer within the keepalive of %1 s").arg(KeepaliveSeconds);
    QString text = QString::fromUtf8(mosquitto_strerror(rc));
    if (text.endsWith(u'.'))
        text.chop(1);
    return text.isEmpty() ? text : text.front().toLower() + text.mid(1);
}

QString describeConnack(int rc)
{
    switch (rc) {
    case 1:
        return QStringLiteral("the broker does not speak this MQTT version");
    case 2:
        return QStringLiteral("the broker refused the client id");
    case 3:
        return QStringLiteral("the broker is unavailable");
    case 4:
        return QStringLiteral("wrong user name or password");
    case 5:
        return QStringLiteral("not authorised (user name or password refused)");
    default:
        return QStringLiteral("refused with code %1").arg(rc);
    }
}

} // namespace

Session::Session(SessionOptions options, QObject *parent) : QObject(parent), m_options(std::move(options))
{
    m_statusTopic =
        (m_options.topicPrefix + QStringLiteral("/bridge/") + m_options.clientId + QStringLiteral("/status"))
            .toUtf8();
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &Session::connectBroker);
    // MQTT wants a sign of life within the keepalive; nothing else here runs on a clock.
    m_keepaliveTimer.setInterval(KeepaliveSeconds * 1000 / 3);
    connect(&m_keepaliveTimer, &QTimer::timeout, this, [this] {
        if (!m_mosq || m_connecting)
            return;
        const int rc = mosquitto_loop_misc(m_mosq);
        afterLoop(rc);
    });
}

Session::~Session()
{
    forget();
}

// Lets the client go; one still connecting in its thread is freed by that thread.
void Session::forget()
{
    if (m_mosq && !(m_connecting && m_connector.abandon()))
        mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
    m_connecting = false;
}

void Session::start()
{
    connectBroker();
}

// The one call of the library's publish: every message passes here, and the owner of the ids
// hears of each.
int Session::send(const QByteArray &topic, const QByteArray &payload, bool retain, int *mid)
{
    if (!m_mosq || m_connecting)
        return MOSQ_ERR_NO_CONN;
    int id = 0;
    const int rc = mosquitto_publish(m_mosq, &id, topic.constData(), int(payload.size()), payload.constData(),
                                     1, retain);
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO)
        m_lost = true;
    else if (rc != MOSQ_ERR_SUCCESS && !m_saidRefused.contains(topic)) {
        m_saidRefused.insert(topic);
        say(QStringLiteral("cannot publish on %1: %2; holding it and trying again")
                .arg(QString::fromUtf8(topic), mosquittoError(rc)));
    }
    if (mid)
        *mid = id;
    return rc;
}

bool Session::mayPublish(int copy) const
{
    return m_connected && !m_stopping && m_queue.empty() && m_inFlight.mayPublish(copy);
}

Session::Sent Session::publish(int copy, const QByteArray &topic, const QByteArray &payload, int *mid)
{
    if (!m_connected || m_lost)
        return Sent::Lost;
    if (!mayPublish(copy))
        return Sent::Held;
    const int rc = send(topic, payload, false, mid);
    if (rc == MOSQ_ERR_SUCCESS) {
        m_inFlight.sent(*mid, copy);
        return Sent::Ok;
    }
    return m_lost ? Sent::Lost : Sent::Refused;
}

void Session::enqueue(const QByteArray &topic, const QByteArray &payload, bool retain,
                      std::function<void()> done)
{
    if (!m_connected || m_stopping)
        return; // sent again in full at the next connection
    m_queue.push_back({topic, payload, retain, std::move(done)});
    drain();
}

// The bridge's own messages, as far as the cap and the ids allow. One the library refuses is
// said once and left: the next connection sends them all again.
void Session::drain()
{
    while (!m_queue.empty() && !m_lost && m_inFlight.mayPublish(InFlight::NoCopy)) {
        Queued q = std::move(m_queue.front());
        m_queue.pop_front();
        int mid = 0;
        const int rc = send(q.topic, q.payload, q.retain, &mid);
        if (rc == MOSQ_ERR_SUCCESS) {
            m_inFlight.sent(mid, InFlight::NoCopy);
            if (q.done)
                m_done.insert(mid, std::move(q.done));
        } else if (m_lost) {
            m_queue.push_front(std::move(q));
            break;
        } else if (q.done) {
            q.done(); // refused for good: waiting for it would wait forever
        }
    }
}

void Session::settle()
{
    if (m_lost)
        afterLoop(MOSQ_ERR_SUCCESS);
    else
        updateWriteNotifier();
}

void Session::connectBroker()
{
    m_lost = false;
    m_refusal = 0;
    m_justConnected = false;
    m_mosq = mosquitto_new(m_options.clientId.toUtf8().constData(), true, this);
    if (!m_mosq) {
        dropConnection(QStringLiteral("out of memory"));
        return;
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m_mosq, &Session::onConnect);
    mosquitto_disconnect_callback_set(m_mosq, &Session::onDisconnect);
    mosquitto_publish_callback_set(m_mosq, &Session::onPublish);
    mosquitto_message_callback_set(m_mosq, &Session::onMessageArrived);
    if (!m_options.user.isEmpty())
        mosquitto_username_pw_set(m_mosq, m_options.user.toUtf8().constData(),
                                  m_options.password.isNull() ? nullptr : m_options.password.constData());
    if (m_options.tls) {
        int rc = MOSQ_ERR_SUCCESS;
        if (!m_options.caFile.isEmpty())
            rc = mosquitto_tls_set(m_mosq, QFile::encodeName(m_options.caFile).constData(), nullptr, nullptr,
                                   nullptr, nullptr);
        else
            rc = mosquitto_int_option(m_mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_opts_set(m_mosq, 1 /* verify the broker */, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            dropConnection(QStringLiteral("TLS set-up failed: %1").arg(mosquittoError(rc)));
            return;
        }
    }
    mosquitto_will_set(m_mosq, m_statusTopic.constData(), 7, "offline", 1, true);
    // The connect looks the broker's name up, which may wait on the name server for as long as
    // it likes: in a thread, so SIGTERM and the files are heard meanwhile.
    m_connecting = true;
    m_connector.start(m_mosq, m_options.host.toUtf8(), m_options.port, KeepaliveSeconds,
                      [this](int rc, int error) { connectDone(rc, error); });
}

void Session::connectDone(int rc, int error)
{
    m_connecting = false;
    const int fd = mosquitto_socket(m_mosq);
    if (rc != MOSQ_ERR_SUCCESS || fd < 0) {
        dropConnection(rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(error))
                                            : mosquittoError(rc));
        return;
    }
    m_readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    m_writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, [this] { serviceSocket(true); });
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, [this] { serviceSocket(false); });
    updateWriteNotifier();
    m_keepaliveTimer.start();
}

// What the socket is ready for, through the library's reads and writes (TLS included): its own
// loop would select() once more on what the event loop has just polled, and read the byte its
// publishes write to wake a loop thread this program does not run. The keepalive's bookkeeping
// has its own timer.
void Session::serviceSocket(bool readable)
{
    if (!m_mosq || m_connecting)
        return;
    int rc = readable ? mosquitto_loop_read(m_mosq, 1) : MOSQ_ERR_SUCCESS;
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(m_mosq))
        rc = mosquitto_loop_write(m_mosq, 1);
    const int error = errno;
    if (rc == MOSQ_ERR_ERRNO)
        errno = error;
    afterLoop(rc);
}

void Session::deliverAcks()
{
    const QList<int> mids = std::exchange(m_acked, {});
    if (mids.isEmpty())
        return;
    for (int mid : mids)
        if (const std::function<void()> done = m_done.take(mid))
            done();
    // Only ids still awaited are answers; the bridge hears of its copies' lines.
    QList<InFlight::Ack> acked;
    for (int mid : mids)
        if (const int copy = m_inFlight.acked(mid).value_or(InFlight::NoCopy); copy != InFlight::NoCopy)
            acked.append({mid, copy});
    if (!acked.isEmpty() && onAcked)
        onAcked(acked);
    drain();
    if (onRoom && !m_lost)
        onRoom();
}

void Session::afterLoop(int rc)
{
    if (rc != MOSQ_ERR_SUCCESS && !m_lost) {
        m_lost = true;
        m_lostWhy = rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(errno)) : mosquittoError(rc);
    }
    if (m_lost) {
        dropConnection(m_refusal             ? describeConnack(m_refusal)
                       : m_lostWhy.isEmpty() ? QStringLiteral("connection lost")
                                             : m_lostWhy);
        return;
    }
    if (m_justConnected) {
        m_justConnected = false;
        m_connected = true;
        m_delay = 0;
        say(m_saidDown ? QStringLiteral("broker %1 reached again; sending from the last acknowledged line")
                             .arg(brokerUrl())
                       : QStringLiteral("connected to %1").arg(brokerUrl()));
        m_saidDown = false;
        m_saidRefusal = 0;
        // Before the first publish: the ids these take come before any the owner of the
        // messages in flight counts on.
        for (const QByteArray &topic : std::as_const(m_subscriptions)) {
            const int rc = mosquitto_subscribe(m_mosq, nullptr, topic.constData(), 0);
            if (rc != MOSQ_ERR_SUCCESS)
                say(QStringLiteral("cannot listen on %1: %2")
                        .arg(QString::fromUtf8(topic), mosquittoError(rc)));
        }
        enqueue(m_statusTopic, "online", true);
        if (onConnected)
            onConnected();
    }
    deliverAcks();
    deliverMessages();
    if (m_lost) {
        afterLoop(MOSQ_ERR_SUCCESS);
        return;
    }
    updateWriteNotifier();
}

void Session::deliverMessages()
{
    const auto arrived = std::exchange(m_arrived, {});
    if (onMessage)
        for (const auto &[topic, payload] : arrived)
            onMessage(topic, payload);
}

QString Session::brokerUrl() const
{
    return QStringLiteral("%1://%2:%3")
        .arg(m_options.tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"), m_options.host)
        .arg(m_options.port);
}

void Session::updateWriteNotifier()
{
    if (m_mosq && m_writeNotifier)
        m_writeNotifier->setEnabled(mosquitto_want_write(m_mosq));
}

// Forgets the connection and everything in flight on it; the next one starts from the saved
// point, so lines the broker never acknowledged go out again.
void Session::dropConnection(const QString &why)
{
    const int refusal = m_refusal;
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_keepaliveTimer.stop();
    forget();
    m_inFlight.reset();
    m_queue.clear();
    m_connected = false;
    m_justConnected = false;
    m_lost = false;
    m_lostWhy.clear();
    m_acked.clear();
    m_done.clear();
    m_arrived.clear();
    if (onDropped)
        onDropped();
    if (m_stopping)
        return;
    if (refusal) {
        // Trying a refused password again at once only fills the broker's log.
        m_delay = MaxDelayMs;
        if (m_saidRefusal != refusal)
            say(QStringLiteral("%1 refused the connection: %2; trying again every %3 s")
                    .arg(brokerUrl(), why)
                    .arg(MaxDelayMs / 1000));
        m_saidRefusal = refusal;
        m_saidDown = true;
    } else {
        m_delay = m_delay ? std::min(2 * m_delay, MaxDelayMs) : 1000;
        if (!m_saidDown)
            say(QStringLiteral(
                    "broker %1 not reachable (%2); the lines wait in the logs, trying again with a "
                    "growing delay up to %3 s")
                    .arg(brokerUrl(), why)
                    .arg(MaxDelayMs / 1000));
        m_saidDown = true;
    }
    m_retryTimer.start(m_delay);
}

void Session::stop()
{
    m_stopping = true;
    m_retryTimer.stop();
    if (m_mosq && m_connected) {
        m_offlineAcked = false;
        m_queue.clear();
        // Past the cap if need be: nothing follows it.
        send(m_statusTopic, "offline", true, &m_offlineMid);
        QElapsedTimer waited;
        waited.start();
        // Lines acknowledged meanwhile still move the saved point.
        while (!m_offlineAcked && !m_lost && waited.elapsed() < 2000) {
            if (mosquitto_loop(m_mosq, 100, 1) != MOSQ_ERR_SUCCESS)
                break;
            deliverAcks();
        }
        mosquitto_disconnect(m_mosq);
        mosquitto_loop(m_mosq, 0, 1);
    }
    dropConnection(QString());
}

void Session::onConnect(mosquitto *, void *self, int rc)
{
    auto *session = static_cast<Session *>(self);
    if (rc == 0) {
        session->m_justConnected = true;
    } else {
        session->m_refusal = rc;
        session->m_lost = true;
    }
}

void Session::onDisconnect(mosquitto *, void *self, int rc)
{
    auto *session = static_cast<Session *>(self);
    if (!session->m_stopping && !session->m_lost) {
        session->m_lost = true;
        session->m_lostWhy = rc ? mosquittoError(rc) : QStringLiteral("disconnected");
    }
}

void Session::onMessageArrived(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *session = static_cast<Session *>(self);
    session->m_arrived.append({QByteArray(message->topic),
                               QByteArray(static_cast<const char *>(message->payload), message->payloadlen)});
}

void Session::onPublish(mosquitto *, void *self, int mid)
{
    auto *session = static_cast<Session *>(self);
    if (mid == session->m_offlineMid)
        session->m_offlineAcked = true;
    session->m_acked.append(mid);
}

} // namespace quorvane::bridge

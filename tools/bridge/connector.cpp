#include "connector.h"

#include <mosquitto.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace quorvane::bridge {

struct Connector::State {
    std::mutex mutex;
    bool abandoned = false;
    bool finished = false;
};

void Connector::start(mosquitto *mosq, const QByteArray &host, int port, int keepalive, Done done)
{
    auto state = std::make_shared<State>();
    m_state = state;
    std::thread([this, state, mosq, host, port, keepalive, done = std::move(done)] {
        const int rc = mosquitto_connect_async(mosq, host.constData(), port, keepalive);
        const int error = errno;
        std::lock_guard lock(state->mutex);
        if (state->abandoned) {
            mosquitto_destroy(mosq);
            return;
        }
        state->finished = true;
        // Still owned (abandon() waits for this lock), so the object outlives the post.
        QMetaObject::invokeMethod(
            this,
            [this, state, rc, error, done] {
                if (m_state != state)
                    return;
                m_state.reset();
                done(rc, error);
            },
            Qt::QueuedConnection);
    }).detach();
}

bool Connector::abandon()
{
    if (!m_state)
        return false;
    const std::shared_ptr<State> state = std::exchange(m_state, {});
    std::lock_guard lock(state->mutex);
    state->abandoned = true;
    return !state->finished;
}

} // namespace quorvane::bridge

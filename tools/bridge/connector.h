#pragma once
// The client library's connect resolves the broker's name with getaddrinfo, which waits on the
// name server as long as it likes. It runs here in a thread of its own; the event loop stays
// free for signals, files and timers meanwhile.

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>

struct mosquitto;

namespace quorvane::bridge {

class Connector : public QObject {
public:
    // rc: the library's result; error: errno when rc says to look there.
    using Done = std::function<void(int rc, int error)>;

    explicit Connector(QObject *parent = nullptr) : QObject(parent) {}
    ~Connector() override { abandon(); }

    // Connects mosq (set up, not yet connected, touched by nobody else until done) in a thread.
    void start(mosquitto *mosq, const QByteArray &host, int port, int keepalive, Done done);
    [[nodiscard]] bool busy() const { return bool(m_state); }
    // Gives up waiting. True when the connect is still under way: the thread frees the client
    // when it ends. False when the caller still owns it (and must free it).
    bool abandon();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace quorvane::bridge

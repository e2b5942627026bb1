// Figures of quorvane-bridge against a real Mosquitto on 127.0.0.1 (docs/bridge.md):
//   flood   lines per second from the logs through bridge and broker to a subscriber
//   paced   32 copies each logging every 2 s: latency from the line's write to its arrival
//           (median, p99), the bridge's CPU share and memory
//   outage  the same copies with the broker away: the bridge's CPU and memory meanwhile, then
//           how long the backlog takes once the broker is back, and that none is lost
//   backlog LINES already in every copy's log when the bridge starts (with Home Assistant
//           discovery): the time until every line has arrived, the bridge's peak memory, and
//           that one more line per copy still goes out after it (a site of a thousand rooms)
//
//   quorvane-bridge-bench BRIDGE [--copies N] [--backlog LINES] [--flood LINES] [--paced SECONDS]
//                                [--outage SECONDS]
#include "../tests/bridge/broker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>
#include <optional>
#include <unistd.h>

using namespace bridgetest;
using Clock = std::chrono::steady_clock;

namespace {

struct Usage {
    double cpuSeconds = 0;
    long rssKb = 0, hwmKb = 0;
};

Usage usage(qint64 pid)
{
    Usage u;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
        u.cpuSeconds = double(f[11].toLongLong() + f[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray &line : status.readAll().split('\n')) {
            const QList<QByteArray> f = line.simplified().split(' ');
            if (f.size() >= 2 && f[0] == "VmRSS:")
                u.rssKb = f[1].toLong();
            if (f.size() >= 2 && f[0] == "VmHWM:")
                u.hwmKb = f[1].toLong();
        }
    return u;
}

QByteArray line(int n)
{
    return QStringLiteral("\"%1:%2\",%3,18,25,45.6,40,60\r\n")
        .arg(n / 60 % 24, 2, 10, QLatin1Char('0'))
        .arg(n % 60, 2, 10, QLatin1Char('0'))
        .arg(20 + (n % 100) / 10.0)
        .toLatin1();
}

void append(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Arrival times by topic and line number, taken in the subscriber's thread.
class Arrivals {
public:
    explicit Arrivals(int port)
    {
        m_mosq = mosquitto_new("bench-sub", false, this);
        mosquitto_connect_callback_set(m_mosq, [](mosquitto *m, void *, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, "quorvane/+/+/sample", 1);
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto *, void *self, int, int, const int *) {
            static_cast<Arrivals *>(self)->m_ready = true;
        });
        mosquitto_message_callback_set(m_mosq, [](mosquitto *, void *self, const mosquitto_message *msg) {
            auto *a = static_cast<Arrivals *>(self);
            const auto now = Clock::now();
            const QByteArray payload(static_cast<const char *>(msg->payload), msg->payloadlen);
            const int lineNo =
                QJsonDocument::fromJson(payload).object().value(QStringLiteral("line")).toInt();
            std::lock_guard lock(a->m_mutex);
            const QByteArray key = QByteArray(msg->topic) + ' ' + QByteArray::number(lineNo);
            if (a->m_at.contains(key))
                ++a->m_repeats;
            else
                a->m_at.insert(key, now);
        });
        mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
        mosquitto_connect_async(m_mosq, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_mosq);
    }
    ~Arrivals()
    {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, true);
        mosquitto_destroy(m_mosq);
    }
    bool ready() const { return m_ready; }
    qsizetype count() const
    {
        std::lock_guard lock(m_mutex);
        return m_at.size();
    }
    int repeats() const
    {
        std::lock_guard lock(m_mutex);
        return m_repeats;
    }
    std::optional<Clock::time_point> at(const QByteArray &key) const
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_at.constFind(key);
        return it == m_at.cend() ? std::nullopt : std::optional(*it);
    }

private:
    mosquitto *m_mosq;
    std::atomic<bool> m_ready{false};
    mutable std::mutex m_mutex;
    QHash<QByteArray, Clock::time_point> m_at;
    int m_repeats = 0;
};

bool waitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QTest::qWait(10);
    }
    return true;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList a = app.arguments().mid(1);
    if (a.isEmpty()) {
        std::fprintf(
            stderr,
            "usage: quorvane-bridge-bench BRIDGE [--copies N] [--flood LINES] [--paced S] [--outage S]\n");
        return 2;
    }
    const QString bridgeExe = a.takeFirst();
    int copies = 32, flood = 20000, paced = 120, outage = 600, backlog = 0;
    for (qsizetype i = 0; i + 1 < a.size(); i += 2) {
        const int v = a[i + 1].toInt();
        if (a[i] == QLatin1String("--copies"))
            copies = v;
        else if (a[i] == QLatin1String("--flood"))
            flood = v;
        else if (a[i] == QLatin1String("--paced"))
            paced = v;
        else if (a[i] == QLatin1String("--outage"))
            outage = v;
        else if (a[i] == QLatin1String("--backlog"))
            backlog = v;
    }
    mosquitto_lib_init();
    QTemporaryDir tmp;
    const QString rooms = tmp.filePath(QStringLiteral("rooms"));
    const QString day = QStringLiteral("240101.txt");
    for (int c = 0; c < copies; ++c)
        QDir().mkpath(QStringLiteral("%1/room%2Log").arg(rooms).arg(c));
    const auto file = [&](int c) { return QStringLiteral("%1/room%2Log/%3").arg(rooms).arg(c).arg(day); };

    auto broker = std::make_unique<Broker>(tmp.path(), QStringList{}, false);
    if (!broker->start())
        qFatal("no broker");
    Arrivals arrivals(broker->port());
    waitFor([&] { return arrivals.ready(); }, 5000);

    std::vector<int> written(std::size_t(copies), 0);
    for (int c = 0; c < copies && backlog > 0; ++c) {
        QByteArray bytes;
        for (int n = 0; n < backlog; ++n)
            bytes += line(n);
        append(file(c), bytes);
        written[std::size_t(c)] = backlog;
    }

    QProcess bridge;
    bridge.setProcessChannelMode(QProcess::ForwardedChannels);
    QStringList bridgeArgs{QStringLiteral("--broker"),
                           broker->url(),
                           QStringLiteral("--state-dir"),
                           tmp.filePath(QStringLiteral("state")),
                           QStringLiteral("--since"),
                           QStringLiteral("240101"),
                           QStringLiteral("--pc-name"),
                           QStringLiteral("bench"),
                           rooms};
    if (backlog == 0) // the throughput of the lines alone
        bridgeArgs.insert(4, QStringLiteral("--no-discovery"));
    QElapsedTimer started;
    started.start();
    bridge.start(bridgeExe, bridgeArgs);
    bridge.waitForStarted();
    const qint64 pid = bridge.processId();

    // Backlog: every copy's lines waiting when the bridge starts, then one more line each.
    if (backlog > 0) {
        const qsizetype total = qsizetype(backlog) * copies;
        const bool ok = waitFor([&] { return arrivals.count() >= total; }, 180000);
        const double s = double(started.elapsed()) / 1000;
        const Usage u = usage(pid);
        std::printf(
            "backlog: %d copies x %d lines with discovery: %lld of %lld arrived in %.2f s (%.0f lines/s), "
            "bridge CPU %.2f s, peak RSS %ld KiB\n",
            copies, backlog, (long long)arrivals.count(), (long long)total, s, double(arrivals.count()) / s,
            u.cpuSeconds, u.hwmKb);
        std::fflush(stdout);
        for (int c = 0; c < copies; ++c)
            append(file(c), line(written[std::size_t(c)]++));
        const bool next = waitFor([&] { return arrivals.count() >= total + copies; }, 60000);
        int stuck = 0;
        for (int c = 0; c < copies; ++c)
            for (int n = 1; n <= backlog + 1; ++n)
                if (!arrivals.at(
                        QStringLiteral("quorvane/bench/room%1/sample %2").arg(c).arg(n).toLatin1())) {
                    ++stuck;
                    break;
                }
        QTest::qWait(1000);
        std::printf("backlog: %s; the next line of every copy %s; %d copies missing a line, %d repeats, "
                    "%lld lines in all (of %lld written)\n",
                    ok ? "all arrived" : "NOT ALL ARRIVED", next ? "arrived" : "DID NOT ARRIVE", stuck,
                    arrivals.repeats(), (long long)arrivals.count(), (long long)(total + copies));
        std::fflush(stdout);
    }
    QTest::qWait(500);

    // Flood: every copy's share of the lines written at once.
    if (flood > 0) {
        QElapsedTimer t;
        t.start();
        const int each = flood / copies;
        const qsizetype before = arrivals.count(); // taken before the bridge can see the new lines
        for (int c = 0; c < copies; ++c) {
            QByteArray bytes;
            for (int n = 0; n < each; ++n)
                bytes += line(n);
            append(file(c), bytes);
            written[std::size_t(c)] += each;
        }
        const qsizetype total = before + qsizetype(each) * copies;
        const bool ok = waitFor([&] { return arrivals.count() >= total; }, 120000);
        const double s = double(t.elapsed()) / 1000;
        std::printf("flood: %lld lines in %d copies: %.2f s, %.0f lines/s%s\n", (long long)(total - before),
                    copies, s, double(total - before) / s, ok ? "" : " (NOT ALL ARRIVED)");
        std::fflush(stdout);
    }

    // Paced: each copy logs every 2 s, spread over the 2 s as real copies would be. Each tick
    // writes every line due by then, so a slow tick does not lower the rate.
    std::vector<double> latencies;
    QHash<QByteArray, Clock::time_point> writtenAt;
    qint64 tick = 0;
    QElapsedTimer paceClock;
    QTimer pace;
    pace.setTimerType(Qt::PreciseTimer);
    pace.setInterval(std::max(1, std::min(2000 / copies, 20)));
    QObject::connect(&pace, &QTimer::timeout, [&] {
        const qint64 due = paceClock.elapsed() * copies / 2000;
        for (; tick < due; ++tick) {
            const int c = int(tick % copies);
            const int n = written[std::size_t(c)]++;
            append(file(c), line(n));
            writtenAt.insert(QStringLiteral("quorvane/bench/room%1/sample %2").arg(c).arg(n + 1).toLatin1(),
                             Clock::now());
        }
    });
    const qsizetype before = arrivals.count();
    const Usage u0 = usage(pid);
    QElapsedTimer phase;
    phase.start();
    paceClock.start();
    pace.start();
    QTest::qWait(paced * 1000);
    const Usage u1 = usage(pid);
    const double pacedSeconds = double(phase.elapsed()) / 1000;
    pace.stop();
    waitFor([&] { return arrivals.count() >= before + writtenAt.size(); }, 10000);
    for (auto it = writtenAt.cbegin(); it != writtenAt.cend(); ++it)
        if (const auto at = arrivals.at(it.key()))
            latencies.push_back(std::chrono::duration<double, std::milli>(*at - it.value()).count());
    std::printf(
        "paced: %d copies every 2 s for %.0f s: %zu lines, latency median %.1f ms, p99 %.1f ms, max %.1f ms; "
        "bridge CPU %.3f %% of one core, RSS %ld KiB (peak %ld KiB)\n",
        copies, pacedSeconds, latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99),
        percentile(latencies, 1.0), 100 * (u1.cpuSeconds - u0.cpuSeconds) / pacedSeconds, u1.rssKb, u1.hwmKb);
    std::fflush(stdout);

    // Outage: the broker away while the copies go on logging.
    if (outage > 0) {
        broker->stop();
        QTest::qWait(1000);
        const Usage o0 = usage(pid);
        phase.restart();
        writtenAt.clear();
        tick = 0;
        paceClock.restart();
        pace.start();
        QTest::qWait(outage * 1000);
        pace.stop();
        const Usage o1 = usage(pid);
        const double outageSeconds = double(phase.elapsed()) / 1000;
        const qsizetype expected = std::accumulate(written.begin(), written.end(), qsizetype(0));
        const int repeatsBefore = arrivals.repeats();
        QElapsedTimer drain;
        drain.start();
        if (!broker->start())
            qFatal("broker did not come back");
        const bool ok = waitFor([&] { return arrivals.count() >= expected; }, 120000);
        std::printf("outage: broker away %.0f s, %lld lines logged meanwhile: bridge CPU %.4f %% of one core "
                    "(%.3f s), RSS %ld KiB; after the broker's return all %s in %.1f s (incl. the bridge's "
                    "retry delay), %d repeated\n",
                    outageSeconds, (long long)writtenAt.size(),
                    100 * (o1.cpuSeconds - o0.cpuSeconds) / outageSeconds, o1.cpuSeconds - o0.cpuSeconds,
                    o1.rssKb, ok ? "arrived" : "DID NOT ARRIVE", double(drain.elapsed()) / 1000,
                    arrivals.repeats() - repeatsBefore);
    }
    bridge.terminate();
    bridge.waitForFinished(5000);
    broker.reset();
    mosquitto_lib_cleanup();
    return 0;
}

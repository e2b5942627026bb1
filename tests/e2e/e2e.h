#pragma once
// What the end-to-end suites share: the simulated device with a clock that runs alongside its
// command log, and checks on command timing.

#include "../pty/devsim.h"
#include "support/monitorfiles.h"

#include <QElapsedTimer>
#include <QStringList>

namespace e2e {

// The simulator plus a clock started as soon as its line is ready. The simulator stamps its log
// from its own start, a few milliseconds earlier, so times read from this clock can be compared
// with the log's stamps directly.
struct Device {
    DevSim sim{support::programUnderTest("QUORVANE_DEVSIM")};
    QElapsedTimer clock;

    // Returns the pseudo-terminal's path, "" when the simulator did not come up.
    QString start(const QString &logFile, const QStringList &options)
    {
        const QString path = sim.start(logFile, options);
        clock.start();
        return path;
    }
    [[nodiscard]] qint64 now() const { return clock.elapsed(); }

    [[nodiscard]] QList<qint64> timesOf(const QString &command, qint64 from = 0) const
    {
        QList<qint64> out;
        for (const auto &c : sim.commands())
            if (c.text == command && c.ms >= from)
                out << c.ms;
        return out;
    }
    [[nodiscard]] qsizetype count(const QString &command, qint64 from = 0) const
    {
        return timesOf(command, from).size();
    }
};

// Collects the intervals that miss their expected length, so one failure shows the whole
// timeline rather than the first bad step.
class Timing {
public:
    explicit Timing(qint64 tolerance) : m_tolerance(tolerance) {}

    void expect(const char *what, qint64 actual, qint64 expected)
    {
        expectWithin(what, actual, expected, m_tolerance);
    }

    // A timer that keeps its cadence answers one late tick with an early one, and either side
    // of the line may be held up for a moment on a loaded machine. So each step gets twice the
    // tolerance, still far short of a missed or doubled tick, and the mean step keeps the plain
    // tolerance, which a wrong period cannot pass.
    void expectEvery(const char *what, const QList<qint64> &times, qint64 period)
    {
        if (times.size() < 2)
            return;
        for (qsizetype i = 1; i < times.size(); ++i)
            expectWithin(what, times[i] - times[i - 1], period, 2 * m_tolerance);
        const qint64 steps = times.size() - 1;
        const QByteArray mean = QByteArray(what) + " (mean of " + QByteArray::number(steps) + ")";
        expectWithin(mean.constData(), (times.last() - times.first()) / steps, period, m_tolerance);
    }
    [[nodiscard]] bool ok() const { return m_problems.isEmpty(); }
    [[nodiscard]] QByteArray report() const { return m_problems.join(QStringLiteral("; ")).toLocal8Bit(); }

private:
    void expectWithin(const char *what, qint64 actual, qint64 expected, qint64 tolerance)
    {
        if (qAbs(actual - expected) > tolerance)
            m_problems << QStringLiteral("%1: %2 ms, expected %3±%4")
                              .arg(QLatin1String(what))
                              .arg(actual)
                              .arg(expected)
                              .arg(tolerance);
    }

    qint64 m_tolerance;
    QStringList m_problems;
};

} // namespace e2e

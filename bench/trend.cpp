// quorvane-trend-bench: how fast the trend window opens on a month of logs at the shortest sample
// time the settings allow (2 s: 43,200 lines a day, about 1.3 million in a month), and how much
// memory it holds.
//
//   quorvane-trend-bench [--runs N] [--keep DIR]
//
// Writes 31 days of logs with the monitor's own line writer into a folder of its own (or DIR),
// then opens the window on the last day, the week and the month up to it, each in a fresh process
// on the offscreen platform, N times (3 unless told). Each figure is the median [min-max]:
//   paint ms   from creating the window (which reads the logs) to the end of its first paint
//   cpu ms     processor time (user+sys) of the whole process up to that paint
//   peak MB    the process's peak resident memory (VmHWM) at that paint
// An empty folder gives the floor: Qt's own start and memory with nothing to read.
#include "log/logline.h"
#include "procfield.h"
#include "trendwindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <sys/resource.h>

using namespace quorvane;

namespace {

const QDate LastDay(2024, 3, 31);

double cpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// A room held in its band with a slow daily swing and the controller's short ripple.
bool writeMonth(const QString &folder)
{
    for (QDate d = trend::rangeStart(LastDay, trend::Span::Month); d <= LastDay; d = d.addDays(1)) {
        QByteArray text;
        text.reserve(43200 * 34);
        for (int second = 0; second < 24 * 3600; second += 2) {
            const double hour = second / 3600.0 + d.day() * 24;
            const float t = float(std::round((21.5 + 1.5 * std::sin(hour / 24 * 6.283) + 0.3 * std::sin(second / 97.0)) * 10) / 10);
            const float h = float(std::round((50 + 8 * std::sin(hour / 24 * 6.283 + 1) + std::sin(second / 61.0)) * 10) / 10);
            text += log::logLine(QTime(0, 0).addSecs(second), {0, t, 20.5f, 23.5f, h, 40, 60});
        }
        QFile f(folder + QLatin1Char('/') + log::logFileName(d));
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
            return false;
    }
    return true;
}

// One measurement, in a process of its own so that each starts from nothing.
int measureOne(int argc, char **argv, trend::Span span, const QString &folder)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QElapsedTimer clock;
    clock.start();
    trend::TrendWindow window(trend::LogSource::forPath(folder), span, LastDay);
    window.resize(1200, 700);
    QObject::connect(window.chart(), &trend::TrendChart::painted, &app, [&] {
        std::printf("%.1f %.1f %.1f %lld\n", clock.nsecsElapsed() / 1e6, cpuMs(), procField("/proc/self/status", "VmHWM:") / 1024.0,
                    qlonglong(window.chart()->range().samples.size()));
        std::fflush(stdout);
        app.quit();
    });
    window.show();
    return app.exec();
}

QString spread(QList<double> v, int decimals)
{
    std::sort(v.begin(), v.end());
    return QStringLiteral("%1 [%2-%3]")
        .arg(v[v.size() / 2], 0, 'f', decimals)
        .arg(v.first(), 0, 'f', decimals)
        .arg(v.last(), 0, 'f', decimals);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::string(argv[1]) == "--one")
        return measureOne(1, argv, trend::Span(std::atoi(argv[2])), QString::fromLocal8Bit(argv[3]));

    QCoreApplication app(argc, argv);
    int runs = 3;
    QString keep;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QLatin1String("--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == QLatin1String("--keep") && i + 1 < argc)
            keep = QString::fromLocal8Bit(argv[++i]);
        else {
            std::fputs("usage: quorvane-trend-bench [--runs N] [--keep DIR]\n", stderr);
            return 2;
        }
    }
    QTemporaryDir scratch;
    const QString base = keep.isEmpty() ? scratch.path() : keep;
    const QString folder = base + QStringLiteral("/benchLog"), empty = base + QStringLiteral("/emptyLog");
    QDir().mkpath(folder);
    QDir().mkpath(empty);
    if (!QFile::exists(folder + QLatin1Char('/') + log::logFileName(LastDay))) {
        QElapsedTimer t;
        t.start();
        if (!writeMonth(folder)) {
            std::fprintf(stderr, "quorvane-trend-bench: cannot write the logs in %s\n", qPrintable(folder));
            return 1;
        }
        std::fprintf(stderr, "wrote a month of logs in %.1f s\n", t.elapsed() / 1e3);
    }

    struct Case {
        const char *name;
        trend::Span span;
        QString folder;
    } cases[] = {{"empty (floor)", trend::Span::Day, empty},
                 {"day", trend::Span::Day, folder},
                 {"week", trend::Span::Week, folder},
                 {"month", trend::Span::Month, folder}};
    std::printf("%-14s %10s %22s %22s %22s\n", "range", "samples", "paint ms", "cpu ms", "peak MB");
    for (const Case &c : cases) {
        QList<double> paint, cpu, peak;
        QByteArray samples;
        for (int r = 0; r < runs; ++r) {
            QProcess one;
            one.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--one"), QString::number(int(c.span)), c.folder});
            if (!one.waitForFinished(120000) || one.exitCode() != 0) {
                std::fprintf(stderr, "quorvane-trend-bench: the %s run failed: %s\n", c.name,
                             one.readAllStandardError().constData());
                return 1;
            }
            const QList<QByteArray> f = one.readAllStandardOutput().trimmed().split(' ');
            if (f.size() != 4)
                return 1;
            paint << f[0].toDouble();
            cpu << f[1].toDouble();
            peak << f[2].toDouble();
            samples = f[3];
        }
        std::printf("%-14s %10s %22s %22s %22s\n", c.name, samples.constData(), qPrintable(spread(paint, 0)),
                    qPrintable(spread(cpu, 0)), qPrintable(spread(peak, 1)));
    }
    return 0;
}

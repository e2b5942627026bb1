// quorvane-trend-bench: how fast the trend window opens on a month of logs at the shortest sample
// time the settings allow (2 s: 43,200 lines a day, about 1.3 million in a month), how much
// memory it holds, how long a step to the month before or after takes, and what following the
// log costs.
//
//   quorvane-trend-bench [--runs N] [--keep DIR]
//
// Writes two months of logs (the last day up to noon, as if the monitor were writing it) with the
// monitor's own line writer into a folder of its own (or DIR), then opens the window on the last
// day, the week and the month up to it, each in a fresh process on the offscreen platform, N times
// (3 unless told). Each figure is the median [min-max]:
//   paint ms   from creating the window (which reads the logs) to the end of its first paint
//   cpu ms     processor time (user+sys) of the whole process up to that paint
//   peak MB    the process's peak resident memory (VmHWM) at that paint
// An empty folder gives the floor: Qt's own start and memory with nothing to read.
//   month step ms   a step back or on by a month, from the key to the end of the repaint, once
//                   the window has read the page either side ahead (as it does while looked at)
//   follow %        the processor time one appended line costs (reading it, the figures, the
//                   repaint), as a share of a core at one line every 2 s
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
QByteArray lineAt(QDate d, int second)
{
    const double hour = second / 3600.0 + d.day() * 24;
    const float t = float(
        std::round((21.5 + 1.5 * std::sin(hour / 24 * 6.283) + 0.3 * std::sin(second / 97.0)) * 10) / 10);
    const float h =
        float(std::round((50 + 8 * std::sin(hour / 24 * 6.283 + 1) + std::sin(second / 61.0)) * 10) / 10);
    return log::logLine(QTime(0, 0).addSecs(second), {0, t, 20.5f, 23.5f, h, 40, 60});
}

// The last day is written up to noon: the following measurement appends to it.
constexpr int WrittenTo = 12 * 3600;

bool writeMonth(const QString &folder)
{
    const QDate first =
        trend::rangeStart(trend::rangeStart(LastDay, trend::Span::Month).addDays(-1), trend::Span::Month);
    for (QDate d = first; d <= LastDay; d = d.addDays(1)) {
        QByteArray text;
        text.reserve(43200 * 34);
        for (int second = 0; second < (d == LastDay ? WrittenTo : 24 * 3600); second += 2)
            text += lineAt(d, second);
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
        std::printf("%.1f %.1f %.1f %lld\n", clock.nsecsElapsed() / 1e6, cpuMs(),
                    procField("/proc/self/status", "VmHWM:") / 1024.0,
                    qlonglong(window.chart()->range().samples.size()));
        std::fflush(stdout);
        app.quit();
    });
    window.show();
    return app.exec();
}

// Steps back and on by a month, each timed from the call to the end of the repaint, once the
// pages either side are read ahead. Prints the step times in ms.
int measureSteps(int argc, char **argv, const QString &folder)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    trend::TrendWindow window(trend::LogSource::forPath(folder), trend::Span::Month, LastDay);
    window.resize(1200, 700);
    window.show();
    // The window reads ahead once a page is drawn: give it the time a user looking at the page
    // would, and wait until it is done.
    const auto settle = [&] {
        QElapsedTimer waited;
        waited.start();
        do
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        while ((window.readingAhead() || waited.elapsed() < 300) && waited.elapsed() < 60000);
    };
    settle();
    QByteArray out;
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer clock;
        clock.start();
        if (i % 2 == 0)
            window.previousRange();
        else
            window.nextRange();
        window.chart()->repaint();
        out += QByteArray::number(clock.nsecsElapsed() / 1e6, 'f', 1) + ' ';
        settle();
    }
    std::printf("%s\n", out.trimmed().constData());
    return 0;
}

// Appends lines to the last day at no wait, each taken up by the window as it would be from the
// monitor, and prints the processor time per line in ms.
int measureFollow(int argc, char **argv, trend::Span span, const QString &folder)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    trend::TrendWindow window(trend::LogSource::forPath(folder), span, LastDay);
    window.resize(1200, 700);
    window.show();
    QElapsedTimer waited;
    waited.start();
    do
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    while ((window.readingAhead() || waited.elapsed() < 1000) && waited.elapsed() < 60000);
    const QString file = folder + QLatin1Char('/') + log::logFileName(LastDay);
    int painted = 0;
    QObject::connect(window.chart(), &trend::TrendChart::painted, &app, [&] { ++painted; });
    const int lines = 40;
    const double before = cpuMs();
    for (int i = 0; i < lines; ++i) {
        {
            QFile f(file);
            if (!f.open(QIODevice::Append))
                return 1;
            f.write(lineAt(LastDay, WrittenTo + 2 * i));
        }
        const int seen = painted;
        QElapsedTimer one;
        one.start();
        while (painted == seen && one.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    const double perLine = (cpuMs() - before) / lines;
    // Put back as it was, for the next run.
    QFile f(file);
    if (f.open(QIODevice::ReadWrite))
        f.resize(f.size() - qint64(lines) * lineAt(LastDay, WrittenTo).size());
    std::printf("%.2f %lld\n", perLine, qlonglong(window.chart()->range().samples.size()));
    return 0;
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
    if (argc == 3 && std::string(argv[1]) == "--steps")
        return measureSteps(1, argv, QString::fromLocal8Bit(argv[2]));
    if (argc == 4 && std::string(argv[1]) == "--follow")
        return measureFollow(1, argv, trend::Span(std::atoi(argv[2])), QString::fromLocal8Bit(argv[3]));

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
    if (!QFile::exists(folder + QLatin1Char('/') + log::logFileName(LastDay)) ||
        !QFile::exists(folder + QLatin1Char('/') + log::logFileName(LastDay.addMonths(-2).addDays(1)))) {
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

    const auto runOne = [&](const QStringList &arguments, QList<QByteArray> *fields) {
        QProcess one;
        one.start(QCoreApplication::applicationFilePath(), arguments);
        if (!one.waitForFinished(300000) || one.exitCode() != 0) {
            std::fprintf(stderr, "quorvane-trend-bench: %s failed: %s\n",
                         qPrintable(arguments.join(QLatin1Char(' '))),
                         one.readAllStandardError().constData());
            return false;
        }
        *fields = one.readAllStandardOutput().trimmed().split(' ');
        return true;
    };
    QList<double> steps;
    for (int r = 0; r < runs; ++r) {
        QList<QByteArray> f;
        if (!runOne({QStringLiteral("--steps"), folder}, &f))
            return 1;
        for (const QByteArray &v : f)
            steps << v.toDouble();
    }
    std::printf("\n%-14s %22s   (%lld steps back and on)\n", "month step ms", qPrintable(spread(steps, 1)),
                qlonglong(steps.size()));
    std::printf("%-14s %10s %22s %22s\n", "follow", "samples", "cpu ms a line", "% of a core at 2 s");
    for (const Case &c : cases) {
        if (c.folder == empty)
            continue;
        QList<double> cpu;
        QByteArray samples;
        for (int r = 0; r < runs; ++r) {
            QList<QByteArray> f;
            if (!runOne({QStringLiteral("--follow"), QString::number(int(c.span)), c.folder}, &f) ||
                f.size() != 2)
                return 1;
            cpu << f[0].toDouble();
            samples = f[1];
        }
        QList<double> share;
        for (double v : cpu)
            share << v / 2000 * 100;
        std::printf("%-14s %10s %22s %22s\n", c.name, samples.constData(), qPrintable(spread(cpu, 2)),
                    qPrintable(spread(share, 3)));
    }
    return 0;
}

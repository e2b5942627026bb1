// quorvane-trend: temperature and humidity from a monitor's daily logs, a day, a week or a month.
#include "trendwindow.h"

#include <QApplication>
#include <QBuffer>
#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>
#include <cstdio>

#include <unistd.h>

using namespace quorvane::trend;

namespace {

// The smallest is the window's own smallest chart, where every figure is checked to fit.
const QSize MinimumPng(480, 360), MaximumPng(8192, 8192);

bool saveCsv(const QString &name, const RangeLog &range)
{
    if (name == QLatin1String("-")) {
        QFile out;
        if (!out.open(stdout, QIODevice::WriteOnly) || !writeCsv(range, out) || !out.flush()) {
            std::fprintf(stderr, "quorvane-trend: cannot write standard output: %s\n",
                         qPrintable(out.errorString()));
            return false;
        }
        return true;
    }
    // Written aside and renamed, so a full disk leaves the previous file, not half of a new one.
    QSaveFile file(name);
    if (!file.open(QIODevice::WriteOnly) || !writeCsv(range, file) || !file.commit()) {
        std::fprintf(stderr, "quorvane-trend: cannot write %s: %s\n", qPrintable(name),
                     qPrintable(file.errorString()));
        return false;
    }
    return true;
}

// Qt opens files by Unicode names, and a name that is not UTF-8 (a disk from an older system)
// comes back as another name: it would be read as a folder without logs, or written beside.
bool utf8(const char *name)
{
    return QFile::encodeName(QFile::decodeName(name)) == QByteArrayView(name);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setApplicationName(QStringLiteral("quorvane-trend"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Draws temperature and humidity from Quorvane's daily logs, with the set-points as bands, "
        "the holes in the log left open, and the range's minimum, maximum, mean and time outside the "
        "band underneath. Given a folder (such as <name>Log) or a day's file in it, the window follows "
        "the log as the monitor writes it. Left and Right page by the range shown (the previous and next "
        "day with a log, a week or a month), Shift+Left and Shift+Right by a day, Home and End go to "
        "the first and the latest; D, W and M choose a day, a week or a month, H the last 1, 6 or 24 "
        "hours following the log. Drag across the chart to zoom, turn the wheel to zoom around the "
        "pointer, Shift+drag to pan; F fits the view to the data, A or Esc shows the whole range."));
    // Not addHelpOption(): its --help-all offers Qt's own options, which are not read here.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays this help."));
    const QCommandLineOption png(QStringLiteral("png"),
                                 QStringLiteral("Write the chart to FILE instead of showing it."),
                                 QStringLiteral("FILE"));
    const QCommandLineOption csv(
        QStringLiteral("csv"),
        QStringLiteral(
            "Write the range's samples to FILE (- for standard output) instead of showing them: "
            "a header row, then the ISO time with its offset from UTC (2024-03-15T14:05+01:00) and the six "
            "logged values, "
            "separated by commas. The decimal point is always a point, whatever the locale."),
        QStringLiteral("FILE"));
    const QCommandLineOption range(
        QStringLiteral("range"),
        QStringLiteral("Days shown, ending with the --end day: day (default), week "
                       "(seven days) or month."),
        QStringLiteral("day|week|month"), QStringLiteral("day"));
    const QCommandLineOption end(QStringLiteral("end"),
                                 QStringLiteral("The last day shown (default: the day named, or the latest "
                                                "day in the folder not after today)."),
                                 QStringLiteral("yymmdd"));
    const QCommandLineOption size(
        QStringLiteral("size"),
        QStringLiteral("Size of the PNG (default 1200x600; from 480x360 to 8192x8192)."),
        QStringLiteral("WxH"), QStringLiteral("1200x600"));
    for (const auto &option : {help, png, csv, range, end, size})
        parser.addOption(option);
    parser.addPositionalArgument(QStringLiteral("FILE|FOLDER"),
                                 QStringLiteral("A daily log, or a folder of them."));

    const auto fail = [&](const QString &text) {
        std::fprintf(stderr, "quorvane-trend: %s\n", qPrintable(text));
        return 2;
    };
    Span span = Span::Day;
    QDate endDay;
    QSize pngSize;
    {
        // The arguments are read before the application that looks for a display exists: help
        // and a mistyped command are answered on a server or over ssh as well.
        const QCoreApplication reader(argc, argv);
        if (!parser.parse(QCoreApplication::arguments())) {
            std::fprintf(stderr, "quorvane-trend: %s\n\n%s", qPrintable(parser.errorText()),
                         qPrintable(parser.helpText()));
            return 2;
        }
        if (parser.isSet(help)) {
            std::fprintf(stdout, "%s", qPrintable(parser.helpText()));
            return 0;
        }
        if (parser.positionalArguments().size() != 1) {
            std::fprintf(stderr, "%s", qPrintable(parser.helpText()));
            return 2;
        }
        const QString spanText = parser.value(range);
        if (spanText == QLatin1String("week"))
            span = Span::Week;
        else if (spanText == QLatin1String("month"))
            span = Span::Month;
        else if (spanText != QLatin1String("day"))
            return fail(QStringLiteral("--range wants day, week or month"));
        if (parser.isSet(end)) {
            endDay = dateOfLogName(parser.value(end) + QStringLiteral(".txt"));
            if (!endDay.isValid())
                return fail(QStringLiteral("--end wants a date as yymmdd, such as 240315"));
        }
        // Bounded before anything is drawn: a mistyped size would otherwise spend minutes and
        // gigabytes on an image no one can open, and one too small has no room for the chart.
        static const QRegularExpression wxh(QStringLiteral("^(\\d{1,9})x(\\d{1,9})$"));
        const auto m = wxh.match(parser.value(size));
        if (!m.hasMatch())
            return fail(QStringLiteral("--size wants WxH, such as 1200x600"));
        if (m.captured(1).toInt() < MinimumPng.width() || m.captured(2).toInt() < MinimumPng.height() ||
            m.captured(1).toInt() > MaximumPng.width() || m.captured(2).toInt() > MaximumPng.height())
            return fail(QStringLiteral("--size %1 is out of bounds: from %2x%3 to %4x%5 pixels")
                            .arg(parser.value(size))
                            .arg(MinimumPng.width())
                            .arg(MinimumPng.height())
                            .arg(MaximumPng.width())
                            .arg(MaximumPng.height()));
        pngSize = QSize(m.captured(1).toInt(), m.captured(2).toInt());

        for (int i = 1; i < argc; ++i) {
            if (!utf8(argv[i])) {
                std::fprintf(stderr, "quorvane-trend: %s is not UTF-8: a name in it cannot be opened\n",
                             argv[i]);
                return 1;
            }
        }
        QStringList paths = parser.positionalArguments();
        for (const auto &output : {csv, png})
            if (parser.isSet(output) && parser.value(output) != QLatin1String("-"))
                paths << parser.value(output);
        if (std::any_of(paths.cbegin(), paths.cend(),
                        [](const QString &p) { return QFileInfo(p).isRelative(); })) {
            char real[4096];
            if (::getcwd(real, sizeof real) && !utf8(real)) {
                std::fprintf(
                    stderr,
                    "quorvane-trend: the current folder %s is not UTF-8: a name in it cannot be opened\n",
                    real);
                return 1;
            }
        }
    }

    const bool headless = parser.isSet(png) || parser.isSet(csv);
    // Files need no display: choose the offscreen platform before Qt looks for one.
    if (headless && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const QString path = parser.positionalArguments().constFirst();
    QDate named;
    const LogSource source = LogSource::forPath(path, &named);
    if (!QFileInfo::exists(path) || (headless && logFileFor(path).isEmpty() && !endDay.isValid())) {
        std::fprintf(stderr, "quorvane-trend: no daily log at %s\n", qPrintable(path));
        return 1;
    }
    if (!source.isFolder() && (span != Span::Day || endDay.isValid()))
        return fail(
            QStringLiteral("--range and --end need a folder of day logs or a day's file named yymmdd.txt"));
    if (!endDay.isValid())
        endDay = named;

    if (!headless) {
        TrendWindow window(source, span, endDay);
        window.resize(1000, 620);
        window.show();
        return app.exec();
    }

    if (!endDay.isValid() && source.isFolder())
        endDay = dateOfLogName(QFileInfo(logFileFor(path)).fileName());
    RangeLog shown = source.read(endDay, span);
    // A day that cannot be read is not a day without samples: the figures would be wrong without
    // a word. Nothing is written.
    const QStringList problems = shown.problems();
    for (const QString &problem : problems)
        std::fprintf(stderr, "quorvane-trend: %s\n", qPrintable(problem));
    if (!problems.isEmpty())
        return 1;
    const int skipped = shown.skipped();
    const qsizetype samples = shown.samples.size();
    if (parser.isSet(csv) && !saveCsv(parser.value(csv), shown))
        return 1;
    if (parser.isSet(png)) {
        TrendChart chart;
        const QString title = rangeTitle(source, shown, span);
        chart.setRange(std::move(shown), title);
        const QImage image = chart.image(pngSize);
        // Made in memory first: the PNG writer loses the reason a file write failed for.
        QBuffer encoded;
        QImageWriter writer(&encoded, "png");
        if (!encoded.open(QIODevice::WriteOnly) || !writer.write(image)) {
            std::fprintf(stderr, "quorvane-trend: cannot make the PNG: %s\n",
                         qPrintable(writer.errorString()));
            return 1;
        }
        QSaveFile file(parser.value(png));
        if (!file.open(QIODevice::WriteOnly) || !writeAll(file, encoded.data()) || !file.commit()) {
            std::fprintf(stderr, "quorvane-trend: cannot write %s: %s\n", qPrintable(parser.value(png)),
                         qPrintable(file.errorString()));
            return 1;
        }
    }
    if (skipped > 0)
        std::fprintf(stderr, "quorvane-trend: %s: %d damaged line%s skipped\n",
                     qPrintable(QFileInfo(source.isFolder() ? source.folder : source.file).fileName()),
                     skipped, skipped == 1 ? "" : "s");
    if (samples == 0)
        std::fprintf(stderr, "quorvane-trend: no samples in the range shown\n");
    return 0;
}

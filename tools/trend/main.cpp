// quorvane-trend: the day's temperature and humidity from a monitor's daily log.
#include "trendchart.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QImageWriter>
#include <QRegularExpression>

#include <cstdio>

using namespace quorvane::trend;

namespace {

QString titleFor(const QString &file, const DayLog &day)
{
    QString title = QFileInfo(file).fileName();
    if (day.date.isValid())
        title = day.date.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("  (") + title + QLatin1Char(')');
    if (day.skipped > 0)
        title += QStringLiteral("  \u2013 %1 damaged line%2 skipped").arg(day.skipped).arg(day.skipped == 1 ? "" : "s");
    return title;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setApplicationName(QStringLiteral("quorvane-trend"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Draws a day's temperature and humidity from a Quorvane daily log, with the "
                       "set-points as bands and the holes in the log left open. Given a folder "
                       "(such as <name>Log), shows the latest day in it."));
    // Not addHelpOption(): its --help-all offers Qt's own options, which are not read here.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Displays this help."));
    const QCommandLineOption png(QStringLiteral("png"), QStringLiteral("Write the chart to FILE instead of showing it."),
                                 QStringLiteral("FILE"));
    const QCommandLineOption size(QStringLiteral("size"), QStringLiteral("Size of the PNG (default 1200x600)."),
                                  QStringLiteral("WxH"), QStringLiteral("1200x600"));
    parser.addOption(help);
    parser.addOption(png);
    parser.addOption(size);
    parser.addPositionalArgument(QStringLiteral("FILE|FOLDER"), QStringLiteral("A daily log, or a folder of them."));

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
    }

    // A PNG needs no display: choose the offscreen platform before Qt looks for one.
    if (parser.isSet(png) && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const QString path = parser.positionalArguments().constFirst();
    const QString file = logFileFor(path);
    if (file.isEmpty()) {
        std::fprintf(stderr, "quorvane-trend: no daily log at %s\n", qPrintable(path));
        return 1;
    }
    QString error;
    DayLog day = readDayLog(file, &error);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "quorvane-trend: %s\n", qPrintable(error));
        return 1;
    }
    const int skipped = day.skipped;
    const QString title = titleFor(file, day);

    TrendChart chart;
    chart.setDay(std::move(day), title);

    if (parser.isSet(png)) {
        static const QRegularExpression wxh(QStringLiteral("^(\\d{2,5})x(\\d{2,5})$"));
        const auto m = wxh.match(parser.value(size));
        if (!m.hasMatch()) {
            std::fprintf(stderr, "quorvane-trend: --size wants WxH, such as 1200x600\n");
            return 2;
        }
        const QImage image = chart.image(QSize(m.captured(1).toInt(), m.captured(2).toInt()));
        QImageWriter writer(parser.value(png), "png");
        if (!writer.write(image)) {
            std::fprintf(stderr, "quorvane-trend: cannot write %s: %s\n", qPrintable(parser.value(png)),
                         qPrintable(writer.errorString()));
            return 1;
        }
        if (skipped > 0)
            std::fprintf(stderr, "quorvane-trend: %s: %d damaged line%s skipped\n", qPrintable(file), skipped,
                         skipped == 1 ? "" : "s");
        return 0;
    }

    chart.setWindowTitle(QStringLiteral("Quorvane trend: ") + title);
    chart.resize(1000, 560);
    chart.show();
    return app.exec();
}

// quorvane-qtfloor: the least a Qt Widgets program does to keep one text current on screen: a
// window of one label whose text changes and repaints once a second, with Qt's defaults. Set
// beside the sampling window, it tells what the monitor costs over any Qt program that shows a
// clock, which is what the monitor's status line does between samples.
#include <QApplication>
#include <QLabel>
#include <QTimer>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QLabel label;
    label.setAlignment(Qt::AlignCenter);
    label.resize(385, 328); // the monitor's window
    int tick = 0;
    const auto show = [&] { label.setText(QStringLiteral("STime:2 STimer:%1").arg(tick++ % 2)); };
    show();
    QTimer clock;
    clock.setTimerType(Qt::PreciseTimer);
    QObject::connect(&clock, &QTimer::timeout, &label, show);
    clock.start(1000);
    label.show();
    return app.exec();
}

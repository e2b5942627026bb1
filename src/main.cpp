#include "link/qtserialport.h"
#include "window/formtellavo1.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScreen>
#include <QStyleFactory>

#include <csignal>

int main(int argc, char *argv[])
{
    // A window this small gains nothing from X shared memory, and each paint through it starts
    // with a round trip to the X server: more than half the wake-ups of a quiet window. A user's
    // own setting stands.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", "1");
    // Under a file size limit (ulimit -f) a write past it would end the program on the spot, a
    // settings file written in place half done. Ignored, the write fails instead, and the save
    // reports it and puts the old file back; the log goes on with its next sample.
    std::signal(SIGXFSZ, SIG_IGN);
    // Taken before Qt sees the arguments. The running file's own path has its links resolved, so
    // it would name a linked copy after the file it links to.
    const QString argv0 = argc > 0 && argv[0] ? QFile::decodeName(argv[0]) : QString();
    QApplication app(argc, argv);
    // One look on every desktop; the window's colours and fonts are its own.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    const QString exe = quorvane::window::startedAs(argv0, QDir::currentPath(), qEnvironmentVariable("PATH"),
                                                    QCoreApplication::applicationFilePath());
    auto port = std::make_unique<quorvane::link::QtSerialPort>(QFileInfo(exe).absolutePath());
    quorvane::window::Environment env;
    env.executablePath = exe;
    quorvane::window::FormTellavo1 window(std::move(port), std::move(env));
    if (const QScreen *screen = window.screen())
        window.move(screen->availableGeometry().center() - window.rect().center());
    window.show();
    return app.exec();
}

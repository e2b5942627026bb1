// quorvane-bridge: every copy's logged samples to an MQTT broker. It talks to no device and
// listens only to which bridge publishes which room (to tell of two bridges on one room), so
// nobody on the broker can reach a set-point.
#include "bridge.h"
#include "names.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QSysInfo>
#include <QUrl>

#include <mosquitto.h>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorvane;

namespace {

int fail(const QString &text, int code = 1)
{
    std::fprintf(stderr, "quorvane-bridge: %s\n", qPrintable(text));
    return code;
}

// Owner-only, or the secret is as good as public on a shared PC.
bool readPassword(const QString &path, QByteArray *password, QString *error)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = QStringLiteral("cannot read the password file %1").arg(path);
        return false;
    }
    if (info.st_mode & (S_IRWXG | S_IRWXO)) {
        *error = QStringLiteral("the password file %1 can be read by others; allow only its owner "
                                "(chmod 600 %1) and start again")
                     .arg(path);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the password file %1").arg(path);
        return false;
    }
    QByteArray line = file.readLine(4096);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    *password = line.isNull() ? QByteArray("") : line;
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // Blocked before any thread exists, so they arrive only through the signalfd below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP); // a closed terminal or a service manager's hint: end cleanly
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // Under a file size limit a write fails with EFBIG, which the state's writer reports and
    // retries, rather than ending the bridge without a word.
    std::signal(SIGXFSZ, SIG_IGN);

    QCoreApplication app(argc, argv);
    // Each copy's day file is kept open while it is followed: a thousand copies need more than
    // the 1024 descriptors a process gets by default. The system's own ceiling is the limit.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    QCoreApplication::setApplicationName(QStringLiteral("quorvane-bridge"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Publishes every line of the monitors' daily logs to an MQTT broker, QoS 1, and resumes\n"
        "where the broker's acknowledgements stopped after an outage or a crash.\n"
        "FOLDER is a copy's log folder (<name>Log) or a folder holding copies' log folders."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("FOLDER"), QStringLiteral("log folders to follow"),
                                 QStringLiteral("FOLDER..."));
    const QCommandLineOption broker(
        QStringLiteral("broker"),
        QStringLiteral("mqtt://host:port or mqtts://host:port (TLS); default mqtt://localhost:1883"),
        QStringLiteral("URL"), QStringLiteral("mqtt://localhost:1883"));
    const QCommandLineOption caFile(
        QStringLiteral("ca-file"),
        QStringLiteral("CA certificate the broker's is checked against (default: the system's)"),
        QStringLiteral("FILE"));
    const QCommandLineOption user(QStringLiteral("user"), QStringLiteral("user name on the broker"),
                                  QStringLiteral("NAME"));
    const QCommandLineOption passwordFile(
        QStringLiteral("password-file"),
        QStringLiteral("file holding the password, readable by its owner only"), QStringLiteral("FILE"));
    const QCommandLineOption clientId(QStringLiteral("client-id"),
                                      QStringLiteral("client id (default qv<host><hash of the host and the "
                                                     "state folder>, at most 23 letters and digits)"),
                                      QStringLiteral("ID"));
    const QCommandLineOption pcName(QStringLiteral("pc-name"),
                                    QStringLiteral("this PC's name in every topic and id (default: the host "
                                                   "name; give the old one to a PC that replaces it)"),
                                    QStringLiteral("NAME"));
    const QCommandLineOption topicPrefix(QStringLiteral("topic-prefix"),
                                         QStringLiteral("first topic level (default quorvane)"),
                                         QStringLiteral("P"), QStringLiteral("quorvane"));
    const QCommandLineOption discoveryPrefix(
        QStringLiteral("discovery-prefix"),
        QStringLiteral("Home Assistant discovery prefix (default homeassistant)"), QStringLiteral("P"),
        QStringLiteral("homeassistant"));
    const QCommandLineOption noDiscovery(QStringLiteral("no-discovery"),
                                         QStringLiteral("publish no Home Assistant discovery"));
    const QCommandLineOption stateDir(
        QStringLiteral("state-dir"),
        QStringLiteral(
            "where the acknowledged positions are kept (default: quorvane-bridge beside the first FOLDER)"),
        QStringLiteral("DIR"));
    const QCommandLineOption since(
        QStringLiteral("since"),
        QStringLiteral(
            "for copies without saved state, also send the days' files from this date on (default: today)"),
        QStringLiteral("yymmdd"));
    parser.addOptions({broker, caFile, user, passwordFile, clientId, pcName, topicPrefix, discoveryPrefix,
                       noDiscovery, stateDir, since});
    parser.process(app);

    bridge::Options options;
    options.folders = parser.positionalArguments();
    if (options.folders.isEmpty())
        return fail(QStringLiteral("name at least one log folder (see --help)"), 2);

    const QUrl url(parser.value(broker));
    // A path, query or fragment has no meaning to MQTT, and port 0 reaches nothing: dropped
    // silently, they would leave the user guessing which broker is being tried.
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("mqtt") && url.scheme() != QLatin1String("mqtts")) ||
        url.port() == 0 || (!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery() ||
        url.hasFragment())
        return fail(QStringLiteral("--broker wants mqtt://host:port or mqtts://host:port"), 2);
    // A secret in the command line is readable by everyone on the PC (ps, /proc).
    if (!url.userName().isEmpty() || !url.password().isEmpty())
        return fail(QStringLiteral("--broker holds a user name or a password; give the user with --user and "
                                   "the password in a file only you can read with --password-file"),
                    2);
    options.tls = url.scheme() == QLatin1String("mqtts");
    options.host = url.host();
    options.port = url.port(options.tls ? 8883 : 1883);
    options.caFile = parser.value(caFile);
    if (!options.caFile.isEmpty() && !QFileInfo(options.caFile).isReadable())
        return fail(QStringLiteral("cannot read the CA file %1").arg(options.caFile));
    if (!options.caFile.isEmpty() && !options.tls)
        return fail(QStringLiteral("--ca-file is for mqtts:// brokers"), 2);
    options.user = parser.value(user);
    if (parser.isSet(passwordFile)) {
        if (options.user.isEmpty())
            return fail(QStringLiteral("--password-file needs --user"), 2);
        QString error;
        if (!readPassword(parser.value(passwordFile), &options.password, &error))
            return fail(error);
    }
    options.topicPrefix = parser.value(topicPrefix);
    options.discoveryPrefix = parser.value(discoveryPrefix);
    options.discovery = !parser.isSet(noDiscovery);
    options.stateDir = parser.isSet(stateDir) ? parser.value(stateDir)
                                              : QFileInfo(QDir(options.folders.first()).absolutePath())
                                                    .dir()
                                                    .filePath(QStringLiteral("quorvane-bridge"));
    // Two bridges on one PC must not share an id: the broker would throw each one off in turn.
    options.hostName = QSysInfo::machineHostName();
    options.clientId = parser.isSet(clientId)
                           ? parser.value(clientId)
                           : bridge::defaultClientId(options.hostName,
                                                     QDir::cleanPath(QDir(options.stateDir).absolutePath()));
    options.pcName = parser.isSet(pcName) ? parser.value(pcName) : options.hostName;
    if (options.pcName.isEmpty())
        return fail(parser.isSet(pcName)
                        ? QStringLiteral("--pc-name is empty")
                        : QStringLiteral("this PC has no host name; give it a name with --pc-name"),
                    2);
    if (options.pcName.toUtf8().size() > 255)
        return fail(QStringLiteral("--pc-name is longer than 255 bytes"), 2);
    for (const QString &problem :
         {bridge::checkTopicPrefix(QStringLiteral("--topic-prefix"), options.topicPrefix),
          bridge::checkTopicPrefix(QStringLiteral("--discovery-prefix"), options.discoveryPrefix),
          bridge::checkClientId(options.clientId)})
        if (!problem.isEmpty())
            return fail(problem, 2);
    // Tests shorten how long a room may stay quiet before it counts as offline.
    if (const int floor = qEnvironmentVariableIntValue("QUORVANE_BRIDGE_QUIET_FLOOR_MS"); floor > 0)
        options.quietFloorMs = floor;
    if (parser.isSet(since)) {
        const QString text = parser.value(since);
        const QDate date = QDate::fromString(text, QStringLiteral("yyMMdd"));
        if (text.size() != 6 || !date.isValid())
            return fail(QStringLiteral("--since wants a date as yymmdd"), 2);
        options.since = QDate(2000 + date.year() % 100, date.month(), date.day());
    }

    mosquitto_lib_init();
    int status = 0;
    {
        bridge::Bridge bridge(options);
        const int signalFd = signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
        QSocketNotifier onSignal(signalFd, QSocketNotifier::Read);
        QObject::connect(&onSignal, &QSocketNotifier::activated, &app, [&] {
            signalfd_siginfo info;
            while (::read(signalFd, &info, sizeof info) > 0) {
            }
            bridge.stop();
            app.quit();
        });
        QString error;
        if (!bridge.start(&error))
            status = fail(error);
        else
            status = app.exec();
        ::close(signalFd);
    }
    mosquitto_lib_cleanup();
    return status;
}

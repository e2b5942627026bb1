#include "bridge.h"

#include "log/logline.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <mosquitto.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorvane::bridge {

namespace {

constexpr int KeepaliveSeconds = 60;
constexpr int MaxDelayMs = 30000;
// A read takes a little more than a window of lines (about 40 bytes each), not the rest of the
// file: with a backlog, every acknowledgement would otherwise read it all again.
constexpr qint64 ChunkBytes = 8 * 1024;

void say(const QString &text)
{
    std::fprintf(stderr, "quorvane-bridge: %s\n", qPrintable(text));
    std::fflush(stderr);
}

bool isDayFile(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{6}\\.txt$"));
    return pattern.match(name).hasMatch();
}

// A topic level may not hold the wildcards or the separator; a name with them still gets one.
QString topicLevel(const QString &name)
{
    QString level = name;
    for (QChar &c : level)
        if (c == QLatin1Char('/') || c == QLatin1Char('+') || c == QLatin1Char('#') || c.unicode() < 32)
            c = QLatin1Char('_');
    return level;
}

// Home Assistant's ids take letters, digits, "_" and "-" only.
QString discoveryId(const QString &name)
{
    QString id = QStringLiteral("quorvane_");
    for (QChar c : name)
        id += (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('-') ? c.toLower() : QLatin1Char('_');
    return id;
}

QByteArray jsonString(const QString &text)
{
    QByteArray out = "\"";
    for (char c : text.toUtf8()) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) < 32) {
            out += QByteArray("\\u00") + QByteArray::number(static_cast<unsigned char>(c), 16).rightJustified(2, '0');
            continue;
        }
        out += c;
    }
    return out + '"';
}

// The library's texts end in a full stop; ours go inside a sentence.
QString mosquittoError(int rc)
{
    QString text = QString::fromUtf8(mosquitto_strerror(rc));
    if (text.endsWith(u'.'))
        text.chop(1);
    return text.isEmpty() ? text : text.front().toLower() + text.mid(1);
}

QByteArray jsonNumber(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest).toLatin1();
}

const char *const Fields[6] = {"temperature", "temperature_low", "temperature_high",
                               "humidity",    "humidity_low",    "humidity_high"};

// One message per line, the field names the consumer sees; the time is the file's day and the
// line's minute, local time as the monitor wrote it.
QByteArray sampleJson(const QString &file, int line, const log::LogSample &sample)
{
    QByteArray json = "{\"time\":\"20" + file.left(2).toLatin1() + '-' + file.mid(2, 2).toLatin1() + '-' +
                      file.mid(4, 2).toLatin1() + 'T' +
                      sample.time.toString(QStringLiteral("HH:mm")).toLatin1() + '"';
    for (std::size_t i = 0; i < 6; ++i)
        json += ",\"" + QByteArray(Fields[i]) + "\":" + jsonNumber(sample.values[i]);
    json += ",\"file\":" + jsonString(file) + ",\"line\":" + QByteArray::number(line) + '}';
    return json;
}

QString describeConnack(int rc)
{
    switch (rc) {
    case 1: return QStringLiteral("the broker does not speak this MQTT version");
    case 2: return QStringLiteral("the broker refused the client id");
    case 3: return QStringLiteral("the broker is unavailable");
    case 4: return QStringLiteral("wrong user name or password");
    case 5: return QStringLiteral("not authorised (user name or password refused)");
    default: return QStringLiteral("refused with code %1").arg(rc);
    }
}

} // namespace

Bridge::Bridge(Options options, QObject *parent) : QObject(parent), m_options(std::move(options))
{
    m_statusTopic = (m_options.topicPrefix + QStringLiteral("/bridge/") + m_options.clientId + QStringLiteral("/status")).toUtf8();
    m_retryTimer.setSingleShot(true);
    m_syncTimer.setSingleShot(true);
    m_syncTimer.setInterval(1000);
    connect(&m_syncTimer, &QTimer::timeout, this, &Bridge::syncState);
    connect(&m_retryTimer, &QTimer::timeout, this, &Bridge::connectBroker);
    // MQTT wants a sign of life within the keepalive; nothing else here runs on a clock.
    m_keepaliveTimer.setInterval(KeepaliveSeconds * 1000 / 3);
    connect(&m_keepaliveTimer, &QTimer::timeout, this, [this] {
        if (!m_mosq)
            return;
        const int rc = mosquitto_loop_misc(m_mosq);
        afterLoop(rc);
    });
}

Bridge::~Bridge()
{
    if (m_mosq)
        mosquitto_destroy(m_mosq);
    if (m_inotify >= 0)
        ::close(m_inotify);
}

bool Bridge::start(QString *error)
{
    m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0) {
        *error = QStringLiteral("cannot watch files: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_inotifyNotifier = std::make_unique<QSocketNotifier>(m_inotify, QSocketNotifier::Read);
    connect(m_inotifyNotifier.get(), &QSocketNotifier::activated, this, &Bridge::readInotify);

    if (!QDir().mkpath(m_options.stateDir)) {
        *error = QStringLiteral("cannot create the state folder %1").arg(m_options.stateDir);
        return false;
    }
    for (const QString &folder : std::as_const(m_options.folders)) {
        if (!QFileInfo(folder).isDir()) {
            *error = QStringLiteral("%1 is not a folder").arg(folder);
            return false;
        }
        addFolder(QDir(folder).absolutePath());
    }
    if (m_copies.empty())
        say(QStringLiteral("no copy's log folder (<name>Log) yet; waiting for one"));
    connectBroker();
    return true;
}

// A folder named <name>Log is one copy's; any other holds copies, now and later.
void Bridge::addFolder(const QString &path)
{
    if (QFileInfo(path).fileName().endsWith(QLatin1String("Log"))) {
        addCopy(path);
        return;
    }
    const int watch = inotify_add_watch(m_inotify, QFile::encodeName(path).constData(),
                                        IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (watch < 0)
        say(QStringLiteral("cannot watch %1 for new copies: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    else
        m_parents.insert(watch, path);
    const QStringList found = QDir(path).entryList({QStringLiteral("*Log")}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : found)
        addCopy(QDir(path).filePath(name));
}

void Bridge::addCopy(const QString &folder)
{
    const QString base = QFileInfo(folder).fileName();
    const QString name = base.chopped(3);
    if (name.isEmpty())
        return;
    for (Copy &copy : m_copies)
        if (copy.name == name) {
            if (QFileInfo(copy.folder) != QFileInfo(folder)) {
                say(QStringLiteral("%1: a copy named %2 is followed already (%3); not this one").arg(folder, name, copy.folder));
            } else if (m_connected) { // its folder was removed and made again
                watch(copy);
                copy.newFile = true;
                pump(copy);
                settle();
            }
            return;
        }
    Copy &copy = m_copies.emplace_back();
    copy.name = name;
    const QString topic = m_options.topicPrefix + u'/' + topicLevel(name);
    copy.sampleTopic = (topic + QStringLiteral("/sample")).toUtf8();
    copy.stateTopic = (topic + QStringLiteral("/state")).toUtf8();
    copy.folder = folder;
    loadState(copy);
    if (m_connected)
        watch(copy);
    if (m_connected) {
        announce(copy);
        pump(copy);
        settle();
    }
}

// A copy's folder is watched only while the broker is there: with it away, a wake per logged
// line would find nothing to do. The lines wait in the files, and the reconnect reads them.
void Bridge::watch(Copy &copy)
{
    if (copy.watch >= 0)
        return;
    copy.watch = inotify_add_watch(m_inotify, QFile::encodeName(copy.folder).constData(),
                                   IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR);
    if (copy.watch >= 0) {
        m_byWatch.insert(copy.watch, &copy);
        m_saidUnwatched.remove(copy.name);
    } else if (!m_saidUnwatched.contains(copy.name)) {
        say(QStringLiteral("cannot watch %1: %2").arg(copy.folder, QString::fromLocal8Bit(std::strerror(errno))));
        m_saidUnwatched.insert(copy.name);
    }
}

void Bridge::unwatch(Copy &copy)
{
    if (copy.watch < 0)
        return;
    m_byWatch.remove(copy.watch);
    inotify_rm_watch(m_inotify, copy.watch);
    copy.watch = -1;
}

void Bridge::readInotify()
{
    alignas(inotify_event) char buffer[16 * 1024];
    QSet<Copy *> changed;
    for (;;) {
        const ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (char *p = buffer; p < buffer + n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(p);
            p += sizeof(inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                for (Copy &copy : m_copies)
                    changed.insert(&copy);
                continue;
            }
            if (const auto parent = m_parents.constFind(event->wd); parent != m_parents.cend()) {
                const QString name = event->len ? QFile::decodeName(event->name) : QString();
                if ((event->mask & IN_ISDIR) && name.endsWith(QLatin1String("Log")))
                    addCopy(QDir(*parent).filePath(name));
                continue;
            }
            Copy *copy = m_byWatch.value(event->wd);
            if (!copy)
                continue;
            if (event->mask & IN_IGNORED) { // the folder went away
                m_byWatch.remove(event->wd);
                copy->watch = -1;
                continue;
            }
            if (event->mask & (IN_CREATE | IN_MOVED_TO))
                copy->newFile = true;
            changed.insert(copy);
        }
    }
    for (Copy *copy : std::as_const(changed))
        pump(*copy);
    settle();
}

// After work outside the library's loop: a publish may have found the connection gone, and
// what it queued wants the socket writable.
void Bridge::settle()
{
    if (m_lost)
        afterLoop(MOSQ_ERR_SUCCESS);
    else
        updateWriteNotifier();
}

QStringList Bridge::dayFiles(const Copy &copy) const
{
    QStringList files = QDir(copy.folder).entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name);
    files.removeIf([](const QString &name) { return !isDayFile(name); });
    return files;
}

void Bridge::loadState(Copy &copy)
{
    QFile file(QDir(m_options.stateDir).filePath(copy.name + QStringLiteral(".state")));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QList<QByteArray> fields = file.readLine(200).trimmed().split(' ');
    bool okEnd = false, okLine = false;
    if (fields.size() != 3 || !isDayFile(QString::fromLatin1(fields[0])))
        return;
    const qint64 end = fields[1].toLongLong(&okEnd);
    const int line = fields[2].toInt(&okLine);
    if (!okEnd || !okLine || end < 0 || line < 0)
        return;
    copy.ackedFile = copy.file = QString::fromLatin1(fields[0]);
    copy.ackedEnd = copy.readEnd = end;
    copy.ackedLine = copy.readLine = line;
}

// Written whole to a new file and renamed over the old, so a kill at any moment leaves one or
// the other. The rename is not waited for on the disk here: a wait per acknowledgement would
// hold the whole bridge to the disk's pace. The pending ones go to the disk together, a second
// later at most; a power cut before then costs repeats, never lines.
void Bridge::saveState(Copy &copy)
{
    copy.dirty = false;
    const QString path = QDir(m_options.stateDir).filePath(copy.name + QStringLiteral(".state"));
    const QByteArray text = QStringLiteral("%1 %2 %3\n").arg(copy.ackedFile).arg(copy.ackedEnd).arg(copy.ackedLine).toLatin1();
    const QByteArray temp = QFile::encodeName(path + QStringLiteral(".new"));
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, text.constData(), size_t(text.size())) == text.size();
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok) {
        if (!m_saidStateError)
            say(QStringLiteral("cannot save the state of %1 in %2: %3")
                    .arg(copy.name, m_options.stateDir, QString::fromLocal8Bit(std::strerror(errno))));
        m_saidStateError = true;
        return;
    }
    m_saidStateError = false;
    m_unsynced.insert(path);
    if (!m_syncTimer.isActive())
        m_syncTimer.start();
}

void Bridge::syncState()
{
    for (const QString &path : std::exchange(m_unsynced, {})) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::fdatasync(fd);
            ::close(fd);
        }
    }
    const int dir = ::open(QFile::encodeName(m_options.stateDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir); // the renames
        ::close(dir);
    }
}

// Sends what the copy's files hold beyond what is in flight, as far as the window allows.
void Bridge::pump(Copy &copy)
{
    if (!m_connected || m_stopping)
        return;
    QByteArray last;
    while (copy.steps.size() < std::size_t(Window) && !m_lost) {
        if (copy.file.isEmpty()) {
            const QString since = log::logFileName(m_options.since);
            const QStringList files = dayFiles(copy);
            const auto first = std::find_if(files.begin(), files.end(), [&](const QString &f) { return f >= since; });
            if (first == files.end())
                break;
            copy.file = *first;
            copy.readEnd = 0;
            copy.readLine = 0;
            copy.steps.push_back({copy.file, 0, 0, -1, true});
        }
        QFile file(QDir(copy.folder).filePath(copy.file));
        QByteArray data;
        qint64 size = 0;
        if (file.open(QIODevice::ReadOnly)) {
            size = file.size();
            if (size < copy.readEnd) {
                say(QStringLiteral("%1/%2 is shorter than what was sent of it; following it from its new end")
                        .arg(copy.name, copy.file));
                copy.readEnd = size;
                copy.steps.push_back({copy.file, size, copy.readLine, -1, true});
            }
            if (file.seek(copy.readEnd))
                data = file.read(std::min(size - copy.readEnd, ChunkBytes));
            file.close();
        }
        const qint64 base = copy.readEnd;
        qsizetype pos = 0;
        bool progress = false;
        while (copy.steps.size() < std::size_t(Window)) {
            const qsizetype lf = data.indexOf('\n', pos);
            if (lf < 0)
                break;
            const QByteArrayView text = QByteArrayView(data).sliced(pos, lf - pos);
            const qint64 end = base + lf + 1;
            const int number = copy.readLine + 1;
            std::optional<log::LogSample> sample;
            if (text.endsWith('\r'))
                sample = log::parseLogLine(text.chopped(1));
            Step step{copy.file, end, number, -1, true};
            if (sample) {
                const QByteArray json = sampleJson(copy.file, number, *sample);
                if (publish(copy.sampleTopic, json, false, &step.mid) != MOSQ_ERR_SUCCESS)
                    break; // the connection is going; this line goes out on the next one
                step.done = false;
                m_byMid.insert(step.mid, &copy);
                last = json;
            } else {
                ++copy.skipped;
                say(QStringLiteral("%1/%2 line %3 is not a sample; skipped (%4 so far)")
                        .arg(copy.name, copy.file).arg(number).arg(copy.skipped));
            }
            copy.steps.push_back(step);
            copy.readEnd = end;
            copy.readLine = number;
            pos = lf + 1;
            progress = true;
        }
        if (progress || m_lost)
            continue;
        if (data.size() == ChunkBytes) { // 8 KiB without a line end is no log line
            copy.readEnd += data.size();
            ++copy.readLine;
            ++copy.skipped;
            say(QStringLiteral("%1/%2 line %3 is far too long; skipped").arg(copy.name, copy.file).arg(copy.readLine));
            copy.steps.push_back({copy.file, copy.readEnd, copy.readLine, -1, true});
            continue;
        }
        // The file is read to its end. A newer day's file means this one is finished: the
        // monitor writes each line whole, so an unfinished tail will never get its CR LF.
        // The folder is listed only when a file has appeared in it, not for every line.
        if (!copy.newFile)
            break;
        copy.newFile = false;
        const QStringList files = dayFiles(copy);
        const auto next = std::find_if(files.begin(), files.end(), [&](const QString &f) { return f > copy.file; });
        if (next == files.end())
            break;
        if (size > copy.readEnd) {
            ++copy.readLine;
            ++copy.skipped;
            say(QStringLiteral("%1/%2 ends in an unfinished line %3; skipped").arg(copy.name, copy.file).arg(copy.readLine));
            copy.steps.push_back({copy.file, size, copy.readLine, -1, true});
        }
        copy.file = *next;
        copy.readEnd = 0;
        copy.readLine = 0;
        copy.newFile = true; // there may be one newer still
        copy.steps.push_back({copy.file, 0, 0, -1, true});
    }
    if (!last.isEmpty())
        publish(copy.stateTopic, last, true, nullptr);
    if (advance(copy))
        saveState(copy);
}

// Moves the saved point over the unbroken run of finished steps at the front.
bool Bridge::advance(Copy &copy)
{
    bool moved = false;
    while (!copy.steps.empty() && copy.steps.front().done) {
        const Step &step = copy.steps.front();
        moved |= step.file != copy.ackedFile || step.end != copy.ackedEnd || step.line != copy.ackedLine;
        copy.ackedFile = step.file;
        copy.ackedEnd = step.end;
        copy.ackedLine = step.line;
        copy.steps.pop_front();
    }
    return moved;
}

void Bridge::announce(Copy &copy)
{
    if (!m_options.discovery || !m_connected)
        return;
    const QString id = discoveryId(copy.name);
    const char *const names[6] = {"Temperature", "Temperature low set-point", "Temperature high set-point",
                                  "Humidity", "Humidity low set-point", "Humidity high set-point"};
    for (std::size_t i = 0; i < 6; ++i) {
        const bool temperature = i < 3;
        const bool reading = i % 3 == 0;
        QByteArray config = "{\"name\":\"" + QByteArray(names[i]) + "\",\"unique_id\":\"" + id.toUtf8() + '_' + Fields[i] +
                            "\",\"object_id\":\"" + id.toUtf8() + '_' + Fields[i] +
                            "\",\"state_topic\":" + jsonString(QString::fromUtf8(copy.stateTopic)) +
                            ",\"value_template\":\"{{ value_json." + Fields[i] + " }}\"" +
                            ",\"unit_of_measurement\":\"" + (temperature ? "°C" : "%") + '"' +
                            ",\"device_class\":\"" + (temperature ? "temperature" : "humidity") + '"';
        if (reading)
            config += ",\"state_class\":\"measurement\"";
        else
            config += ",\"entity_category\":\"diagnostic\"";
        config += ",\"availability_topic\":" + jsonString(QString::fromUtf8(m_statusTopic)) +
                  ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"" +
                  ",\"device\":{\"identifiers\":[\"" + id.toUtf8() + "\"],\"name\":" + jsonString(copy.name) +
                  ",\"manufacturer\":\"Quorvane\",\"model\":\"Quorvane monitor\"}}";
        const QByteArray topic = (m_options.discoveryPrefix + QStringLiteral("/sensor/") + id + u'/' +
                                  QLatin1String(Fields[i]) + QStringLiteral("/config")).toUtf8();
        publish(topic, config, true, nullptr);
    }
    copy.announced = true;
}

int Bridge::publish(const QByteArray &topic, const QByteArray &payload, bool retain, int *mid)
{
    const int rc = mosquitto_publish(m_mosq, mid, topic.constData(), int(payload.size()), payload.constData(), 1, retain);
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO)
        m_lost = true;
    else if (rc != MOSQ_ERR_SUCCESS)
        say(QStringLiteral("cannot publish on %1: %2").arg(QString::fromUtf8(topic), mosquittoError(rc)));
    return rc;
}

void Bridge::connectBroker()
{
    m_lost = false;
    m_refusal = 0;
    m_justConnected = false;
    m_mosq = mosquitto_new(m_options.clientId.toUtf8().constData(), true, this);
    if (!m_mosq) {
        dropConnection(QStringLiteral("out of memory"));
        return;
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m_mosq, &Bridge::onConnect);
    mosquitto_disconnect_callback_set(m_mosq, &Bridge::onDisconnect);
    mosquitto_publish_callback_set(m_mosq, &Bridge::onPublish);
    if (!m_options.user.isEmpty())
        mosquitto_username_pw_set(m_mosq, m_options.user.toUtf8().constData(),
                                  m_options.password.isNull() ? nullptr : m_options.password.constData());
    if (m_options.tls) {
        int rc = MOSQ_ERR_SUCCESS;
        if (!m_options.caFile.isEmpty())
            rc = mosquitto_tls_set(m_mosq, QFile::encodeName(m_options.caFile).constData(), nullptr, nullptr, nullptr, nullptr);
        else
            rc = mosquitto_int_option(m_mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_opts_set(m_mosq, 1 /* verify the broker */, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            dropConnection(QStringLiteral("TLS set-up failed: %1").arg(mosquittoError(rc)));
            return;
        }
    }
    mosquitto_will_set(m_mosq, m_statusTopic.constData(), 7, "offline", 1, true);
    // Non-blocking: a broker on an unreachable host must not stop the bridge from hearing SIGTERM.
    const int rc = mosquitto_connect_async(m_mosq, m_options.host.toUtf8().constData(), m_options.port, KeepaliveSeconds);
    const int fd = mosquitto_socket(m_mosq);
    if (rc != MOSQ_ERR_SUCCESS || fd < 0) {
        dropConnection(rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(errno))
                                            : mosquittoError(rc));
        return;
    }
    m_readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    m_writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &Bridge::serviceSocket);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, &Bridge::serviceSocket);
    updateWriteNotifier();
    m_keepaliveTimer.start();
}

// The library's one-shot loop with no wait: it does the TLS handshake, the reads, the writes and
// the keepalive bookkeeping for whatever the socket is ready for.
void Bridge::serviceSocket()
{
    if (!m_mosq)
        return;
    const int rc = mosquitto_loop(m_mosq, 0, 1);
    const int error = errno;
    if (rc == MOSQ_ERR_ERRNO)
        errno = error;
    afterLoop(rc);
}

void Bridge::afterLoop(int rc)
{
    if (rc != MOSQ_ERR_SUCCESS && !m_lost) {
        m_lost = true;
        m_lostWhy = rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(errno)) : mosquittoError(rc);
    }
    if (m_lost) {
        dropConnection(m_refusal ? describeConnack(m_refusal) : m_lostWhy.isEmpty() ? QStringLiteral("connection lost") : m_lostWhy);
        return;
    }
    if (m_justConnected) {
        m_justConnected = false;
        m_connected = true;
        m_delay = 0;
        say(m_saidDown ? QStringLiteral("broker %1 reached again; sending from the last acknowledged line").arg(brokerUrl())
                       : QStringLiteral("connected to %1").arg(brokerUrl()));
        m_saidDown = false;
        m_saidRefusal = 0;
        publish(m_statusTopic, "online", true, nullptr);
        for (Copy &copy : m_copies) {
            watch(copy); // before reading, so no line falls between the read and the watch
            announce(copy);
        }
        for (Copy &copy : m_copies)
            pump(copy);
    }
    const QSet<Copy *> acked = std::exchange(m_acked, {});
    for (Copy *copy : acked) {
        if (advance(*copy))
            saveState(*copy);
        pump(*copy);
    }
    if (m_lost) {
        afterLoop(MOSQ_ERR_SUCCESS);
        return;
    }
    updateWriteNotifier();
}

QString Bridge::brokerUrl() const
{
    return QStringLiteral("%1://%2:%3").arg(m_options.tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"), m_options.host).arg(m_options.port);
}

void Bridge::updateWriteNotifier()
{
    if (m_mosq && m_writeNotifier)
        m_writeNotifier->setEnabled(mosquitto_want_write(m_mosq));
}

// Forgets the connection and everything in flight on it; the next one starts from the saved
// point, so lines the broker never acknowledged go out again.
void Bridge::dropConnection(const QString &why)
{
    const int refusal = m_refusal;
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_keepaliveTimer.stop();
    if (m_mosq)
        mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
    m_connected = false;
    m_justConnected = false;
    m_lost = false;
    m_lostWhy.clear();
    m_byMid.clear();
    m_acked.clear();
    for (Copy &copy : m_copies) {
        copy.steps.clear();
        copy.file = copy.ackedFile;
        copy.readEnd = copy.ackedEnd;
        copy.readLine = copy.ackedLine;
        copy.newFile = true;
        unwatch(copy);
    }
    if (m_stopping)
        return;
    if (refusal) {
        // Trying a refused password again at once only fills the broker's log.
        m_delay = MaxDelayMs;
        if (m_saidRefusal != refusal)
            say(QStringLiteral("%1 refused the connection: %2; trying again every %3 s")
                    .arg(brokerUrl(), why).arg(MaxDelayMs / 1000));
        m_saidRefusal = refusal;
        m_saidDown = true;
    } else {
        m_delay = m_delay ? std::min(2 * m_delay, MaxDelayMs) : 1000;
        if (!m_saidDown)
            say(QStringLiteral("broker %1 not reachable (%2); the lines wait in the logs, trying again with a "
                               "growing delay up to %3 s")
                    .arg(brokerUrl(), why).arg(MaxDelayMs / 1000));
        m_saidDown = true;
    }
    m_retryTimer.start(m_delay);
}

void Bridge::stop()
{
    m_stopping = true;
    m_retryTimer.stop();
    if (m_mosq && m_connected) {
        m_offlineAcked = false;
        publish(m_statusTopic, "offline", true, &m_offlineMid);
        QElapsedTimer waited;
        waited.start();
        // Lines acknowledged meanwhile still move the saved point.
        while (!m_offlineAcked && !m_lost && waited.elapsed() < 2000) {
            if (mosquitto_loop(m_mosq, 100, 1) != MOSQ_ERR_SUCCESS)
                break;
            for (Copy *copy : std::exchange(m_acked, {}))
                if (advance(*copy))
                    saveState(*copy);
        }
        mosquitto_disconnect(m_mosq);
        mosquitto_loop(m_mosq, 0, 1);
    }
    dropConnection(QString());
    m_syncTimer.stop();
    syncState();
}

void Bridge::onConnect(mosquitto *, void *self, int rc)
{
    auto *bridge = static_cast<Bridge *>(self);
    if (rc == 0) {
        bridge->m_justConnected = true;
    } else {
        bridge->m_refusal = rc;
        bridge->m_lost = true;
    }
}

void Bridge::onDisconnect(mosquitto *, void *self, int rc)
{
    auto *bridge = static_cast<Bridge *>(self);
    if (!bridge->m_stopping && !bridge->m_lost) {
        bridge->m_lost = true;
        bridge->m_lostWhy = rc ? mosquittoError(rc) : QStringLiteral("disconnected");
    }
}

void Bridge::onPublish(mosquitto *, void *self, int mid)
{
    auto *bridge = static_cast<Bridge *>(self);
    if (mid == bridge->m_offlineMid)
        bridge->m_offlineAcked = true;
    Copy *copy = bridge->m_byMid.take(mid);
    if (!copy)
        return;
    for (Step &step : copy->steps)
        if (step.mid == mid) {
            step.done = true;
            break;
        }
    bridge->m_acked.insert(copy);
}

} // namespace quorvane::bridge

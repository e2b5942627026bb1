#include "bridge.h"

#include "log/logline.h"
#include "say.h"

#include <QMetaObject>

#include <optional>

#include <mosquitto.h>

namespace quorvane::bridge {

namespace {

// Skipped lines handled in one go before the event loop gets a turn: a file of junk must not
// hold up the other copies and the broker.
constexpr int StepsPerTurn = 4096;

std::optional<log::LogSample> sampleOf(QByteArrayView line)
{
    if (!line.endsWith('\r'))
        return std::nullopt;
    return log::parseLogLine(line.chopped(1));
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

FollowerOptions followerOptions(const Options &options)
{
    FollowerOptions f;
    f.folders = options.folders;
    f.since = log::logFileName(options.since.isValid() ? options.since : QDate::currentDate());
    f.accept = [](QByteArrayView line) { return sampleOf(line).has_value(); };
    return f;
}

} // namespace

Bridge::Bridge(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_ledger(m_options.stateDir),
      m_follower(followerOptions(m_options)), m_session(m_options)
{
    m_follower.onCopyAdded = [this](int index) { copyAdded(index); };
    m_follower.onChanged = [this](int index) {
        pump(index);
        m_session.settle();
    };
    m_session.onConnected = [this] { connected(); };
    m_session.onAcked = [this](const QList<int> &mids) { acked(mids); };
    m_session.onDropped = [this] { dropped(); };
}

Bridge::~Bridge() = default;

bool Bridge::start(QString *error)
{
    if (!m_ledger.open(error) || !m_follower.start(error))
        return false;
    if (m_copies.empty())
        say(QStringLiteral("no copy's log folder (<name>Log) yet; waiting for one"));
    m_session.start();
    return true;
}

void Bridge::stop()
{
    m_session.stop();
    m_follower.tellSkipped();
    if (!m_ledger.flush())
        say(QStringLiteral("the disk did not take the state in %1 within 5 s; lines may be sent again at the next start")
                .arg(m_ledger.dir()));
}

void Bridge::copyAdded(int index)
{
    Copy &copy = m_copies.emplace_back();
    copy.name = m_follower.name(index);
    const QString topic = m_options.topicPrefix + u'/' + topicLevel(copy.name);
    copy.sampleTopic = (topic + QStringLiteral("/sample")).toUtf8();
    copy.stateTopic = (topic + QStringLiteral("/state")).toUtf8();
    QString keptAs;
    switch (m_ledger.load(copy.name, &copy.acked, &keptAs)) {
    case Ledger::Loaded::Position:
        m_follower.setPosition(index, copy.acked);
        break;
    case Ledger::Loaded::Unreadable:
        say(QStringLiteral("the state of %1 (%2) cannot be read; %3; sending its lines again from %4")
                .arg(copy.name, m_ledger.pathOf(copy.name),
                     keptAs.isEmpty() ? QStringLiteral("it could not be moved aside either")
                                      : QStringLiteral("kept as %1").arg(keptAs),
                     m_options.since.isValid() ? QStringLiteral("--since") : QStringLiteral("its oldest day file")));
        if (!m_options.since.isValid())
            m_follower.startFromOldest(index);
        break;
    case Ledger::Loaded::Nothing:
        break;
    }
    if (m_session.connected())
        announce(copy);
}

void Bridge::connected()
{
    // Watched before reading, so no line falls between the read and the watch.
    m_follower.setWatching(true);
    for (Copy &copy : m_copies)
        announce(copy);
    for (int i = 0; i < int(m_copies.size()); ++i)
        pump(i);
}

void Bridge::acked(const QList<int> &mids)
{
    QList<int> touched;
    for (int mid : mids) {
        const auto found = m_byMid.constFind(mid);
        if (found == m_byMid.cend())
            continue;
        const int index = found.value();
        m_byMid.erase(found);
        Copy &copy = m_copies[std::size_t(index)];
        for (Pending &step : copy.steps)
            if (step.mid == mid && !step.done) {
                step.done = true;
                --copy.inFlight;
                break;
            }
        if (!touched.contains(index))
            touched << index;
    }
    for (int index : std::as_const(touched)) {
        Copy &copy = m_copies[std::size_t(index)];
        if (advance(copy))
            m_ledger.save(copy.name, copy.acked);
        pump(index);
    }
}

// Forgets everything in flight: the next connection starts from the saved point, so lines the
// broker never acknowledged go out again.
void Bridge::dropped()
{
    m_byMid.clear();
    m_follower.setWatching(false);
    for (int i = 0; i < int(m_copies.size()); ++i) {
        Copy &copy = m_copies[std::size_t(i)];
        copy.steps.clear();
        copy.inFlight = 0;
        m_follower.setPosition(i, copy.acked);
    }
}

// Sends what the copy's files hold beyond what is in flight, as far as the window allows.
void Bridge::pump(int index)
{
    if (!m_session.connected() || m_session.stopping() || index >= int(m_copies.size()))
        return;
    Copy &copy = m_copies[std::size_t(index)];
    QByteArray last;
    int quick = 0;
    while (copy.inFlight < Window) {
        if (quick >= StepsPerTurn) {
            if (!copy.pumpQueued) {
                copy.pumpQueued = true;
                QMetaObject::invokeMethod(this, [this, index] {
                    m_copies[std::size_t(index)].pumpQueued = false;
                    pump(index);
                    m_session.settle();
                }, Qt::QueuedConnection);
            }
            break;
        }
        const Position before = m_follower.position(index);
        const std::optional<Step> step = m_follower.next(index);
        if (!step)
            break;
        if (step->kind == Step::Line) {
            const std::optional<log::LogSample> sample = sampleOf(step->text);
            const QByteArray json = sampleJson(step->at.file, step->at.line, *sample);
            Pending pending{step->at, -1, false};
            if (m_session.publish(copy.sampleTopic, json, false, &pending.mid) != MOSQ_ERR_SUCCESS) {
                m_follower.setPosition(index, before); // this line goes out on the next connection
                break;
            }
            copy.steps.push_back(pending);
            ++copy.inFlight;
            m_byMid.insert(pending.mid, index);
            last = json;
            continue;
        }
        ++quick;
        if (!copy.steps.empty() && copy.steps.back().done)
            copy.steps.back().at = step->at; // a run of them is one step
        else
            copy.steps.push_back({step->at, -1, true});
    }
    if (!last.isEmpty())
        m_session.publish(copy.stateTopic, last, true, nullptr);
    if (advance(copy))
        m_ledger.save(copy.name, copy.acked);
}

// Moves the saved point over the unbroken run of finished steps at the front.
bool Bridge::advance(Copy &copy)
{
    bool moved = false;
    while (!copy.steps.empty() && copy.steps.front().done) {
        moved |= !(copy.steps.front().at == copy.acked);
        copy.acked = copy.steps.front().at;
        copy.steps.pop_front();
    }
    return moved;
}

void Bridge::announce(Copy &copy)
{
    if (!m_options.discovery || !m_session.connected())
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
        config += ",\"availability_topic\":" + jsonString(QString::fromUtf8(m_session.statusTopic())) +
                  ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"" +
                  ",\"device\":{\"identifiers\":[\"" + id.toUtf8() + "\"],\"name\":" + jsonString(copy.name) +
                  ",\"manufacturer\":\"Quorvane\",\"model\":\"Quorvane monitor\"}}";
        const QByteArray topic = (m_options.discoveryPrefix + QStringLiteral("/sensor/") + id + u'/' +
                                  QLatin1String(Fields[i]) + QStringLiteral("/config")).toUtf8();
        m_session.publish(topic, config, true, nullptr);
    }
}

} // namespace quorvane::bridge

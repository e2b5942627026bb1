// Received characters become lines; each line is shown and, when it is a value, stored and shown
// where it belongs.
#include "window/controls.h"
#include "window/formtellavo1.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>

#include <vector>

namespace quorvane::window {

namespace {

// While lines come faster than anyone can read them, the controls they change are painted at
// most this often; the first change after a quiet spell is painted at once.
constexpr int PaintIntervalMs = 40;

} // namespace

// Holds back the painting of controls that changed too soon after the last paint, and lets
// them paint together when the interval is over. Their texts are always current; only the
// screen waits.
class RepaintPacer : public QObject {
public:
    explicit RepaintPacer(QWidget *window) : QObject(window)
    {
        m_release.setSingleShot(true);
        m_release.setTimerType(Qt::PreciseTimer);
        connect(&m_release, &QTimer::timeout, this, &RepaintPacer::release);
    }

    // Called before the controls change; afterwards they paint now or with the next release.
    void aboutToChange(const std::vector<QWidget *> &controls)
    {
        if (!m_release.isActive()) {
            if (!m_lastPaint.isValid() || m_lastPaint.elapsed() >= PaintIntervalMs) {
                m_lastPaint.start();
                return;
            }
            m_release.start(static_cast<int>(PaintIntervalMs - m_lastPaint.elapsed()));
        }
        for (QWidget *w : controls) {
            if (!w->updatesEnabled())
                continue;
            w->setUpdatesEnabled(false);
            m_held.emplace_back(w);
        }
    }

private:
    void release()
    {
        for (const QPointer<QWidget> &w : m_held)
            if (w)
                w->setUpdatesEnabled(true); // repaints it with what it shows now
        m_held.clear();
        m_lastPaint.start();
    }

    QElapsedTimer m_lastPaint;
    QTimer m_release;
    std::vector<QPointer<QWidget>> m_held;
};

// What the lines of one receive event show. Only the last text of each control is ever seen, so
// the texts are gathered and set once when the event's lines are done: a flood no longer costs
// a text layout, a number formatting and a repaint request per line.
class ShownTexts {
public:
    void set(QLabel *label, QString text) { slot(label).text = std::move(text); }
    void set(QLineEdit *edit, QString text) { slot(edit).text = std::move(text); }
    // The value is formatted only if it is the one that stays.
    void setNumber(QWidget *control, float value)
    {
        Entry &e = slot(control);
        e.number = value;
        e.isNumber = true;
    }
    // A device line on the status line, after its fixed start.
    void setStatusLine(QLabel *label, const QString &start, const QString &line)
    {
        Entry &e = slot(label);
        e.start = start;
        // Copied into the entry's own text, whose room the next line reuses: the line itself is
        // the receive event's buffer, overwritten by the next line.
        e.text.resize(0);
        e.text.append(line.constData(), line.size());
        e.isStatusLine = true;
    }

    void apply(RepaintPacer *pacer)
    {
        if (m_entries.empty())
            return;
        std::vector<QWidget *> controls;
        for (const Entry &e : m_entries)
            controls.push_back(e.control);
        pacer->aboutToChange(controls);
        for (Entry &e : m_entries) {
            QString text = e.isNumber
                               ? protocol::formatSingle(e.number, protocol::decimalSeparator(QLocale()))
                           : e.isStatusLine ? e.start + e.text
                                            : std::move(e.text);
            if (auto *label = qobject_cast<QLabel *>(e.control))
                label->setText(text);
            else if (auto *edit = qobject_cast<QLineEdit *>(e.control))
                edit->setText(text);
        }
        m_entries.clear();
    }

private:
    struct Entry {
        explicit Entry(QWidget *c) : control(c) {}
        QWidget *control;
        QString start, text;
        float number = 0;
        bool isNumber = false, isStatusLine = false;
    };
    // A control set again starts afresh, keeping the room of its text for the next line.
    Entry &slot(QWidget *control)
    {
        for (Entry &e : m_entries)
            if (e.control == control) {
                e.start = QString();
                e.number = 0;
                e.isNumber = e.isStatusLine = false;
                return e;
            }
        return m_entries.emplace_back(control);
    }
    std::vector<Entry> m_entries;
};

void FormTellavo1::MSComm1_OnComm()
{
    if (MSComm1->commEvent() != link::SerialPort::CommEventReceive)
        return;
    ShownTexts shown;
    ShownTexts *const outer = std::exchange(m_shown, &shown);
    // One read takes all that waits, even while InputLen asks for one character at a time: the
    // assembler hands on the same lines whatever the chunks, and per-character reads made a
    // flood cost a read, an allocation and a count per byte. The first read is made before
    // looking at the count; an empty read adds nothing.
    // Each line's text goes through one buffer kept with the window, so a line costs no
    // allocation of its own.
    do {
        RxBuffer.feed(MSComm1->inputAll(), [this](const QByteArray &line) {
            m_lineText.resize(0);
            m_lineText.append(QLatin1String(line));
            HandleReply(m_lineText);
        });
    } while (MSComm1->inBufferCount() != 0);
    m_shown = outer;
    if (!m_repaintPacer)
        m_repaintPacer = new RepaintPacer(this);
    shown.apply(m_repaintPacer);
}

namespace {

enum class Target { Value, Indicator, SetPoint };

struct Prefix {
    const char *text;
    int slot;
    Target target;
    int index; // lblTemp / Shape / txtSV member
};

constexpr Prefix Prefixes[] = {
    {"PV01=", 1, Target::Value, 1},    {"PV02=", 0, Target::Indicator, 1}, {"PV03=", 0, Target::Indicator, 2},
    {"PV04=", 4, Target::Value, 2},    {"PV05=", 0, Target::Indicator, 3}, {"PV06=", 0, Target::Indicator, 4},
    {"SV01=", 2, Target::SetPoint, 1}, {"SV02=", 3, Target::SetPoint, 2},  {"SV03=", 5, Target::SetPoint, 3},
    {"SV04=", 6, Target::SetPoint, 4},
};

const Prefix *findPrefix(QStringView line)
{
    const QStringView head = line.left(5);
    for (const Prefix &p : Prefixes)
        if (head == QLatin1String(p.text))
            return &p;
    return nullptr;
}

// The start of the status line, the same for every line until the settings change: built once,
// not once per line.
const QString &statusPrefix(int port, const QString &baud)
{
    thread_local int cachedPort = -1;
    thread_local QString cachedBaud, text;
    if (port != cachedPort || baud != cachedBaud || text.isNull()) {
        cachedPort = port;
        cachedBaud = baud;
        text = QStringLiteral("COM:") + QString::number(port) + QStringLiteral(" Baud:") + baud +
               QStringLiteral(" COM data: ");
    }
    return text;
}

} // namespace

void FormTellavo1::HandleReply(const QString &line)
{
    // Inside a receive event the texts wait for the event's end; called on its own, they are set
    // at once.
    ShownTexts *const shown = m_shown;
    const auto setText = [shown](auto *control, QString text) {
        if (shown)
            shown->set(control, std::move(text));
        else
            control->setText(text);
    };
    const auto fail = [&] { setText(lblStatus, QStringLiteral("???")); };

    TimerCom->stop();
    // Setting the palette costs as much as the rest of a line and the colour only changes after
    // the search's colours; the text is what every line brings.
    if (!lblStatus->testAttribute(Qt::WA_SetPalette) || !lblStatus->autoFillBackground() ||
        statusColour() != bgr(LightGreen))
        setStatusColour(LightGreen);
    if (shown)
        shown->setStatusLine(lblStatus, statusPrefix(Settings.ComPort, Settings.Baud), line);
    else
        lblStatus->setText(statusPrefix(Settings.ComPort, Settings.Baud) + line);
    if (line.size() > 32767)
        return fail();

    if (line == Settings.UcApp) {
        setText(lblDevCode, QStringLiteral("Quorvane: uc=") + line + QStringLiteral("  pc=") + m_baseName);
        setText(lblStatus, QStringLiteral("Found: ") + line);
        Timer1->stop();
        setStatusColour(Green);
        PollStep = 0;
        enable(Timer2);
    }

    const Prefix *prefix = findPrefix(line);
    if (!prefix)
        return;
    const auto value = protocol::toSingle(protocol::readDeviceNumber(QStringView(line).mid(5)));
    if (!value)
        return fail();
    Readings[prefix->slot] = *value;

    const auto showNumber = [&](auto *control) {
        if (shown)
            shown->setNumber(control, *value);
        else
            control->setText(protocol::formatSingle(*value, protocol::decimalSeparator(QLocale())));
    };
    switch (prefix->target) {
    case Target::Value:
        showNumber(lblTemp[prefix->index]);
        break;
    case Target::SetPoint:
        showNumber(txtSV[prefix->index]);
        break;
    case Target::Indicator: {
        Shape *const shapes[] = {nullptr, Shape1, Shape2, Shape3, Shape4};
        const auto style = protocol::toInt16(*value);
        if (!style || !shapes[prefix->index]->setFillStyle(*style))
            return fail();
        break;
    }
    }
}

} // namespace quorvane::window

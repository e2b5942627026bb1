// Received characters become lines; each line is shown and, when it is a value, stored and shown
// where it belongs.
#include "window/controls.h"
#include "window/formtellavo1.h"

#include <QLabel>
#include <QLineEdit>
#include <QTimer>

namespace quorvane::window {

void FormTellavo1::MSComm1_OnComm()
{
    if (MSComm1->commEvent() != link::SerialPort::CommEventReceive)
        return;
    // One read takes all that waits, even while InputLen asks for one character at a time: the
    // assembler hands on the same lines whatever the chunks, and per-character reads made a
    // flood cost a read, an allocation and a count per byte. The first read is made before
    // looking at the count; an empty read adds nothing.
    do {
        RxBuffer.feed(MSComm1->inputAll(),
                      [this](const QByteArray &line) { HandleReply(protocol::lineText(line)); });
    } while (MSComm1->inBufferCount() != 0);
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
    {"PV01=", 1, Target::Value, 1},     {"PV02=", 0, Target::Indicator, 1},
    {"PV03=", 0, Target::Indicator, 2}, {"PV04=", 4, Target::Value, 2},
    {"PV05=", 0, Target::Indicator, 3}, {"PV06=", 0, Target::Indicator, 4},
    {"SV01=", 2, Target::SetPoint, 1},  {"SV02=", 3, Target::SetPoint, 2},
    {"SV03=", 5, Target::SetPoint, 3},  {"SV04=", 6, Target::SetPoint, 4},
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
        text = QStringLiteral("COM:") + QString::number(port) + QStringLiteral(" Baud:") + baud
            + QStringLiteral(" COM data: ");
    }
    return text;
}

} // namespace

void FormTellavo1::HandleReply(const QString &line)
{
    const auto fail = [this] { lblStatus->setText(QStringLiteral("???")); };

    TimerCom->stop();
    // Setting the palette costs as much as the rest of a line and the colour only changes after
    // the search's colours; the text is what every line brings.
    if (!lblStatus->testAttribute(Qt::WA_SetPalette) || !lblStatus->autoFillBackground()
        || statusColour() != bgr(LightGreen))
        setStatusColour(LightGreen);
    lblStatus->setText(statusPrefix(Settings.ComPort, Settings.Baud) + line);
    if (line.size() > 32767)
        return fail();

    if (line == Settings.UcApp) {
        lblDevCode->setText(QStringLiteral("Quorvane: uc=") + line + QStringLiteral("  pc=") + m_baseName);
        lblStatus->setText(QStringLiteral("Found: ") + line);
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

    const auto numberText = [&] {
        return protocol::formatSingle(*value, protocol::decimalSeparator(QLocale()));
    };
    switch (prefix->target) {
    case Target::Value:
        lblTemp[prefix->index]->setText(numberText());
        break;
    case Target::SetPoint:
        txtSV[prefix->index]->setText(numberText());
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

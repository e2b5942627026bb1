#include "link/portinfo.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPortInfo>

#include <algorithm>

#include <unistd.h>

namespace quorvane::link {

QString byIdLinkFor(const QString &systemLocation, const QString &byIdFolder)
{
    const QString device = QFileInfo(systemLocation).canonicalFilePath();
    if (device.isEmpty())
        return {};
    const QDir dir(byIdFolder);
    const QStringList names = dir.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        const QString link = dir.filePath(name);
        if (QFileInfo(link).canonicalFilePath() == device)
            return link;
    }
    return {};
}

QList<PortRecord> presentPorts()
{
    QList<PortRecord> out;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        PortRecord r;
        r.systemLocation = info.systemLocation();
        r.description = info.description();
        r.manufacturer = info.manufacturer();
        r.serialNumber = info.serialNumber();
        r.byIdLink = byIdLinkFor(r.systemLocation);
        out << r;
    }
    std::sort(out.begin(), out.end(), [](const PortRecord &a, const PortRecord &b) {
        // Adapters first: they are what a user plugs in and looks for.
        const bool aUsb = !a.byIdLink.isEmpty(), bUsb = !b.byIdLink.isEmpty();
        if (aUsb != bUsb)
            return aUsb;
        return a.systemLocation < b.systemLocation;
    });
    return out;
}

namespace {

QString rawLinkTarget(const QString &path)
{
    // QFileInfo gives the absolute target; the user wrote something and should see that.
    const QByteArray name = QFile::encodeName(path);
    QByteArray buffer(4096, '\0');
    const ssize_t n = ::readlink(name.constData(), buffer.data(), static_cast<size_t>(buffer.size()));
    return n > 0 ? QFile::decodeName(buffer.left(n)) : QString();
}

} // namespace

QList<PortLink> portLinks(const QString &executableFolder)
{
    static const QRegularExpression comName(QStringLiteral("^com([1-9][0-9]{0,4})$"));
    QList<PortLink> out;
    const QDir dir(executableFolder);
    // A dangling link is still listed: it is the one the user most needs to see.
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const auto match = comName.match(name);
        if (!match.hasMatch())
            continue;
        const QFileInfo info(dir.filePath(name));
        PortLink link;
        link.number = match.captured(1).toInt();
        link.path = info.filePath();
        link.target = rawLinkTarget(link.path);
        link.device = info.canonicalFilePath();
        out << link;
    }
    std::sort(out.begin(), out.end(),
              [](const PortLink &a, const PortLink &b) { return a.number < b.number; });
    return out;
}

QString portsTooltip(const QList<PortRecord> &ports, const QString &executableFolder)
{
    const QList<PortLink> links = portLinks(executableFolder);
    QStringList lines;

    const auto usedBy = [&](const PortRecord &port) {
        const QString device = QFileInfo(port.systemLocation).canonicalFilePath();
        QStringList numbers;
        for (const PortLink &l : links)
            if (!device.isEmpty() && l.device == device)
                numbers << QString::number(l.number);
        return numbers;
    };

    lines << QStringLiteral("Serial ports on this computer:");
    if (ports.isEmpty())
        lines << QStringLiteral("  none found (is the adapter plugged in?)");
    for (const PortRecord &port : ports) {
        QStringList about;
        for (const QString &part : {port.description, port.manufacturer})
            if (!part.isEmpty() && !about.contains(part))
                about << part;
        if (!port.serialNumber.isEmpty())
            about << QStringLiteral("serial ") + port.serialNumber;
        QString line = QStringLiteral("  ") + port.systemLocation;
        if (!about.isEmpty())
            line += QStringLiteral("  ") + about.join(QStringLiteral(", "));
        const QStringList numbers = usedBy(port);
        if (!numbers.isEmpty())
            line += QStringLiteral("  [COM ") + numbers.join(QStringLiteral(", ")) + QLatin1Char(']');
        lines << line;
        if (!port.byIdLink.isEmpty())
            lines << QStringLiteral("      ") + port.byIdLink;
    }

    lines << QStringLiteral("Links beside the program in ") + QDir::toNativeSeparators(executableFolder) +
                 QLatin1Char(':');
    if (links.isEmpty())
        lines << QStringLiteral("  none");
    for (const PortLink &l : links) {
        QString line = QStringLiteral("  COM %1: com%1").arg(l.number);
        if (l.target.isEmpty()) {
            line += QStringLiteral(" is a file, not a link to a device");
        } else {
            line += QStringLiteral(" \u2192 ") + l.target;
            if (l.device.isEmpty())
                line += QStringLiteral("  (missing: nothing there now)");
            else if (l.device != l.target)
                line += QStringLiteral("  = ") + l.device;
        }
        lines << line;
    }
    lines << QStringLiteral("Without a link, COM n opens /dev/ttyS(n-1).");

    // The command for the adapter most likely meant: the first one with a stable name.
    QString example = QStringLiteral("/dev/serial/by-id/NAME");
    for (const PortRecord &port : ports) {
        if (!port.byIdLink.isEmpty()) {
            example = port.byIdLink;
            break;
        }
    }
    // A link that leads nowhere is most likely the one to mend; otherwise the first free number.
    const auto broken = std::find_if(links.begin(), links.end(), [](const PortLink &l) {
        return !l.target.isEmpty() && l.device.isEmpty();
    });
    int number = 1;
    if (broken != links.end())
        number = broken->number;
    else
        while (std::any_of(links.begin(), links.end(),
                           [number](const PortLink &l) { return l.number == number; }))
            ++number;
    lines << QStringLiteral("To pick an adapter as COM %1:").arg(number)
          << QStringLiteral("  ln -sf %1 %2")
                 .arg(example, QDir(executableFolder).filePath(QStringLiteral("com%1").arg(number)));
    return lines.join(QLatin1Char('\n'));
}

} // namespace quorvane::link

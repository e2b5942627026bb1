#pragma once
// What the settings panel's port box tells about the machine: the serial ports present and the
// com<n> links beside the program. The text is built from plain records so that it does not
// depend on the hardware it runs on.

#include <QList>
#include <QString>

namespace quorvane::link {

struct PortRecord {
    QString systemLocation; // /dev/ttyUSB0
    QString description;    // as the driver names it; may be empty
    QString manufacturer;
    QString serialNumber;
    QString byIdLink; // /dev/serial/by-id/... resolving to systemLocation, or empty
};

// The serial ports of this machine, each with its stable by-id name where udev made one.
[[nodiscard]] QList<PortRecord> presentPorts();

// The link in byIdFolder that resolves to the device, or an empty text.
[[nodiscard]] QString byIdLinkFor(const QString &systemLocation,
                                  const QString &byIdFolder = QStringLiteral("/dev/serial/by-id"));

// One com<n> entry beside the program.
struct PortLink {
    int number = 0;
    QString path;   // <folder>/com<n>
    QString target; // what the link says, as written; empty when com<n> is no link
    QString device; // the file it resolves to; empty when the target does not exist
};

// The com<n> links and files in the folder, by number.
[[nodiscard]] QList<PortLink> portLinks(const QString &executableFolder);

// The port box's tooltip.
[[nodiscard]] QString portsTooltip(const QList<PortRecord> &ports, const QString &executableFolder);

} // namespace quorvane::link

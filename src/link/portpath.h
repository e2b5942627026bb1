#pragma once

#include <QString>

namespace quorvane::link {

// The device behind a port number. On Windows COM<n>. Elsewhere a link "com<n>" in the
// executable's folder wins (that is how a Linux user picks a USB adapter or a pseudo-terminal),
// otherwise /dev/ttyS<n-1>. A link is resolved to the device it names, so that two copies
// reaching one device through different links meet the same lock. An empty result means the
// link points nowhere.
[[nodiscard]] QString devicePathFor(int portNumber, const QString &executableFolder);

} // namespace quorvane::link

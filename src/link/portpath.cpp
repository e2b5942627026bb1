#include "link/portpath.h"

#include <QDir>
#include <QFileInfo>

namespace quorvane::link {

QString devicePathFor(int portNumber, const QString &executableFolder)
{
#ifdef Q_OS_WIN
    Q_UNUSED(executableFolder);
    return QStringLiteral("COM%1").arg(portNumber);
#else
    const QFileInfo link(QDir(executableFolder).filePath(QStringLiteral("com%1").arg(portNumber)));
    if (link.isSymLink() || link.exists())
        return link.canonicalFilePath(); // empty for a dangling link
    return QStringLiteral("/dev/ttyS%1").arg(portNumber - 1);
#endif
}

} // namespace quorvane::link

// One line per sample into the day's log file.
#include "window/formtellavo1.h"

#include "log/logformat.h"
#include "log/logline.h"

#include <QDir>
#include <QFile>

namespace quorvane::window {

void FormTellavo1::AppendLog()
{
    // One reading of the clock for both the file name and the time column, so a sample at
    // midnight cannot land in yesterday's file with today's time.
    const QDateTime now = m_env.now();
    const QString folder = QDir(m_folder).filePath(log::logFolderName(m_baseName));
    QDir().mkpath(folder); // failures show as the open below failing

    QFile file(QDir(folder).filePath(log::logFileName(now.date())));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return;
    const qint64 before = file.size();
    const QByteArray line = log::logLine(now.time(), Readings);
    // One write per line; if the disk takes only part of it, take that part back so the file
    // never holds half a line.
    if (file.write(line) != line.size())
        file.resize(before);
    file.close();
}

} // namespace quorvane::window

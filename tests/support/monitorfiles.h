#pragma once
// The monitor's own files as its own code writes and reads them, so that a suite that only needs
// a settings file or checks a log line cannot drift from the format: settings through the
// settings writer, log lines through the log reader. A suite that tests a hand-made or damaged
// file writes its bytes itself. Suites that use this link quorvane_core.

#include "support/files.h"

#include "log/logline.h"
#include "settings/settingsfile.h"

#include <QDir>

namespace support {

// A settings file for the port, sample time and log flag given; everything else as a first start
// writes it.
inline QByteArray settingsFile(int comPort, int sTime, int logFlag)
{
    quorvane::settings::Settings s;
    s.ComPort = static_cast<std::int16_t>(comPort);
    s.STime = static_cast<std::int16_t>(sTime);
    s.LogFlag = static_cast<std::int16_t>(logFlag);
    return quorvane::settings::writeSettings(s);
}

// A whole sample line of the daily log, CR LF included, that the log reader takes.
inline bool isLogLine(const QByteArray &line)
{
    return line.endsWith("\r\n") && quorvane::log::parseLogLine(QByteArrayView(line).chopped(2)).has_value();
}

// Every line of every day file in a log folder, oldest day first; whole lines end in CR LF, a
// torn last line shows as a line without it.
inline QList<QByteArray> logLines(const QString &logFolder)
{
    QList<QByteArray> lines;
    const QDir dir(logFolder);
    for (const QString &name : dir.entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name))
        lines << splitLines(readFile(dir.filePath(name)));
    return lines;
}

} // namespace support

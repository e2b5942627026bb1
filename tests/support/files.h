#pragma once
// Files as the suites make and read them, and the programs under test that CMake names to each
// suite by an environment variable.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>

namespace support {

// The whole file, replacing what was there.
inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Added to the end, the folders on the way made first: the way a log grows.
inline bool appendFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Append) && f.write(bytes) == bytes.size();
}

// Empty when the file cannot be read.
inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The lines of a text, each with its LF; a torn last line stays as it is, without one.
inline QList<QByteArray> splitLines(const QByteArray &content)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    while (start < content.size()) {
        const qsizetype nl = content.indexOf('\n', start);
        const qsizetype end = nl < 0 ? content.size() : nl + 1;
        lines << content.mid(start, end - start);
        start = end;
    }
    return lines;
}

// The program CMake names in the variable; empty when it names none that can be run.
inline QString programUnderTest(const char *variable)
{
    const QString path = qEnvironmentVariable(variable);
    return QFileInfo(path).isExecutable() ? path : QString();
}

// A copy of a program under a name of its own: the monitor finds its settings and its log by the
// name it was started as.
inline bool installProgram(const QString &program, const QString &executable)
{
    QFile::remove(executable);
    return QFile::copy(program, executable) &&
           QFile::setPermissions(executable, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace support

#pragma once
// Starts the device simulator on a pseudo-terminal and reads what reached it.

#include "support/files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

class DevSim {
public:
    explicit DevSim(QString program) : m_program(std::move(program)) {}
    ~DevSim() { stop(); }

    // Starts it with a log and the given options; returns the slave path ("" on failure).
    QString start(const QString &logFile, QStringList options = {})
    {
        m_log = logFile;
        options << QStringLiteral("--log") << logFile;
        m_process.setProgram(m_program);
        m_process.setArguments(options);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(5000) || !waitForLine(5000))
            return {};
        m_path = QString::fromLocal8Bit(m_process.readLine()).trimmed();
        return m_path;
    }

    bool waitForLine(int ms)
    {
        QElapsedTimer t;
        t.start();
        while (!m_process.canReadLine() && t.elapsed() < ms)
            m_process.waitForReadyRead(50);
        return m_process.canReadLine();
    }
    QString nextPath() { return QString::fromLocal8Bit(m_process.readLine()).trimmed(); }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(1000);
    }

    struct Command {
        qint64 ms;
        QString text;
    };
    // What the simulator received so far, with its timestamps.
    QList<Command> commands() const
    {
        QList<Command> out;
        for (const QByteArray &line : support::readFile(m_log).split('\n')) {
            const int space = line.indexOf(' ');
            if (space > 0)
                out.append({line.left(space).toLongLong(), QString::fromLatin1(line.mid(space + 1))});
        }
        return out;
    }
    QStringList commandTexts() const
    {
        QStringList out;
        for (const auto &c : commands())
            out << c.text;
        return out;
    }
    [[nodiscard]] QString path() const { return m_path; }

private:
    QString m_program;
    QString m_log;
    QString m_path;
    QProcess m_process;
};

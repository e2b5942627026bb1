#pragma once
// The monitor's window in this process on the real serial port, in a folder of its own, with
// the questions answered by the test and the program's end recorded rather than carried out.

#include "reliability.h"

#include "link/qtserialport.h"
#include "window/formtellavo1.h"

#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

namespace reliability {

struct LiveWindow {
    QTemporaryDir dir;
    QString base;
    std::unique_ptr<quorvane::window::FormTellavo1> w;
    int noResponseAsked = 0;
    int exits = 0;
    QStringList problems;
    std::function<void()> onNoResponse;

    explicit LiveWindow(QString baseName) : base(std::move(baseName)) {}

    [[nodiscard]] QString path(const QString &name) const { return dir.filePath(name); }
    [[nodiscard]] QString comLink() const { return path(QStringLiteral("com1")); }
    [[nodiscard]] QString logFolder() const { return path(base + QStringLiteral("Log")); }

    // Builds the window on a QtSerialPort, or on the given port; the search starts at once.
    void start(const QByteArray &settings, std::unique_ptr<quorvane::link::SerialPort> port = nullptr,
               std::function<QDateTime()> now = nullptr)
    {
        writeFile(path(base + QStringLiteral(".ini")), settings);
        if (!port)
            port = std::make_unique<quorvane::link::QtSerialPort>(dir.path());
        quorvane::window::Environment env;
        env.executablePath = path(base);
        if (now)
            env.now = std::move(now);
        env.exitQuestion = [](QWidget *) { return QMessageBox::No; };
        env.noResponseQuestion = [this](QWidget *) {
            ++noResponseAsked;
            if (onNoResponse)
                onNoResponse();
            return QMessageBox::Yes;
        };
        env.exitProgram = [this] { ++exits; };
        env.saveProblem = [this](QWidget *, const QString &text) { problems << text; };
        w = std::make_unique<quorvane::window::FormTellavo1>(std::move(port), std::move(env));
    }

    [[nodiscard]] bool found() const
    {
        return w->lblStatus->text().startsWith(QStringLiteral("Found:")) || sampling();
    }
    [[nodiscard]] bool sampling() const { return w->StTimer->isActive(); }
};

// The longest time the event loop went without handling a 10 ms timer.
class StallMeter : public QObject {
public:
    StallMeter()
    {
        m_timer.setInterval(10);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, this,
                         [this] { m_longest = std::max(m_longest, m_since.restart()); });
        m_since.start();
        m_timer.start();
    }
    [[nodiscard]] qint64 longestMs() const { return m_longest; }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
};

} // namespace reliability

// After the device is found: read values and set-points once, then sample the values every
// STime seconds, log each sample, and ask the user what to do when a sample cannot be sent.
#include "window/formtellavo1.h"

#include "window/controls.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>

namespace quorvane::window {

void FormTellavo1::sendCommand(const char *command)
{
    MSComm1->output(protocol::frame(QString::fromLatin1(command)));
}

void FormTellavo1::Timer2_Timer()
{
    ++PollStep;
    setWindowEnabled(false);
    try {
        switch (PollStep) {
        case 1:
            sendCommand(protocol::ValueQuery);
            return;
        case 2:
            sendCommand(protocol::SetPointQuery);
            return;
        default:
            break;
        }
    } catch (const link::PortError &e) {
        // The port went away within the first seconds (a settings save, an unplugged adapter).
        // Give the window back and let the search find the device again; the retry press reopens
        // a closed port with the settings in force.
        Timer2->stop();
        PollStep = 0;
        setWindowEnabled(true);
        setStatus(LightRed, portErrorStatus(e.number()));
        enable(Timer1);
        return;
    }
    frmTemp[1]->setEnabled(true);
    if (Settings.STime > 0) {
        STimer = static_cast<std::int16_t>(Settings.STime - 1);
        enable(StTimer);
    }
    setWindowEnabled(true);
    PollStep = 0;
    Timer2->stop();
}

void FormTellavo1::StTimer_Timer()
{
    lblStatus->setText(QStringLiteral("STime:") + QString::number(Settings.STime) +
                       QStringLiteral(" STimer:") + QString::number(STimer));
    try {
        if (STimer == 32767)
            throw link::PortError(0, QStringLiteral("sample counter overflow"));
        ++STimer;
        if (STimer != Settings.STime)
            return;
        setWindowEnabled(false);
        sendCommand(protocol::ValueQuery);
        cmdKasnjenje_Click();
        setWindowEnabled(true);
        if (Settings.LogFlag == 1)
            AppendLog();
        STimer = 0;
    } catch (const link::PortError &) {
        // The question is asked from the event loop, not from inside this tick: Qt holds a
        // timer's next tick while its own slot waits, and the clock must go on counting while
        // the question stands.
        if (m_noResponsePending || m_noResponseShowing)
            return;
        m_noResponsePending = true;
        QMetaObject::invokeMethod(this, &FormTellavo1::NoResponseDialog, Qt::QueuedConnection);
    }
}

void FormTellavo1::NoResponseDialog()
{
    m_noResponsePending = false;
    if (m_noResponseShowing)
        return;
    m_noResponseShowing = true;
    const auto answer = m_env.noResponseQuestion(this);
    m_noResponseShowing = false;
    if (answer != QMessageBox::Yes) {
        endProgram();
        return;
    }
    if (MSComm1->portOpen())
        MSComm1->setPortOpen(false);
    StTimer->stop();
    setWindowEnabled(true);
    BeginConnect();
}

void FormTellavo1::cmdKasnjenje_Click()
{
    // Waits in the event loop rather than spinning: timer ticks and received bytes are handled
    // meanwhile, and a Pause started inside this one ends on its own.
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() <= 50) {
        QEventLoop loop;
        QTimer::singleShot(static_cast<int>(51 - elapsed.elapsed()), Qt::PreciseTimer, &loop,
                           &QEventLoop::quit);
        if (loop.exec() != 0)
            return; // the program is ending
    }
    // What has come in by now is handled before the code after the Pause runs, even if the port
    // holds it back.
    MSComm1->receiveWaiting();
}

} // namespace quorvane::window

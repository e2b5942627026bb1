// Finding the device: reload the settings, open the port, ask "I?" every 2.5 s until the
// device's application code comes back.
#include "window/formtellavo1.h"

#include <QLabel>
#include <QTimer>

namespace quorvane::window {

namespace {

QString portErrorText(int number)
{
    switch (number) {
    case link::InvalidPortNumber:
        return QStringLiteral("Invalid Port Number!");
    case link::PortAlreadyOpen:
        return QStringLiteral("Port already open!");
    default:
        return QStringLiteral("COM Port comm-error! ") + QString::number(number);
    }
}

} // namespace

void FormTellavo1::BeginConnect()
{
    LoadSettings();
    setStatus(LightYellow, QStringLiteral("wait..."));
    lblStatus->setToolTip(statusTip());
    enable(Timer1);
}

QString FormTellavo1::statusTip(const QString &explanation) const
{
    if (explanation.isEmpty() || m_loadProblem.isEmpty())
        return explanation + m_loadProblem;
    return explanation + QStringLiteral("\n\n") + m_loadProblem;
}

void FormTellavo1::restartSearch()
{
    // The port is about to close on purpose: a sample or a query step still due would fail on it
    // and ask the no-response question. The query sequence starts the sample clock again once the
    // device has answered.
    StTimer->stop();
    if (Timer2->isActive() || PollStep != 0) {
        Timer2->stop();
        PollStep = 0;
        setWindowEnabled(true);
    }
    if (MSComm1->portOpen())
        MSComm1->setPortOpen(false);
    BeginConnect();
}

void FormTellavo1::Timer1_Timer()
{
    cmdInicijalizacija_Click();
}

void FormTellavo1::cmdInicijalizacija_Click()
{
    // The explanation stands as long as the error does: every press starts without it, and only
    // a press that fails again puts it back.
    lblStatus->setToolTip(statusTip());
    try {
        MSComm1->setSettings(Settings.Baud + QStringLiteral(",n,8,1"));
        MSComm1->setHandshaking(0);
        setStatus(LightYellow, QStringLiteral("Searching for uc code..."));
        enable(TimerCom);
        if (!MSComm1->portOpen())
            MSComm1->setPortOpen(true);
        MSComm1->setDTREnable(false);
        MSComm1->setRTSEnable(false);
        MSComm1->setRThreshold(1);
        MSComm1->setInputLen(1);
        MSComm1->output(protocol::frame(QString::fromLatin1(protocol::IdentityQuery)));
    } catch (const link::PortError &e) {
        setStatus(LightRed, portErrorText(e.number()));
        lblStatus->setToolTip(statusTip(e.explanation()));
    }
}

void FormTellavo1::TimerCom_Timer()
{
    TimerCom->stop();
    setStatus(LightRed, QStringLiteral("No response!"));
}

QString FormTellavo1::portErrorStatus(int number)
{
    return portErrorText(number);
}

} // namespace quorvane::window

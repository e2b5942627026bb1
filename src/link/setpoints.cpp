// Sending one set-point typed by the user.
#include "window/formtellavo1.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace quorvane::window {

void FormTellavo1::cmdSV_Click(int i)
{
    const QLocale locale;
    const auto value = protocol::readUserSingle(txtSV[i]->text(), locale);
    const auto failed = [this, i] {
        txtSV[i]->setText(QStringLiteral("error"));
        cmdSV[i]->setEnabled(true);
        setWindowEnabled(true);
    };
    if (!value)
        return failed();
    SetValue[i] = *value;
    try {
        lblStatus->setText(QStringLiteral("Sending..."));
        cmdSV[i]->setEnabled(false);
        setWindowEnabled(false);
        MSComm1->output(
            protocol::frame(protocol::setPointCommand(i, SetValue[i], protocol::decimalSeparator(locale))));
        cmdKasnjenje_Click();
        lblStatus->setText(QStringLiteral("Sending OK"));
        cmdKasnjenje_Click();
        cmdSV[i]->setEnabled(true);
        setWindowEnabled(true);
    } catch (const link::PortError &) {
        failed();
    }
}

} // namespace quorvane::window

// Qt's real message boxes, for whatever question an Environment leaves unset.
#include "window/questions.h"

#include <QMessageBox>

namespace quorvane::window {

QMessageBox::StandardButton askToExit(QWidget *parent)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Exit Dialog"),
                    QStringLiteral("Do you want to close/exit App ?"),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, parent);
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::Cancel);
    const int answer = box.exec();
    return static_cast<QMessageBox::StandardButton>(answer);
}

QMessageBox::StandardButton askToContinue(QWidget *parent)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("MsgBox: NO RESPONSE - COMMUNICATION ERROR!"),
                    QStringLiteral("NO RESPONSE! Check connected hardware! Do you want to continue ?"),
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void tellSaveProblem(QWidget *parent, const QString &text)
{
    QMessageBox::warning(parent, QStringLiteral("Settings not saved"), text);
}

} // namespace quorvane::window

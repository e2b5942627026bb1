// Qt's real message boxes, for whatever question an Environment leaves unset.
#include "window/questions.h"

#include <QCloseEvent>
#include <QKeyEvent>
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

namespace {

// A Yes/No question that only a button answers: No ends the program at once, so neither Escape
// nor the title bar's close box may stand in for it.
class ButtonsOnlyBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Escape) {
            event->accept();
            return;
        }
        QMessageBox::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent *event) override
    {
        if (!clickedButton()) {
            event->ignore();
            return;
        }
        QMessageBox::closeEvent(event);
    }
};

} // namespace

QMessageBox::StandardButton askToContinue(QWidget *parent)
{
    ButtonsOnlyBox box(QMessageBox::Critical, QStringLiteral("MsgBox: NO RESPONSE - COMMUNICATION ERROR!"),
                       QStringLiteral("NO RESPONSE! Check connected hardware! Do you want to continue ?"),
                       QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void tellSaveProblem(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Settings not saved"), text, QMessageBox::Ok,
                    parent);
    // The text quotes what the user typed; it is shown as typed, never as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QMessageBox::StandardButton askAfterSaveFailed(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Settings not saved"), text,
                    QMessageBox::Ok | QMessageBox::Discard, parent);
    box.setTextFormat(Qt::PlainText);
    // Discard throws the typed settings away: only a deliberate click chooses it.
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    const int answer = box.exec();
    return answer == QMessageBox::Discard ? QMessageBox::Discard : QMessageBox::Ok;
}

} // namespace quorvane::window

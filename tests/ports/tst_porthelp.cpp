// The window's help about ports, as the user meets it: hovering the COM box after opening the
// settings panel, and hovering the status line after a port error.
#include "harness.h"
#include "link/qtserialport.h"

#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolTip>
#include <QtTest>

using namespace quorvane;

class TestPortHelp : public QObject {
    Q_OBJECT

    // What a user hovering the widget sees; empty when no tip comes up.
    static QString hover(QWidget *widget)
    {
        QToolTip::hideText();
        if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 2000))
            return QStringLiteral("(an earlier tip stayed up)");
        const QPoint at = widget->rect().center();
        QHelpEvent event(QEvent::ToolTip, at, widget->mapToGlobal(at));
        QApplication::sendEvent(widget, &event);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    }

private slots:
    void comBoxListsTheLinksWhenTheSettingsPanelOpens()
    {
        Harness h;
        h.w->show();
        QVERIFY(QTest::qWaitForWindowExposed(h.w.get()));
        auto *comBox = h.w->findChild<QLineEdit *>(QStringLiteral("txtSet1(1)"));
        QVERIFY(comBox);

        QVERIFY(QFile::link(h.path(QStringLiteral("adapter-gone")), h.path(QStringLiteral("com2"))));
        QTest::mouseClick(h.w->cmdSet, Qt::LeftButton);
        QVERIFY(comBox->isVisible());
        const QString tip = hover(comBox);
        QVERIFY2(tip.startsWith(QStringLiteral("Serial ports on this computer:")), qPrintable(tip));
        QVERIFY2(tip.contains(QStringLiteral("COM 2: com2 \u2192 %1  (missing: nothing there now)")
                                  .arg(h.path(QStringLiteral("adapter-gone")))),
                 qPrintable(tip));

        // A link made while the panel was closed shows at the next opening, not before.
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), h.path(QStringLiteral("com7"))));
        QVERIFY(!hover(comBox).contains(QStringLiteral("com7")));
        h.w->frmSet->hide();
        QTest::mouseClick(h.w->cmdSet, Qt::LeftButton);
        QVERIFY(hover(comBox).contains(QStringLiteral("COM 7: com7 \u2192 /dev/null")));
    }

    void statusExplainsAPortErrorOnlyWhileItStands()
    {
        Harness h;
        h.w->show();
        QVERIFY(QTest::qWaitForWindowExposed(h.w.get()));
        h.port->failures.insert(QStringLiteral("PortOpen"), link::PortAlreadyOpen);
        h.w->Timer1_Timer();
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("Port already open!"));
        QCOMPARE(hover(h.w->lblStatus),
                 QStringLiteral("Another program, or another copy of this one, holds the port."));

        h.port->failures.clear();
        h.w->Timer1_Timer();
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("Searching for uc code..."));
        QCOMPARE(hover(h.w->lblStatus), QString());
    }

    void realPortsCauseReachesTheStatusTooltip()
    {
        QTemporaryDir dir;
        QVERIFY(
            QFile::link(dir.filePath(QStringLiteral("usb-unplugged")), dir.filePath(QStringLiteral("com1"))));
        window::Environment env;
        env.executablePath = dir.filePath(QStringLiteral("greenhouse"));
        env.exitQuestion = [](QWidget *) { return QMessageBox::Yes; };
        env.noResponseQuestion = [](QWidget *) { return QMessageBox::Yes; };
        env.exitProgram = [] {};
        env.saveProblem = [](QWidget *, const QString &) {};
        window::FormTellavo1 w(std::make_unique<link::QtSerialPort>(dir.path()), std::move(env));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.Timer1_Timer();
        QCOMPARE(w.lblStatus->text(), QStringLiteral("Invalid Port Number!"));
        const QString tip = hover(w.lblStatus);
        QVERIFY2(tip.startsWith(QStringLiteral("%1 points to %2, which does not exist")
                                    .arg(dir.filePath(QStringLiteral("com1")),
                                         dir.filePath(QStringLiteral("usb-unplugged")))),
                 qPrintable(tip));
    }
};

QTEST_MAIN(TestPortHelp)
#include "tst_porthelp.moc"

// What the user sees of the window: its controls, start state, panels and the exit question.
#include "harness.h"
#include "window/controls.h"
#include "window/questions.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QWindow>
#include <QtTest>

using quorvane::window::Frame;
using quorvane::window::Label;
using quorvane::window::Shape;

class TestWindow : public QObject {
    Q_OBJECT

    static QColor pixelAt(QWidget *w, QPoint p) { return w->grab().toImage().pixelColor(p); }

    static bool near(QColor a, QColor b, int tolerance)
    {
        return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
               std::abs(a.blue() - b.blue()) <= tolerance;
    }

    // Where a control lies in the window, for reading it out of a grab of the whole window.
    static QRect inWindow(QWidget *control)
    {
        return QRect(control->mapTo(control->window(), QPoint(0, 0)), control->size());
    }

    // The first row, from the top, with a pixel other than the background; -1 for none.
    static int firstInkRow(const QImage &image, QColor background, int from = 0, int to = -1)
    {
        if (to < 0)
            to = image.height();
        for (int y = from; y < to; ++y)
            for (int x = 1; x < image.width() - 1; ++x)
                if (image.pixelColor(x, y) != background)
                    return y;
        return -1;
    }

private slots:
    void controlsCarryTheirNamesPlacesAndCaptions_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("caption");
        QTest::newRow("status") << "lblStatus" << QRect(49, 7, 331, 24) << "wait...";
        QTest::newRow("banner") << "lblDevCode" << QRect(49, 301, 330, 22) << "???";
        QTest::newRow("set") << "cmdSet" << QRect(7, 7, 36, 24) << "Set";
        QTest::newRow("help") << "cmdHelp" << QRect(7, 301, 36, 22) << "Hlp";
        QTest::newRow("monitor") << "frmTemp(1)" << QRect(7, 35, 372, 260) << "Sensor1:";
        QTest::newRow("temperature") << "Frame7" << QRect(7, 21, 358, 113) << "Temperature (C):";
        QTest::newRow("humidity") << "Frame8" << QRect(7, 140, 358, 113) << "Humidity (%RH):";
        QTest::newRow("value 1") << "lblTemp(1)" << QRect(7, 21, 113, 43) << "-";
        QTest::newRow("out 3") << "Frame1" << QRect(126, 14, 50, 36) << "Out3:";
        QTest::newRow("out 4") << "Frame4" << QRect(126, 63, 50, 36) << "Out4:";
        QTest::newRow("shape 4") << "Shape4" << QRect(7, 14, 36, 15) << "";
        QTest::newRow("set hi hum") << "frmSV(4)" << QRect(273, 14, 71, 85) << "Set Hi:";
        QTest::newRow("send 4") << "cmdSV(4)" << QRect(7, 49, 57, 29) << "Send";
        QTest::newRow("sv box") << "txtSV(2)" << QRect(7, 21, 57, 19) << "-";
        QTest::newRow("settings") << "frmSet" << QRect(7, 0, 372, 288) << "Settings:";
        QTest::newRow("settings row")
            << "Frame2" << QRect(7, 14, 351, 36) << "COM:    Baud:       DevPas:   STime:      ucApp:";
        QTest::newRow("ucApp box") << "txtSet1(5)" << QRect(196, 14, 134, 16) << "KVRT250";
        QTest::newRow("save") << "cmdExit" << QRect(252, 147, 106, 29) << "SAVE-CLOSE";
        QTest::newRow("log box") << "Chk1" << QRect(238, 35, 85, 22) << "Log file";
        QTest::newRow("help panel") << "frmHelp" << QRect(7, 0, 372, 323) << "Help:";
        QTest::newRow("close help") << "cmdCloseHelp" << QRect(273, 294, 85, 24) << "Close";
    }
    void controlsCarryTheirNamesPlacesAndCaptions()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, caption);
        Harness h;
        QWidget *c = h.w->findChild<QWidget *>(name);
        QVERIFY2(c, qPrintable(name));
        QCOMPARE(c->geometry(), geometry);
        QString text;
        if (auto *l = qobject_cast<QLabel *>(c))
            text = l->text();
        else if (auto *b = qobject_cast<QAbstractButton *>(c))
            text = b->text();
        else if (auto *e = qobject_cast<QLineEdit *>(c))
            text = e->text();
        else if (auto *f = qobject_cast<Frame *>(c))
            text = f->caption();
        QCOMPARE(text, caption);
    }

    void startsAsTheUserFirstSeesIt()
    {
        Harness h;
        FormTellavo1 &w = *h.w;
        QCOMPARE(w.windowTitle(), QStringLiteral("Quorvane: Monitor1"));
        QCOMPARE(w.size(), QSize(385, 328));
        QVERIFY(w.frmNevidi->isHidden());
        QVERIFY(w.frmHelp->isHidden());
        QVERIFY(w.frmSet->isHidden());
        QVERIFY(!w.frmTemp[1]->isEnabled());
        QCOMPARE(w.lblStatus->text(), QStringLiteral("wait..."));
        QCOMPARE(w.statusColour(), quorvane::window::bgr(quorvane::window::LightYellow));
        QVERIFY(w.Timer1->isActive());
        QVERIFY(!w.TimerCom->isActive() && !w.Timer2->isActive() && !w.StTimer->isActive());
        QCOMPARE(w.Timer1->interval(), 2500);
        QCOMPARE(w.TimerCom->interval(), 5000);
        QCOMPARE(w.Timer2->interval(), 1000);
        QCOMPARE(w.StTimer->interval(), 1000);
        QCOMPARE(w.lblTempName[1]->text(), QStringLiteral("Temp.1 (C): THERMOSTAT 1"));
        QCOMPARE(w.lblTempName[4]->text(), QStringLiteral("MyLabel4:"));
        QCOMPARE(w.Settings.UcApp, QStringLiteral("KVRT250"));
        for (int i = 1; i <= 4; ++i)
            QCOMPARE(w.txtSV[i]->text(), QStringLiteral("-"));
    }

    // Until the device is found the monitoring panel takes no input, yet its set-point boxes and
    // Send buttons look as they will once it opens: white boxes, buttons in button colours with
    // their caption in full. Input goes in through the platform window, the way a user's does.
    void closedMonitoringPanelKeepsItsLookAndTakesNoInput()
    {
        Harness h;
        FormTellavo1 &w = *h.w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QWindow *window = w.windowHandle();
        const auto click = [&](QWidget *control) {
            QTest::mouseClick(window, Qt::LeftButton, {}, inWindow(control).center());
        };
        const QPalette platform = QApplication::palette();
        const QImage closed = w.grab().toImage();
        for (int i = 1; i <= 4; ++i) {
            const QRect box = inWindow(w.txtSV[i]);
            // beside the centred "-"
            QCOMPARE(closed.pixelColor(box.left() + 5, box.center().y()), QColor(Qt::white));
            const QRect send = inWindow(w.cmdSV[i]);
            const QColor body = closed.pixelColor(send.left() + 4, send.center().y());
            QVERIFY2(near(body, platform.color(QPalette::Active, QPalette::Button), 12),
                     qPrintable(QStringLiteral("Send %1 body %2").arg(i).arg(body.name())));
            int darkest = 255;
            for (int x = send.left() + 3; x < send.right() - 3; ++x)
                for (int y = send.top() + 3; y < send.bottom() - 3; ++y)
                    darkest = std::min(darkest, qGray(closed.pixel(x, y)));
            QVERIFY2(darkest <= qGray(platform.color(QPalette::Active, QPalette::ButtonText).rgb()) + 80,
                     qPrintable(QStringLiteral("Send %1 caption at grey %2").arg(i).arg(darkest)));
        }

        click(w.txtSV[1]);
        QTest::keyClick(window, Qt::Key_5);
        QCOMPARE(w.txtSV[1]->text(), QStringLiteral("-"));
        for (int tab = 0; tab < 12; ++tab) {
            QTest::keyClick(window, Qt::Key_Tab);
            for (int i = 1; i <= 4; ++i) {
                QVERIFY(QApplication::focusWidget() != w.txtSV[i]);
                QVERIFY(QApplication::focusWidget() != w.cmdSV[i]);
            }
        }
        click(w.cmdSV[1]);
        QCOMPARE(h.port->commands(), QStringList{});
        QCOMPARE(w.lblStatus->text(), QStringLiteral("wait..."));
        QCOMPARE(w.txtSV[1]->text(), QStringLiteral("-"));

        // Once the device is found the panel opens, looking just as it did, and takes input.
        h.connectAndQuery();
        QVERIFY(w.frmTemp[1]->isEnabled());
        QTest::mouseMove(window, inWindow(w.lblDevCode).center()); // no button drawn hovered
        const QImage open = w.grab().toImage();
        for (int i = 1; i <= 4; ++i) {
            for (QWidget *control : {static_cast<QWidget *>(w.txtSV[i]), static_cast<QWidget *>(w.cmdSV[i])})
                QVERIFY2(closed.copy(inWindow(control)) == open.copy(inWindow(control)),
                         qPrintable(control->objectName()));
        }
        click(w.txtSV[1]);
        QCOMPARE(QApplication::focusWidget(), w.txtSV[1]);
        QTest::keyClick(window, Qt::Key_End);
        QTest::keyClick(window, Qt::Key_5);
        QCOMPARE(w.txtSV[1]->text(), QStringLiteral("-5"));
    }

    // A Send button closed on its own, while its set-point goes out, still greys as a closed
    // button does: only the closed panel keeps the look of what it holds.
    void aSendButtonClosedOnItsOwnStillGreys()
    {
        Harness h;
        FormTellavo1 &w = *h.w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        h.connectAndQuery();
        const QImage open = w.cmdSV[2]->grab().toImage();
        w.cmdSV[2]->setEnabled(false);
        QVERIFY(w.cmdSV[2]->grab().toImage() != open);
        w.cmdSV[2]->setEnabled(true);
        QVERIFY(w.cmdSV[2]->grab().toImage() == open);
    }

    // The help text's scroll bars wear the platform's colours, not the window's black.
    void helpScrollBarsWearThePlatformsColours()
    {
        Harness h;
        FormTellavo1 &w = *h.w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.cmdHelp_Click();
        const QImage panel = w.frmHelp->grab().toImage();
        const QPalette platform = QApplication::palette();
        for (QScrollBar *bar : {w.Text1->verticalScrollBar(), w.Text1->horizontalScrollBar()}) {
            const QRect r(bar->mapTo(w.frmHelp, QPoint(0, 0)), bar->size());
            QVERIFY(!r.isEmpty());
            const auto platformColour = [&](QColor c) {
                for (auto group : {QPalette::Active, QPalette::Disabled})
                    for (auto role : {QPalette::Window, QPalette::Button, QPalette::Base})
                        if (near(c, platform.color(group, role), 16))
                            return true;
                return false;
            };
            int platformLike = 0, all = 0;
            for (int x = r.left(); x <= r.right(); ++x)
                for (int y = r.top(); y <= r.bottom(); ++y, ++all)
                    platformLike += platformColour(panel.pixelColor(x, y)) ? 1 : 0;
            QVERIFY2(platformLike * 2 > all,
                     qPrintable(QStringLiteral("%1: %2 of %3 pixels in platform colours")
                                    .arg(bar->orientation() == Qt::Vertical ? "vertical" : "horizontal")
                                    .arg(platformLike)
                                    .arg(all)));
        }
    }

    void helpTextIsExact()
    {
        Harness h;
        QCOMPARE(h.w->Text1->toPlainText(),
                 QStringLiteral("- Set the COM port number\n"
                                "- Set Baud rate (9600).\n"
                                "- Set DevPass-password (not used in this application). \n"
                                "- Set Sample time (2-32000 sec.)\n"
                                "- Set proper ucApp name\n"
                                "- Add users labels 1-2\n"
                                "- More devices can be connected to different ports and copy the exe \n"
                                "version  under a different name \n"
                                "and use the various COM ports.\n"));
    }

    void panelsOpenCloseAndStack()
    {
        Harness h;
        FormTellavo1 &w = *h.w;
        w.show();
        w.StTimer->start();
        QTest::mouseClick(w.cmdSet, Qt::LeftButton);
        QVERIFY(w.frmSet->isVisible());
        QVERIFY(!w.StTimer->isActive());
        QVERIFY(w.Timer1->isActive()); // the search goes on while the panel is open

        w.txtSet1[2]->setText(QStringLiteral("19200")); // an edit that help must not disturb
        QTest::mouseClick(w.cmdHelp, Qt::LeftButton);
        QVERIFY(w.frmHelp->isVisible());
        QCOMPARE(w.childAt(w.frmSet->geometry().center()), w.Text1->viewport());
        QTest::mouseClick(w.cmdCloseHelp, Qt::LeftButton);
        QVERIFY(w.frmHelp->isHidden());
        QVERIFY(w.frmSet->isVisible());
        QCOMPARE(w.txtSet1[2]->text(), QStringLiteral("19200"));
    }

    void closingAsksAndOnlyYesCloses_data()
    {
        QTest::addColumn<QMessageBox::StandardButton>("answer");
        QTest::addColumn<bool>("closes");
        QTest::newRow("yes") << QMessageBox::Yes << true;
        QTest::newRow("no") << QMessageBox::No << false;
        QTest::newRow("cancel or escape") << QMessageBox::Cancel << false;
    }
    void closingAsksAndOnlyYesCloses()
    {
        QFETCH(QMessageBox::StandardButton, answer);
        QFETCH(bool, closes);
        Harness h;
        h.w->show();
        h.connectAndQuery();
        QVERIFY(h.port->open);
        h.exitAnswer = answer;
        QCOMPARE(h.w->close(), closes);
        QCOMPARE(h.exitAsked, 1);
        QCOMPARE(h.port->open, !closes);
        QCOMPARE(h.w->isVisible(), !closes);
        if (!closes)
            QVERIFY(h.w->StTimer->isActive()); // sampling goes on untouched
    }

    void closingWithoutAnOpenPortLeavesThePortAlone()
    {
        Harness h;
        h.exitAnswer = QMessageBox::Yes;
        h.port->calls.clear();
        QVERIFY(h.w->close());
        QCOMPARE(h.port->calls, QStringList{QStringLiteral("PortOpen?")});
    }

    void questionsLookAsTheUserExpects_data()
    {
        QTest::addColumn<bool>("exitQuestion");
        QTest::newRow("exit") << true;
        QTest::newRow("no response") << false;
    }
    void questionsLookAsTheUserExpects()
    {
        QFETCH(bool, exitQuestion);
        QMessageBox::StandardButton escaped = QMessageBox::NoButton;
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButton byDefault = QMessageBox::NoButton;
        QTimer::singleShot(0, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QVERIFY(box);
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            byDefault = box->standardButton(box->defaultButton());
            QTest::keyClick(box, Qt::Key_Escape);
            if (box->isVisible()) // Escape may not answer this one: answer Yes by hand
                box->button(QMessageBox::Yes)->click();
        });
        escaped =
            exitQuestion ? quorvane::window::askToExit(nullptr) : quorvane::window::askToContinue(nullptr);
        if (exitQuestion) {
            QCOMPARE(title, QStringLiteral("Exit Dialog"));
            QCOMPARE(text, QStringLiteral("Do you want to close/exit App ?"));
            QCOMPARE(icon, QMessageBox::Question);
            QCOMPARE(byDefault, QMessageBox::Yes);
            QCOMPARE(escaped, QMessageBox::Cancel);
        } else {
            QCOMPARE(title, QStringLiteral("MsgBox: NO RESPONSE - COMMUNICATION ERROR!"));
            QCOMPARE(text,
                     QStringLiteral("NO RESPONSE! Check connected hardware! Do you want to continue ?"));
            QCOMPARE(icon, QMessageBox::Critical);
            QCOMPARE(byDefault, QMessageBox::No);
            QCOMPARE(escaped, QMessageBox::Yes); // Escape did not end the program
        }
    }

    void statusAndIndicatorsShowTheirColours()
    {
        Harness h;
        FormTellavo1 &w = *h.w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QPoint statusCorner = w.lblStatus->geometry().topLeft() + QPoint(4, 4);
        h.port->open = true;
        h.port->receive("KVRT250\r");
        QCOMPARE(pixelAt(&w, statusCorner), QColor(0, 0xC0, 0));

        const auto shapeCentre = [&](Shape *s) { return s->mapTo(&w, s->rect().center()); };
        QCOMPARE(pixelAt(&w, shapeCentre(w.Shape1)), QColor(Qt::black)); // solid before any reply
        h.port->receive("PV02=1\rPV03=0\r");
        QCOMPARE(pixelAt(&w, shapeCentre(w.Shape1)), QColor(Qt::red));
        QCOMPARE(pixelAt(&w, shapeCentre(w.Shape2)), QColor(Qt::black));
        QCOMPARE(pixelAt(&w, w.Shape1->mapTo(&w, QPoint(0, 0))), QColor(0x80, 0x80, 0x80));

        h.port->receive("PV01=23.4\r");
        QCOMPARE(w.lblTemp[1]->text(), QStringLiteral("23.4"));
        const QImage value = w.lblTemp[1]->grab().toImage();
        bool redText = false;
        for (int x = 0; x < value.width() && !redText; ++x)
            for (int y = 0; y < value.height() && !redText; ++y)
                redText = value.pixelColor(x, y) == QColor(Qt::red);
        QVERIFY(redText);
    }

    // As the classic label: text from the top, centred across. A user's name of three lines keeps
    // its first two whole where it is drawn; a status text sits right under the border.
    void labelsShowTheirTextFromTheTop()
    {
        Harness h;
        FormTellavo1 &w = *h.w;
        w.frmTemp[1]->setEnabled(true); // as once the device is found
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        QLabel *name = w.lblTempName[1];
        const QFontMetrics nameMetrics(name->font());
        const int twoLines = nameMetrics.lineSpacing() * 2;
        QVERIFY(twoLines <= name->height() && twoLines + nameMetrics.height() > name->height());
        name->setText(QStringLiteral("First line\nSecond line\nThird line"));
        const QImage three = name->grab().toImage();
        name->setText(QStringLiteral("First line\nSecond line"));
        const QImage two = name->grab().toImage();
        QCOMPARE(three.copy(0, 0, three.width(), twoLines), two.copy(0, 0, two.width(), twoLines));
        const int nameInk = firstInkRow(three, Qt::white);
        QVERIFY2(nameInk >= 1 && nameInk <= nameMetrics.ascent() - nameMetrics.capHeight() + 1,
                 qPrintable(QString::number(nameInk)));

        w.lblStatus->setText(QStringLiteral("Found: KVRT250"));
        const QFontMetrics statusMetrics(w.lblStatus->font());
        const QImage status = w.lblStatus->grab().toImage();
        const int statusInk =
            firstInkRow(status, status.pixelColor(status.width() / 2, 2), 1, status.height() - 1);
        QVERIFY2(statusInk >= 1 && statusInk <= 1 + statusMetrics.ascent() - statusMetrics.capHeight() + 1,
                 qPrintable(QString::number(statusInk)));
    }

    // The window's labels keep their text laid out between paints; what they draw is what QLabel
    // draws with the same settings, pixel for pixel.
    void labelsPaintAsQLabelDoes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("alignment");
        QTest::addColumn<bool>("wrap");
        QTest::addColumn<bool>("framed");
        QTest::addColumn<int>("indent");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<double>("points");
        const int top = Qt::AlignTop | Qt::AlignHCenter;
        QTest::newRow("status") << "COM:1 Baud:9600 COM data: PV01=23.4" << top << false << true << 0 << true
                                << 9.75;
        QTest::newRow("value") << "23.4" << top << false << true << 0 << true << 24.0;
        QTest::newRow("empty") << "" << top << false << true << 0 << true << 9.75;
        QTest::newRow("name, wrapped")
            << "Temp.1 (C): THERMOSTAT 1" << top << true << false << 0 << true << 8.25;
        QTest::newRow("three lines, cut")
            << "First\nSecond line\nThird" << top << true << false << 0 << true << 8.25;
        QTest::newRow("too wide, cut") << "COM:1 Baud:9600 COM data: a line far wider than the label is"
                                       << top << false << true << 0 << true << 9.75;
        QTest::newRow("tab and CR") << "a\tb\rc  " << top << false << true << 0 << true << 9.75;
        QTest::newRow("centred both ways")
            << "PV01=23.4" << int(Qt::AlignCenter) << false << true << 0 << true << 9.75;
        QTest::newRow("wrapped, centred both ways")
            << "Hum.1 (%RH): HUMIDITIY 1" << int(Qt::AlignCenter) << true << false << 0 << true << 8.25;
        QTest::newRow("left, indented frame")
            << "Status:" << int(Qt::AlignLeft | Qt::AlignTop) << false << true << -1 << true << 9.75;
        QTest::newRow("disabled") << "-" << top << false << true << 0 << false << 24.0;
    }
    void labelsPaintAsQLabelDoes()
    {
        QFETCH(QString, text);
        QFETCH(int, alignment);
        QFETCH(bool, wrap);
        QFETCH(bool, framed);
        QFETCH(int, indent);
        QFETCH(bool, enabled);
        QFETCH(double, points);
        QWidget host;
        host.resize(240, 120);
        QLabel plain(&host);
        Label ours(QString(), &host);
        for (QLabel *l : {&plain, static_cast<QLabel *>(&ours)}) {
            l->setTextFormat(Qt::PlainText);
            l->setText(text);
            l->setAlignment(Qt::Alignment(alignment));
            l->setWordWrap(wrap);
            if (framed)
                l->setFrameStyle(QFrame::Box | QFrame::Plain);
            l->setIndent(indent);
            l->setFont(quorvane::window::arial(points, wrap));
            QPalette pal = l->palette();
            pal.setColor(QPalette::Window, Qt::black);
            pal.setColor(QPalette::WindowText, Qt::red);
            l->setPalette(pal);
            l->setAutoFillBackground(true);
            l->setEnabled(enabled);
            l->resize(113, 43);
        }
        ours.move(0, 60);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        const QImage expected = plain.grab().toImage();
        QCOMPARE(ours.grab().toImage(), expected);
        // And again after a change of text, from the layout made for it.
        plain.setText(text + QStringLiteral(" 1"));
        ours.setText(text + QStringLiteral(" 1"));
        QCOMPARE(ours.grab().toImage(), plain.grab().toImage());
    }

    void deviceTextIsNeverMarkup()
    {
        Harness h;
        h.port->open = true;
        h.port->receive("<b>x</b><img src=y>\r");
        QVERIFY(h.w->lblStatus->text().endsWith(QStringLiteral("<b>x</b><img src=y>")));
        QCOMPARE(h.w->lblStatus->textFormat(), Qt::PlainText);
        QCOMPARE(h.w->lblTempName[1]->textFormat(), Qt::PlainText);
        QCOMPARE(h.w->lblDevCode->textFormat(), Qt::PlainText);
    }
};

QTEST_MAIN(TestWindow)
#include "tst_window.moc"

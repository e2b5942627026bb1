// Received lines on the window: the status line, the identity line and the value table.
#include "harness.h"
#include "window/controls.h"

#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QtTest>

using quorvane::window::bgr;

class TestReplies : public QObject {
    Q_OBJECT

    static void received(Harness &h, const QByteArray &bytes)
    {
        h.port->open = true;
        h.port->receive(bytes);
    }

private slots:
    void everyLineShowsOnTheStatusLine()
    {
        Harness h;
        received(h, "hello world\r\n");
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("COM:1 Baud:9600 COM data: hello world"));
        QCOMPARE(h.w->statusColour(), bgr(quorvane::window::LightGreen));
    }

    void linesArriveWhateverTheChunksAndEndings_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QString>("status");
        QTest::newRow("split over events") << QList<QByteArray>{"PV", "01=25", ".3\r\n"} << "25.3";
        QTest::newRow("LF CR") << QList<QByteArray>{"PV01=7\n\r"} << "7";
        QTest::newRow("LF inside") << QList<QByteArray>{"PV0\n1=5\r"} << "5";
        QTest::newRow("one byte per event") << QList<QByteArray>{"P", "V", "0", "1", "=", "9", "\r"} << "9";
    }
    void linesArriveWhateverTheChunksAndEndings()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QString, status);
        Harness h;
        h.port->inputLen = 1; // the port hands over one character per read, as the window sets it
        for (const QByteArray &c : chunks)
            received(h, c);
        QCOMPARE(h.w->lblTemp[1]->text(), status);
        QVERIFY(h.port->inBuffer.isEmpty());
    }

    void emptyLinesChangeNothing()
    {
        Harness h;
        received(h, "\r\r\r\n\r");
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("wait..."));
        QCOMPARE(h.w->statusColour(), bgr(quorvane::window::LightYellow));
    }

    void otherEventsThanReceiveAreIgnored()
    {
        Harness h;
        h.port->inBuffer = "PV01=5\r";
        h.port->comm = 1008; // not a receive event
        emit h.port->onComm();
        QCOMPARE(h.w->lblTemp[1]->text(), QStringLiteral("-"));
    }

    void valueLinesGoToTheirSlotAndControl_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("slot");
        QTest::addColumn<float>("value");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("shown");
        QTest::newRow("temperature") << QByteArray("PV01=23.4") << 1 << 23.4f << "lblTemp(1)"
                                     << "23.4";
        QTest::newRow("humidity") << QByteArray("PV04=45.6") << 4 << 45.6f << "lblTemp(2)"
                                  << "45.6";
        QTest::newRow("temp lo") << QByteArray("SV01=18") << 2 << 18.f << "txtSV(1)"
                                 << "18";
        QTest::newRow("temp hi") << QByteArray("SV02=25") << 3 << 25.f << "txtSV(2)"
                                 << "25";
        QTest::newRow("hum lo") << QByteArray("SV03=40") << 5 << 40.f << "txtSV(3)"
                                << "40";
        QTest::newRow("hum hi") << QByteArray("SV04=60") << 6 << 60.f << "txtSV(4)"
                                << "60";
        QTest::newRow("empty value") << QByteArray("PV01=") << 1 << 0.f << "lblTemp(1)"
                                     << "0";
        QTest::newRow("comma ends number") << QByteArray("PV01=25,3") << 1 << 25.f << "lblTemp(1)"
                                           << "25";
        QTest::newRow("blanks and exponent") << QByteArray("PV01= -1.5E1") << 1 << -15.f << "lblTemp(1)"
                                             << "-15";
        QTest::newRow("blank inside") << QByteArray("PV01=2 5") << 1 << 25.f << "lblTemp(1)"
                                      << "25";
        QTest::newRow("stored value shown") << QByteArray("PV01=23.40000") << 1 << 23.4f << "lblTemp(1)"
                                            << "23.4";
        QTest::newRow("eight digits") << QByteArray("SV01=1.23456789") << 2 << 1.23456789f << "txtSV(1)"
                                      << "1.234568";
    }
    void valueLinesGoToTheirSlotAndControl()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, slot);
        QFETCH(float, value);
        QFETCH(QString, control);
        QFETCH(QString, shown);
        Harness h;
        received(h, line + "\r");
        QCOMPARE(h.w->Readings[slot], value);
        QWidget *c = h.w->findChild<QWidget *>(control);
        const QString text = qobject_cast<QLabel *>(c) ? qobject_cast<QLabel *>(c)->text()
                                                       : qobject_cast<QLineEdit *>(c)->text();
        QCOMPARE(text, shown);
        QVERIFY(h.w->lblStatus->text().endsWith(QString::fromLatin1(line)));
    }

    void valuesAreShownWithTheUsersDecimalSeparator()
    {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        Harness h;
        received(h, "PV01=25.5\rSV02=-0.5\r");
        QLocale::setDefault(QLocale::c());
        QCOMPARE(h.w->lblTemp[1]->text(), QStringLiteral("25,5"));
        QCOMPARE(h.w->txtSV[2]->text(), QStringLiteral("-0,5"));
        QCOMPARE(h.w->Readings[1], 25.5f);
    }

    void linesThatAreNotValues_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("lower case prefix") << QByteArray("pv01=25");
        QTest::newRow("short prefix") << QByteArray("PV1=1");
        QTest::newRow("shorter than five") << QByteArray("PV0");
    }
    void linesThatAreNotValues()
    {
        QFETCH(QByteArray, line);
        Harness h;
        received(h, line + "\r");
        QCOMPARE(h.w->Readings, (std::array<float, 7>{}));
        QCOMPARE(h.w->lblTemp[1]->text(), QStringLiteral("-"));
        QVERIFY(h.w->lblStatus->text().endsWith(QString::fromLatin1(line)));
    }

    void indicatorsTakeRoundedFillStyles_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("style");
        QTest::addColumn<bool>("fails");
        QTest::newRow("1 red") << QByteArray("1") << 1 << false;
        QTest::newRow("0 black") << QByteArray("0") << 0 << false;
        QTest::newRow("0.5 to even") << QByteArray("0.5") << 0 << false;
        QTest::newRow("1.5 to even") << QByteArray("1.5") << 2 << false;
        QTest::newRow("2.5 to even") << QByteArray("2.5") << 2 << false;
        QTest::newRow("7") << QByteArray("7") << 7 << false;
        QTest::newRow("8 refused") << QByteArray("8") << 3 << true;
        QTest::newRow("-1 refused") << QByteArray("-1") << 3 << true;
        QTest::newRow("40000 beyond 16 bits") << QByteArray("40000") << 3 << true;
    }
    void indicatorsTakeRoundedFillStyles()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, style);
        QFETCH(bool, fails);
        Harness h;
        received(h, "PV03=3\r"); // a known look to keep on failure
        received(h, "PV03=" + value + "\r");
        QCOMPARE(h.w->Shape2->fillStyle(), style);
        QCOMPARE(h.w->Readings[0], value.toFloat()); // the slot is written before the shape refuses
        QCOMPARE(h.w->lblStatus->text() == QStringLiteral("???"), fails);
        QCOMPARE(h.w->statusColour(), bgr(quorvane::window::LightGreen));
    }

    void slotZeroHoldsTheLastOutputWhileEachIndicatorKeepsItsOwn()
    {
        Harness h;
        received(h, "PV02=1\rPV03=0\r");
        QCOMPARE(h.w->Readings[0], 0.f);
        QCOMPARE(h.w->Shape1->fillStyle(), 1);
        QCOMPARE(h.w->Shape2->fillStyle(), 0);
        received(h, "PV05=4\rPV06=6\r");
        QCOMPARE(h.w->Shape3->fillStyle(), 4);
        QCOMPARE(h.w->Shape4->fillStyle(), 6);
    }

    void valueBeyondSingleRangeKeepsTheSlot()
    {
        Harness h;
        received(h, "PV01=20\rPV01=1e39\r");
        QCOMPARE(h.w->Readings[1], 20.f);
        QCOMPARE(h.w->lblTemp[1]->text(), QStringLiteral("20"));
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("???"));
    }

    void overlongLineFailsBeforeIdentityAndValues()
    {
        Harness h;
        h.w->Settings.UcApp = QString(32768, QLatin1Char('P'));
        received(h, "PV01=5" + QByteArray(32762, '0') + "\r");
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("???"));
        QCOMPARE(h.w->Readings[1], 0.f);
        QCOMPARE(h.w->statusColour(), bgr(quorvane::window::LightGreen));
        received(h, "PV01=6\r"); // the next line is handled normally
        QCOMPARE(h.w->Readings[1], 6.f);
    }

    void identityLineFindsTheDevice()
    {
        Harness h;
        h.w->TimerCom->start();
        received(h, "KVRT250\r\n");
        FormTellavo1 &w = *h.w;
        QCOMPARE(w.lblDevCode->text(), QStringLiteral("Quorvane: uc=KVRT250  pc=Monitor1"));
        QCOMPARE(w.lblStatus->text(), QStringLiteral("Found: KVRT250"));
        QCOMPARE(w.statusColour(), bgr(quorvane::window::Green));
        QVERIFY(!w.Timer1->isActive());
        QVERIFY(!w.TimerCom->isActive());
        QVERIFY(w.Timer2->isActive());
        QCOMPARE(w.PollStep, 0);
    }

    void nearMissesAreNotTheIdentity_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("trailing blank") << QByteArray("KVRT250 ");
        QTest::newRow("letter case") << QByteArray("kvrt250");
        QTest::newRow("leading blank") << QByteArray(" KVRT250");
    }
    void nearMissesAreNotTheIdentity()
    {
        QFETCH(QByteArray, line);
        Harness h;
        received(h, line + "\r");
        QVERIFY(h.w->Timer1->isActive());
        QVERIFY(!h.w->Timer2->isActive());
        QCOMPARE(h.w->lblDevCode->text(), QStringLiteral("???"));
    }

    void identityThatIsAlsoAValueDoesBoth()
    {
        Harness h;
        h.w->Settings.UcApp = QStringLiteral("PV01=3");
        received(h, "PV01=3\r");
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("Found: PV01=3"));
        QCOMPARE(h.w->lblTemp[1]->text(), QStringLiteral("3"));
    }

    // One receive event sets each control once, with what its last line left: the same as the
    // lines handled one by one, whatever mix of values, failures and the identity it carries.
    void manyLinesInOneEventEndAsLineByLine_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("values") << QByteArray("PV01=1\r\nPV04=2\r\nPV01=3.5\r\nSV02=7\r\nSV02=8\r\n");
        QTest::newRow("a failure last") << QByteArray("PV01=1\r\nPV01=1e99\r\n");
        QTest::newRow("a failure, then a line") << QByteArray("PV02=9\r\nPV01=2\r\nhello\r\n");
        QTest::newRow("identity among values") << QByteArray("PV01=4\r\nKVRT250\r\nPV04=5\r\n");
        QTest::newRow("identity last") << QByteArray("PV01=4\r\nKVRT250\r\n");
    }
    void manyLinesInOneEventEndAsLineByLine()
    {
        QFETCH(QByteArray, bytes);
        Harness once, byLine;
        received(once, bytes);
        for (const QByteArray &line : bytes.split('\n'))
            if (!line.isEmpty())
                byLine.w->HandleReply(QString::fromLatin1(line.chopped(1)));
        auto *a = once.w.get(), *b = byLine.w.get();
        QCOMPARE(a->lblStatus->text(), b->lblStatus->text());
        QCOMPARE(a->statusColour(), b->statusColour());
        QCOMPARE(a->lblDevCode->text(), b->lblDevCode->text());
        for (int i = 1; i <= 4; ++i) {
            QCOMPARE(a->lblTemp[i]->text(), b->lblTemp[i]->text());
            QCOMPARE(a->txtSV[i]->text(), b->txtSV[i]->text());
        }
        QCOMPARE(a->Shape1->fillStyle(), b->Shape1->fillStyle());
        QCOMPARE(a->Readings, b->Readings);
        QCOMPARE(a->Timer2->isActive(), b->Timer2->isActive());
    }

    void partialLineSurvivesAReconnect()
    {
        Harness h;
        received(h, "PV0");
        h.port->open = false;
        h.port->open = true;
        received(h, "1=4\r");
        QCOMPARE(h.w->lblTemp[1]->text(), QStringLiteral("4"));
    }
};

QTEST_MAIN(TestReplies)
#include "tst_replies.moc"

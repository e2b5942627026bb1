// Finding the device: retries, the watchdog, port errors and the order of port operations.
#include "harness.h"
#include "window/controls.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QtTest>

using quorvane::window::bgr;
using namespace quorvane::window;

class TestConnection : public QObject {
    Q_OBJECT
private slots:
    void pressOpensConfiguresAndAsksInOrder()
    {
        Harness h;
        h.port->calls.clear();
        h.w->Timer1_Timer();
        QCOMPARE(h.port->calls,
                 (QStringList{"Settings=9600,n,8,1", "Handshaking=0", "PortOpen?", "PortOpen=1",
                              "DTREnable=0", "RTSEnable=0", "RThreshold=1", "InputLen=1", "Output=I?\r"}));
        QCOMPARE(h.port->written, QByteArray("I?\r"));
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("Searching for uc code..."));
        QCOMPARE(h.w->statusColour(), bgr(LightYellow));
        QVERIFY(h.w->TimerCom->isActive());
        QVERIFY(h.w->Timer1->isActive());
    }

    void deviceAnsweringIsFoundWithOneQuery()
    {
        Harness h;
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("wait..."));
        QVERIFY(h.port->written.isEmpty());
        h.w->Timer1_Timer();
        h.port->receive("KVRT250\r\n");
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("Found: KVRT250"));
        QVERIFY(!h.w->Timer1->isActive());
        QVERIFY(!h.w->TimerCom->isActive());
        QCOMPARE(h.port->commands(), QStringList{"I?"});
    }

    void silentDeviceIsAskedAgainAndOpenedOnce()
    {
        Harness h;
        for (int press = 0; press < 4; ++press) {
            h.w->Timer1_Timer();
            QCOMPARE(h.w->lblStatus->text(), QStringLiteral("Searching for uc code..."));
            if (press == 1) {
                h.w->TimerCom_Timer();
                QCOMPARE(h.w->lblStatus->text(), QStringLiteral("No response!"));
                QCOMPARE(h.w->statusColour(), bgr(LightRed));
                QVERIFY(!h.w->TimerCom->isActive());
                QVERIFY(h.port->open);
            }
        }
        QCOMPARE(h.port->commands(), QStringList(4, QStringLiteral("I?")));
        QCOMPARE(h.port->callsOf("PortOpen=").size(), 1);
        // every press reapplies the line settings and thresholds to the open port
        QCOMPARE(h.port->callsOf("Settings=").size(), 1 + 4);
        QCOMPARE(h.port->callsOf("RThreshold=").size(), 4);
    }

    void watchdogCountdownIsNotRestartedByPresses()
    {
        Harness h;
        h.w->Timer1_Timer();
        const int remaining = h.w->TimerCom->remainingTime();
        QTest::qWait(30);
        h.w->Timer1_Timer();
        QVERIFY(h.w->TimerCom->remainingTime() < remaining);
    }

    void portErrorsShowTheirText_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("text");
        QTest::newRow("invalid port") << 8002 << "Invalid Port Number!";
        QTest::newRow("already open") << 8005 << "Port already open!";
        QTest::newRow("other") << 8010 << "COM Port comm-error! 8010";
    }
    void portErrorsShowTheirText()
    {
        QFETCH(int, number);
        QFETCH(QString, text);
        Harness h;
        h.port->failures.insert(QStringLiteral("PortOpen"), number);
        for (int press = 0; press < 2; ++press) {
            h.w->Timer1_Timer();
            QCOMPARE(h.w->lblStatus->text(), text);
            QCOMPARE(h.w->statusColour(), bgr(LightRed));
        }
        QVERIFY(h.port->written.isEmpty());
        QVERIFY(h.w->Timer1->isActive());
        QVERIFY(h.w->TimerCom->isActive()); // armed before the open failed
        h.w->TimerCom_Timer();
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("No response!"));
    }

    void wrongCodeKeepsTheSearchGoing()
    {
        Harness h;
        h.w->Timer1_Timer();
        h.port->receive("OTHER9\r\n");
        QCOMPARE(h.w->statusColour(), bgr(LightGreen));
        QVERIFY(!h.w->TimerCom->isActive());
        QVERIFY(h.w->Timer1->isActive());
        h.w->Timer1_Timer();
        QCOMPARE(h.port->commands(), (QStringList{"I?", "I?"}));
    }

    void savingDuringTheSearchRestartsItWithTheNewValues()
    {
        Harness h;
        h.w->Timer1_Timer();
        QVERIFY(h.port->open);
        h.w->cmdSet_Click();
        h.w->txtSet1[1]->setText(QStringLiteral("3"));
        h.w->txtSet1[2]->setText(QStringLiteral("19200"));
        h.port->calls.clear();
        h.w->cmdExit_Click();
        QVERIFY(!h.port->open);
        QCOMPARE(h.port->calls.mid(0, 4),
                 (QStringList{"PortOpen?", "PortOpen=0", "CommPort=3", "Settings=19200,N,8,1"}));
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("wait..."));
        QVERIFY(h.w->Timer1->isActive());
        QVERIFY(h.w->frmSet->isHidden());
        h.w->Timer1_Timer();
        QCOMPARE(h.port->commPortNumber, 3);
        QCOMPARE(h.port->settingsText, QStringLiteral("19200,n,8,1"));
        QVERIFY(h.port->open);
    }
};

QTEST_MAIN(TestConnection)
#include "tst_connection.moc"

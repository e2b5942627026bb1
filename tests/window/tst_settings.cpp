// The settings file as the window loads and saves it.
#include "harness.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QtTest>

namespace {
const QByteArray DefaultFile = "1,\"9600\",\"-\",15,\"KVRT250\",0\r\n"
                               "\"Temp.1 (C): THERMOSTAT 1\",\"Hum.1 (%RH): HUMIDITIY 1\",\"MyLabel3:\",\"MyLabel4:\"\r\n";

QStringList panel(const FormTellavo1 &w)
{
    QStringList out;
    for (int i = 1; i <= 5; ++i)
        out << w.txtSet1[i]->text();
    return out;
}
} // namespace

class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void firstStartShowsDefaultsAndCreatesNoFile()
    {
        Harness h(QByteArray(), QStringLiteral("Monitor1"));
        QCOMPARE(panel(*h.w), (QStringList{"1", "9600", "-", "15", "KVRT250"}));
        QCOMPARE(h.w->lblTempName[2]->text(), QStringLiteral("Hum.1 (%RH): HUMIDITIY 1"));
        QCOMPARE(h.w->txtTempName[3]->text(), QStringLiteral("MyLabel3:"));
        QVERIFY(!h.w->Chk1->isChecked());
        QCOMPARE(h.port->calls.mid(0, 2), (QStringList{"CommPort=1", "Settings=9600,N,8,1"}));
        QVERIFY(!QFileInfo::exists(h.path("Monitor1.ini")));
        QCOMPARE(h.w->SettingsPath, h.path("Monitor1.ini"));
    }

    void saveWithoutChangesWritesTheDefaultFile()
    {
        Harness h;
        h.w->cmdSet_Click();
        h.w->cmdExit_Click();
        QCOMPARE(h.file("Monitor1.ini"), DefaultFile);
        QVERIFY(h.problems.isEmpty());
        QVERIFY(h.w->frmSet->isHidden());
    }

    void fileIsLoadedIntoPanelLabelsAndPort()
    {
        Harness h("4,\"19200\",\"pw\",30,\"ABC1\",1\r\n\"T, inside\",\"\",\"three\",\"four\"\r\n");
        QCOMPARE(panel(*h.w), (QStringList{"4", "19200", "pw", "30", "ABC1"}));
        QCOMPARE(h.w->lblTempName[1]->text(), QStringLiteral("T, inside"));
        QCOMPARE(h.w->lblTempName[2]->text(), QString());
        QCOMPARE(h.w->lblTempName[4]->text(), QStringLiteral("four"));
        QVERIFY(h.w->Chk1->isChecked());
        QCOMPARE(h.port->commPortNumber, 4);
        QCOMPARE(h.port->settingsText, QStringLiteral("19200,N,8,1"));
        // and a save writes back exactly what was read
        h.w->cmdExit_Click();
        QCOMPARE(h.file("Monitor1.ini"),
                 QByteArray("4,\"19200\",\"pw\",30,\"ABC1\",1\r\n\"T, inside\",\"\",\"three\",\"four\"\r\n"));
    }

    void failedLoadsFallBackToDefaultsKeepingTheCodeAsFarAsRead_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("ucApp");
        QTest::newRow("only line 1") << QByteArray("5,\"4800\",\"x\",20,\"ONLY1\",1\r\n") << "ONLY1";
        QTest::newRow("short line 2") << QByteArray("5,\"4800\",\"x\",20,\"SHORT\",1\r\n\"a\",\"b\"\r\n") << "SHORT";
        QTest::newRow("port out of range") << QByteArray("40000,\"4800\",\"x\",20,\"P\",1\r\n\"a\",\"b\",\"c\",\"d\"\r\n") << "KVRT250";
        QTest::newRow("flag out of range") << QByteArray("5,\"4800\",\"x\",20,\"F\",40000\r\n\"a\",\"b\",\"c\",\"d\"\r\n") << "F";
        QTest::newRow("port refused") << QByteArray("0,\"4800\",\"x\",20,\"R\",1\r\n\"a\",\"b\",\"c\",\"d\"\r\n") << "R";
        QTest::newRow("baud refused") << QByteArray("5,\"fast\",\"x\",20,\"B\",1\r\n\"a\",\"b\",\"c\",\"d\"\r\n") << "B";
        QTest::newRow("empty file") << QByteArray("") << "KVRT250";
    }
    void failedLoadsFallBackToDefaultsKeepingTheCodeAsFarAsRead()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, ucApp);
        Harness h(content);
        QCOMPARE(panel(*h.w), (QStringList{"1", "9600", "-", "15", ucApp}));
        QCOMPARE(h.w->lblTempName[1]->text(), QStringLiteral("Temp.1 (C): THERMOSTAT 1"));
        QVERIFY(!h.w->Chk1->isChecked());
        QCOMPARE(h.w->Settings.LogFlag, 0);
        QCOMPARE(h.port->commPortNumber, 1);
        QCOMPARE(h.port->settingsText, QStringLiteral("9600,N,8,1"));
        QCOMPARE(h.file("Monitor1.ini"), content); // a failed load never writes
    }

    void logFlagOtherThanOneLeavesTheBoxUnticked()
    {
        Harness h("1,\"9600\",\"-\",15,\"KVRT250\",2\r\n\"a\",\"b\",\"c\",\"d\"\r\n");
        QVERIFY(!h.w->Chk1->isChecked());
        QCOMPARE(h.w->Settings.LogFlag, 2);
        h.w->cmdExit_Click();
        QVERIFY(h.file("Monitor1.ini").startsWith("1,\"9600\",\"-\",15,\"KVRT250\",0\r\n"));
    }

    void sampleTimeIsRaisedToTwoOnSaveOnly_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("saved");
        QTest::newRow("0") << "0" << 2;
        QTest::newRow("1") << "1" << 2;
        QTest::newRow("-5") << "-5" << 2;
        QTest::newRow("2") << "2" << 2;
        QTest::newRow("32000") << "32000" << 32000;
        QTest::newRow("32767") << "32767" << 32767;
    }
    void sampleTimeIsRaisedToTwoOnSaveOnly()
    {
        QFETCH(QString, typed);
        QFETCH(int, saved);
        Harness h;
        h.w->txtSet1[4]->setText(typed);
        h.w->cmdExit_Click();
        QCOMPARE(int(h.w->Settings.STime), saved);
        QCOMPARE(h.w->txtSet1[4]->text(), QString::number(saved));
        QVERIFY(h.file("Monitor1.ini").startsWith("1,\"9600\",\"-\"," + QByteArray::number(saved) + ","));
    }

    void hiddenLabelsTravelThroughLoadAndSave()
    {
        const QByteArray content = "1,\"9600\",\"-\",15,\"KVRT250\",0\r\n\"a\",\"b\",\"hidden 3\",\"hidden 4\"\r\n";
        Harness h(content);
        h.w->txtTempName[1]->setText(QStringLiteral("new 1"));
        h.w->cmdExit_Click();
        QCOMPARE(h.file("Monitor1.ini"),
                 QByteArray("1,\"9600\",\"-\",15,\"KVRT250\",0\r\n\"new 1\",\"b\",\"hidden 3\",\"hidden 4\"\r\n"));
        QCOMPARE(h.w->lblTempName[1]->text(), QStringLiteral("new 1"));
    }

    void wrongNumbersAreReportedAndChangeNothing_data()
    {
        QTest::addColumn<int>("box");
        QTest::addColumn<QString>("typed");
        QTest::newRow("port letters") << 1 << "abc";
        QTest::newRow("port too big") << 1 << "40000";
        QTest::newRow("port empty") << 1 << "";
        QTest::newRow("sample time letters") << 4 << "ten";
        QTest::newRow("sample time too big") << 4 << "99999";
    }
    void wrongNumbersAreReportedAndChangeNothing()
    {
        QFETCH(int, box);
        QFETCH(QString, typed);
        Harness h(DefaultFile);
        h.connectAndQuery();
        h.w->cmdSet_Click();
        h.w->txtSet1[2]->setText(QStringLiteral("4800"));
        h.w->txtSet1[box]->setText(typed);
        h.w->cmdExit_Click();
        QCOMPARE(h.problems.size(), 1);
        QVERIFY(h.problems.first().contains(box == 1 ? QStringLiteral("COM port") : QStringLiteral("STime")));
        QVERIFY(!h.w->frmSet->isHidden());
        QCOMPARE(h.w->txtSet1[box]->text(), typed); // left for the user to correct
        QCOMPARE(h.w->Settings.Baud, QStringLiteral("9600"));
        QCOMPARE(h.file("Monitor1.ini"), DefaultFile);
        QVERIFY(h.port->open);
    }

    void unwritableFileIsReportedAndKeepsThePanel()
    {
        Harness h(DefaultFile);
        QFile::remove(h.path("Monitor1.ini"));
        QDir().mkpath(h.path("Monitor1.ini")); // a folder where the file should be: no write can succeed
        h.w->txtSet1[2]->setText(QStringLiteral("4800"));
        h.w->cmdSet_Click();
        h.w->cmdExit_Click();
        QCOMPARE(h.problems.size(), 1);
        QVERIFY(h.problems.first().contains(QStringLiteral("Monitor1.ini")));
        QVERIFY(!h.w->frmSet->isHidden());
        QCOMPARE(h.w->Settings.Baud, QStringLiteral("9600"));
    }

    void saveReplacesTheFileWhole()
    {
        Harness h(DefaultFile);
        h.w->txtSet1[5]->setText(QStringLiteral("NEWCODE"));
        h.w->cmdExit_Click();
        QVERIFY(h.file("Monitor1.ini").contains("\"NEWCODE\""));
        QCOMPARE(QDir(h.dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Monitor1.ini"});
        QCOMPARE(h.w->Settings.UcApp, QStringLiteral("NEWCODE"));
    }
};

QTEST_MAIN(TestSettings)
#include "tst_settings.moc"

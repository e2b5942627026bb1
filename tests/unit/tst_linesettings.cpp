// Line settings texts as the window stores them in its settings file and hands to the port.

#include "link/serialport.h"
#include "settings/settingsfile.h"
#include "support/compare.h"

#include <QTest>

using namespace quorvane;

class TestLineSettings : public QObject {
    Q_OBJECT

private slots:
    void acceptsUsableTexts_data();
    void acceptsUsableTexts();
    void refusesOtherTexts_data();
    void refusesOtherTexts();
    void baudTextsAsTheSettingsPanelSavesThem_data();
    void baudTextsAsTheSettingsPanelSavesThem();
};

void TestLineSettings::acceptsUsableTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("baud");
    QTest::addColumn<char>("parity");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("stopBits");

    QTest::newRow("usual") << "9600,N,8,1" << 9600 << 'N' << 8 << 1;
    QTest::newRow("lower-case parity") << "9600,n,8,1" << 9600 << 'N' << 8 << 1;
    QTest::newRow("even, seven, two") << "19200,E,7,2" << 19200 << 'E' << 7 << 2;
    QTest::newRow("odd") << "4800,o,8,1" << 4800 << 'O' << 8 << 1;
    QTest::newRow("one and a half stop bits") << "1200,M,5,1.5" << 1200 << 'M' << 5 << 3;
}

void TestLineSettings::acceptsUsableTexts()
{
    QFETCH(QString, text);
    QFETCH(int, baud);
    QFETCH(char, parity);
    QFETCH(int, dataBits);
    QFETCH(int, stopBits);

    const link::LineSettings s = link::parseLineSettings(text);
    QCOMPARE(s.baud, baud);
    QCOMPARE(s.parity, parity);
    QCOMPARE(s.dataBits, dataBits);
    QCOMPARE(s.stopBits, stopBits);
}

void TestLineSettings::refusesOtherTexts_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << "";
    QTest::newRow("letters") << "abc";
    QTest::newRow("baud only") << "9600";
    QTest::newRow("one field short") << "9600,N,8";
    QTest::newRow("one field too many") << "9600,N,8,1,1";
    QTest::newRow("unknown parity") << "9600,X,8,1";
    QTest::newRow("two-letter parity") << "9600,NE,8,1";
    QTest::newRow("zero baud") << "0,N,8,1";
    QTest::newRow("negative baud") << "-9600,N,8,1";
    QTest::newRow("baud not a number") << "fast,N,8,1";
    QTest::newRow("nine data bits") << "9600,N,9,1";
    QTest::newRow("four data bits") << "9600,N,4,1";
    QTest::newRow("three stop bits") << "9600,N,8,3";
    QTest::newRow("no stop bits") << "9600,N,8,";
}

void TestLineSettings::refusesOtherTexts()
{
    QFETCH(QString, text);
    try {
        (void)link::parseLineSettings(text);
        QFAIL("accepted");
    } catch (const link::PortError &e) {
        QCOMPARE(e.number(), 380);
    }
}

// The settings file holds only the baud; the port gets it with the rest of the line fixed, and
// SAVE-CLOSE refuses a baud text this refuses, so that the file never holds one.
void TestLineSettings::baudTextsAsTheSettingsPanelSavesThem_data()
{
    QTest::addColumn<QString>("baud");
    QTest::addColumn<bool>("usable");
    QTest::newRow("9600") << "9600" << true;
    QTest::newRow("blanks around") << " 19200 " << true;
    QTest::newRow("letters") << "abc" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("parity typed too") << "9600,E" << false;
    QTest::newRow("whole line typed") << "9600,N,8,1" << false;
    QTest::newRow("decimal") << "9600.5" << false;
}

void TestLineSettings::baudTextsAsTheSettingsPanelSavesThem()
{
    QFETCH(QString, baud);
    QFETCH(bool, usable);
    const QString line = settings::lineSettingsFor(baud);
    QCOMPARE(line, baud + QStringLiteral(",N,8,1"));
    bool accepted = true;
    try {
        (void)link::parseLineSettings(line);
    } catch (const link::PortError &) {
        accepted = false;
    }
    QCOMPARE(accepted, usable);
}

QTEST_GUILESS_MAIN(TestLineSettings)
#include "tst_linesettings.moc"

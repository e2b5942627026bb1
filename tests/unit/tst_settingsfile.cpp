// The settings file: exact bytes out, tolerant reading in, and the rules for what a failed
// read still hands back.

#include "settings/settingsfile.h"
#include "support/compare.h"

#include <QRandomGenerator>
#include <QTest>

using namespace quorvane;
using settings::Settings;

using OptString = std::optional<QString>;
Q_DECLARE_METATYPE(Settings)
Q_DECLARE_METATYPE(OptString)

namespace {

const QByteArray defaultsFile = "1,\"9600\",\"-\",15,\"KVRT250\",0\r\n"
                                "\"Temp.1 (C): THERMOSTAT 1\",\"Hum.1 (%RH): HUMIDITIY 1\","
                                "\"MyLabel3:\",\"MyLabel4:\"\r\n";

const QByteArray defaultsLine1 = "1,\"9600\",\"-\",15,\"KVRT250\",0\r\n";

// Texts that are hard on a comma-and-quote format, and integers at their limits.
Settings awkward()
{
    Settings s;
    s.ComPort = -1;
    s.Baud = QString();
    s.DevPass = QStringLiteral(" a, b ");
    s.STime = -32768;
    s.UcApp = QStringLiteral("Ünï 湿度");
    s.LogFlag = 32767;
    s.MyLabel = {QString(), QStringLiteral("Temp, 1 (°C)"), QStringLiteral("  lead"),
                 QStringLiteral("trail  ")};
    return s;
}

} // namespace

// Field by field, so a failure names the field.
#define COMPARE_SETTINGS(actual, expected)                                                                   \
    do {                                                                                                     \
        const Settings &a_ = (actual);                                                                       \
        const Settings &e_ = (expected);                                                                     \
        QCOMPARE(a_.ComPort, e_.ComPort);                                                                    \
        QCOMPARE(a_.Baud, e_.Baud);                                                                          \
        QCOMPARE(a_.DevPass, e_.DevPass);                                                                    \
        QCOMPARE(a_.STime, e_.STime);                                                                        \
        QCOMPARE(a_.UcApp, e_.UcApp);                                                                        \
        QCOMPARE(a_.LogFlag, e_.LogFlag);                                                                    \
        for (std::size_t i_ = 0; i_ < e_.MyLabel.size(); ++i_)                                               \
            QCOMPARE(a_.MyLabel[i_], e_.MyLabel[i_]);                                                        \
    } while (false)

class TestSettingsFile : public QObject {
    Q_OBJECT

private slots:
    void writesExactBytes_data();
    void writesExactBytes();
    void readsBackWhatItWrote_data();
    void readsBackWhatItWrote();
    void toleratesOtherLayouts_data();
    void toleratesOtherLayouts();
    void refusesIncompleteOrBadFiles_data();
    void refusesIncompleteOrBadFiles();
    void survivesHostileContent_data();
    void survivesHostileContent();
};

void TestSettingsFile::writesExactBytes_data()
{
    QTest::addColumn<Settings>("settings");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("defaults") << Settings{} << defaultsFile;
    QTest::newRow("awkward texts and limits")
        << awkward()
        << QByteArray("-1,\"\",\" a, b \",-32768,\"\xc3\x9cn\xc3\xaf \xe6\xb9\xbf\xe5\xba\xa6\",32767\r\n"
                      "\"\",\"Temp, 1 (\xc2\xb0"
                      "C)\",\"  lead\",\"trail  \"\r\n");
}

void TestSettingsFile::writesExactBytes()
{
    QFETCH(Settings, settings);
    QFETCH(QByteArray, bytes);
    QCOMPARE(settings::writeSettings(settings), bytes);
}

void TestSettingsFile::readsBackWhatItWrote_data()
{
    QTest::addColumn<Settings>("settings");

    QTest::newRow("defaults") << Settings{};
    QTest::newRow("awkward texts and limits") << awkward();
    Settings empty;
    empty.Baud = empty.DevPass = empty.UcApp = QString();
    empty.MyLabel = {};
    QTest::newRow("all texts empty") << empty;
}

void TestSettingsFile::readsBackWhatItWrote()
{
    QFETCH(Settings, settings);
    const settings::ReadResult result = settings::readSettings(settings::writeSettings(settings));
    QVERIFY(result.settings);
    COMPARE_SETTINGS(*result.settings, settings);
    QUORVANE_COMPARE_OPTIONAL(result.ucApp, OptString(settings.UcApp));
}

void TestSettingsFile::toleratesOtherLayouts_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<Settings>("expected");

    Settings logging;
    logging.LogFlag = 2;
    Settings unquoted;
    unquoted.MyLabel = {QStringLiteral("a"), QStringLiteral("b c"), QStringLiteral("d"), QStringLiteral("e")};

    QTest::newRow("LF line ends") << QByteArray(defaultsFile).replace("\r\n", "\n") << Settings{};
    QTest::newRow("no final line end") << defaultsFile.chopped(2) << Settings{};
    QTest::newRow("all on one line") << QByteArray(defaultsFile).replace("0\r\n\"Temp", "0,\"Temp")
                                     << Settings{};
    QTest::newRow("one field a line") << QByteArray(defaultsFile).replace(",", "\r\n") << Settings{};
    QTest::newRow("blanks and tabs around fields")
        << QByteArray(" 1 ,\t\"9600\" , \"-\",15\t,  \"KVRT250\" , 0 \r\n"
                      "\"Temp.1 (C): THERMOSTAT 1\" ,\t\"Hum.1 (%RH): HUMIDITIY 1\","
                      " \"MyLabel3:\",\"MyLabel4:\"  \r\n")
        << Settings{};
    QTest::newRow("unquoted texts") << QByteArray("1,9600,-,15,KVRT250,0\r\na, b c ,d,e\r\n") << unquoted;
    QTest::newRow("log flag 2") << QByteArray(defaultsFile).replace(",0\r\n", ",2\r\n") << logging;
}

void TestSettingsFile::toleratesOtherLayouts()
{
    QFETCH(QByteArray, content);
    QFETCH(Settings, expected);
    const settings::ReadResult result = settings::readSettings(content);
    QVERIFY(result.settings);
    COMPARE_SETTINGS(*result.settings, expected);
}

void TestSettingsFile::refusesIncompleteOrBadFiles_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<OptString>("ucApp");

    const OptString code(QStringLiteral("KVRT250"));
    const auto withLine1 = [](const QByteArray &line1) {
        return QByteArray(defaultsFile).replace(defaultsLine1, line1);
    };

    QTest::newRow("empty file") << QByteArray() << OptString();
    QTest::newRow("blank lines only") << QByteArray("\r\n\r\n") << OptString();
    QTest::newRow("line 1 cut before the code") << QByteArray("1,\"9600\",\"-\",15\r\n") << OptString();
    QTest::newRow("line 1 only") << defaultsLine1 << code;
    QTest::newRow("short line 2") << defaultsLine1 + "\"a\",\"b\"\r\n" << code;
    QTest::newRow("label quote never closed") << defaultsFile.chopped(3) + "\r\n" << code;
    QTest::newRow("ComPort beyond 16 bits")
        << withLine1("40000,\"9600\",\"-\",15,\"KVRT250\",0\r\n") << OptString();
    QTest::newRow("ComPort below 16 bits")
        << withLine1("-32769,\"9600\",\"-\",15,\"KVRT250\",0\r\n") << OptString();
    QTest::newRow("STime beyond 16 bits")
        << withLine1("1,\"9600\",\"-\",40000,\"KVRT250\",0\r\n") << OptString();
    QTest::newRow("LogFlag beyond 16 bits") << withLine1("1,\"9600\",\"-\",15,\"KVRT250\",40000\r\n") << code;
    QTest::newRow("ComPort is text") << withLine1("\"COM1\",\"9600\",\"-\",15,\"KVRT250\",0\r\n")
                                     << OptString();
    QTest::newRow("STime is text") << withLine1("1,\"9600\",\"-\",soon,\"KVRT250\",0\r\n") << OptString();
    QTest::newRow("LogFlag is text") << withLine1("1,\"9600\",\"-\",15,\"KVRT250\",on\r\n") << code;
}

void TestSettingsFile::refusesIncompleteOrBadFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(OptString, ucApp);
    const settings::ReadResult result = settings::readSettings(content);
    QVERIFY(!result.settings);
    QUORVANE_COMPARE_OPTIONAL(result.ucApp, ucApp);
}

void TestSettingsFile::survivesHostileContent_data()
{
    QTest::addColumn<QByteArray>("content");

    constexpr qsizetype tenMegabytes = 10 * 1024 * 1024;
    QRandomGenerator random(20240315);
    QByteArray garbage(64 * 1024, Qt::Uninitialized);
    for (char &c : garbage)
        c = char(random.bounded(256));
    QByteArray separatorsAndQuotes(tenMegabytes, Qt::Uninitialized);
    for (char &c : separatorsAndQuotes)
        c = ",\"\r\n 7"[random.bounded(6)];

    QTest::newRow("random bytes") << garbage;
    QTest::newRow("valid file, then random bytes") << defaultsFile + garbage;
    QTest::newRow("NUL bytes") << QByteArray(1024, '\0');
    QTest::newRow("10 MB without separators") << QByteArray(tenMegabytes, 'x');
    QTest::newRow("10 MB of commas") << QByteArray(tenMegabytes, ',');
    QTest::newRow("10 MB inside an open quote") << '"' + QByteArray(tenMegabytes, 'x');
    QTest::newRow("10 MB of digits") << QByteArray(tenMegabytes, '9');
    QTest::newRow("10 MB of separators, quotes and digits") << separatorsAndQuotes;
}

void TestSettingsFile::survivesHostileContent()
{
    QFETCH(QByteArray, content);
    const settings::ReadResult result = settings::readSettings(content);
    // No particular outcome, only a consistent one.
    if (result.settings) {
        QVERIFY(result.ucApp);
        QCOMPARE(*result.ucApp, result.settings->UcApp);
    }
    if (content.startsWith(defaultsFile)) {
        QVERIFY(result.settings);
        COMPARE_SETTINGS(*result.settings, Settings{});
    }
}

QTEST_GUILESS_MAIN(TestSettingsFile)
#include "tst_settingsfile.moc"

// The wire format: line assembly, the device's number reading, the single-precision writing
// and the narrowing rules the window relies on before anything goes out.

#include "link/protocol.h"
#include "support/compare.h"
#include "support/germanlocale.h"

#include <QTest>

#include <cfloat>
#include <cmath>
#include <limits>

using namespace quorvane;

using OptDouble = std::optional<double>;
using OptFloat = std::optional<float>;
using OptInt16 = std::optional<std::int16_t>;
Q_DECLARE_METATYPE(OptDouble)
Q_DECLARE_METATYPE(OptFloat)
Q_DECLARE_METATYPE(OptInt16)

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

} // namespace

class TestProtocol : public QObject {
    Q_OBJECT

private slots:
    void assemblesLines_data();
    void assemblesLines();
    void endlessNoiseIsBoundedAndTheNextLineSurvives();

    void readsDeviceNumber_data();
    void readsDeviceNumber();
    void readsDeviceNumberUnderGermanLocale_data() { readsDeviceNumber_data(); }
    void readsDeviceNumberUnderGermanLocale();

    void formatsSingle_data();
    void formatsSingle();

    void narrowsToInt16_data();
    void narrowsToInt16();
    void narrowsToSingle_data();
    void narrowsToSingle();

    void readsUserNumbers_data();
    void readsUserNumbers();

    void buildsCommands();
};

void TestProtocol::assemblesLines_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<QByteArray>("pending");

    QTest::newRow("line split over three calls")
        << QByteArrayList{"PV", "01=25", ".3\r\n"} << QByteArrayList{"PV01=25.3"} << QByteArray();
    QTest::newRow("bare CRs hand on nothing") << QByteArrayList{"\r\r\r"} << QByteArrayList{} << QByteArray();
    QTest::newRow("LF does not end a line")
        << QByteArrayList{"PV01=1\nPV02=0\r"} << QByteArrayList{"PV01=1PV02=0"} << QByteArray();
    QTest::newRow("CR LF endings") << QByteArrayList{"A=1\r\nB=2\r\n"} << QByteArrayList{"A=1", "B=2"}
                                   << QByteArray();
    QTest::newRow("LF CR endings") << QByteArrayList{"A=1\n\rB=2\n\r"} << QByteArrayList{"A=1", "B=2"}
                                   << QByteArray();
    QTest::newRow("lone CR endings") << QByteArrayList{"A=1\rB=2\r"} << QByteArrayList{"A=1", "B=2"}
                                     << QByteArray();
    QTest::newRow("LF inside a line")
        << QByteArrayList{"PV0\n1=5\r"} << QByteArrayList{"PV01=5"} << QByteArray();
    QTest::newRow("CR and LF each in their own call") << QByteArrayList{"A=1", "\r", "\n", "B=2", "\n", "\r"}
                                                      << QByteArrayList{"A=1", "B=2"} << QByteArray();
    QTest::newRow("partial line kept for the next call")
        << QByteArrayList{"PV01=2", "5.3\rPV0", "2=1"} << QByteArrayList{"PV01=25.3"} << QByteArray("PV02=1");
    QTest::newRow("partial line never ended")
        << QByteArrayList{"PV0\n", "1=2\n"} << QByteArrayList{} << QByteArray("PV01=2");
    QTest::newRow("blanks, tabs and odd bytes kept as they are")
        << QByteArrayList{QByteArray(" a\t\0\xff ", 6) + '\r'} << QByteArrayList{QByteArray(" a\t\0\xff ", 6)}
        << QByteArray();
    QTest::newRow("empty chunks change nothing")
        << QByteArrayList{"", "X", "", "\r", ""} << QByteArrayList{"X"} << QByteArray();
}

void TestProtocol::assemblesLines()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(QByteArrayList, lines);
    QFETCH(QByteArray, pending);

    protocol::LineAssembler assembler;
    QByteArrayList handed;
    bool pendingClearedBeforeHandOver = true;
    for (const QByteArray &chunk : chunks) {
        assembler.feed(chunk, [&](const QByteArray &line) {
            // A handler that reads the assembler (or feeds it) must find a fresh line.
            pendingClearedBeforeHandOver &= assembler.pending().isEmpty();
            handed.append(line);
        });
    }
    QCOMPARE(handed, lines);
    QCOMPARE(assembler.pending(), pending);
    QVERIFY(pendingClearedBeforeHandOver);
}

void TestProtocol::endlessNoiseIsBoundedAndTheNextLineSurvives()
{
    protocol::LineAssembler assembler;
    QByteArrayList handed;
    const auto collect = [&](const QByteArray &line) { handed.append(line); };
    const QByteArray noise(1024 * 1024, 'x');
    for (int i = 0; i < 10; ++i)
        assembler.feed(noise, collect);
    QCOMPARE(assembler.pending().size(), protocol::LineAssembler::MaxLine);
    assembler.feed("yyy\rPV01=5\r", collect);
    QCOMPARE(handed.size(), 2);
    QCOMPARE(handed[0], QByteArray(protocol::LineAssembler::MaxLine, 'x')); // still too long to use
    QCOMPARE(handed[1], QByteArray("PV01=5"));
}

void TestProtocol::readsDeviceNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("expected");

    QTest::newRow("plain") << "25.3" << 25.3;
    QTest::newRow("negative with leading blank") << " -1.5E1" << -15.0;
    QTest::newRow("blanks and tabs anywhere") << "\t- 1 .\t5 e 1 " << -15.0;
    QTest::newRow("digits split by a blank") << "2 5" << 25.0;
    QTest::newRow("plus sign") << "+7" << 7.0;
    QTest::newRow("no leading digit") << ".5" << 0.5;
    QTest::newRow("trailing point") << "5." << 5.0;
    QTest::newRow("comma ends the number") << "25,3" << 25.0;
    QTest::newRow("second point ends the number") << "1.2.3" << 1.2;
    QTest::newRow("text after the number") << "12abc" << 12.0;
    QTest::newRow("D exponent") << "1.5d2" << 150.0;
    QTest::newRow("D exponent, negative") << "1.5D-1" << 0.15;
    QTest::newRow("E exponent with plus") << "2.5e+2" << 250.0;
    QTest::newRow("exponent without digits") << "1E" << 1.0;
    QTest::newRow("exponent sign without digits") << "2e+" << 2.0;
    QTest::newRow("exponent followed by text") << "3e-x" << 3.0;
    QTest::newRow("second exponent ignored") << "1e5e2" << 100000.0;
    QTest::newRow("hex") << "&HFF" << 255.0;
    QTest::newRow("hex, lower case") << "&hff" << 255.0;
    QTest::newRow("hex with blanks") << " & H 1 0" << 16.0;
    QTest::newRow("hex stops at a non-digit") << "&H1G" << 1.0;
    QTest::newRow("octal") << "&o17" << 15.0;
    QTest::newRow("octal stops at 8") << "&O18" << 1.0;
    QTest::newRow("hex without digits") << "&H" << 0.0;
    QTest::newRow("ampersand alone") << "&" << 0.0;
    QTest::newRow("unknown radix") << "&X1" << 0.0;
    QTest::newRow("empty") << "" << 0.0;
    QTest::newRow("blanks only") << " \t " << 0.0;
    QTest::newRow("letters") << "abc" << 0.0;
    QTest::newRow("sign alone") << "-" << 0.0;
    QTest::newRow("point alone") << "." << 0.0;
    QTest::newRow("sign and point") << "+." << 0.0;
    QTest::newRow("double sign") << "--1" << 0.0;
    QTest::newRow("beyond single range, still a double") << "1e39" << 1e39;
    QTest::newRow("overflow") << "1e400" << infinity;
    QTest::newRow("negative overflow") << "-1e400" << -infinity;
    QTest::newRow("huge exponent") << "1e99999999999999999999" << infinity;
    QTest::newRow("underflow") << "1e-400" << 0.0;
    QTest::newRow("underflow written without exponent")
        << QStringLiteral("0.") + QString(400, QLatin1Char('0')) + QStringLiteral("1") << 0.0;
    QTest::newRow("overflow written with a negative exponent")
        << QStringLiteral("1") + QString(400, QLatin1Char('0')) + QStringLiteral("e-10") << infinity;
}

void TestProtocol::readsDeviceNumber()
{
    QFETCH(QString, text);
    QFETCH(double, expected);
    const double actual = protocol::readDeviceNumber(text);
    // Exact: the device's digits must come through without any locale or rounding detour.
    QVERIFY2(
        actual == expected,
        qPrintable(QStringLiteral("read %1, expected %2").arg(actual, 0, 'g', 17).arg(expected, 0, 'g', 17)));
}

void TestProtocol::readsDeviceNumberUnderGermanLocale()
{
    QUORVANE_IN_GERMAN_CHILD();
    readsDeviceNumber();
}

void TestProtocol::formatsSingle_data()
{
    QTest::addColumn<float>("value");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<QString>("expected");

    const QChar point(QLatin1Char('.'));
    const QChar comma(QLatin1Char(','));
    QTest::newRow("whole") << 25.0f << point << "25";
    QTest::newRow("whole, comma separator") << 18.0f << comma << "18";
    QTest::newRow("one decimal") << 25.5f << point << "25.5";
    QTest::newRow("comma separator") << 25.5f << comma << "25,5";
    QTest::newRow("not exact in binary") << 23.4f << point << "23.4";
    QTest::newRow("negative") << -5.2f << point << "-5.2";
    QTest::newRow("negative, comma separator") << -1234.5f << comma << "-1234,5";
    QTest::newRow("below one") << 0.5f << point << "0.5";
    QTest::newRow("seven digits") << 1234567.0f << point << "1234567";
    QTest::newRow("eight digits") << 12345678.0f << point << "1.234568e+07";
    QTest::newRow("third, rounded to seven") << 1.0f / 3 << point << "0.3333333";
    QTest::newRow("two thirds, rounded up") << 2.0f / 3 << point << "0.6666667";
    QTest::newRow("hundred") << 100.0f << point << "100";
    QTest::newRow("zero") << 0.0f << point << "0";
    QTest::newRow("negative zero") << -0.0f << point << "0";
}

void TestProtocol::formatsSingle()
{
    QFETCH(float, value);
    QFETCH(QChar, separator);
    QFETCH(QString, expected);
    QCOMPARE(protocol::formatSingle(value, separator), expected);
}

void TestProtocol::narrowsToInt16_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<OptInt16>("expected");

    QTest::newRow("0.5 to even") << 0.5 << OptInt16(0);
    QTest::newRow("1.5 to even") << 1.5 << OptInt16(2);
    QTest::newRow("2.5 to even") << 2.5 << OptInt16(2);
    QTest::newRow("-0.5 to even") << -0.5 << OptInt16(0);
    QTest::newRow("-1.5 to even") << -1.5 << OptInt16(-2);
    QTest::newRow("below half") << 2.49 << OptInt16(2);
    QTest::newRow("top") << 32767.0 << OptInt16(32767);
    QTest::newRow("rounds down to top") << 32767.4 << OptInt16(32767);
    QTest::newRow("rounds up past top") << 32767.5 << OptInt16();
    QTest::newRow("bottom") << -32768.0 << OptInt16(-32768);
    QTest::newRow("half below bottom goes to even") << -32768.5 << OptInt16(-32768);
    QTest::newRow("rounds past bottom") << -32768.6 << OptInt16();
    QTest::newRow("far out") << 40000.0 << OptInt16();
    QTest::newRow("NaN") << notANumber << OptInt16();
    QTest::newRow("infinity") << infinity << OptInt16();
    QTest::newRow("negative infinity") << -infinity << OptInt16();
}

void TestProtocol::narrowsToInt16()
{
    QFETCH(double, value);
    QFETCH(OptInt16, expected);
    QUORVANE_COMPARE_OPTIONAL(protocol::toInt16(value), expected);
}

void TestProtocol::narrowsToSingle_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<OptFloat>("expected");

    QTest::newRow("ordinary") << 25.5 << OptFloat(25.5f);
    QTest::newRow("largest single") << double(FLT_MAX) << OptFloat(FLT_MAX);
    QTest::newRow("largest negative single") << -double(FLT_MAX) << OptFloat(-FLT_MAX);
    QTest::newRow("beyond single") << 3.5e38 << OptFloat();
    QTest::newRow("beyond single, negative") << -3.5e38 << OptFloat();
    QTest::newRow("infinity") << infinity << OptFloat();
    QTest::newRow("NaN") << notANumber << OptFloat();
}

void TestProtocol::narrowsToSingle()
{
    QFETCH(double, value);
    QFETCH(OptFloat, expected);
    QUORVANE_COMPARE_OPTIONAL(protocol::toSingle(value), expected);
}

void TestProtocol::readsUserNumbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<OptDouble>("number");
    QTest::addColumn<OptFloat>("single");
    QTest::addColumn<OptInt16>("int16");

    const QLocale c = QLocale::c();
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);

    QTest::newRow("C, point") << "25.5" << c << OptDouble(25.5) << OptFloat(25.5f) << OptInt16(26);
    QTest::newRow("English, point") << "25.5" << english << OptDouble(25.5) << OptFloat(25.5f)
                                    << OptInt16(26);
    QTest::newRow("German, comma") << "25,5" << german << OptDouble(25.5) << OptFloat(25.5f) << OptInt16(26);
    QTest::newRow("blanks around") << " 12 " << c << OptDouble(12) << OptFloat(12) << OptInt16(12);
    QTest::newRow("zero") << "0" << english << OptDouble(0) << OptFloat(0) << OptInt16(0);
    QTest::newRow("negative") << "-5" << german << OptDouble(-5) << OptFloat(-5) << OptInt16(-5);
    QTest::newRow("half to even") << "2.5" << c << OptDouble(2.5) << OptFloat(2.5f) << OptInt16(2);
    QTest::newRow("beyond 16 bits") << "32768" << c << OptDouble(32768) << OptFloat(32768) << OptInt16();
    QTest::newRow("bottom of 16 bits")
        << "-32768" << english << OptDouble(-32768) << OptFloat(-32768) << OptInt16(-32768);
    QTest::newRow("beyond single") << "1e39" << c << OptDouble(1e39) << OptFloat() << OptInt16();
    QTest::newRow("empty") << "" << english << OptDouble() << OptFloat() << OptInt16();
    QTest::newRow("blank") << "  " << english << OptDouble() << OptFloat() << OptInt16();
    QTest::newRow("letters") << "abc" << english << OptDouble() << OptFloat() << OptInt16();
    QTest::newRow("word") << "error" << german << OptDouble() << OptFloat() << OptInt16();
    QTest::newRow("trailing junk") << "12x" << c << OptDouble() << OptFloat() << OptInt16();
    QTest::newRow("nan") << "nan" << c << OptDouble() << OptFloat() << OptInt16();
    QTest::newRow("inf") << "inf" << english << OptDouble() << OptFloat() << OptInt16();
    QTest::newRow("overflow") << "1e400" << c << OptDouble() << OptFloat() << OptInt16();
}

void TestProtocol::readsUserNumbers()
{
    QFETCH(QString, text);
    QFETCH(QLocale, locale);
    QFETCH(OptDouble, number);
    QFETCH(OptFloat, single);
    QFETCH(OptInt16, int16);

    QUORVANE_COMPARE_OPTIONAL(protocol::readUserNumber(text, locale), number);
    QUORVANE_COMPARE_OPTIONAL(protocol::readUserSingle(text, locale), single);
    QUORVANE_COMPARE_OPTIONAL(protocol::readUserInt16(text, locale), int16);
}

void TestProtocol::buildsCommands()
{
    QCOMPARE(protocol::setPointCommand(3, 60.0f, QLatin1Char('.')), QStringLiteral("SV03=60"));
    QCOMPARE(protocol::setPointCommand(1, 25.5f, QLatin1Char(',')), QStringLiteral("SV01=25,5"));
    QCOMPARE(protocol::setPointCommand(2, -5.2f, QLatin1Char('.')), QStringLiteral("SV02=-5.2"));
    QCOMPARE(protocol::frame(QString::fromLatin1(protocol::IdentityQuery)), QByteArray("I?\r"));
    QCOMPARE(protocol::frame(QStringLiteral("SV01=25,5")), QByteArray("SV01=25,5\r"));
}

QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"

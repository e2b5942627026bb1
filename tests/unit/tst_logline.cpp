// The daily sample log: one line per sample, written and read back.

#include "log/logline.h"
#include "support/compare.h"
#include "support/germanlocale.h"

#include <QTest>

using namespace quorvane;

using Readings = std::array<float, 7>;
Q_DECLARE_METATYPE(Readings)

class TestLogLine : public QObject {
    Q_OBJECT

private slots:
    void writesLine_data();
    void writesLine();
    void writesLineUnderGermanLocale_data() { writesLine_data(); }
    void writesLineUnderGermanLocale();
    void readsBackWhatItWrites_data() { writesLine_data(); }
    void readsBackWhatItWrites();
    void readsLine_data();
    void readsLine();
    void readsLineUnderGermanLocale_data() { readsLine_data(); }
    void readsLineUnderGermanLocale();
};

void TestLogLine::writesLine_data()
{
    QTest::addColumn<QTime>("time");
    QTest::addColumn<Readings>("readings");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("typical sample") << QTime(14, 5) << Readings{0, 23.4f, 18, 25, 45.6f, 40, 60}
                                    << QByteArray("\"14:05\",23.4,18,25,45.6,40,60\r\n");
    QTest::newRow("slot 0 is not logged")
        << QTime(14, 5) << Readings{99.5f, 1, 2, 3, 4, 5, 6} << QByteArray("\"14:05\",1,2,3,4,5,6\r\n");
    QTest::newRow("negatives") << QTime(6, 30) << Readings{0, -5.2f, -10, 0.5f, 0, 0, 0}
                               << QByteArray("\"06:30\",-5.2,-10,0.5,0,0,0\r\n");
    QTest::newRow("midnight, all zero")
        << QTime(0, 0) << Readings{} << QByteArray("\"00:00\",0,0,0,0,0,0\r\n");
    QTest::newRow("seconds dropped, 24-hour clock")
        << QTime(23, 59, 59) << Readings{0, 1.0f / 3, 1234567, 0, 0, 0, 0}
        << QByteArray("\"23:59\",0.3333333,1234567,0,0,0,0\r\n");
}

void TestLogLine::writesLine()
{
    QFETCH(QTime, time);
    QFETCH(Readings, readings);
    QFETCH(QByteArray, line);
    QCOMPARE(log::logLine(time, readings), line);
}

void TestLogLine::writesLineUnderGermanLocale()
{
    QUORVANE_IN_GERMAN_CHILD();
    writesLine();
}

void TestLogLine::readsBackWhatItWrites()
{
    QFETCH(QTime, time);
    QFETCH(Readings, readings);
    QFETCH(QByteArray, line);
    const auto sample = log::parseLogLine(QByteArrayView(line).chopped(2));
    QVERIFY(sample);
    QCOMPARE(sample->time, QTime(time.hour(), time.minute()));
    Readings back{};
    for (std::size_t i = 0; i < 6; ++i)
        back[i + 1] = float(sample->values[i]);
    QCOMPARE(log::logLine(sample->time, back), log::logLine(time, readings));
}

using Values = std::array<double, 6>;
Q_DECLARE_METATYPE(Values)

void TestLogLine::readsLine_data()
{
    // Lines as they come from the file, without their CR LF.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QTime>("time");
    QTest::addColumn<Values>("values");

    const auto ok = [](const char *name, const char *line, QTime time, Values values) {
        QTest::newRow(name) << QByteArray(line) << true << time << values;
    };
    const auto bad = [](const char *name, const QByteArray &line) {
        QTest::newRow(name) << line << false << QTime() << Values{};
    };
    ok("typical", "\"14:05\",23.4,18,25,45.6,40,60", QTime(14, 5), {23.4, 18, 25, 45.6, 40, 60});
    ok("negatives and fractions", "\"00:00\",-5.2,-10,0.5,0,.5,-0.25", QTime(0, 0),
       {-5.2, -10, 0.5, 0, 0.5, -0.25});
    ok("exponent of a huge single", "\"23:59\",1e+07,1E-05,3,4,5,6", QTime(23, 59), {1e7, 1e-5, 3, 4, 5, 6});
    bad("empty", "");
    bad("six fields", "\"14:05\",23.4,18,25,45.6,40");
    bad("eight fields", "\"14:05\",23.4,18,25,45.6,40,60,1");
    bad("cut off inside a number", "\"14:05\",23.4,18,25,45.6,40,");
    bad("empty field", "\"14:05\",23.4,,25,45.6,40,60");
    bad("time without quotes", "14:05,23.4,18,25,45.6,40,60");
    bad("hour 24", "\"24:00\",23.4,18,25,45.6,40,60");
    bad("minute 60", "\"12:60\",23.4,18,25,45.6,40,60");
    bad("seconds in the time", "\"12:00:01\",23.4,18,25,45.6,40,60");
    bad("decimal comma split the line", "\"14:05\",23,4,18,25,45,6,40,60");
    bad("blank before a number", "\"14:05\", 23.4,18,25,45.6,40,60");
    bad("stray CR kept", "\"14:05\",23.4,18,25,45.6,40,60\r");
    bad("not a number", "\"14:05\",nan,18,25,45.6,40,60");
    bad("infinite", "\"14:05\",inf,18,25,45.6,40,60");
    bad("overflowing exponent", "\"14:05\",1e999,18,25,45.6,40,60");
    // The monitor holds floats: a value no float can hold is damage, never infinity downstream.
    bad("beyond a float", "\"08:30\",1e39,18,22,50,40,60");
    bad("beyond a float, negative", "\"08:30\",20,-3.5e38,22,50,40,60");
    bad("two points", "\"14:05\",1.2.3,18,25,45.6,40,60");
    bad("hex", "\"14:05\",0x10,18,25,45.6,40,60");
    bad("NUL bytes", QByteArray("\"14:05\",2\0,18,25,45.6,40,60", 27));
}

void TestLogLine::readsLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);
    const auto sample = log::parseLogLine(line);
    QCOMPARE(bool(sample), valid);
    if (!valid)
        return;
    QFETCH(QTime, time);
    QFETCH(Values, values);
    QCOMPARE(sample->time, time);
    for (std::size_t i = 0; i < 6; ++i)
        QCOMPARE(sample->values[i], values[i]);
}

// Every Qt program sets the user's locale: a German desktop's decimal comma must not cut
// "23.4" down to 23, nor make "23,4" a number.
void TestLogLine::readsLineUnderGermanLocale()
{
    QUORVANE_IN_GERMAN_CHILD();
    readsLine();
}

QTEST_GUILESS_MAIN(TestLogLine)
#include "tst_logline.moc"

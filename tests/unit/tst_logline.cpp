// The daily sample log: one line per sample and the names of its files and folder.

#include "log/logline.h"
#include "testsupport.h"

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
    void namesFiles_data();
    void namesFiles();
    void namesFolder();
};

void TestLogLine::writesLine_data()
{
    QTest::addColumn<QTime>("time");
    QTest::addColumn<Readings>("readings");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("typical sample")
        << QTime(14, 5) << Readings{0, 23.4f, 18, 25, 45.6f, 40, 60}
        << QByteArray("\"14:05\",23.4,18,25,45.6,40,60\r\n");
    QTest::newRow("slot 0 is not logged")
        << QTime(14, 5) << Readings{99.5f, 1, 2, 3, 4, 5, 6}
        << QByteArray("\"14:05\",1,2,3,4,5,6\r\n");
    QTest::newRow("negatives")
        << QTime(6, 30) << Readings{0, -5.2f, -10, 0.5f, 0, 0, 0}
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
    const ScopedGermanLocale german;
    writesLine();
}

void TestLogLine::namesFiles_data()
{
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QString>("name");

    QTest::newRow("ordinary") << QDate(2024, 3, 15) << "240315.txt";
    QTest::newRow("year 2000") << QDate(2000, 1, 2) << "000102.txt";
    QTest::newRow("end of a century year") << QDate(1999, 12, 31) << "991231.txt";
    QTest::newRow("single-digit year") << QDate(2009, 10, 5) << "091005.txt";
}

void TestLogLine::namesFiles()
{
    QFETCH(QDate, date);
    QFETCH(QString, name);
    QCOMPARE(log::logFileName(date), name);
}

void TestLogLine::namesFolder()
{
    QCOMPARE(log::logFolderName(QStringLiteral("Monitor1")), QStringLiteral("Monitor1Log"));
}

QTEST_GUILESS_MAIN(TestLogLine)
#include "tst_logline.moc"

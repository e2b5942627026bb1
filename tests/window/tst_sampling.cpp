// After the device is found: the query sequence, the sample clock, the daily log, the
// no-response question, the Pause and set-point sending.
#include "harness.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <QtTest>

namespace {
// Runs n sample ticks and gives the ticks (1-based) at which "PV?" went out.
QList<int> sampleTicks(Harness &h, int n)
{
    QList<int> at;
    for (int tick = 1; tick <= n; ++tick) {
        const int before = h.port->commands().size();
        h.w->StTimer_Timer();
        if (h.port->commands().size() > before && h.port->commands().constLast() == QStringLiteral("PV?"))
            at << tick;
    }
    return at;
}
} // namespace

class TestSampling : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { QLocale::setDefault(QLocale::c()); }

    void querySequenceAsksValuesThenSetPointsThenOpensThePanel()
    {
        Harness h;
        FormTellavo1 &w = *h.w;
        w.Timer1_Timer();
        h.port->receive("KVRT250\r");
        w.Timer2_Timer();
        QVERIFY(!w.windowEnabled());
        QCOMPARE(h.port->commands(), (QStringList{"I?", "PV?"}));
        w.Timer2_Timer();
        QVERIFY(!w.windowEnabled());
        QCOMPARE(h.port->commands(), (QStringList{"I?", "PV?", "SV?"}));
        QVERIFY(!w.frmTemp[1]->isEnabled());
        w.Timer2_Timer();
        QVERIFY(w.windowEnabled());
        QVERIFY(w.frmTemp[1]->isEnabled());
        QVERIFY(!w.Timer2->isActive());
        QVERIFY(w.StTimer->isActive());
        QCOMPARE(w.STimer, 14);
        QCOMPARE(w.PollStep, 0);
    }

    void identityDuringTheSequenceStartsItAgain()
    {
        Harness h;
        h.w->Timer1_Timer();
        h.port->receive("KVRT250\r");
        h.w->Timer2_Timer();
        h.w->Timer2_Timer();
        h.port->receive("KVRT250\r");
        QCOMPARE(h.w->PollStep, 0);
        h.w->Timer2_Timer();
        QCOMPARE(h.port->commands().constLast(), QStringLiteral("PV?"));
    }

    void samplesFollowTheSampleTime_data()
    {
        QTest::addColumn<int>("sTime");
        QTest::addColumn<int>("ticks");
        QTest::addColumn<QList<int>>("samples");
        QTest::newRow("1") << 1 << 4 << QList<int>{1, 2, 3, 4};
        QTest::newRow("2") << 2 << 6 << QList<int>{1, 3, 5};
        QTest::newRow("15") << 15 << 32 << QList<int>{1, 16, 31};
    }
    void samplesFollowTheSampleTime()
    {
        QFETCH(int, sTime);
        QFETCH(int, ticks);
        QFETCH(QList<int>, samples);
        Harness h(support::settingsFile(1, sTime, 0));
        h.connectAndQuery();
        QCOMPARE(sampleTicks(h, ticks), samples);
        QVERIFY(h.w->windowEnabled());
        QVERIFY(!QDir(h.path("Monitor1Log")).exists()); // logging off: nothing written
    }

    void sampleClockShowsItsCount()
    {
        Harness h(support::settingsFile(1, 15, 0));
        h.connectAndQuery();
        h.port->receive("other\r");
        const QColor colour = h.w->statusColour();
        h.w->StTimer_Timer();
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("STime:15 STimer:14"));
        QCOMPARE(h.w->statusColour(), colour);
        h.w->StTimer_Timer();
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("STime:15 STimer:0"));
    }

    void noSampleTimeNoClock()
    {
        Harness h(support::settingsFile(1, 0, 1));
        h.connectAndQuery();
        QVERIFY(!h.w->StTimer->isActive());
        QVERIFY(h.w->windowEnabled());
        QVERIFY(h.w->frmTemp[1]->isEnabled());
    }

    void identityWhileSamplingPresetsTheCounterAgain()
    {
        Harness h(support::settingsFile(1, 15, 0));
        h.connectAndQuery();
        QCOMPARE(sampleTicks(h, 5), QList<int>{1});
        h.port->receive("KVRT250\r");
        h.w->Timer2_Timer();
        h.w->Timer2_Timer();
        h.w->Timer2_Timer();
        QCOMPARE(sampleTicks(h, 1), QList<int>{1});
    }

    void counterAboveSampleTimeCountsOnUntilItOverflows()
    {
        Harness h(support::settingsFile(1, 15, 0));
        h.connectAndQuery();
        h.w->STimer = 20;
        QCOMPARE(sampleTicks(h, 20), QList<int>{});
        QCOMPARE(h.w->STimer, 40);
        h.w->STimer = 32767;
        h.w->StTimer_Timer();
        QCoreApplication::processEvents();
        QCOMPARE(h.noResponseAsked, 1);
    }

    void eachSampleLogsOneLine()
    {
        Harness h(support::settingsFile(1, 2, 1));
        h.connectAndQuery();
        h.port->receive("PV01=23.4\rPV04=45.6\rSV01=18\rSV02=25\rSV03=40\rSV04=60\r");
        h.w->StTimer_Timer();
        h.clock = QDateTime(QDate(2024, 3, 15), QTime(14, 6, 2));
        h.port->receive("PV01=-5.2\r");
        h.w->StTimer_Timer();
        h.w->StTimer_Timer();
        QCOMPARE(h.file("Monitor1Log/240315.txt"),
                 QByteArray("\"14:05\",23.4,18,25,45.6,40,60\r\n\"14:06\",-5.2,18,25,45.6,40,60\r\n"));
    }

    void logLineHoldsRepliesThatArriveDuringThePause()
    {
        Harness h(support::settingsFile(1, 2, 1));
        h.connectAndQuery();
        QTimer::singleShot(10, h.port, [&h] { h.port->receive("PV01=19.5\r"); });
        h.w->StTimer_Timer();
        QVERIFY(h.file("Monitor1Log/240315.txt").startsWith("\"14:05\",19.5,0,0,0,0,0\r\n"));
    }

    // A port may hold its receive events back for a few milliseconds while lines stream in; what
    // has come in by the end of the Pause still belongs to this sample, in the order it came.
    void repliesThePortHoldsBackAreHandledBeforeTheSampleIsLogged()
    {
        Harness h(support::settingsFile(1, 2, 1));
        h.connectAndQuery();
        QTimer::singleShot(10, h.port, [&h] { h.port->arrive("PV01=19.5\rPV04=40\rPV01=19.7\r"); });
        h.w->StTimer_Timer();
        QVERIFY(h.port->held.isEmpty());
        QVERIFY2(h.file("Monitor1Log/240315.txt").startsWith("\"14:05\",19.7,0,0,40,0,0\r\n"),
                 h.file("Monitor1Log/240315.txt").constData());
        QCOMPARE(h.w->lblTemp[1]->text(), QStringLiteral("19.7"));
    }

    void logFilesChangeAtMidnightAndKeepThePoint()
    {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        Harness h(support::settingsFile(1, 1, 1));
        h.connectAndQuery();
        h.port->receive("PV01=21.5\r");
        h.clock = QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59, 990));
        h.w->StTimer_Timer();
        h.clock = QDateTime(QDate(2025, 1, 1), QTime(0, 0, 0, 10));
        h.w->StTimer_Timer();
        QCOMPARE(h.file("Monitor1Log/241231.txt"), QByteArray("\"23:59\",21.5,0,0,0,0,0\r\n"));
        QCOMPARE(h.file("Monitor1Log/250101.txt"), QByteArray("\"00:00\",21.5,0,0,0,0,0\r\n"));
        QCOMPARE(h.w->lblTemp[1]->text(), QStringLiteral("21,5"));
    }

    void logFlagOtherThanOneWritesNothing()
    {
        Harness h(support::settingsFile(1, 1, 2));
        h.connectAndQuery();
        h.w->StTimer_Timer();
        QCOMPARE(h.port->commands().constLast(), QStringLiteral("PV?"));
        QVERIFY(!QDir(h.path("Monitor1Log")).exists());
    }

    void unwritableLogFolderIsIgnored()
    {
        Harness h(support::settingsFile(1, 1, 1));
        QFile blocker(h.path("Monitor1Log"));
        QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
        blocker.close();
        h.connectAndQuery();
        QCOMPARE(sampleTicks(h, 3), (QList<int>{1, 2, 3}));
        QCOMPARE(h.noResponseAsked, 0);
        QVERIFY(h.w->windowEnabled());
        QFile::remove(h.path("Monitor1Log"));
        h.w->StTimer_Timer(); // space is back: the next sample writes again
        QCOMPARE(h.file("Monitor1Log/240315.txt").count('\n'), 1);
    }

    void failedSampleAsksAndYesSearchesAgain()
    {
        Harness h(support::settingsFile(1, 2, 1));
        h.connectAndQuery();
        h.port->open = false; // the adapter is gone
        h.whileNoResponseAsked = [&h] {
            QVERIFY(!h.w->windowEnabled()); // the failed tick left it disabled
        };
        h.w->StTimer_Timer();
        QCOMPARE(h.noResponseAsked, 0); // asked from the event loop, not inside the tick
        QCoreApplication::processEvents();
        QCOMPARE(h.noResponseAsked, 1);
        QVERIFY(!h.w->StTimer->isActive());
        QVERIFY(h.w->windowEnabled());
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("wait..."));
        QVERIFY(h.w->Timer1->isActive());
        QCOMPARE(h.exits, 0);
        QVERIFY(!QDir(h.path("Monitor1Log")).exists()); // the failed sample logged nothing
    }

    void yesClosesAnOpenPort()
    {
        Harness h(support::settingsFile(1, 2, 0));
        h.connectAndQuery();
        h.port->failures.insert(QStringLiteral("Output"), quorvane::link::WriteFailed);
        h.w->StTimer_Timer();
        h.port->failures.clear();
        QCoreApplication::processEvents();
        QVERIFY(!h.port->open);
    }

    void noEndsTheProgramWithoutFurtherEvents()
    {
        Harness h(support::settingsFile(1, 2, 0));
        h.connectAndQuery();
        h.port->open = false;
        h.noResponseAnswer = QMessageBox::No;
        h.w->StTimer_Timer();
        QCoreApplication::processEvents();
        QCOMPARE(h.exits, 1);
        QCOMPARE(h.exitAsked, 0);
        for (QTimer *t : {h.w->Timer1, h.w->TimerCom, h.w->Timer2, h.w->StTimer})
            QVERIFY(!t->isActive());
        h.port->receive("PV01=9\r");
        QCOMPARE(h.w->lblTemp[1]->text(), QStringLiteral("-"));
    }

    void clockKeepsTickingWhileTheQuestionWaits()
    {
        Harness h(support::settingsFile(1, 2, 0));
        h.connectAndQuery();
        h.port->open = false;
        QStringList seen;
        h.whileNoResponseAsked = [&] {
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < 2300) {
                QTest::qWait(50);
                if (seen.isEmpty() || seen.constLast() != h.w->lblStatus->text())
                    seen << h.w->lblStatus->text();
            }
        };
        h.w->STimer = 1; // the next real tick samples and fails
        QTRY_COMPARE_WITH_TIMEOUT(h.noResponseAsked, 1, 3000);
        QVERIFY2(seen.size() >= 2, qPrintable(seen.join(QLatin1Char('|'))));
        // the failed tick showed 1; every later tick shows the count rising by one
        QCOMPARE(seen.constFirst(), QStringLiteral("STime:2 STimer:1"));
        QCOMPARE(seen.constLast(), QStringLiteral("STime:2 STimer:%1").arg(seen.size()));
        QCOMPARE(h.noResponseAsked, 1); // later ticks send nothing and ask nothing
    }

    void failedSendInTheSequenceGivesTheWindowBack()
    {
        Harness h;
        h.w->Timer1_Timer();
        h.port->receive("KVRT250\r");
        h.port->open = false;
        h.w->Timer2_Timer();
        QVERIFY(h.w->windowEnabled());
        QVERIFY(!h.w->Timer2->isActive());
        QCOMPARE(h.w->PollStep, 0);
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("COM Port comm-error! 8012"));
        QVERIFY(h.w->Timer1->isActive());
        h.w->Timer1_Timer(); // the search reopens the port and asks again
        QVERIFY(h.port->open);
        QCOMPARE(h.port->commands().constLast(), QStringLiteral("I?"));
    }

    // The window is closed to input while the value query goes out, but someone typing a
    // set-point must neither see the window flicker nor lose the box they are typing in. Input
    // goes in through the platform window, the way a user's does.
    void aSampleBlocksInputButKeepsTheLookAndTheFocus()
    {
        Harness h(support::settingsFile(1, 1, 0));
        h.w->show();
        QVERIFY(QTest::qWaitForWindowActive(h.w.get()));
        QWindow *window = h.w->windowHandle();
        const auto click = [&](QWidget *control) {
            QTest::mouseClick(window, Qt::LeftButton, {},
                              control->mapTo(h.w.get(), control->rect().center()));
        };
        h.connectAndQuery();
        QLineEdit *box = h.w->txtSV[1];
        click(box);
        box->clear();
        QTest::keyClick(window, Qt::Key_1);
        QTest::keyClick(window, Qt::Key_2);
        QCOMPARE(QApplication::focusWidget(), box);
        // A first sample puts up the status text the next one shows; a steady text cursor keeps
        // the box the same from one picture to the next.
        h.w->StTimer_Timer();
        QApplication::setCursorFlashTime(0);
        const QImage before = h.w->grab().toImage();

        QImage during;
        bool wasBlocked = false;
        QTimer::singleShot(10, h.w.get(), [&] {
            wasBlocked = !h.w->windowEnabled();
            during = h.w->grab().toImage();
            QTest::keyClick(window, Qt::Key_9);
            QTest::keyClick(window, Qt::Key_Tab);
            click(h.w->cmdSV[1]);
            click(h.w->cmdSet);
        });
        h.w->StTimer_Timer(); // sends "PV?" and waits out the Pause
        QVERIFY(wasBlocked);
        QVERIFY(h.w->windowEnabled());
        QVERIFY(during == before);
        QCOMPARE(h.port->commands().constLast(), QStringLiteral("PV?")); // the Send press did nothing
        QVERIFY(!h.w->frmSet->isVisible());
        QCOMPARE(QApplication::focusWidget(), box);
        QTest::keyClick(window, Qt::Key_3);
        QCOMPARE(box->text(), QStringLiteral("123"));
        click(h.w->cmdSet);
        QVERIFY(h.w->frmSet->isVisible());
    }

    void pauseWaitsFiftyMillisecondsHandlingEventsAndNests()
    {
        Harness h;
        h.port->open = true;
        QElapsedTimer inner;
        qint64 innerTook = -1;
        QTimer::singleShot(5, h.w.get(), [&] {
            inner.start();
            h.w->cmdKasnjenje_Click();
            innerTook = inner.elapsed();
        });
        QTimer::singleShot(20, h.port, [&h] { h.port->receive("PV01=3\r"); });
        QElapsedTimer outer;
        outer.start();
        h.w->cmdKasnjenje_Click();
        QVERIFY(outer.elapsed() > 50);
        QVERIFY(innerTook > 50);
        QCOMPARE(h.w->lblTemp[1]->text(), QStringLiteral("3"));
    }

    void setPointsAreSentAsSingles_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("command");
        QTest::newRow("point") << "en_US" << 1 << "21.5"
                               << "SV01=21.5";
        QTest::newRow("comma") << "de_DE" << 1 << "25,5"
                               << "SV01=25,5";
        QTest::newRow("whole") << "en_US" << 3 << "60"
                               << "SV03=60";
        QTest::newRow("negative") << "en_US" << 3 << "-5"
                                  << "SV03=-5";
        QTest::newRow("trailing zero") << "en_US" << 2 << "21.50"
                                       << "SV02=21.5";
        QTest::newRow("too many digits") << "en_US" << 4 << "123.456789"
                                         << "SV04=123.4568";
    }
    void setPointsAreSentAsSingles()
    {
        QFETCH(QString, locale);
        QFETCH(int, index);
        QFETCH(QString, typed);
        QFETCH(QString, command);
        QLocale::setDefault(QLocale(locale));
        Harness h;
        h.connectAndQuery();
        h.w->txtSV[index]->setText(typed);
        h.w->cmdSV_Click(index);
        QCOMPARE(h.port->commands().constLast(), command);
        QVERIFY(h.port->written.endsWith(command.toLatin1() + "\r"));
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("Sending OK"));
        QCOMPARE(h.w->txtSV[index]->text(), typed);
        QVERIFY(h.w->cmdSV[index]->isEnabled() && h.w->windowEnabled());
    }

    void boxesWithoutANumberSendNothing_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("empty") << "";
        QTest::newRow("letters") << "abc";
        QTest::newRow("earlier failure") << "error";
        QTest::newRow("beyond single") << "1e39";
        QTest::newRow("not a number") << "nan";
    }
    void boxesWithoutANumberSendNothing()
    {
        QFETCH(QString, typed);
        Harness h;
        h.connectAndQuery();
        const QString status = h.w->lblStatus->text();
        const QByteArray written = h.port->written;
        h.w->SetValue[2] = 7;
        h.w->txtSV[2]->setText(typed);
        h.w->cmdSV_Click(2);
        QCOMPARE(h.w->txtSV[2]->text(), QStringLiteral("error"));
        QCOMPARE(h.port->written, written);
        QCOMPARE(h.w->lblStatus->text(), status);
        QCOMPARE(h.w->SetValue[2], 7.f);
        QVERIFY(h.w->cmdSV[2]->isEnabled() && h.w->windowEnabled());
    }

    void sendingThatFailsShowsError_data()
    {
        QTest::addColumn<bool>("portOpen");
        QTest::newRow("port closed") << false;
        QTest::newRow("device did not take the bytes") << true;
    }
    void sendingThatFailsShowsError()
    {
        QFETCH(bool, portOpen);
        Harness h;
        h.connectAndQuery();
        if (portOpen)
            h.port->failures.insert(QStringLiteral("Output"), quorvane::link::WriteFailed);
        else
            h.port->open = false;
        h.w->txtSV[1]->setText(QStringLiteral("22"));
        h.w->cmdSV_Click(1);
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("Sending..."));
        QCOMPARE(h.w->txtSV[1]->text(), QStringLiteral("error"));
        QCOMPARE(h.w->SetValue[1], 22.f);
        QVERIFY(h.w->cmdSV[1]->isEnabled() && h.w->windowEnabled());
    }
};

QTEST_MAIN(TestSampling)
#include "tst_sampling.moc"

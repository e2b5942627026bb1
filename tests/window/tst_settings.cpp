// The settings file as the window loads and saves it.
#include "harness.h"
#include "window/questions.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The defaults as the settings writer gives them; its own suite holds the bytes to the format.
const QByteArray DefaultFile = quorvane::settings::writeSettings({});

QStringList panel(const FormTellavo1 &w)
{
    QStringList out;
    for (int i = 1; i <= 5; ++i)
        out << w.txtSet1[i]->text();
    return out;
}
QString saveDriver()
{
    return support::programUnderTest("QUORVANE_SAVEDRIVER");
}

// What a run of the save driver gave: whether the save went through, and what the user was told.
struct Saved {
    bool ok = false;
    int exitCode = -1;
    QString told;
};

// Runs the save driver with the arguments (empty ones left out) behind the command `prefix`,
// which runs it as another user or in a file system of its own.
Saved runSaveDriver(const QStringList &prefix, QStringList arguments)
{
    arguments.removeAll(QString());
    QProcess save;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("XDG_RUNTIME_DIR")); // the test's own is not the other user's
    // Nor may another user write where the sanitizer build files its reports: they come on the
    // driver's standard error instead, and its exit status fails the case.
    for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const QString key = QLatin1String(name);
        QStringList options = env.value(key).split(QLatin1Char(':'), Qt::SkipEmptyParts);
        options.removeIf([](const QString &o) { return o.startsWith(QLatin1String("log_path=")); });
        if (env.contains(key))
            env.insert(key, options.join(QLatin1Char(':')));
    }
    save.setProcessEnvironment(env);
    const QStringList command = prefix + QStringList{saveDriver()} + arguments;
    save.start(command.first(), command.mid(1));
    Saved saved;
    if (!save.waitForFinished(30000) || save.exitStatus() != QProcess::NormalExit)
        return saved;
    saved.exitCode = save.exitCode();
    saved.ok = saved.exitCode == 0;
    saved.told = QString::fromLocal8Bit(save.readAllStandardError()).trimmed();
    return saved;
}
} // namespace

class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(saveDriver()).isExecutable(), "QUORVANE_SAVEDRIVER names the save driver");
    }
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
        QTest::newRow("short line 2")
            << QByteArray("5,\"4800\",\"x\",20,\"SHORT\",1\r\n\"a\",\"b\"\r\n") << "SHORT";
        QTest::newRow("port out of range")
            << QByteArray("40000,\"4800\",\"x\",20,\"P\",1\r\n\"a\",\"b\",\"c\",\"d\"\r\n") << "KVRT250";
        QTest::newRow("flag out of range")
            << QByteArray("5,\"4800\",\"x\",20,\"F\",40000\r\n\"a\",\"b\",\"c\",\"d\"\r\n") << "F";
        QTest::newRow("port refused")
            << QByteArray("0,\"4800\",\"x\",20,\"R\",1\r\n\"a\",\"b\",\"c\",\"d\"\r\n") << "R";
        QTest::newRow("baud refused")
            << QByteArray("5,\"fast\",\"x\",20,\"B\",1\r\n\"a\",\"b\",\"c\",\"d\"\r\n") << "B";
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
        Harness h(support::settingsFile(1, 15, 2));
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
        const QByteArray content =
            "1,\"9600\",\"-\",15,\"KVRT250\",0\r\n\"a\",\"b\",\"hidden 3\",\"hidden 4\"\r\n";
        Harness h(content);
        h.w->txtTempName[1]->setText(QStringLiteral("new 1"));
        h.w->cmdExit_Click();
        QCOMPARE(
            h.file("Monitor1.ini"),
            QByteArray("1,\"9600\",\"-\",15,\"KVRT250\",0\r\n\"new 1\",\"b\",\"hidden 3\",\"hidden 4\"\r\n"));
        QCOMPARE(h.w->lblTempName[1]->text(), QStringLiteral("new 1"));
    }

    // Typing errors, the port's own refusals included: told with OK only, the panel stays open
    // with the text as typed, and neither the file nor the port is touched.
    void typingErrorsAreReportedAndChangeNothing_data()
    {
        QTest::addColumn<int>("box");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("told");
        const QString port = QStringLiteral("COM: the port number is a whole number from 1 to 32767");
        const QString baud = QStringLiteral("Baud: the baud rate is one the port accepts, such as 9600");
        const QString sTime = QStringLiteral(
            "STime: the sample time is a whole number of seconds up to 32767; below 2 is saved as 2");
        QTest::newRow("port letters") << 1 << "abc" << port;
        QTest::newRow("port too big") << 1 << "40000" << port;
        QTest::newRow("port empty") << 1 << "" << port;
        QTest::newRow("port zero") << 1 << "0" << port;
        QTest::newRow("port negative") << 1 << "-3" << port;
        QTest::newRow("baud letters") << 2 << "abc" << baud;
        QTest::newRow("baud empty") << 2 << "" << baud;
        QTest::newRow("baud with parity") << 2 << "9600,E" << baud;
        QTest::newRow("baud zero") << 2 << "0" << baud;
        QTest::newRow("sample time letters") << 4 << "ten" << sTime;
        QTest::newRow("sample time too big") << 4 << "99999" << sTime;
    }
    void typingErrorsAreReportedAndChangeNothing()
    {
        QFETCH(int, box);
        QFETCH(QString, typed);
        QFETCH(QString, told);
        Harness h(DefaultFile);
        h.connectAndQuery();
        h.w->cmdSet_Click();
        h.w->txtSet1[2]->setText(QStringLiteral("4800"));
        h.w->txtSet1[box]->setText(typed);
        h.port->calls.clear();
        h.w->cmdExit_Click();
        QCOMPARE(h.problems.size(), 1);
        QVERIFY2(h.problems.first().contains(told), qPrintable(h.problems.first()));
        QVERIFY(h.failures.isEmpty()); // nothing to discard: the user can correct it
        QVERIFY(!h.w->frmSet->isHidden());
        QCOMPARE(h.w->txtSet1[box]->text(), typed); // left for the user to correct
        QCOMPARE(h.w->Settings.Baud, QStringLiteral("9600"));
        QCOMPARE(h.file("Monitor1.ini"), DefaultFile);
        QCOMPARE(h.port->calls, QStringList{}); // the port as it was
        QVERIFY(h.port->open);
    }

    // A save that nothing in the panel can mend offers Discard beside OK. OK keeps the panel as
    // typed; Discard leaves it without saving and searches again with the file as it stands.
    void saveThatCannotSucceedOffersDiscard_data()
    {
        QTest::addColumn<bool>("unwritable"); // else: a hidden label holds a quote
        QTest::addColumn<bool>("discard");
        QTest::newRow("file cannot be written, OK") << true << false;
        QTest::newRow("file cannot be written, Discard") << true << true;
        QTest::newRow("quote in hidden label, OK") << false << false;
        QTest::newRow("quote in hidden label, Discard") << false << true;
    }
    void saveThatCannotSucceedOffersDiscard()
    {
        QFETCH(bool, unwritable);
        QFETCH(bool, discard);
        // Edited by hand: an unquoted third label may hold a quote.
        const QByteArray handEdited = "1,\"19200\",\"-\",15,\"KVRT250\",0\r\n\"a\",\"b\",c\"d,\"e\"\r\n";
        Harness h(unwritable ? DefaultFile : handEdited);
        QCOMPARE(h.w->txtTempName[3]->text(),
                 unwritable ? QStringLiteral("MyLabel3:") : QStringLiteral("c\"d"));
        if (unwritable) {
            QFile::remove(h.path("Monitor1.ini"));
            QDir().mkpath(h.path("Monitor1.ini")); // a folder where the file should be: no write can succeed
        }
        const QByteArray before = h.file("Monitor1.ini");
        const QString baudInForce = h.w->Settings.Baud;
        h.connectAndQuery();
        h.w->cmdSet_Click();
        h.w->txtSet1[2]->setText(QStringLiteral("4800"));
        h.saveFailedAnswer = discard ? QMessageBox::Discard : QMessageBox::Ok;
        h.port->written.clear();
        h.w->cmdExit_Click();

        QCOMPARE(h.failures.size(), 1);
        QVERIFY(h.problems.isEmpty());
        QVERIFY2(h.failures.first().contains(unwritable ? QStringLiteral("Monitor1.ini")
                                                        : QStringLiteral("Label 3")),
                 qPrintable(h.failures.first()));
        QCOMPARE(h.file("Monitor1.ini"), before);
        QCOMPARE(h.w->Settings.Baud, baudInForce);
        if (!discard) {
            QVERIFY(!h.w->frmSet->isHidden());
            QCOMPARE(h.w->txtSet1[2]->text(), QStringLiteral("4800"));
            QVERIFY(h.port->open);
            QVERIFY(!h.w->Timer1->isActive());
            return;
        }
        // exactly as a save leaves it, with the file's settings
        QVERIFY(h.w->frmSet->isHidden());
        QCOMPARE(h.w->txtSet1[2]->text(), unwritable ? QStringLiteral("9600") : QStringLiteral("19200"));
        QVERIFY(!h.port->open);
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("wait..."));
        QVERIFY(h.w->Timer1->isActive());
        QVERIFY(!h.w->StTimer->isActive());
        h.w->Timer1_Timer();
        QCOMPARE(h.port->commands(), QStringList{"I?"});
        QCOMPARE(h.port->settingsText, h.w->txtSet1[2]->text() + QStringLiteral(",n,8,1"));
    }

    // The real question: the reason as plain text, OK and Discard, and only a click discards.
    void saveFailedAsksOkOrDiscard_data()
    {
        QTest::addColumn<bool>("clickDiscard");
        QTest::addColumn<int>("answer");
        QTest::newRow("Escape") << false << int(QMessageBox::Ok);
        QTest::newRow("Discard clicked") << true << int(QMessageBox::Discard);
    }
    void saveFailedAsksOkOrDiscard()
    {
        QFETCH(bool, clickDiscard);
        QFETCH(int, answer);
        QString text;
        QList<QMessageBox::StandardButton> buttons;
        QTimer::singleShot(0, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QVERIFY(box);
            text = box->text();
            for (QAbstractButton *b : box->buttons())
                buttons << box->standardButton(b);
            if (clickDiscard)
                box->button(QMessageBox::Discard)->click();
            else
                QTest::keyClick(box, Qt::Key_Escape);
        });
        const auto asked = quorvane::window::askAfterSaveFailed(nullptr, QStringLiteral("<b>why</b>"));
        QCOMPARE(int(asked), answer);
        QCOMPARE(text, QStringLiteral("<b>why</b>"));
        std::sort(buttons.begin(), buttons.end());
        QCOMPARE(buttons, (QList<QMessageBox::StandardButton>{QMessageBox::Ok, QMessageBox::Discard}));
    }

    // Found while the panel is open, the device's sample clock runs behind it; the save closes
    // the port on purpose, and that must not end in the no-response question.
    void saveAfterTheDeviceWasFoundBehindThePanelSearchesQuietly()
    {
        Harness h(support::settingsFile(1, 2, 0));
        h.w->cmdSet_Click();
        h.connectAndQuery();
        QVERIFY(h.w->StTimer->isActive());
        QElapsedTimer sinceSave;
        sinceSave.start();
        h.w->cmdExit_Click();
        QVERIFY(h.w->frmSet->isHidden());
        QVERIFY(!h.w->StTimer->isActive());

        // The search's first press, 2.5 s on; a sample due meanwhile would have failed on the
        // closed port.
        QTRY_COMPARE_WITH_TIMEOUT(h.port->commands().count(QStringLiteral("I?")), 2, 6000);
        const qint64 searchedAfter = sinceSave.elapsed();
        QVERIFY2(searchedAfter >= 2400, qPrintable(QString::number(searchedAfter)));
        QCOMPARE(h.noResponseAsked, 0);
        QCOMPARE(h.exits, 0);

        // Found again: the query sequence runs and the clock samples again.
        const qsizetype queriesBefore = h.port->commands().count(QStringLiteral("PV?"));
        h.port->receive("KVRT250\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(h.w->StTimer->isActive(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(h.port->commands().count(QStringLiteral("PV?")) >= queriesBefore + 2, 5000);
        QCOMPARE(h.noResponseAsked, 0);
    }

    // The copy's name is its whole file name less an ".exe": a dot inside is part of it.
    void eachCopyIsNamedByItsWholeFileName_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("base");
        QTest::newRow("a.b") << "a.b"
                             << "a.b";
        QTest::newRow("cellar.room1") << "cellar.room1"
                                      << "cellar.room1";
        QTest::newRow("old ending kept") << "monitor.exe.old"
                                         << "monitor.exe.old";
        QTest::newRow("no dot") << "Monitor1"
                                << "Monitor1";
        QTest::newRow("Windows form") << "Monitor1.exe"
                                      << "Monitor1";
        QTest::newRow("Windows form, capitals") << "CELLAR.ROOM1.EXE"
                                                << "CELLAR.ROOM1";
    }
    void eachCopyIsNamedByItsWholeFileName()
    {
        QFETCH(QString, executable);
        QFETCH(QString, base);
        Harness h(QByteArray(), executable);
        quorvane::settings::Settings mine;
        mine.UcApp = QStringLiteral("MINE");
        mine.LogFlag = 1;
        QVERIFY(support::writeFile(h.path(base + QStringLiteral(".ini")),
                                   quorvane::settings::writeSettings(mine)));
        h.w->BeginConnect();
        QCOMPARE(h.w->SettingsPath, h.path(base + QStringLiteral(".ini")));
        QCOMPARE(h.w->txtSet1[5]->text(), QStringLiteral("MINE"));
        QCOMPARE(h.w->windowTitle(), QStringLiteral("Quorvane: ") + base);
        h.w->AppendLog();
        QVERIFY(QFileInfo::exists(h.path(base + QStringLiteral("Log/240315.txt"))));
        h.w->cmdExit_Click();
        QCOMPARE(QDir(h.dir.path()).entryList(QDir::Files), QStringList{base + QStringLiteral(".ini")});
    }

    // A named pipe where the settings file should be: opening it would wait for a writer, with
    // the window not yet shown. The load passes it by; a writer the test sends after two seconds
    // would free a load stuck in it.
    void namedPipeForASettingsFileDoesNotHoldTheWindow()
    {
        QTemporaryDir dir;
        const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("Monitor1.ini")));
        QVERIFY(::mkfifo(fifo.constData(), 0600) == 0);
        std::atomic<bool> loaded = false, freed = false;
        std::thread rescue([&] {
            for (int i = 0; i < 200 && !loaded; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (loaded)
                return;
            freed = true;
            const int fd = ::open(fifo.constData(), O_WRONLY);
            if (fd >= 0)
                ::close(fd);
        });
        quorvane::window::Environment env;
        env.executablePath = dir.filePath(QStringLiteral("Monitor1"));
        FormTellavo1 w(std::make_unique<FakePort>(), std::move(env));
        loaded = true;
        rescue.join();
        QVERIFY2(!freed, "the load waited on the pipe");
        QCOMPARE(w.txtSet1[1]->text(), QStringLiteral("1"));
        QVERIFY2(w.lblStatus->toolTip().contains(QStringLiteral("(it is not a plain file)")),
                 qPrintable(w.lblStatus->toolTip()));
    }

    // The path a copy was started by names it, links unresolved; argv[0] that leads elsewhere
    // than the running file is not believed.
    void copyIsNamedByThePathItWasStartedBy_data()
    {
        QTest::addColumn<QString>("argv0");
        QTest::addColumn<QString>("working");    // inside the scratch folder
        QTest::addColumn<QString>("searchPath"); // folders inside the scratch folder
        QTest::addColumn<QString>("expected");   // inside the scratch folder
        QTest::newRow("link by its path") << "@/links/cellar"
                                          << ""
                                          << ""
                                          << "links/cellar";
        QTest::newRow("link, relative") << "./cellar"
                                        << "links"
                                        << ""
                                        << "links/cellar";
        QTest::newRow("link, through a parent") << "../links/cellar"
                                                << "real"
                                                << ""
                                                << "links/cellar";
        QTest::newRow("found through the search path") << "cellar"
                                                       << "real"
                                                       << "nothing:lookalike:links"
                                                       << "links/cellar";
        QTest::newRow("search path entry empty: the working folder") << "cellar"
                                                                     << "links"
                                                                     << "nothing:"
                                                                     << "links/cellar";
        QTest::newRow("another program by the path") << "@/other/cellar"
                                                     << ""
                                                     << ""
                                                     << "real/quorvane";
        QTest::newRow("another program through the search path") << "cellar"
                                                                 << ""
                                                                 << "other:links"
                                                                 << "real/quorvane";
        QTest::newRow("nothing by that name") << "absent"
                                              << "real"
                                              << "links"
                                              << "real/quorvane";
        QTest::newRow("no argv[0]") << ""
                                    << "real"
                                    << "links"
                                    << "real/quorvane";
    }
    void copyIsNamedByThePathItWasStartedBy()
    {
        QFETCH(QString, argv0);
        QFETCH(QString, working);
        QFETCH(QString, searchPath);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const auto at = [&dir](const QString &name) { return dir.filePath(name); };
        const auto executable = [](const QString &path) {
            return support::writeFile(path, "#!/bin/sh\n") &&
                   QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner);
        };
        for (const char *folder : {"real", "links", "other", "lookalike", "nothing"})
            QVERIFY(QDir(dir.path()).mkdir(QLatin1String(folder)));
        QVERIFY(executable(at("real/quorvane")));
        QVERIFY(QFile::link(QStringLiteral("../real/quorvane"), at("links/cellar")));
        QVERIFY(executable(at("other/cellar")));
        QVERIFY(support::writeFile(at("lookalike/cellar"), "not executable"));
        QStringList folders;
        for (const QString &f : searchPath.split(QLatin1Char(':')))
            folders << (f.isEmpty() ? QString() : at(f));
        const QString started = quorvane::window::startedAs(
            argv0.replace(QLatin1Char('@'), dir.path()), at(working),
            searchPath.isEmpty() ? QString() : folders.join(QLatin1Char(':')), at("real/quorvane"));
        QCOMPARE(started, at(expected));
    }

    // A settings file the user may write is saved even where its folder takes no new file (a
    // shared install folder): the save then writes the file in place. Written in place, a save
    // that fails part way (here at a file size limit) puts the old content back.
    void fileWritableInAFolderThatIsNotIsSaved_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("limit");
        QTest::newRow("saved") << "SAVED" << QString();
        QTest::newRow("over a file size limit") << QString(300, QLatin1Char('X')) << "200";
    }
    void fileWritableInAFolderThatIsNotIsSaved()
    {
        QFETCH(QString, code);
        QFETCH(QString, limit);
        QTemporaryDir dir;
        const QString ini = QDir(dir.path()).filePath(QStringLiteral("Monitor1.ini"));
        QVERIFY(support::writeFile(ini, DefaultFile));
        // Writable by anyone, in a folder where nobody may create a file.
        QVERIFY(QFile::setPermissions(ini, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                               QFileDevice::ReadOther | QFileDevice::WriteOther));
        const QFileDevice::Permissions readOnlyFolder = QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                                        QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                                        QFileDevice::ReadOther | QFileDevice::ExeOther;
        QVERIFY(QFile::setPermissions(dir.path(), readOnlyFolder));
        const auto restore =
            qScopeGuard([&] { QFile::setPermissions(dir.path(), readOnlyFolder | QFileDevice::WriteOwner); });

        QStringList asUser;
        if (::geteuid() == 0) {
            // Root writes into any folder: only another user meets the refusal.
            const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
            if (setpriv.isEmpty() || ::getpwnam("nobody") == nullptr || ::getgrnam("nogroup") == nullptr)
                QSKIP("running as root, and setpriv or the user nobody (group nogroup) is missing: "
                      "no other user to save as");
            asUser = {setpriv, QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                      QStringLiteral("--clear-groups")};
            const QStringList reach{QStringLiteral("test"), QStringLiteral("-x"), saveDriver(),
                                    QStringLiteral("-a"),   QStringLiteral("-w"), ini};
            if (QProcess::execute(asUser.first(), asUser.mid(1) + reach) != 0)
                QSKIP(qPrintable(
                    QStringLiteral("the user nobody cannot run %1 or write %2").arg(saveDriver(), ini)));
        }
        const Saved saved = runSaveDriver(
            asUser, QStringList{QDir(dir.path()).filePath(QStringLiteral("Monitor1")), code, limit});
        QFile f(ini);
        QVERIFY(f.open(QIODevice::ReadOnly));
        if (limit.isEmpty()) {
            QVERIFY2(saved.ok, qPrintable(saved.told));
            QCOMPARE(f.readAll(), QByteArray(DefaultFile).replace("\"KVRT250\"", "\"SAVED\""));
        } else {
            QVERIFY2(!saved.ok, "the save was reported as done");
            QVERIFY2(saved.told.contains(QString::fromLocal8Bit(std::strerror(EFBIG))),
                     qPrintable(saved.told));
            QCOMPARE(f.readAll(), DefaultFile);
        }
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Monitor1.ini"});
    }

    // A save that did not reach the disk is a failed save: the old file stays byte for byte, no
    // temporary file is left, and the user is told the system's reason with the way out.
    void saveThatDoesNotReachTheDiskChangesNothing_data()
    {
        QTest::addColumn<bool>("fullDisk"); // else: a file size limit
        QTest::newRow("full file system") << true;
        QTest::newRow("file size limit") << false;
    }
    void saveThatDoesNotReachTheDiskChangesNothing()
    {
        QFETCH(bool, fullDisk);
        QTemporaryDir dir;
        const QString original = dir.filePath(QStringLiteral("original.ini"));
        QVERIFY(support::writeFile(original, DefaultFile));
        const QString code(300, QLatin1Char('X'));
        Saved saved;
        QByteArray after;
        QString left;
        if (fullDisk) {
            // A small file system of its own, filled up behind the settings file: a tmpfs in a user
            // and mount namespace, which needs no rights beyond the process's own.
            if (QProcess::execute(QStringLiteral("unshare"),
                                  {QStringLiteral("-Urm"), QStringLiteral("true")}) != 0)
                QSKIP("unshare -Urm is refused here: no file system of its own to fill");
            const QString disk = dir.filePath(QStringLiteral("disk"));
            QVERIFY(QDir().mkpath(disk));
            const QString script = QStringLiteral(
                "mount -t tmpfs -o size=64k quorvane-full \"$1\" || exit 90\n"
                "cp \"$2\" \"$1/Monitor1.ini\" || exit 91\n"
                "cat /dev/zero > \"$1/filler\" 2>/dev/null\n"
                "disk=$1 out=$3; shift 3\n"
                "\"$@\"; status=$?\n"
                "cp \"$disk/Monitor1.ini\" \"$out/after.ini\" && ls -A \"$disk\" > \"$out/left\"\n"
                "exit $status\n");
            saved = runSaveDriver({QStringLiteral("unshare"), QStringLiteral("-Urm"), QStringLiteral("sh"),
                                   QStringLiteral("-c"), script, QStringLiteral("sh"), disk, original,
                                   dir.path()},
                                  {QDir(disk).filePath(QStringLiteral("Monitor1")), code});
            if (saved.exitCode == 90)
                QSKIP("mounting a tmpfs in a namespace of its own is refused here");
            QVERIFY2(!saved.ok, "the save was reported as done");
            QVERIFY2(QFileInfo::exists(dir.filePath(QStringLiteral("left"))), qPrintable(saved.told));
            after = support::readFile(dir.filePath(QStringLiteral("after.ini")));
            left = QString::fromLocal8Bit(support::readFile(dir.filePath(QStringLiteral("left"))));
            QVERIFY2(saved.told.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))),
                     qPrintable(saved.told));
            QCOMPARE(left, QStringLiteral("Monitor1.ini\nfiller\n"));
        } else {
            const QString ini = dir.filePath(QStringLiteral("Monitor1.ini"));
            QVERIFY(QFile::copy(original, ini));
            saved = runSaveDriver(
                {}, {dir.filePath(QStringLiteral("Monitor1")), code, QString::number(DefaultFile.size())});
            QVERIFY2(!saved.ok, "the save was reported as done");
            after = support::readFile(ini);
            QVERIFY2(saved.told.contains(QString::fromLocal8Bit(std::strerror(EFBIG))),
                     qPrintable(saved.told));
            QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                     (QStringList{"Monitor1.ini", "original.ini"}));
        }
        QVERIFY2(saved.told.contains(QStringLiteral("Discard")), qPrintable(saved.told));
        QCOMPARE(after, DefaultFile);
    }

    // A settings file that is there but gives nothing loads the defaults as ever, and the status
    // line's tooltip says so for as long as that load stands, beside a port error's explanation.
    void fileThatCannotBeReadIsToldBesideTheStatusLine_data()
    {
        QTest::addColumn<QByteArray>("content"); // null: a folder where the file should be
        QTest::addColumn<QString>("why");
        QTest::newRow("empty") << QByteArray("") << "(it is empty)";
        QTest::newRow("a folder") << QByteArray() << "(it is a folder)";
        QTest::newRow("line 1 only") << QByteArray("5,\"4800\",\"x\",20,\"ONLY1\",1\r\n")
                                     << "(it does not hold the two lines of settings)";
        QTest::newRow("baud refused")
            << QByteArray("5,\"fast\",\"x\",20,\"B\",1\r\n\"a\",\"b\",\"c\",\"d\"\r\n")
            << "(the port refuses its invalid line settings \"fast,N,8,1\")";
    }
    void fileThatCannotBeReadIsToldBesideTheStatusLine()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, why);
        Harness h(content.isNull() ? QByteArray() : content);
        if (content.isNull()) {
            QVERIFY(QDir().mkpath(h.path("Monitor1.ini")));
            h.w->BeginConnect();
        }
        const QString told =
            QStringLiteral("The settings file %1 could not be read %2, so the defaults are in use "
                           "until SAVE-CLOSE writes it again.")
                .arg(h.path("Monitor1.ini"), why);
        QCOMPARE(panel(*h.w).mid(0, 4), (QStringList{"1", "9600", "-", "15"}));
        QCOMPARE(h.w->lblStatus->toolTip(), told);
        h.w->Timer1_Timer();
        QCOMPARE(h.w->lblStatus->toolTip(), told);
        h.port->failures.insert(QStringLiteral("PortOpen"), quorvane::link::PortAlreadyOpen);
        h.port->open = false;
        h.w->Timer1_Timer();
        QCOMPARE(h.w->lblStatus->text(), QStringLiteral("Port already open!"));
        QVERIFY2(h.w->lblStatus->toolTip().startsWith(QStringLiteral("Another program")),
                 qPrintable(h.w->lblStatus->toolTip()));
        QVERIFY2(h.w->lblStatus->toolTip().endsWith(QStringLiteral("\n\n") + told),
                 qPrintable(h.w->lblStatus->toolTip()));
        h.port->failures.clear();
        if (content.isNull())
            QVERIFY(QDir(h.path("Monitor1.ini")).removeRecursively());
        h.w->cmdExit_Click(); // writes the file again, and the load reads it
        QVERIFY(h.file("Monitor1.ini").startsWith("1,\"9600\",\"-\",15,"));
        QCOMPARE(h.w->lblStatus->toolTip(), QString());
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

#pragma once
// A German locale that is really in force: Debian images ship none, so a test that only asks for
// de_DE.UTF-8 falls back to C without a word and passes whatever the code does. This one is made
// with localedef into a folder of its own, given to a child process by LOCPATH, and proved by a
// decimal comma before a row relies on it. The log reader's, the trend's and the bridge's suites
// share it.

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <clocale>
#include <cstdio>
#include <memory>

namespace germanlocale {

inline constexpr const char *Name = "de_DE.UTF-8";
inline constexpr const char *ChildMark = "QUORVANE_GERMAN_CHILD";

struct Made {
    std::unique_ptr<QTemporaryDir> dir;
    QString problem; // empty when the locale was made
};

// Made once per test program: localedef takes about a second.
inline const Made &made()
{
    static const Made m = [] {
        Made out;
        out.dir = std::make_unique<QTemporaryDir>();
        const QString localedef = QStandardPaths::findExecutable(QStringLiteral("localedef"));
        if (!out.dir->isValid() || localedef.isEmpty()) {
            out.problem = QStringLiteral("no localedef (Debian's libc-bin) or no temporary folder");
            return out;
        }
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(localedef, {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                            QStringLiteral("UTF-8"), out.dir->filePath(QLatin1String(Name))});
        // localedef exits 1 for warnings alone; the proof is the decimal comma, below.
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() > 1)
            out.problem =
                QStringLiteral("localedef -i de_DE -f UTF-8 failed (is the locales package installed?): ") +
                QString::fromLocal8Bit(p.readAll());
        return out;
    }();
    return m;
}

// The environment a program sees on a German desktop: LC_ALL too, since it overrides LANG and
// the suites run with LC_ALL=C.UTF-8.
inline QProcessEnvironment environment(QProcessEnvironment env = QProcessEnvironment::systemEnvironment())
{
    env.insert(QStringLiteral("LOCPATH"), made().dir->path());
    env.insert(QStringLiteral("LANG"), QLatin1String(Name));
    env.insert(QStringLiteral("LC_ALL"), QLatin1String(Name));
    env.remove(QStringLiteral("LANGUAGE"));
    return env;
}

// Whether this process, with the locale its environment names, writes a decimal comma.
inline bool decimalCommaHere()
{
    std::setlocale(LC_ALL, "");
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 1.5);
    return QByteArray(text) == "1,5";
}

// Whether a program started with environment() is really under the German locale: printf in a
// process of that environment writes "1,5". Empty when so, otherwise what went wrong.
inline QString proveInChild()
{
    if (!made().problem.isEmpty())
        return made().problem;
    const QString printf = QStandardPaths::findExecutable(QStringLiteral("printf"));
    if (printf.isEmpty())
        return QStringLiteral("no printf program (coreutils) to prove the locale with");
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(printf, {QStringLiteral("%.1f"), QStringLiteral("1.5")});
    p.waitForFinished(10000);
    const QByteArray out = p.readAllStandardOutput();
    return out == "1,5" ? QString()
                        : QStringLiteral("the German locale did not take: printf gave \"%1\"")
                              .arg(QString::fromLatin1(out));
}

// Runs one test function (one row of it, if given) of this program again in a child process under the German
// locale, for code that reads in the process itself. In the child, inChild() is true.
inline bool inChild()
{
    return qEnvironmentVariableIsSet(ChildMark);
}

inline QString runInChild(const char *function, const char *row = nullptr)
{
    if (const QString why = proveInChild(); !why.isEmpty())
        return why;
    QProcess p;
    QProcessEnvironment env = environment();
    env.insert(QLatin1String(ChildMark), QStringLiteral("1"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    QString which = QLatin1String(function);
    if (row)
        which += QLatin1Char(':') + QString::fromUtf8(row);
    p.start(QCoreApplication::applicationFilePath(), {which});
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("under the German locale:\n") + QString::fromLocal8Bit(p.readAll());
    return {};
}

} // namespace germanlocale

// The test function's body runs in a German child; this process only reports what it found.
// In the child, the locale is set as a Qt program sets it, and proved first.
#define QUORVANE_IN_GERMAN_CHILD()                                                                           \
    do {                                                                                                     \
        if (!germanlocale::inChild()) {                                                                      \
            const QString why_ =                                                                             \
                germanlocale::runInChild(QTest::currentTestFunction(), QTest::currentDataTag());             \
            QVERIFY2(why_.isEmpty(), qPrintable(why_));                                                      \
            return;                                                                                          \
        }                                                                                                    \
        QVERIFY2(germanlocale::decimalCommaHere(), "the German locale did not take in the child");           \
    } while (false)

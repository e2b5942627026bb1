#pragma once
// A window on a port double, in a temporary folder of its own, with a clock and answers the
// test controls.

#include "answers.h"
#include "fakeport.h"
#include "support/monitorfiles.h"
#include "window/controls.h"
#include "window/formtellavo1.h"

#include <QDir>
#include <QTemporaryDir>

using quorvane::window::FormTellavo1;

struct Harness : Answers {
    QTemporaryDir dir;
    FakePort *port = nullptr;
    std::unique_ptr<FormTellavo1> w;
    QDateTime clock{QDate(2024, 3, 15), QTime(14, 5, 30)};
    QStringList problems; // typing errors: told with OK only
    QStringList failures; // saves that cannot succeed: OK or Discard offered
    QMessageBox::StandardButton saveFailedAnswer = QMessageBox::Ok;

    explicit Harness(const QByteArray &ini = QByteArray(), const QString &base = QStringLiteral("Monitor1"))
    {
        if (!ini.isNull())
            support::writeFile(path(base + QStringLiteral(".ini")), ini);
        auto fake = std::make_unique<FakePort>();
        port = fake.get();
        quorvane::window::Environment env;
        env.executablePath = path(base);
        env.now = [this] { return clock; };
        answer(env);
        env.saveProblem = [this](QWidget *, const QString &text) { problems << text; };
        env.saveFailed = [this](QWidget *, const QString &text) {
            failures << text;
            return saveFailedAnswer;
        };
        w = std::make_unique<FormTellavo1>(std::move(fake), std::move(env));
    }

    [[nodiscard]] QString path(const QString &name) const { return QDir(dir.path()).filePath(name); }

    // Drives the search to the point where the device has been found and the query sequence
    // has run, as the timers would.
    void connectAndQuery()
    {
        w->Timer1_Timer();
        port->receive(w->Settings.UcApp.toLatin1() + "\r\n");
        w->Timer2_Timer();
        w->Timer2_Timer();
        w->Timer2_Timer();
    }

    [[nodiscard]] QByteArray file(const QString &name) const { return support::readFile(path(name)); }
};

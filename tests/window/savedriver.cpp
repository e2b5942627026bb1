// quorvane-savedriver EXECUTABLE CODE [LIMIT]: the window of a copy installed as EXECUTABLE saves
// its settings panel with the application code CODE, under a file size limit of LIMIT bytes if
// given. Exits 0 when the save went through, else 1 with what the user was told on stderr. A test
// runs it as another user, where root's rights would hide what a folder refuses, or in a file
// system of its own.
#include "fakeport.h"
#include "window/formtellavo1.h"

#include <QApplication>
#include <QLineEdit>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc != 3 && argc != 4)
        return 2;
    QString told;
    quorvane::window::Environment env;
    env.executablePath = QString::fromLocal8Bit(argv[1]);
    env.saveProblem = [&told](QWidget *, const QString &text) { told = text; };
    env.saveFailed = [&told](QWidget *, const QString &text) {
        told = text;
        return QMessageBox::Ok;
    };
    quorvane::window::FormTellavo1 w(std::make_unique<FakePort>(), std::move(env));
    w.txtSet1[5]->setText(QString::fromLocal8Bit(argv[2]));
    if (argc == 4) {
        // A write past the limit then fails with EFBIG instead of ending the program.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = std::strtoull(argv[3], nullptr, 10);
        const rlimit fileSize{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
            return 2;
    }
    if (!w.SaveSettings()) {
        std::fprintf(stderr, "%s\n", qPrintable(told));
        return 1;
    }
    return 0;
}

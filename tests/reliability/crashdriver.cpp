// quorvane-crashdriver save|log FOLDER: the window's own save and log code in a tight loop, for
// a test that kills it at random moments. "save" saves the settings panel, alternating between
// two contents; "log" appends sample lines. Prints "ready" once the first round is done.
#include "link/serialport.h"
#include "window/formtellavo1.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>

#include <cstdio>

namespace {

// A port that is never there: the window's search fails quietly and nothing waits on it.
class NoPort final : public quorvane::link::SerialPort {
public:
    void setCommPort(int) override {}
    int commPort() const override { return 1; }
    void setSettings(const QString &) override {}
    void setHandshaking(int) override {}
    bool portOpen() const override { return false; }
    void setPortOpen(bool) override {}
    void setDTREnable(bool) override {}
    void setRTSEnable(bool) override {}
    void setRThreshold(int) override {}
    void setInputLen(int) override {}
    void output(const QByteArray &) override {}
    QByteArray input() override { return {}; }
    int inBufferCount() const override { return 0; }
    int commEvent() const override { return 0; }
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const QString mode = QString::fromLocal8Bit(argv[1]);
    quorvane::window::Environment env;
    env.executablePath = QDir(QString::fromLocal8Bit(argv[2])).filePath(QStringLiteral("crash"));
    env.saveProblem = [](QWidget *, const QString &text) { std::fprintf(stderr, "%s\n", qPrintable(text)); };
    quorvane::window::FormTellavo1 w(std::make_unique<NoPort>(), std::move(env));

    for (long round = 0;; ++round) {
        if (mode == QLatin1String("save")) {
            // Labels long enough that the file takes several writes.
            const bool odd = round % 2;
            w.txtSet1[4]->setText(odd ? QStringLiteral("3") : QStringLiteral("5"));
            for (int i = 1; i <= 4; ++i)
                w.txtTempName[i]->setText(QString(3000, QLatin1Char(odd ? 'b' : 'a')) + QString::number(i));
            w.Chk1->setChecked(odd);
            if (!w.SaveSettings())
                return 1;
        } else {
            w.Readings = {0, 21.5f, 18, 25, 55.25f, 40, 60};
            w.AppendLog();
        }
        if (round == 0) {
            std::puts("ready");
            std::fflush(stdout);
        }
    }
}

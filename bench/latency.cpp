// quorvane-latency: how long a value takes from the wire to the screen. The window runs in this
// process over the real port (QtSerialPort on a pseudo-terminal); a thread plays the device on
// the master side. After the search has found it, the thread writes one value line at a time,
// noting the clock just before the write, and the window's paint of the value label notes the
// clock when the new text is drawn.
//
//   quorvane-latency [--floor | --stream] [SAMPLES]
//     prints "median_us=... p99_us=... min_us=... max_us=... n=..."; --floor measures the same
//     path with a bare poll()/read() loop on the slave in place of the window. --stream writes a
//     line every millisecond, as a device streaming at 115200 baud, and measures from the write
//     to the end of the receive event that handled the line (its paint waits for the window's
//     repaint pace by design): what a receive side that holds back while lines stream adds.
#include "link/qtserialport.h"
#include "window/formtellavo1.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

// The value of line i and the text the window shows for it (one decimal, never whole).
std::string lineFor(int i)
{
    return "PV01=" + std::to_string(10 + i % 80) + "." + std::to_string(1 + i % 9) + "\r\n";
}
QString shownFor(int i)
{
    return QString::number(10 + i % 80) + QLatin1Char('.') + QString::number(1 + i % 9);
}

class Device {
public:
    Device(int master, int samples, bool stream = false)
        : m_master(master), m_samples(samples), m_stream(stream), m_sentAt(samples), m_shownAt(samples)
    {
    }

    void run()
    {
        // The start sequence: answer until the set-point question, then let Timer2 finish.
        std::string pending;
        Clock::time_point sawSetPoints{};
        while (sawSetPoints == Clock::time_point{} ||
               Clock::now() - sawSetPoints < std::chrono::milliseconds(1500)) {
            service(pending, [&](const std::string &cmd) {
                if (cmd == "SV?")
                    sawSetPoints = Clock::now();
            });
            if (m_stop)
                return;
        }
        if (m_stream) {
            const auto t0 = Clock::now();
            for (int i = 0; i < m_samples && !m_stop; ++i) {
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(i));
                m_sentAt[i] = Clock::now();
                m_sent.store(i + 1);
                write("PV01=" + std::to_string(i) + ".5\r\n");
                service(pending, [](const std::string &) {});
            }
            while (m_shown.load() < m_samples - 1 && !m_stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            m_done = true;
            return;
        }
        std::mt19937 random(7);
        // Microseconds between values: a device answering its sample queries, not a stream. (The
        // window paints a stream of values 25 times a second; a value after a quiet spell at once.)
        std::uniform_int_distribution<int> gap(45000, 65000);
        for (int i = 0; i < m_samples && !m_stop; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(gap(random)));
            const std::string line = lineFor(i);
            m_expected.store(i);
            m_sentAt[i] = Clock::now();
            write(line);
            while (m_shown.load() < i && !m_stop)
                service(pending, [](const std::string &) {});
        }
        m_done = true;
    }

    // Called from the window's thread when the value label paints.
    void painted(const QString &text)
    {
        const int i = m_expected.load();
        if (i >= 0 && m_shown.load() < i && text == shownFor(i)) {
            m_shownAt[i] = Clock::now();
            m_shown.store(i);
        }
    }

    // Called from the window's thread after a receive event: every line up to the one shown has
    // been handled now.
    void handled(const QString &text)
    {
        const int sent = m_sent.load();
        if (sent == 0)
            return; // the start sequence's values
        const int i = std::min(text.section(QLatin1Char('.'), 0, 0).toInt(), sent - 1);
        const auto now = Clock::now();
        for (int k = m_shown.load() + 1; k <= i && k < m_samples; ++k)
            m_shownAt[k] = now;
        if (i > m_shown.load())
            m_shown.store(std::min(i, m_samples - 1));
    }

    std::vector<double> latenciesUs(int skip) const
    {
        std::vector<double> out;
        for (int i = skip; i <= m_shown.load(); ++i)
            out.push_back(std::chrono::duration<double, std::micro>(m_shownAt[i] - m_sentAt[i]).count());
        return out;
    }
    std::atomic<bool> m_stop{false}, m_done{false};

private:
    template <typename Seen> void service(std::string &pending, Seen &&seen)
    {
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, 1) <= 0)
            return;
        char buf[256];
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        for (ssize_t k = 0; k < n; ++k) {
            if (buf[k] == '\n')
                continue;
            if (buf[k] != '\r') {
                pending.push_back(buf[k]);
                continue;
            }
            if (pending == "I?")
                write("KVRT250\r\n");
            else if (pending == "PV?")
                write("PV01=21.5\r\nPV02=1\r\nPV03=0\r\nPV04=55.2\r\nPV05=0\r\nPV06=1\r\n");
            else if (pending == "SV?")
                write("SV01=20\r\nSV02=24\r\nSV03=40\r\nSV04=60\r\n");
            seen(pending);
            pending.clear();
        }
    }
    void write(const std::string &s) const
    {
        if (::write(m_master, s.data(), s.size()) != static_cast<ssize_t>(s.size()))
            std::perror("write");
    }

    int m_master;
    int m_samples;
    bool m_stream;
    std::vector<Clock::time_point> m_sentAt, m_shownAt;
    std::atomic<int> m_expected{-1}, m_shown{-1}, m_sent{0};
};

class PaintWatch : public QObject {
public:
    PaintWatch(QLabel *label, Device *device) : m_label(label), m_device(device) {}
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_label && event->type() == QEvent::Paint) {
            // Let the label draw first: the value is shown once its paint is done.
            m_label->removeEventFilter(this);
            QCoreApplication::sendEvent(m_label, event);
            m_label->installEventFilter(this);
            m_device->painted(m_label->text());
            return true;
        }
        return false;
    }

private:
    QLabel *m_label;
    Device *m_device;
};

void report(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) {
        return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))];
    };
    std::printf("median_us=%.1f p99_us=%.1f min_us=%.1f max_us=%.1f n=%zu\n", at(0.5), at(0.99), us.front(),
                us.back(), us.size());
}

// The floor: the same writes, read back by the least a reader can do.
int floorRun(int master, int slave, int samples)
{
    std::vector<Clock::time_point> sentAt(samples), readAt(samples);
    std::atomic<int> got{-1};
    std::thread writer([&] {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> gap(45000, 65000);
        for (int i = 0; i < samples; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(gap(random)));
            const std::string line = lineFor(i);
            sentAt[i] = Clock::now();
            if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                return;
            while (got.load() < i)
                std::this_thread::yield();
        }
    });
    char buf[4096];
    for (int i = 0; i < samples;) {
        pollfd p{slave, POLLIN, 0};
        ::poll(&p, 1, -1);
        const ssize_t n = ::read(slave, buf, sizeof buf);
        for (ssize_t k = 0; k < n; ++k)
            if (buf[k] == '\r') {
                readAt[i] = Clock::now();
                got.store(i++);
            }
    }
    writer.join();
    std::vector<double> us;
    for (int i = std::min(50, samples / 10); i < samples; ++i)
        us.push_back(std::chrono::duration<double, std::micro>(readAt[i] - sentAt[i]).count());
    report(us);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const bool floor = argc > 1 && std::string(argv[1]) == "--floor";
    const bool stream = argc > 1 && std::string(argv[1]) == "--stream";
    const int flag = floor || stream;
    const int samples = argc > 1 + flag ? std::max(100, std::atoi(argv[1 + flag])) : 600;

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("pty");
        return 1;
    }
    const QString slave = QString::fromLocal8Bit(ptsname(master));
    // Held open so the line does not hang up between the window's opens; raw so nothing echoes.
    const int holder = ::open(ptsname(master), O_RDWR | O_NOCTTY);
    termios tio{};
    tcgetattr(holder, &tio);
    cfmakeraw(&tio);
    tcsetattr(holder, TCSANOW, &tio);
    if (floor)
        return floorRun(master, holder, samples);

    QApplication app(argc, argv);

    QTemporaryDir dir;
    const QString base = QDir(dir.path()).filePath(QStringLiteral("quorvane-latency"));
    QFile ini(base + QStringLiteral(".ini"));
    if (!ini.open(QIODevice::WriteOnly) ||
        ini.write("1,\"9600\",\"-\",0,\"KVRT250\",0\r\n\"T\",\"H\",\"MyLabel3:\",\"MyLabel4:\"\r\n") < 0)
        return 1;
    ini.close();
    QFile::link(slave, QDir(dir.path()).filePath(QStringLiteral("com1")));

    window::Environment env;
    env.executablePath = base;
    env.exitQuestion = [](QWidget *) { return QMessageBox::Yes; };
    env.noResponseQuestion = [](QWidget *) { return QMessageBox::No; };
    window::FormTellavo1 w(std::make_unique<link::QtSerialPort>(dir.path()), std::move(env));
    w.show();

    Device device(master, samples, stream);
    PaintWatch watch(w.lblTemp[1], &device);
    if (stream) // connected after the window, so called when the window has handled the lines
        QObject::connect(w.MSComm1.get(), &link::SerialPort::onComm, &app,
                         [&] { device.handled(w.lblTemp[1]->text()); });
    else
        w.lblTemp[1]->installEventFilter(&watch);
    std::thread thread([&] { device.run(); });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (device.m_done)
            app.quit();
    });
    poll.start(50);
    QTimer::singleShot(30000 + samples * (stream ? 2 : 70), &app, &QApplication::quit);
    app.exec();
    device.m_stop = true;
    thread.join();

    auto us = device.latenciesUs(std::min(50, samples / 10));
    if (us.empty()) {
        std::fputs("quorvane-latency: no value reached the window\n", stderr);
        return 1;
    }
    report(us);
    return 0;
}

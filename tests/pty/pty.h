#pragma once
// A pseudo-terminal whose master end the test holds: what reaches it is what went out on the
// wire, and while nothing reads it the line takes no more once its buffer is full, as a line held
// by XOFF or a low CTS does.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

struct Pty {
    int master = -1;
    QString slave;
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            slave = QString::fromLocal8Bit(ptsname(master));
    }
    ~Pty()
    {
        if (master >= 0)
            ::close(master);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    // How much has reached the far end and waits there to be read, once that has stopped
    // growing. The line's own queue lies before it: on a pseudo-terminal the far end's buffer
    // (4 kB) is what a device has already received, the rest is still the sender's.
    [[nodiscard]] int arrived() const
    {
        int now = -1;
        for (int last = -2; now != last;) {
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::ioctl(master, FIONREAD, &now) != 0)
                return -1;
        }
        return now;
    }
    // Everything that arrives until the line has been quiet for ms milliseconds.
    [[nodiscard]] QByteArray received(int ms = 200) const
    {
        QByteArray got;
        pollfd p{master, POLLIN, 0};
        while (::poll(&p, 1, ms) > 0 && (p.revents & POLLIN)) {
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, n);
        }
        return got;
    }
};

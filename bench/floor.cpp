// quorvane-floor: the least a program can do with the same serial line, a bare read() loop.
// Every whole-program figure of bench/run is set beside this reader so the table shows what the
// monitor adds, not what the kernel and the pseudo-terminal cost anyway.
//
//   quorvane-floor PATH [--hello CMD] [--poll SECONDS] [--ready]
//     --hello CMD     write CMD and a CR once the line is open (a device answers it)
//     --poll SECONDS  write "PV?" and a CR every SECONDS, as the monitor's sample clock does
//     --ready         print "ready" on stdout when the first whole line has come in
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

long long nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void send(int fd, const std::string &command)
{
    const std::string bytes = command + "\r";
    if (::write(fd, bytes.data(), bytes.size()) < 0)
        std::perror("write");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs("usage: quorvane-floor PATH [--hello CMD] [--poll SECONDS] [--ready]\n", stderr);
        return 2;
    }
    std::string hello;
    long pollMs = 0;
    bool ready = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--hello" && i + 1 < argc)
            hello = argv[++i];
        else if (a == "--poll" && i + 1 < argc)
            pollMs = std::atol(argv[++i]) * 1000;
        else if (a == "--ready")
            ready = true;
        else {
            std::fprintf(stderr, "quorvane-floor: unknown option %s\n", a.c_str());
            return 2;
        }
    }

    const int fd = ::open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B9600);
    tcsetattr(fd, TCSANOW, &tio);
    if (!hello.empty())
        send(fd, hello);

    static char buffer[64 * 1024];
    unsigned long long lines = 0;
    long long nextPoll = pollMs > 0 ? nowMs() + pollMs : 0;
    for (;;) {
        int timeout = -1;
        if (pollMs > 0)
            timeout = static_cast<int>(std::max(0LL, nextPoll - nowMs()));
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, timeout);
        if (n < 0 && errno != EINTR)
            return 1;
        if (pollMs > 0 && nowMs() >= nextPoll) {
            send(fd, "PV?");
            nextPoll += pollMs;
        }
        if (n <= 0)
            continue;
        if (p.revents & (POLLHUP | POLLERR))
            return 0;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return got == 0 ? 0 : 1;
        for (const char *c = buffer; (c = static_cast<const char *>(std::memchr(c, '\r', buffer + got - c)));
             ++c)
            ++lines;
        if (ready && lines > 0) {
            std::puts("ready");
            std::fflush(stdout);
            ready = false;
        }
    }
}

// quorvane-feed: a device of its own on a pseudo-terminal that answers the monitor like the
// simulator and then pushes value lines at it, either as fast as the line takes them (flood) or
// at a serial line's pace. It watches the reading process through /proc while it does so, so the
// figures cover exactly the time the bytes were in flight.
//
//   quorvane-feed --link PATH --pid-file FILE [--start-on CMD] [--delay SECONDS]
//                 (--flood BYTES | --pace BYTES_PER_SECOND --seconds N)
//
// The phase starts DELAY seconds after the reader sent CMD (default "SV?", the last question of
// the monitor's start sequence). One line of key=value figures goes to stdout at the end.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Processor time of every thread of a process, in nanoseconds (schedstat counts exactly, the
// clock ticks of /proc/PID/stat only to 10 ms).
long long cpuNs(int pid)
{
    long long total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(dir + "/" + e->d_name + "/schedstat");
        long long ns = 0;
        if (f >> ns)
            total += ns;
    }
    closedir(d);
    return total;
}

long rssKb(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (f >> key) {
        if (key == "VmRSS:") {
            f >> value;
            return value;
        }
        std::getline(f, key);
    }
    return 0;
}

// Value lines whose numbers change from one line to the next, so every line is news to the
// window, the worst case for its labels.
std::string valueLines(std::size_t bytes)
{
    std::string out;
    out.reserve(bytes + 32);
    unsigned i = 0;
    char line[32];
    while (out.size() < bytes) {
        const unsigned v = i++ % 400;
        const int n = (i & 1) ? std::snprintf(line, sizeof line, "PV01=%u.%u\r\n", 10 + v / 10, v % 10)
                              : std::snprintf(line, sizeof line, "PV04=%u.%u\r\n", 40 + v / 10, v % 10);
        out.append(line, static_cast<std::size_t>(n));
    }
    return out;
}

struct Device {
    int master = -1;
    int slave = -1; // held so the line never hangs up and so its input queue can be read
    std::string pending;
    std::vector<std::string> commands;

    void reply(const std::string &text) const
    {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(master, text.data() + done, text.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (errno == EAGAIN) {
                pollfd p{master, POLLOUT, 0};
                ::poll(&p, 1, 10);
            } else
                return;
        }
    }
    // Reads what the reader sent; answers it unless told to stay quiet.
    void service(bool answer)
    {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(master, buf, sizeof buf)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n')
                    continue;
                if (buf[i] != '\r') {
                    pending.push_back(buf[i]);
                    continue;
                }
                commands.push_back(pending);
                if (answer) {
                    if (pending == "I?")
                        reply("KVRT250\r\n");
                    else if (pending == "PV?")
                        reply("PV01=21.5\r\nPV02=1\r\nPV03=0\r\nPV04=55.2\r\nPV05=0\r\nPV06=1\r\n");
                    else if (pending == "SV?")
                        reply("SV01=20\r\nSV02=24\r\nSV03=40\r\nSV04=60\r\n");
                }
                pending.clear();
            }
        }
    }
    [[nodiscard]] int waiting() const
    {
        int n = 0;
        ioctl(slave, TIOCINQ, &n);
        return n;
    }
};

int readPid(const std::string &file)
{
    std::ifstream f(file);
    int pid = 0;
    f >> pid;
    return pid;
}

} // namespace

int main(int argc, char **argv)
{
    std::string link, pidFile, startOn = "SV?";
    double delay = 1.5, seconds = 60;
    long long flood = 0, pace = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--link")
            link = v;
        else if (a == "--pid-file")
            pidFile = v;
        else if (a == "--start-on")
            startOn = v;
        else if (a == "--delay")
            delay = std::atof(v.c_str());
        else if (a == "--flood")
            flood = std::atoll(v.c_str());
        else if (a == "--pace")
            pace = std::atoll(v.c_str());
        else if (a == "--seconds")
            seconds = std::atof(v.c_str());
        else {
            std::fprintf(stderr, "quorvane-feed: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (link.empty() || pidFile.empty() || (flood <= 0) == (pace <= 0)) {
        std::fputs("usage: quorvane-feed --link PATH --pid-file FILE [--start-on CMD] [--delay S]"
                   " (--flood BYTES | --pace BYTES_PER_SECOND --seconds N)\n",
                   stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    Device dev;
    dev.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (dev.master < 0 || grantpt(dev.master) != 0 || unlockpt(dev.master) != 0) {
        std::perror("pty");
        return 1;
    }
    const std::string slavePath = ptsname(dev.master);
    dev.slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tio{};
    tcgetattr(dev.slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(dev.slave, TCSANOW, &tio);
    const std::string tmp = link + ".feed";
    ::unlink(tmp.c_str());
    if (::symlink(slavePath.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) {
        std::perror("link");
        return 1;
    }
    std::printf("%s\n", slavePath.c_str());
    std::fflush(stdout);

    // Answer the start sequence until the chosen command came, then wait out the delay.
    Clock::time_point started{};
    bool seen = false;
    for (;;) {
        pollfd p{dev.master, POLLIN, 0};
        ::poll(&p, 1, 10);
        const std::size_t before = dev.commands.size();
        dev.service(true);
        for (std::size_t i = before; i < dev.commands.size() && !seen; ++i)
            if (dev.commands[i] == startOn) {
                seen = true;
                started = Clock::now();
            }
        if (seen && secondsSince(started) >= delay)
            break;
    }
    const int pid = readPid(pidFile);
    if (pid <= 0) {
        std::fputs("quorvane-feed: no pid\n", stderr);
        return 1;
    }
    const std::size_t commandsBefore = dev.commands.size();
    const long rss0 = rssKb(pid);
    long rssPeak = rss0;
    const long long cpu0 = cpuNs(pid);
    const auto t0 = Clock::now();
    std::vector<double> askedAt; // when the reader's sample clock asked during the phase

    const auto noteCommands = [&](std::size_t &seenCount) {
        for (; seenCount < dev.commands.size(); ++seenCount)
            if (dev.commands[seenCount] == "PV?")
                askedAt.push_back(secondsSince(t0));
    };
    std::size_t seenCount = commandsBefore;

    if (flood > 0) {
        const std::string data = valueLines(static_cast<std::size_t>(flood));
        std::size_t done = 0;
        auto lastSample = Clock::now();
        while (done < data.size()) {
            const ssize_t n =
                ::write(dev.master, data.data() + done, std::min<std::size_t>(data.size() - done, 65536));
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else {
                pollfd p[1]{{dev.master, POLLOUT | POLLIN, 0}};
                ::poll(p, 1, 5);
            }
            // Keep reading what the reader sends, without answering: a reply would cut a line.
            dev.service(false);
            noteCommands(seenCount);
            if (Clock::now() - lastSample > std::chrono::milliseconds(5)) {
                rssPeak = std::max(rssPeak, rssKb(pid));
                lastSample = Clock::now();
            }
        }
        // The last bytes are in the reader's queue; the flood is over when it has taken them.
        while (dev.waiting() > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            dev.service(false);
            noteCommands(seenCount);
        }
        const double elapsed = secondsSince(t0);
        const long long cpu = cpuNs(pid) - cpu0;
        rssPeak = std::max(rssPeak, rssKb(pid));
        double maxGap = 0, last = 0;
        for (double t : askedAt) {
            maxGap = std::max(maxGap, t - last);
            last = t;
        }
        maxGap = std::max(maxGap, elapsed - last);
        const double mb = static_cast<double>(data.size()) / 1e6;
        std::printf("mbps=%.2f cpu_s_per_mb=%.4f growth_kb=%ld seconds=%.3f asked=%zu max_gap=%.2f\n",
                    mb / elapsed, cpu / 1e9 / mb, rssPeak - rss0, elapsed, askedAt.size(), maxGap);
    } else {
        // One value line at a time, each when a real line at this speed would have finished it.
        const std::string data = valueLines(static_cast<std::size_t>(pace * seconds) + 64);
        std::size_t done = 0;
        long long lines = 0;
        while (secondsSince(t0) < seconds) {
            const std::size_t end = data.find('\n', done) + 1;
            const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(end) / pace));
            std::this_thread::sleep_until(due);
            dev.reply(data.substr(done, end - done));
            done = end;
            ++lines;
            dev.service(true);
        }
        const double elapsed = secondsSince(t0);
        const long long cpu = cpuNs(pid) - cpu0;
        std::printf("share_pct=%.4f lines=%lld seconds=%.3f growth_kb=%ld backlog=%d\n",
                    100.0 * cpu / 1e9 / elapsed, lines, elapsed, rssKb(pid) - rss0, dev.waiting());
    }
    std::fflush(stdout);
    ::unlink(link.c_str());
    return 0;
}

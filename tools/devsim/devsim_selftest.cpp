// End-to-end check of quorvane-devsim through a real pty, the way the monitor
// will talk to it: start the binary, wait for its path line, open the link as
// a raw tty and compare the exact bytes that come back.
//
// Usage: devsim_selftest /path/to/quorvane-devsim

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(3);

int g_passed = 0;
int g_failed = 0;

std::string printable(const std::string &s)
{
    std::string r;
    for (unsigned char c : s) {
        if (c == '\r')
            r += "\\r";
        else if (c == '\n')
            r += "\\n";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            r += hex;
        } else
            r.push_back(static_cast<char>(c));
    }
    return r;
}

void check(bool ok, const std::string &what)
{
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        std::fprintf(stderr, "FAIL: %s\n", what.c_str());
    }
}

void checkEq(const std::string &got, const std::string &want, const std::string &what)
{
    check(got == want, what + ": got \"" + printable(got) + "\", want \"" + printable(want) + "\"");
}

int msLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left) + 1;
}

std::string readLink(const std::string &link)
{
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

bool exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class Sim {
public:
    Sim(const Sim &) = delete;
    Sim &operator=(const Sim &) = delete;

    static std::unique_ptr<Sim> start(const std::string &exe, const std::vector<std::string> &args)
    {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0)
            return nullptr;
        pid_t pid = ::fork();
        if (pid < 0)
            return nullptr;
        if (pid == 0) {
            ::dup2(p[1], STDOUT_FILENO);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(exe.c_str()));
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(p[1]);
        return std::unique_ptr<Sim>(new Sim(pid, p[0]));
    }

    ~Sim()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }

    // The simulator announces each line it opens as one path on stdout.
    std::optional<std::string> nextPath()
    {
        auto deadline = Clock::now() + kWait;
        for (;;) {
            if (auto nl = m_buf.find('\n'); nl != std::string::npos) {
                std::string line = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return line;
            }
            pollfd pfd{m_out, POLLIN, 0};
            if (::poll(&pfd, 1, msLeft(deadline)) <= 0)
                return std::nullopt;
            char b[256];
            ssize_t n = ::read(m_out, b, sizeof b);
            if (n <= 0)
                return std::nullopt;
            m_buf.append(b, static_cast<std::size_t>(n));
        }
    }

    // Exit status after SIGTERM, or -1 if it did not exit in time.
    int terminate()
    {
        ::kill(m_pid, SIGTERM);
        auto deadline = Clock::now() + kWait;
        while (Clock::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    Sim(pid_t pid, int out) : m_pid(pid), m_out(out) {}

    pid_t m_pid;
    int m_out;
    std::string m_buf;
};

// The monitor's side of the line.
class Port {
public:
    explicit Port(const std::string &path)
    {
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0)
            return;
        termios tio{};
        ::tcgetattr(m_fd, &tio);
        ::cfmakeraw(&tio);
        // TCSANOW: flushing would hide bytes the device already sent.
        ::tcsetattr(m_fd, TCSANOW, &tio);
    }
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;
    ~Port()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool ok() const { return m_fd >= 0; }

    bool send(const std::string &data)
    {
        auto deadline = Clock::now() + kWait;
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(m_fd, data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            pollfd pfd{m_fd, POLLOUT, 0};
            if (::poll(&pfd, 1, msLeft(deadline)) <= 0)
                return false;
        }
        return true;
    }

    // Exactly the next n bytes, or whatever arrived before the deadline.
    std::string readBytes(std::size_t n) { return readBytesWithin(n, kWait); }

    std::string readBytesWithin(std::size_t n, Clock::duration wait)
    {
        auto deadline = Clock::now() + wait;
        while (m_buf.size() < n && fill(deadline)) {
        }
        std::string r = m_buf.substr(0, n);
        m_buf.erase(0, r.size());
        return r;
    }

    // The next `count` lines ended by `eol` (without it); fewer on timeout.
    std::vector<std::string> readLines(std::size_t count, const std::string &eol = "\r\n")
    {
        auto deadline = Clock::now() + kWait;
        std::vector<std::string> lines;
        while (lines.size() < count) {
            auto pos = m_buf.find(eol);
            if (pos == std::string::npos) {
                if (!fill(deadline))
                    break;
                continue;
            }
            lines.push_back(m_buf.substr(0, pos));
            m_buf.erase(0, pos + eol.size());
        }
        return lines;
    }

    std::vector<std::string> query(const std::string &cmd, std::size_t count)
    {
        send(cmd);
        return readLines(count);
    }

    // True once the other end has gone: hang-up, EOF or EIO.
    bool waitHangup()
    {
        auto deadline = Clock::now() + kWait;
        for (;;) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, msLeft(deadline)) <= 0)
                return false;
            if (pfd.revents & (POLLHUP | POLLERR))
                return true;
            char b[256];
            ssize_t n = ::read(m_fd, b, sizeof b);
            if (n == 0 || (n < 0 && errno == EIO))
                return true;
        }
    }

private:
    bool fill(Clock::time_point deadline)
    {
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, msLeft(deadline)) <= 0)
            return false;
        char b[4096];
        ssize_t n = ::read(m_fd, b, sizeof b);
        if (n > 0) {
            m_buf.append(b, static_cast<std::size_t>(n));
            return true;
        }
        return n < 0 && errno == EAGAIN;
    }

    int m_fd = -1;
    std::string m_buf;
};

std::optional<double> valueOf(const std::vector<std::string> &lines, const std::string &key)
{
    for (const auto &l : lines) {
        if (l.rfind(key + "=", 0) != 0)
            continue;
        std::string v = l.substr(key.size() + 1);
        char *end = nullptr;
        double d = std::strtod(v.c_str(), &end);
        if (v.empty() || *end != '\0')
            return std::nullopt;
        return d;
    }
    return std::nullopt;
}

// "23.4", "21", "-3.5": one optional decimal, always a '.'.
bool wellFormedNumber(const std::string &v)
{
    std::size_t i = (!v.empty() && v[0] == '-') ? 1 : 0;
    std::size_t digits = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9')
        ++i, ++digits;
    if (digits == 0)
        return false;
    if (i == v.size())
        return true;
    return v.size() == i + 2 && v[i] == '.' && v[i + 1] >= '0' && v[i + 1] <= '9';
}

std::string readFile(const std::string &path)
{
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        char b[1024];
        std::size_t n;
        while ((n = std::fread(b, 1, sizeof b, f)) > 0)
            text.append(b, n);
        std::fclose(f);
    }
    return text;
}

struct TempDir {
    std::string path;
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/devsim-selftest-XXXXXX";
        if (::mkdtemp(tmpl.data()))
            path = tmpl;
    }
    ~TempDir()
    {
        for (const char *f : {"/tty", "/log"})
            ::unlink((path + f).c_str());
        ::rmdir(path.c_str());
    }
};

std::unique_ptr<Sim> startWithLink(const std::string &exe, const std::string &link,
                                   std::vector<std::string> args, std::string &slave)
{
    args.insert(args.begin(), {"--link", link});
    auto sim = Sim::start(exe, args);
    if (!sim)
        return nullptr;
    auto path = sim->nextPath();
    check(path && path->rfind("/dev/pts/", 0) == 0, "first stdout line is a pts path");
    slave = path.value_or("");
    checkEq(readLink(link), slave, "link points at the announced slave");
    return sim;
}

void stopAndCheckCleanup(Sim &sim, const std::string &link)
{
    check(sim.terminate() == 0, "SIGTERM ends the simulator with status 0");
    check(!exists(link), "link removed at exit");
}

// Starts a simulator with --link, hands the opened port to `body`, then
// checks the clean shutdown every configuration must share.
template <typename Body>
void withSim(const std::string &exe, const TempDir &dir, const std::vector<std::string> &args, Body body)
{
    const std::string link = dir.path + "/tty";
    std::string slave;
    auto sim = startWithLink(exe, link, args, slave);
    if (!sim)
        return check(false, "simulator starts");
    {
        Port port(link);
        check(port.ok(), "open " + link);
        if (port.ok())
            body(port);
    }
    stopAndCheckCleanup(*sim, link);
}

void testDefaults(const std::string &exe, const TempDir &dir)
{
    const std::string log = dir.path + "/log";
    withSim(exe, dir, {"--log", log}, [&](Port &port) {
        port.send("I?\r");
        checkEq(port.readBytes(9), "KVRT250\r\n", "I? reply, exact bytes");

        auto pv = port.query("PV?\r", 6);
        check(pv.size() == 6, "PV? gives six lines");
        for (std::size_t i = 0; i < pv.size(); ++i) {
            std::string key = "PV0" + std::to_string(i + 1) + "=";
            bool named = pv[i].rfind(key, 0) == 0;
            std::string v = named ? pv[i].substr(key.size()) : "";
            bool isOutput = i == 1 || i == 2 || i == 4 || i == 5;
            check(named && (isOutput ? (v == "0" || v == "1") : wellFormedNumber(v)),
                  "PV line " + std::to_string(i + 1) + " well formed: " + printable(pv[i]));
        }
        auto t = valueOf(pv, "PV01");
        auto h = valueOf(pv, "PV04");
        check(t && *t > 19 && *t < 23, "temperature starts near 21");
        check(h && *h > 48 && *h < 52, "humidity starts near 50");

        auto sv = port.query("SV?\r", 4);
        checkEq(sv.size() == 4 ? sv[0] + " " + sv[1] + " " + sv[2] + " " + sv[3] : "",
                "SV01=18 SV02=25 SV03=40 SV04=60", "default set-points");

        // Framing: LF is ignored wherever it stands, empty and unknown commands
        // get no answer, so the first reply after them must belong to I?.
        port.send("\r\r\nXYZ\r\nI\n?\r");
        checkEq(port.readBytes(9), "KVRT250\r\n", "only I? answered amid junk and stray LFs");

        // Commands of exactly the buffer size still count; one byte more is
        // dropped as a whole rather than truncated into something else.
        std::string fits = "SV03=" + std::string(4090, '0') + "7";
        std::string tooLong = "SV04=" + std::string(4091, '0') + "9";
        check(fits.size() == 4096 && tooLong.size() == 4097, "boundary commands have the intended sizes");

        struct SetCase {
            std::string command;
            std::string expectKey;
            std::string expectValue;
        };
        const std::vector<SetCase> sets = {
            {"SV01=30", "SV01", "30"},    {"SV02=26,5", "SV02", "26.5"}, // comma-locale monitor
            {"SV02=abc", "SV02", "26.5"},                                // rejected, keeps the previous value
            {fits, "SV03", "7"},          {tooLong, "SV04", "60"},
        };
        for (const auto &c : sets) {
            port.send(c.command + "\r");
            auto after = port.query("SV?\r", 4);
            std::string got;
            for (const auto &l : after)
                if (l.rfind(c.expectKey + "=", 0) == 0)
                    got = l.substr(5);
            checkEq(got, c.expectValue, "after " + printable(c.command.substr(0, 12)) + "...");
        }

        // Each command lands in the log before its reply is sent, so it is
        // complete by now.
        std::string logText = readFile(log);
        std::vector<std::string> entries;
        long lastMs = -1;
        bool ordered = true;
        for (std::size_t pos = 0; pos < logText.size();) {
            auto nl = logText.find('\n', pos);
            if (nl == std::string::npos)
                break;
            std::string line = logText.substr(pos, nl - pos);
            pos = nl + 1;
            auto sp = line.find(' ');
            char *end = nullptr;
            long ms = std::strtol(line.c_str(), &end, 10);
            if (sp == std::string::npos || end != line.c_str() + sp || ms < lastMs)
                ordered = false;
            lastMs = ms;
            entries.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
        }
        check(ordered, "log lines are \"<ms> <command>\" with non-decreasing ms");
        check(entries.size() >= 5 && entries[0] == "I?" && entries[1] == "PV?" && entries[2] == "SV?" &&
                  entries[3] == "XYZ" && entries[4] == "I?",
              "log holds the commands in order, without empty ones");
        bool commaLogged = false;
        for (const auto &e : entries)
            commaLogged = commaLogged || e == "SV02=26,5";
        check(commaLogged, "log keeps commands verbatim");
    });
}

void testEolAndCode(const std::string &exe, const TempDir &dir)
{
    withSim(exe, dir, {"--eol", "cr", "--code", "OTHER"}, [&](Port &port) {
        port.send("I?\r");
        checkEq(port.readBytes(6), "OTHER\r", "--code/--eol cr reply, exact bytes");
        port.send("PV?\r");
        auto pv = port.readLines(6, "\r");
        bool clean = pv.size() == 6;
        for (const auto &l : pv)
            clean = clean && l.find('\n') == std::string::npos && l.rfind("PV0", 0) == 0;
        check(clean, "PV? with --eol cr: six CR-only lines");
    });
}

// Waits until `pred` holds for a PV? sample, sampling as fast as replies come.
template <typename Pred> bool eventuallyPv(Port &port, Pred pred)
{
    auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
        auto pv = port.query("PV?\r", 6);
        if (pv.size() == 6 && pred(pv))
            return true;
    }
    return false;
}

void testModelReacts(const std::string &exe, const TempDir &dir)
{
    withSim(exe, dir, {"--fast-model"}, [&](Port &port) {
        auto start = valueOf(port.query("PV?\r", 6), "PV01").value_or(0);
        port.send("SV01=30\r");
        check(eventuallyPv(port,
                           [&](const auto &pv) {
                               return valueOf(pv, "PV02") == 1.0 &&
                                      valueOf(pv, "PV01").value_or(0) > start + 1;
                           }),
              "raising temp low turns the heater on and warms the room");

        auto warm = valueOf(port.query("PV?\r", 6), "PV01").value_or(0);
        port.send("SV01=5\rSV02=10\r");
        check(eventuallyPv(port,
                           [&](const auto &pv) {
                               return valueOf(pv, "PV02") == 0.0 && valueOf(pv, "PV03") == 1.0 &&
                                      valueOf(pv, "PV01").value_or(99) < warm - 1;
                           }),
              "lowering temp high turns heater off, cooler on, and cools the room");

        port.send("SV03=90\r");
        check(eventuallyPv(port, [&](const auto &pv) { return valueOf(pv, "PV05") == 1.0; }),
              "raising hum low turns the humidifier on");
        port.send("SV03=5\rSV04=20\r");
        check(eventuallyPv(
                  port,
                  [&](const auto &pv) { return valueOf(pv, "PV05") == 0.0 && valueOf(pv, "PV06") == 1.0; }),
              "lowering hum high turns humidifier off and dryer on");
    });
}

bool noLineEnds(const std::string &s)
{
    return s.find_first_of("\r\n") == std::string::npos;
}

void testFaults(const std::string &exe, const TempDir &dir)
{
    withSim(exe, dir, {"--split-bytes", "10"}, [&](Port &port) {
        auto t0 = Clock::now();
        port.send("I?\r");
        checkEq(port.readBytes(9), "KVRT250\r\n", "--split-bytes keeps the reply intact");
        check(Clock::now() - t0 >= std::chrono::milliseconds(70), "--split-bytes paces the bytes");
    });
    withSim(exe, dir, {"--noise", "7"}, [&](Port &port) {
        port.send("I?\r");
        checkEq(port.readBytes(9), "KVRT250\r\n", "--noise: reply first");
        std::string noise = port.readBytes(7);
        bool printableNoise = noise.size() == 7 && noLineEnds(noise);
        for (unsigned char c : noise)
            printableNoise = printableNoise && c >= 0x20 && c < 0x7f;
        check(printableNoise, "--noise: then 7 printable bytes without line end: " + printable(noise));
    });
    withSim(exe, dir, {"--noise-only", "10000"}, [&](Port &port) {
        std::string noise = port.readBytes(10000);
        check(noise.size() == 10000 && noLineEnds(noise), "--noise-only pours bytes without CR or LF");
        port.send("I?\r");
        checkEq(port.readBytes(9), "KVRT250\r\n", "--noise-only: normal service afterwards");
    });
    const std::string log = dir.path + "/log";
    ::unlink(log.c_str());
    withSim(exe, dir, {"--silent", "--log", log}, [&](Port &port) {
        port.send("I?\rSV?\r");
        // The log proves the commands arrived; the absence of a reply can
        // only be shown by waiting a little.
        auto deadline = Clock::now() + kWait;
        bool logged = false;
        while (!(logged = readFile(log).find(" SV?\n") != std::string::npos) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        check(logged, "--silent still receives commands");
        checkEq(port.readBytesWithin(1, std::chrono::milliseconds(300)), "", "--silent sends nothing");
    });
}

std::string firstLine(const std::vector<std::string> &lines)
{
    return lines.empty() ? std::string() : lines.front();
}

void testVanishAndReturn(const std::string &exe, const TempDir &dir)
{
    const std::string link = dir.path + "/tty";
    std::string first;
    auto sim = startWithLink(exe, link, {"--vanish-after", "1.5", "--return-after", "0.3"}, first);
    if (!sim)
        return check(false, "simulator starts");
    {
        Port port(link);
        if (!port.ok())
            return check(false, "open " + link);
        checkEq(firstLine(port.query("I?\r", 1)), "KVRT250", "answers before vanishing");
        check(port.waitHangup(), "monitor side sees the line hang up");
    }
    auto second = sim->nextPath();
    check(second && second->rfind("/dev/pts/", 0) == 0, "new path announced after return");
    checkEq(readLink(link), second.value_or("?"), "link re-pointed at the new slave");
    Port port(link);
    check(port.ok() && firstLine(port.query("I?\r", 1)) == "KVRT250", "answers on the new line");
    stopAndCheckCleanup(*sim, link);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s /path/to/quorvane-devsim\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string exe = argv[1];
    TempDir dir;
    if (dir.path.empty()) {
        std::fprintf(stderr, "cannot create a temp dir: %s\n", std::strerror(errno));
        return 2;
    }

    testDefaults(exe, dir);
    testEolAndCode(exe, dir);
    testModelReacts(exe, dir);
    testFaults(exe, dir);
    testVanishAndReturn(exe, dir);

    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}

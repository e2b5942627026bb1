// quorvane-devsim: plays one thermostat controller on a pseudo-terminal so
// that the monitor (and its end-to-end tests) can be exercised without
// hardware, including the awkward behaviours real lines show: silence, torn
// replies, garbage, foreign line endings and a port that disappears.
//
// Single-threaded, poll-driven; idle costs nothing because nothing wakes up
// unless a byte arrives or a scheduled event (paced byte, vanish, return) is
// due. The thermal model is advanced lazily from elapsed time.

#include "thermo_model.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kMaxCommand = 4096;
// How long to back off when the master reports a hang-up. We keep a slave fd
// open so this should not happen, but a busy loop on POLLHUP would be the
// worst possible failure mode for a tool left running in the background.
constexpr milliseconds kHangupBackoff{100};

volatile std::sig_atomic_t g_stop = 0;
extern "C" void onSignal(int)
{
    g_stop = 1;
}

const char kUsage[] = "Usage: quorvane-devsim [options]\n"
                      "Simulates a thermostat controller on a pseudo-terminal. Prints the slave\n"
                      "device path as the first line on stdout once the line is ready; nothing\n"
                      "else is ever printed on stdout except a new path after --return-after.\n"
                      "\n"
                      "  --link PATH          also make symlink PATH -> slave (replaced if it is\n"
                      "                       a symlink, removed at exit and while vanished)\n"
                      "  --code TEXT          reply to I? (default KVRT250)\n"
                      "  --eol cr|crlf|lfcr|lf\n"
                      "                       line ending of replies (default crlf)\n"
                      "  --ambient-temp C     temperature the room drifts to (default 15)\n"
                      "  --ambient-hum RH     humidity the room drifts to (default 70)\n"
                      "  --fast-model         run the model ten times faster than wall time\n"
                      "  --silent             receive and apply commands, never answer\n"
                      "  --split-bytes MS     write replies one byte at a time, MS ms apart\n"
                      "  --noise N            after each reply send N random printable bytes\n"
                      "                       without any line ending\n"
                      "  --noise-only BYTES   each time the line opens, first pour BYTES random\n"
                      "                       bytes (never CR or LF), then behave normally\n"
                      "  --vanish-after SEC   close the line SEC seconds after start (fractions\n"
                      "                       allowed); the monitor sees a hang-up\n"
                      "  --return-after SEC   with --vanish-after: open a new line SEC seconds\n"
                      "                       after vanishing, re-point --link, print its path\n"
                      "  --log FILE           append each received command as \"<ms> <command>\"\n"
                      "                       (ms since start; control bytes as \\xNN, '\\' as\n"
                      "                       \\\\)\n"
                      "  --help               show this text\n"
                      "\n"
                      "Commands end with CR; LF is ignored anywhere. I? PV? SV? SV01=v..SV04=v\n"
                      "(',' accepted as decimal separator). Anything else is ignored.\n"
                      "SIGINT/SIGTERM/SIGHUP exit cleanly with status 0.\n";

struct Options {
    std::string link;
    std::string code = "KVRT250";
    std::string eol = "\r\n";
    bool silent = false;
    bool fastModel = false;
    long splitMs = 0;
    long noise = 0;
    long noiseOnly = 0;
    std::optional<double> vanishAfter;
    std::optional<double> returnAfter;
    std::string logPath;
    devsim::ModelParams model;
};

void diag(const std::string &msg)
{
    std::string line = "quorvane-devsim: " + msg + "\n";
    // Diagnostics are best effort; a closed stderr must not stop the device.
    [[maybe_unused]] auto r = ::write(STDERR_FILENO, line.data(), line.size());
}

bool parseCount(const std::string &s, long &out)
{
    if (s.empty() || s.size() > 12)
        return false;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Returns 0 to run, otherwise the process exit status.
int parseOptions(int argc, char **argv, Options &o)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue)
                return inlineValue;
            if (i + 1 < args.size())
                return args[++i];
            return std::nullopt;
        };
        auto bad = [&](const std::string &why) {
            diag(why);
            diag("try --help");
            return 2;
        };
        auto flag = [&](bool &target) {
            if (inlineValue)
                return false;
            target = true;
            return true;
        };

        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            return 1; // caller maps to exit 0
        }
        if (name == "--silent") {
            if (!flag(o.silent))
                return bad("--silent takes no value");
            continue;
        }
        if (name == "--fast-model") {
            if (!flag(o.fastModel))
                return bad("--fast-model takes no value");
            continue;
        }

        static const std::vector<std::string> withValue = {
            "--link",  "--code",       "--eol",          "--ambient-temp", "--ambient-hum", "--split-bytes",
            "--noise", "--noise-only", "--vanish-after", "--return-after", "--log"};
        if (std::find(withValue.begin(), withValue.end(), name) == withValue.end())
            return bad("unknown option " + name);
        auto v = value();
        if (!v)
            return bad("missing value for " + name);
        double d = 0;
        if (name == "--link") {
            if (v->empty())
                return bad("--link needs a path");
            o.link = *v;
        } else if (name == "--code") {
            if (v->find_first_of("\r\n") != std::string::npos)
                return bad("--code must not contain CR or LF");
            o.code = *v;
        } else if (name == "--eol") {
            if (*v == "cr")
                o.eol = "\r";
            else if (*v == "crlf")
                o.eol = "\r\n";
            else if (*v == "lfcr")
                o.eol = "\n\r";
            else if (*v == "lf")
                o.eol = "\n";
            else
                return bad("--eol must be cr, crlf, lfcr or lf");
        } else if (name == "--ambient-temp" || name == "--ambient-hum") {
            if (!devsim::parseValue(*v, d))
                return bad("bad number for " + name + ": " + *v);
            (name == "--ambient-temp" ? o.model.ambientTemp : o.model.ambientHum) = d;
        } else if (name == "--split-bytes") {
            if (!parseCount(*v, o.splitMs))
                return bad("--split-bytes needs milliseconds");
        } else if (name == "--noise") {
            if (!parseCount(*v, o.noise))
                return bad("--noise needs a byte count");
        } else if (name == "--noise-only") {
            if (!parseCount(*v, o.noiseOnly))
                return bad("--noise-only needs a byte count");
        } else if (name == "--vanish-after" || name == "--return-after") {
            if (!devsim::parseValue(*v, d) || d < 0)
                return bad(name + " needs seconds");
            (name == "--vanish-after" ? o.vanishAfter : o.returnAfter) = d;
        } else if (name == "--log") {
            o.logPath = *v;
        }
    }
    if (o.returnAfter && !o.vanishAfter) {
        diag("--return-after needs --vanish-after");
        return 2;
    }
    return 0;
}

Clock::duration seconds(double s)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Replaces an existing symlink atomically so a monitor polling the path never
// sees it missing; refuses to clobber anything that is not a symlink.
bool pointLink(const std::string &link, const std::string &target)
{
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        diag(link + " exists and is not a symbolic link");
        return false;
    }
    std::string tmp = link + ".devsim-" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0) {
        diag("symlink " + tmp + ": " + std::strerror(errno));
        return false;
    }
    if (::rename(tmp.c_str(), link.c_str()) != 0) {
        diag("rename " + tmp + " -> " + link + ": " + std::strerror(errno));
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Only remove the link if it is still ours: someone may have re-pointed it.
void removeLink(const std::string &link, const std::string &target)
{
    if (link.empty())
        return;
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n >= 0 && std::string_view(buf, static_cast<std::size_t>(n)) == target)
        ::unlink(link.c_str());
}

class Line {
public:
    Line() = default;
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;
    ~Line() { close(); }

    bool open()
    {
        int m = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m < 0) {
            diag(std::string("posix_openpt: ") + std::strerror(errno));
            return false;
        }
        char name[128];
        if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
            diag(std::string("pty setup: ") + std::strerror(errno));
            ::close(m);
            return false;
        }
        ::fcntl(m, F_SETFD, FD_CLOEXEC);
        ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);

        // Holding our own slave fd keeps the master from reporting hang-up
        // while the monitor closes and reopens the port.
        int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (s < 0) {
            diag(std::string("open ") + name + ": " + std::strerror(errno));
            ::close(m);
            return false;
        }
        // Raw so that the monitor sees exactly the bytes we write and no
        // echo of its own commands comes back to us.
        termios tio{};
        if (::tcgetattr(s, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::cfsetspeed(&tio, B115200);
            ::tcsetattr(s, TCSANOW, &tio);
        }
        m_master = m;
        m_slave = s;
        m_path = name;
        return true;
    }

    void close()
    {
        if (m_slave >= 0)
            ::close(m_slave);
        if (m_master >= 0)
            ::close(m_master);
        m_slave = m_master = -1;
    }

    bool isOpen() const { return m_master >= 0; }
    int master() const { return m_master; }
    const std::string &path() const { return m_path; }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

class Device {
public:
    explicit Device(const Options &o)
        : m_opt(o), m_model(o.model), m_start(Clock::now()),
          m_stepPeriod(o.fastModel ? milliseconds(100) : milliseconds(1000))
    {
        if (o.vanishAfter)
            m_vanishAt = m_start + seconds(*o.vanishAfter);
    }

    ~Device()
    {
        removeLink(m_opt.link, m_line.path());
        if (m_logFd >= 0)
            ::close(m_logFd);
    }

    bool start()
    {
        if (!m_opt.logPath.empty()) {
            m_logFd = ::open(m_opt.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (m_logFd < 0) {
                diag("open " + m_opt.logPath + ": " + std::strerror(errno));
                return false;
            }
        }
        return openLine();
    }

    int run(const sigset_t &waitMask)
    {
        while (!g_stop) {
            auto now = Clock::now();
            if (m_vanishAt && now >= *m_vanishAt) {
                m_vanishAt.reset();
                vanish();
                if (m_opt.returnAfter)
                    m_returnAt = now + seconds(*m_opt.returnAfter);
            }
            if (m_returnAt && now >= *m_returnAt) {
                m_returnAt.reset();
                if (!openLine())
                    return 1;
            }

            std::optional<Clock::time_point> wake;
            auto consider = [&](std::optional<Clock::time_point> t) {
                if (t && (!wake || *t < *wake))
                    wake = t;
            };
            consider(m_vanishAt);
            consider(m_returnAt);

            pollfd pfd{};
            nfds_t nfds = 0;
            if (m_line.isOpen()) {
                if (now < m_hangupUntil) {
                    consider(m_hangupUntil);
                } else {
                    pfd.fd = m_line.master();
                    pfd.events = POLLIN;
                    if (hasOutput()) {
                        if (m_unpaced > 0 || m_opt.splitMs == 0 || now >= m_nextByteAt)
                            pfd.events |= POLLOUT;
                        else
                            consider(m_nextByteAt);
                    }
                    nfds = 1;
                }
            }

            timespec ts{};
            timespec *tsp = nullptr;
            if (wake) {
                auto left = std::max(Clock::duration::zero(), *wake - now);
                auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                ts.tv_sec = static_cast<time_t>(ns / 1000000000);
                ts.tv_nsec = static_cast<long>(ns % 1000000000);
                tsp = &ts;
            }
            int rc = ::ppoll(nfds ? &pfd : nullptr, nfds, tsp, &waitMask);
            if (rc < 0) {
                if (errno == EINTR)
                    continue;
                diag(std::string("poll: ") + std::strerror(errno));
                return 1;
            }
            if (rc == 0 || nfds == 0)
                continue;
            if (pfd.revents & POLLIN)
                readInput();
            else if (pfd.revents & (POLLHUP | POLLERR))
                hangup();
            if (m_line.isOpen() && (pfd.revents & POLLOUT))
                flush();
        }
        return 0;
    }

private:
    bool openLine()
    {
        if (!m_line.open())
            return false;
        if (!m_opt.link.empty() && !pointLink(m_opt.link, m_line.path()))
            return false;
        // Readiness signal for whoever started us: the link already exists
        // by the time this line can be read.
        std::string line = m_line.path() + "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        if (m_opt.noiseOnly > 0) {
            m_out.append(randomBytes(static_cast<std::size_t>(m_opt.noiseOnly), false));
            m_unpaced = m_out.size() - m_outPos;
            flush();
        }
        return true;
    }

    void vanish()
    {
        diag("line " + m_line.path() + " vanishes");
        removeLink(m_opt.link, m_line.path());
        m_line.close();
        m_out.clear();
        m_outPos = 0;
        m_unpaced = 0;
        m_in.clear();
        m_overflow = false;
    }

    void hangup() { m_hangupUntil = Clock::now() + kHangupBackoff; }

    void readInput()
    {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(m_line.master(), buf, sizeof buf);
            if (n > 0) {
                for (ssize_t i = 0; i < n; ++i)
                    feed(buf[i]);
                if (!m_line.isOpen())
                    return;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            hangup(); // EOF or EIO: no slave side at the moment
            return;
        }
    }

    void feed(char c)
    {
        if (c == '\n')
            return;
        if (c == '\r') {
            if (m_overflow)
                diag("dropped a command longer than " + std::to_string(kMaxCommand) + " bytes");
            else if (!m_in.empty())
                handle(m_in);
            m_in.clear();
            m_overflow = false;
            return;
        }
        if (m_overflow)
            return;
        if (m_in.size() >= kMaxCommand) {
            m_overflow = true;
            m_in.clear();
            return;
        }
        m_in.push_back(c);
    }

    void handle(const std::string &cmd)
    {
        logCommand(cmd);
        using devsim::formatValue;
        using M = devsim::ThermoModel;

        if (cmd == "I?") {
            reply({m_opt.code});
        } else if (cmd == "PV?") {
            advanceModel();
            auto bit = [&](M::Output o) { return std::string(m_model.output(o) ? "1" : "0"); };
            reply({"PV01=" + formatValue(m_model.temperature()), "PV02=" + bit(M::Heater),
                   "PV03=" + bit(M::Cooler), "PV04=" + formatValue(m_model.humidity()),
                   "PV05=" + bit(M::Humidifier), "PV06=" + bit(M::Dryer)});
        } else if (cmd == "SV?") {
            reply({"SV01=" + formatValue(m_model.setPoint(M::TempLow)),
                   "SV02=" + formatValue(m_model.setPoint(M::TempHigh)),
                   "SV03=" + formatValue(m_model.setPoint(M::HumLow)),
                   "SV04=" + formatValue(m_model.setPoint(M::HumHigh))});
        } else if (cmd.size() > 5 && cmd.compare(0, 3, "SV0") == 0 && cmd[3] >= '1' && cmd[3] <= '4' &&
                   cmd[4] == '=') {
            double v = 0;
            if (devsim::parseValue(cmd.substr(5), v)) {
                // Catch the room up first so the new threshold only acts
                // from now on, not retroactively.
                advanceModel();
                m_model.setSetPoint(static_cast<M::SetPoint>(cmd[3] - '1'), v);
            }
        }
    }

    void advanceModel()
    {
        auto due = (Clock::now() - m_start) / m_stepPeriod;
        while (m_stepsDone < due) {
            m_model.step();
            ++m_stepsDone;
        }
    }

    void reply(std::initializer_list<std::string> lines)
    {
        if (m_opt.silent || !m_line.isOpen())
            return;
        for (const auto &l : lines) {
            m_out += l;
            m_out += m_opt.eol;
        }
        if (m_opt.noise > 0)
            m_out += randomBytes(static_cast<std::size_t>(m_opt.noise), true);
        flush();
    }

    bool hasOutput() const { return m_outPos < m_out.size(); }

    void flush()
    {
        while (hasOutput() && m_line.isOpen()) {
            std::size_t n = m_out.size() - m_outPos;
            bool paced = false;
            if (m_unpaced > 0) {
                n = std::min(n, m_unpaced);
            } else if (m_opt.splitMs > 0) {
                if (Clock::now() < m_nextByteAt)
                    break;
                n = 1;
                paced = true;
            }
            ssize_t w = ::write(m_line.master(), m_out.data() + m_outPos, n);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    hangup();
                break;
            }
            auto written = static_cast<std::size_t>(w);
            m_outPos += written;
            m_unpaced -= std::min(m_unpaced, written);
            if (paced)
                m_nextByteAt = Clock::now() + milliseconds(m_opt.splitMs);
        }
        if (!hasOutput()) {
            m_out.clear();
            m_outPos = 0;
        } else if (m_outPos > 65536 && m_outPos > m_out.size() / 2) {
            m_out.erase(0, m_outPos);
            m_outPos = 0;
        }
    }

    // Fixed seed: a failing end-to-end run must be reproducible byte for byte.
    std::string randomBytes(std::size_t count, bool printableOnly)
    {
        std::string s;
        s.reserve(count);
        while (s.size() < count) {
            auto r = static_cast<unsigned>(m_rng());
            char c = printableOnly ? static_cast<char>(0x20 + r % 95) : static_cast<char>(r & 0xff);
            if (c == '\r' || c == '\n')
                continue;
            s.push_back(c);
        }
        return s;
    }

    void logCommand(const std::string &cmd)
    {
        if (m_logFd < 0)
            return;
        auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - m_start).count();
        std::string line = std::to_string(ms) + " ";
        for (unsigned char c : cmd) {
            if (c == '\\') {
                line += "\\\\";
            } else if (c < 0x20 || c >= 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                line += hex;
            } else {
                line.push_back(static_cast<char>(c));
            }
        }
        line.push_back('\n');
        // One write per entry so a reader tailing the file never sees half a
        // line from us, and nothing sits in a user-space buffer.
        if (::write(m_logFd, line.data(), line.size()) < 0)
            diag(std::string("log write: ") + std::strerror(errno));
    }

    Options m_opt;
    devsim::ThermoModel m_model;
    Clock::time_point m_start;
    Clock::duration m_stepPeriod;
    long long m_stepsDone = 0;

    Line m_line;
    std::string m_in;
    bool m_overflow = false;
    std::string m_out;
    std::size_t m_outPos = 0;
    std::size_t m_unpaced = 0; // leading bytes of m_out exempt from pacing
    Clock::time_point m_nextByteAt{};
    Clock::time_point m_hangupUntil{};
    std::optional<Clock::time_point> m_vanishAt;
    std::optional<Clock::time_point> m_returnAt;
    int m_logFd = -1;
    std::mt19937 m_rng{0x51D3u};
};

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    if (int rc = parseOptions(argc, argv, opt); rc != 0)
        return rc == 1 ? 0 : rc;

    // Signals stay blocked except inside ppoll, so a SIGTERM can never slip
    // in between checking the stop flag and going to sleep.
    sigset_t block, waitMask;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGHUP);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Device device(opt);
    if (!device.start())
        return 1;
    return device.run(waitMask);
}

// quorvane-launch: start a program and time it to the moment it is ready, then report its
// resident memory at that moment and end it.
//
//   quorvane-launch map -- PROGRAM ARGS...   ready when a top-level window is mapped (X11)
//   quorvane-launch line -- PROGRAM ARGS...  ready when the program prints its first line
//
// Prints "ms=<launch to ready> rss_kb=<resident> pss_kb=<proportional>".
#include "procfield.h"

#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

double nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || std::strcmp(argv[2], "--") != 0 ||
        (std::strcmp(argv[1], "map") != 0 && std::strcmp(argv[1], "line") != 0)) {
        std::fputs("usage: quorvane-launch map|line -- PROGRAM ARGS...\n", stderr);
        return 2;
    }
    const bool map = std::strcmp(argv[1], "map") == 0;
    Display *display = nullptr;
    if (map) {
        display = XOpenDisplay(nullptr);
        if (!display) {
            std::fputs("quorvane-launch: no X display\n", stderr);
            return 1;
        }
        // Watching the root's children before the start means no map can be missed.
        XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
        XSync(display, False);
    }
    int out[2];
    if (pipe(out) != 0)
        return 1;
    const double t0 = nowMs();
    const pid_t child = fork();
    if (child == 0) {
        if (display)
            close(ConnectionNumber(display));
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    close(out[1]);
    double t1 = 0;
    if (map) {
        for (;;) {
            XEvent e;
            XNextEvent(display, &e);
            if (e.type == MapNotify && !e.xmap.override_redirect) {
                t1 = nowMs();
                break;
            }
        }
    } else {
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') {
        }
        t1 = nowMs();
    }
    const std::string proc = "/proc/" + std::to_string(child);
    const long rss = procField(proc + "/status", "VmRSS:");
    const long pss = procField(proc + "/smaps_rollup", "Pss:");
    std::printf("ms=%.1f rss_kb=%ld pss_kb=%ld\n", t1 - t0, rss, pss);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    if (display)
        XCloseDisplay(display);
    return 0;
}

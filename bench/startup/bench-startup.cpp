// Time from the start of a program to its first window being mapped on the X display, for the
// wizard and for a bare Qt window of the same size, started alternately; prints each run, the
// medians and their ratio. Runs on $DISPLAY (bench/startup/run gives it a fresh Xvfb). Asserts
// nothing.
//
// usage: bench-startup [--runs N] PROGRAM BARE_WINDOW
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Starts `program`, waits for the first top-level window mapped on the display, ends the program.
// Milliseconds from the fork to the map, or a negative value when no window came within 30 s.
double timeToFirstWindow(xcb_connection_t *connection, const char *program)
{
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execl(program, program, static_cast<char *>(nullptr));
        _exit(127);
    }
    double result = -1;
    while (Clock::now() - start < std::chrono::seconds(30)) {
        xcb_generic_event_t *event = xcb_poll_for_event(connection);
        if (!event) {
            if (xcb_connection_has_error(connection))
                break;
            usleep(200);
            continue;
        }
        const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY
                && !reinterpret_cast<xcb_map_notify_event_t *>(event)->override_redirect;
        free(event);
        if (mapped) {
            result = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // Whatever else the ended program's windows reported belongs to this run.
    while (xcb_generic_event_t *event = xcb_poll_for_event(connection))
        free(event);
    return result;
}
} // namespace

int main(int argc, char *argv[])
{
    int runs = 9;
    std::vector<const char *> programs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else
            programs.push_back(argv[i]);
    }
    if (programs.size() != 2 || runs < 1) {
        std::fprintf(stderr, "usage: bench-startup [--runs N] PROGRAM BARE_WINDOW\n");
        return 2;
    }

    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "bench-startup: cannot open the display\n");
        return 1;
    }
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);

    // One start of each first, not counted: it fills the file and font caches.
    for (const char *program : programs)
        timeToFirstWindow(connection, program);

    std::vector<double> times[2];
    for (int run = 0; run < runs; ++run) {
        for (int which = 0; which < 2; ++which) {
            const double ms = timeToFirstWindow(connection, programs[which]);
            if (ms < 0) {
                std::fprintf(stderr, "bench-startup: %s showed no window\n", programs[which]);
                return 1;
            }
            times[which].push_back(ms);
            std::printf("run %d  %-12s %7.1f ms\n", run + 1, which == 0 ? "wizard" : "bare window",
                        ms);
        }
    }
    const double wizard = median(times[0]), bare = median(times[1]);
    std::printf("median of %d: wizard %.1f ms, bare window %.1f ms, ratio %.2f\n", runs, wizard,
                bare, wizard / bare);
    xcb_disconnect(connection);
    return 0;
}

// Measures how quickly a window's program answers the X server: sends _NET_WM_PING to the window
// every INTERVAL milliseconds and times each answer (GTK answers from its main loop, so a busy or
// blocked UI thread shows as a late or missing answer).
//
//   xping WINDOW-ID INTERVAL-MS DURATION-S
//
// Prints one JSON object: the round trips in milliseconds, and how many pings got no answer
// within a second. SIGTERM ends the pinging early (the answers still awaited are waited for).
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t stop;

static void on_term(int sig) {
    (void)sig;
    stop = 1;
}

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: xping WINDOW-ID INTERVAL-MS DURATION-S\n");
        return 2;
    }
    const Window target = (Window)strtoul(argv[1], NULL, 0);
    const double interval = atof(argv[2]);
    double duration = atof(argv[3]) * 1000.0;
    signal(SIGTERM, on_term);
    Display* dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "xping: no display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(dpy);
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
    XSelectInput(dpy, root, SubstructureNotifyMask);

    enum { kMax = 100000 };
    static double sent_at[kMax];
    static double rtt[kMax];
    long next = 1, answered = 0, late = 0;
    const double start = now_ms();
    double next_send = start;
    while (now_ms() - start < duration || answered + late < next - 1) {
        const double t = now_ms();
        if (stop && duration > t - start) duration = t - start;
        if (now_ms() - start < duration && t >= next_send && next < kMax) {
            XEvent e;
            memset(&e, 0, sizeof e);
            e.xclient.type = ClientMessage;
            e.xclient.window = target;
            e.xclient.message_type = protocols;
            e.xclient.format = 32;
            e.xclient.data.l[0] = (long)ping;
            e.xclient.data.l[1] = next;  // echoed back: tells the answers apart
            e.xclient.data.l[2] = (long)target;
            XSendEvent(dpy, target, False, NoEventMask, &e);
            XFlush(dpy);
            sent_at[next] = t;
            rtt[next] = -1;
            ++next;
            next_send += interval;
        }
        // Pings unanswered after a second count as late and are not waited for.
        for (long k = answered + late + 1; k < next && rtt[k] < 0 && t - sent_at[k] > 1000.0; ++k) {
            rtt[k] = -2;
            ++late;
        }
        struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
        if (!XPending(dpy)) poll(&p, 1, 2);
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type != ClientMessage || e.xclient.message_type != protocols || (Atom)e.xclient.data.l[0] != ping)
                continue;
            const long k = e.xclient.data.l[1];
            if (k <= 0 || k >= next || rtt[k] != -1) continue;
            rtt[k] = now_ms() - sent_at[k];
            ++answered;
        }
        if (now_ms() - start > duration + 5000) break;
    }
    printf("{\"sent\":%ld,\"answered\":%ld,\"late\":%ld,\"rtt_ms\":[", next - 1, answered, late);
    int first = 1;
    for (long k = 1; k < next; ++k) {
        if (rtt[k] < 0) continue;
        printf("%s%.3f", first ? "" : ",", rtt[k]);
        first = 0;
    }
    printf("]}\n");
    XCloseDisplay(dpy);
    return 0;
}

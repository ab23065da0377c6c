/* Waits until a colour appears on the screen and prints the CLOCK_MONOTONIC time, in seconds,
 * at which it was first seen. It reads one column of the root window (the middle one) every
 * millisecond, so the cost to the measured programs is a few kilobytes per poll.
 * Usage: paintwatch RRGGBB TIMEOUT_SECONDS; exits 1 on timeout. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s RRGGBB TIMEOUT_SECONDS\n", argv[0]);
        return 2;
    }
    const unsigned long wanted = strtoul(argv[1], NULL, 16);
    const double deadline = now() + atof(argv[2]);
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    const Window root = DefaultRootWindow(display);
    const int width = DisplayWidth(display, DefaultScreen(display));
    const int height = DisplayHeight(display, DefaultScreen(display));
    const struct timespec pause = {0, 1000000};
    /* Tell the caller we are watching, so it starts the program only now. */
    printf("ready\n");
    fflush(stdout);
    while (now() < deadline) {
        XImage* column = XGetImage(display, root, width / 2, 0, 1, (unsigned)height, AllPlanes, ZPixmap);
        if (column) {
            for (int y = 0; y < height; ++y) {
                if ((XGetPixel(column, 0, y) & 0xffffff) == wanted) {
                    const double seen = now();
                    XDestroyImage(column);
                    printf("%.6f\n", seen);
                    return 0;
                }
            }
            XDestroyImage(column);
        }
        nanosleep(&pause, NULL);
    }
    return 1;
}

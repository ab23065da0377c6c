/* Test helper: finds a top-level X window by its title and reports or acts on it, the way a
 * window manager or the user would. Usage:
 *   xwin info TITLE     prints "mapped|unmapped X Y WIDTH HEIGHT" (root coordinates)
 *   xwin close TITLE    sends WM_DELETE_WINDOW, as a title-bar close button does
 *   xwin hints TITLE    prints "MIN_WIDTH MIN_HEIGHT" from the window's size hints
 *   xwin focus TITLE    gives the window the input focus, as a click on it would
 *   xwin blur TITLE     takes the input focus from every window, as a click elsewhere would
 *   xwin frame TITLE    prints "decorated" or "undecorated", as the window asks a window
 *                       manager through its Motif hints
 * Exit status 3 when no window has that title. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int title_matches(Display* display, Window window, const char* title) {
    Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = NULL;
    int match = 0;
    if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data != NULL) {
        match = strcmp((const char*)data, title) == 0;
        XFree(data);
        if (match) {
            return 1;
        }
    }
    char* name = NULL;
    if (XFetchName(display, window, &name) && name != NULL) {
        match = strcmp(name, title) == 0;
        XFree(name);
    }
    return match;
}

static Window find(Display* display, Window parent, const char* title) {
    Window root, up, *children = NULL;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count)) {
        return 0;
    }
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        if (title_matches(display, children[i], title)) {
            found = children[i];
        } else {
            found = find(display, children[i], title);
        }
    }
    if (children != NULL) {
        XFree(children);
    }
    return found;
}

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 7 && strcmp(argv[1], "geometry") == 0)) {
        fprintf(
            stderr,
            "usage: xwin info|hints|close|focus|blur|frame TITLE | xwin geometry TITLE X Y WIDTH HEIGHT\n");
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "xwin: cannot open display\n");
        return 2;
    }
    Window window = find(display, DefaultRootWindow(display), argv[2]);
    if (window == 0) {
        XCloseDisplay(display);
        return 3;
    }
    if (strcmp(argv[1], "info") == 0) {
        XWindowAttributes attributes;
        XGetWindowAttributes(display, window, &attributes);
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        printf("%s %d %d %d %d\n", attributes.map_state == IsViewable ? "mapped" : "unmapped", x, y,
               attributes.width, attributes.height);
    } else if (strcmp(argv[1], "hints") == 0) {
        XSizeHints hints;
        long supplied = 0;
        memset(&hints, 0, sizeof hints);
        XGetWMNormalHints(display, window, &hints, &supplied);
        printf("%d %d\n", (hints.flags & PMinSize) ? hints.min_width : 0,
               (hints.flags & PMinSize) ? hints.min_height : 0);
    } else if (strcmp(argv[1], "frame") == 0) {
        /* Motif hints: flags, functions, decorations, input mode, status; decorations count only
         * where flags has bit 1 (MWM_HINTS_DECORATIONS). No hints at all means decorated. */
        Atom hints_atom = XInternAtom(display, "_MOTIF_WM_HINTS", False);
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = NULL;
        int decorated = 1;
        if (XGetWindowProperty(display, window, hints_atom, 0, 5, False, AnyPropertyType, &type, &format,
                               &count, &after, &data) == Success &&
            data != NULL) {
            const long* fields = (const long*)data;
            if (count >= 3 && (fields[0] & 2) != 0 && fields[2] == 0) {
                decorated = 0;
            }
            XFree(data);
        }
        printf("%s\n", decorated ? "decorated" : "undecorated");
    } else if (strcmp(argv[1], "close") == 0) {
        XEvent event;
        memset(&event, 0, sizeof event);
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
    } else if (strcmp(argv[1], "focus") == 0) {
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XFlush(display);
    } else if (strcmp(argv[1], "blur") == 0) {
        XSetInputFocus(display, None, RevertToNone, CurrentTime);
        XFlush(display);
    } else if (strcmp(argv[1], "geometry") == 0) {
        /* What a user's move and resize amount to without a window manager. */
        XMoveResizeWindow(display, window, atoi(argv[3]), atoi(argv[4]), (unsigned)atoi(argv[5]),
                          (unsigned)atoi(argv[6]));
        XFlush(display);
    } else {
        fprintf(stderr, "xwin: unknown action %s\n", argv[1]);
        XCloseDisplay(display);
        return 2;
    }
    XCloseDisplay(display);
    return 0;
}

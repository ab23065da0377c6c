/* The floor of the start-up benchmark: the smallest WebKitGTK program that shows a page in a
 * window, with WebKit's default settings. Whatever the shell adds is measured against it.
 * With TESSALUNE_STARTUP_TRACE set it writes the same timeline lines as the app
 * ("tessalune-startup SECONDS WORK STEP" on standard error: CLOCK_MONOTONIC and the thread's CPU
 * time).
 * SIGUSR1 hides the window and SIGUSR2 shows it again, as a program that keeps its window in a
 * tray does (the idle benchmark, bench/idle/run.py).
 * Usage: floor URL [--no-compositing] */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static int tracing;

static void mark(const char* step) {
    if (!tracing) {
        return;
    }
    struct timespec now, worked;
    clock_gettime(CLOCK_MONOTONIC, &now);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &worked);
    fprintf(stderr, "tessalune-startup %lld.%06ld %lld.%06ld %s\n", (long long)now.tv_sec, now.tv_nsec / 1000,
            (long long)worked.tv_sec, worked.tv_nsec / 1000, step);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)view;
    (void)data;
    mark(event == WEBKIT_LOAD_STARTED     ? "load started"
         : event == WEBKIT_LOAD_COMMITTED ? "load committed"
         : event == WEBKIT_LOAD_FINISHED  ? "load finished"
                                          : "load redirected");
}

static gboolean on_hide(gpointer window) {
    gtk_widget_hide(GTK_WIDGET(window));
    return G_SOURCE_CONTINUE;
}

static gboolean on_show(gpointer window) {
    gtk_widget_show(GTK_WIDGET(window));
    return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
    const char* trace = getenv("TESSALUNE_STARTUP_TRACE");
    tracing = trace != NULL && *trace != '\0';
    mark("main");
    gtk_init(&argc, &argv);
    mark("GTK initialised");
    if (argc < 2) {
        g_printerr("usage: %s URL [--no-compositing]\n", argv[0]);
        return 2;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    mark("window made");
    GtkWidget* view = webkit_web_view_new();
    mark("web view made");
    if (argc > 2 && strcmp(argv[2], "--no-compositing") == 0) {
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    mark("view in the window");
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    mark("load asked");
    gtk_widget_show_all(window);
    mark("window shown");
    g_unix_signal_add(SIGUSR1, on_hide, window);
    g_unix_signal_add(SIGUSR2, on_show, window);
    gtk_main();
    return 0;
}

/* Watches the processes a program starts, for the start-up benchmark's timeline. Every half
 * millisecond it reads the last process ID the kernel handed out (/proc/loadavg); each new one
 * that is a process (not a thread) whose parent is watched is watched too. For every watched
 * process it prints "SECONDS PID PARENT NAME" when it is first seen and again whenever its name
 * changes (an exec), SECONDS being CLOCK_MONOTONIC. The program's own process is watched from
 * the start; it ends when that process is gone, when standard input closes or after the timeout.
 * Usage: treewatch PID TIMEOUT_SECONDS */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_WATCHED 256

struct watched {
    int pid;
    int parent;
    char name[32];
};

static struct watched watched[MAX_WATCHED];
static int watched_count;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int read_file(const char* path, char* buffer, size_t size) {
    FILE* file = fopen(path, "re");
    if (file == NULL) {
        return -1;
    }
    const size_t got = fread(buffer, 1, size - 1, file);
    fclose(file);
    buffer[got] = '\0';
    return (int)got;
}

static int last_pid(void) {
    char text[128];
    if (read_file("/proc/loadavg", text, sizeof text) <= 0) {
        return -1;
    }
    const char* last = strrchr(text, ' ');
    return last != NULL ? atoi(last + 1) : -1;
}

static int is_watched(int pid) {
    for (int i = 0; i < watched_count; ++i) {
        if (watched[i].pid == pid) {
            return 1;
        }
    }
    return 0;
}

/* The process's name, and its parent when it is a process rather than a thread; 0 when it is a
 * thread or gone. */
static int process_facts(int pid, int* parent, char* name, size_t name_size) {
    char path[64], text[2048];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    if (read_file(path, text, sizeof text) <= 0) {
        return 0;
    }
    const char* tgid = strstr(text, "\nTgid:");
    const char* ppid = strstr(text, "\nPPid:");
    if (tgid == NULL || ppid == NULL || atoi(tgid + 6) != pid) {
        return 0;
    }
    *parent = atoi(ppid + 6);
    if (strncmp(text, "Name:", 5) == 0) {
        const char* start = text + 5;
        while (*start == ' ' || *start == '\t') {
            ++start;
        }
        size_t length = strcspn(start, "\n");
        if (length >= name_size) {
            length = name_size - 1;
        }
        memcpy(name, start, length);
        name[length] = '\0';
    }
    return 1;
}

static void report(const struct watched* process) {
    printf("%.6f %d %d %s\n", now(), process->pid, process->parent, process->name);
    fflush(stdout);
}

static void consider(int pid) {
    int parent = 0;
    char name[32] = "";
    if (watched_count == MAX_WATCHED || is_watched(pid) || !process_facts(pid, &parent, name, sizeof name) ||
        !is_watched(parent)) {
        return;
    }
    struct watched* process = &watched[watched_count++];
    process->pid = pid;
    process->parent = parent;
    snprintf(process->name, sizeof process->name, "%s", name);
    report(process);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s PID TIMEOUT_SECONDS\n", argv[0]);
        return 2;
    }
    const int root = atoi(argv[1]);
    const double deadline = now() + atof(argv[2]);
    watched[0].pid = root;
    if (!process_facts(root, &watched[0].parent, watched[0].name, sizeof watched[0].name)) {
        return 1;
    }
    watched_count = 1;
    report(&watched[0]);
    int seen = last_pid();
    const struct timespec pause = {0, 500000};
    struct pollfd input = {.fd = 0, .events = POLLIN};
    while (now() < deadline) {
        if (poll(&input, 1, 0) > 0) {
            break; /* standard input readable or closed: the caller is done */
        }
        const int last = last_pid();
        if (last > seen) {
            for (int pid = seen + 1; pid <= last; ++pid) {
                consider(pid);
            }
        } else if (last >= 0 && last < seen) {
            for (int pid = 1; pid <= last; ++pid) { /* the IDs wrapped */
                consider(pid);
            }
        }
        if (last >= 0) {
            seen = last;
        }
        for (int i = 0; i < watched_count; ++i) {
            char path[64], name[32];
            snprintf(path, sizeof path, "/proc/%d/comm", watched[i].pid);
            if (read_file(path, name, sizeof name) <= 0) {
                if (i == 0) {
                    return 0; /* the program is gone */
                }
                continue;
            }
            name[strcspn(name, "\n")] = '\0';
            if (strcmp(name, watched[i].name) != 0) {
                snprintf(watched[i].name, sizeof watched[i].name, "%s", name);
                report(&watched[i]);
            }
        }
        nanosleep(&pause, NULL);
    }
    return 0;
}

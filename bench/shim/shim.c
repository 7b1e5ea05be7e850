// LD_PRELOAD shim of the GUI benchmarks. It observes the launcher (or the bare reference) from
// outside, at two library calls the toolkit makes anyway; the product has no code path of its own
// for any of this.
//
// 1. First app_version message. Every script message of the page is turned into text before the
//    application reads it: by JavaScriptCore's JSStringGetUTF8CString in wxWidgets' WebKitGTK back
//    end (the bare reference), by jsc_value_to_string in the launcher, which registers its
//    message handler with WebKit itself. After the real call the shim looks for "app_version" in
//    the text and, the first time, writes CLOCK_MONOTONIC in nanoseconds to
//    TARNIK_BENCH_MARK_FILE.
// 2. Order of page events. Every script the shell runs in the page goes through
//    webkit_web_view_evaluate_javascript (page events) or webkit_web_view_run_javascript
//    (wxWidgets' RunScriptAsync: command replies). With TARNIK_BENCH_ORDER_FILE set, the shim reads the numbers
//    N of "user-N@" in each script (the page-events benchmark numbers its status lines so) and
//    keeps a count of them, the last one, and how many did not follow the one before; it writes
//    "count last out-of-order" to that file after each script.
//
// Only the process whose executable is named TARNIK_BENCH_MARK_EXE records; the shim takes
// itself out of the environment so that the engine and WebKit's helper processes do not load it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef struct OpaqueJSString* JSStringRef;
typedef size_t (*get_utf8_fn)(JSStringRef, char*, size_t);
typedef char* (*to_string_fn)(void*);
typedef void (*run_js_fn)(void*, const char*, void*, void*, void*);
typedef void (*evaluate_js_fn)(void*, const char*, long, const char*, const char*, void*, void*, void*);

static int recording;
static int recorded;
static char mark_file[4096];
static char order_file[4096];
static long order_count, order_last, order_bad;

static void write_file(const char* path, const char* text, size_t len) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, text, len) != (ssize_t)len) {
    }
    close(fd);
}

__attribute__((constructor)) static void shim_init(void) {
    const char* exe_name = getenv("TARNIK_BENCH_MARK_EXE");
    const char* mark = getenv("TARNIK_BENCH_MARK_FILE");
    const char* order = getenv("TARNIK_BENCH_ORDER_FILE");
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (exe_name && n > 0) {
        exe[n] = '\0';
        const char* base = strrchr(exe, '/');
        base = base ? base + 1 : exe;
        if (strcmp(base, exe_name) == 0) {
            recording = 1;
            if (mark && strlen(mark) < sizeof mark_file) strcpy(mark_file, mark);
            if (order && strlen(order) < sizeof order_file) strcpy(order_file, order);
        }
    }
    unsetenv("LD_PRELOAD");
}

static void note_message(const char* message) {
    if (recording && !recorded && mark_file[0] && message && strstr(message, "app_version")) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        recorded = 1;
        char text[64];
        const int len = snprintf(text, sizeof text, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
        write_file(mark_file, text, (size_t)len);
    }
}

size_t JSStringGetUTF8CString(JSStringRef string, char* buffer, size_t size) {
    static get_utf8_fn real;
    if (!real) real = (get_utf8_fn)dlsym(RTLD_NEXT, "JSStringGetUTF8CString");
    const size_t written = real(string, buffer, size);
    if (buffer && written > 0) note_message(buffer);
    return written;
}

char* jsc_value_to_string(void* value) {
    static to_string_fn real;
    if (!real) real = (to_string_fn)dlsym(RTLD_NEXT, "jsc_value_to_string");
    char* text = real(value);
    note_message(text);
    return text;
}

static void note_order(const char* script, size_t length) {
    if (!recording || !order_file[0] || !script) return;
    int seen = 0;
    const char* end_of_script = script + length;
    for (const char* p = memmem(script, length, "user-", 5); p; p = memmem(p + 5, (size_t)(end_of_script - p - 5), "user-", 5)) {
        char* end;
        const long n = strtol(p + 5, &end, 10);
        if (end == p + 5 || end >= end_of_script || *end != '@') continue;
        if (n != order_last + 1) ++order_bad;
        order_last = n;
        ++order_count;
        seen = 1;
    }
    if (seen) {
        char text[96];
        const int len = snprintf(text, sizeof text, "%ld %ld %ld\n", order_count, order_last, order_bad);
        write_file(order_file, text, (size_t)len);
    }
}

void webkit_web_view_run_javascript(void* view, const char* script, void* cancellable, void* callback, void* data) {
    static run_js_fn real;
    if (!real) real = (run_js_fn)dlsym(RTLD_NEXT, "webkit_web_view_run_javascript");
    if (script) note_order(script, strlen(script));
    real(view, script, cancellable, callback, data);
}

void webkit_web_view_evaluate_javascript(void* view, const char* script, long length, const char* world,
                                         const char* source_uri, void* cancellable, void* callback, void* data) {
    static evaluate_js_fn real;
    if (!real) real = (evaluate_js_fn)dlsym(RTLD_NEXT, "webkit_web_view_evaluate_javascript");
    if (script) note_order(script, length < 0 ? strlen(script) : (size_t)length);
    real(view, script, length, world, source_uri, cancellable, callback, data);
}

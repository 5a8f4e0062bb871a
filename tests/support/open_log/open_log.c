// Preloaded into a test process: every open by an absolute name under KESTROVA_OPEN_WATCH is appended to
// KESTROVA_OPEN_LOG as "open <name>"; opendir too, whose own open inside the C library is not seen. Opens
// relative to a directory descriptor are the sound kind and are not recorded; an O_PATH open of the watched
// folder itself (holding the picked root) is not either.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Runs before the wrapped call, so an open that then fails is logged as well, and a failing call
// sets errno after the logging has finished.
static void record(const char* name, int flags) {
    const char* watch = getenv("KESTROVA_OPEN_WATCH");
    const char* log = getenv("KESTROVA_OPEN_LOG");
    // Both variables must be set, or nothing is logged. The openat wrappers pass no descriptor, so
    // the leading slash alone decides that a name is not relative to a folder.
    if (!watch || !log || !name || name[0] != '/') return;
    const size_t n = strlen(watch);
    // The match must end at a path boundary. With "/tmp/a" watched, n is 6: "/tmp/a" and
    // "/tmp/a/b" pass, while "/tmp/ab" fails because name[6] is 'b'. Equal first n characters also
    // prove that name[n] can be read. The watched path has to be given without a trailing slash.
    if (strncmp(name, watch, n) != 0 || (name[n] != '\0' && name[n] != '/')) return;
    if (name[n] == '\0' && (flags & O_PATH)) return;
    static int (*real_open)(const char*, int, ...);
    // Calling open() by name here would enter the wrapper below and come back to this function,
    // without end if the log itself lay under the watched folder.
    if (!real_open) real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    // O_APPEND puts each write at the current end, so threads and processes sharing the log do not
    // overwrite one another. If the log cannot be opened, the entry is dropped and the caller's
    // open still goes ahead.
    const int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[4200];
    const int len = snprintf(line, sizeof line, "open %s\n", name);
    // snprintf returns the length it wanted, not what it stored: a name of 5000 characters gives
    // 5006, and only the 4199 bytes in the buffer may be written.
    if (len > 0) (void)!write(fd, line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
    close(fd);
}

// The caller passes a mode only with these flags, and reading an absent argument is undefined.
// O_TMPFILE shares a bit with O_DIRECTORY, hence the comparison with the whole value.
static mode_t mode_of(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

#define OPEN_LIKE(fn)                                                                                        \
    int fn(const char* name, int flags, ...) {                                                               \
        static int (*real)(const char*, int, ...);                                                           \
        if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #fn);                             \
        va_list ap;                                                                                          \
        va_start(ap, flags);                                                                                 \
        const mode_t mode = mode_of(flags, ap);                                                              \
        va_end(ap);                                                                                          \
        record(name, flags);                                                                                 \
        return real(name, flags, mode);                                                                      \
    }
// Code built for large files calls the 64 names, which are separate symbols and need their own
// wrappers.
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(fn)                                                                                      \
    int fn(int dir, const char* name, int flags, ...) {                                                      \
        static int (*real)(int, const char*, int, ...);                                                      \
        if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #fn);                        \
        va_list ap;                                                                                          \
        va_start(ap, flags);                                                                                 \
        const mode_t mode = mode_of(flags, ap);                                                              \
        va_end(ap);                                                                                          \
        record(name, flags);                                                                                 \
        return real(dir, name, flags, mode);                                                                 \
    }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

#define FOPEN_LIKE(fn)                                                                                       \
    FILE* fn(const char* name, const char* how) {                                                            \
        static FILE* (*real)(const char*, const char*);                                                      \
        if (!real) real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, #fn);                      \
        record(name, 0);                                                                                     \
        return real(name, how);                                                                              \
    }
FOPEN_LIKE(fopen)
FOPEN_LIKE(fopen64)

DIR* opendir(const char* name) {
    static DIR* (*real)(const char*);
    // RTLD_NEXT searches the libraries after this one, so it does not find this wrapper again.
    if (!real) real = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
    record(name, 0);
    return real(name);
}

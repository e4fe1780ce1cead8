/* fault_injector: an LD_PRELOAD library that makes file calls on descriptors
 * of files under one folder fail or come back short, the way real systems
 * sometimes do: EINTR, short counts, EIO and ENOSPC.
 *
 * Environment:
 *   FAULT_DIR        absolute folder whose files are affected (required)
 *   FAULT_SEED       seed of the per-thread generators (default 1)
 *   FAULT_EINTR      probability that a call fails with EINTR, doing nothing
 *   FAULT_SHORT      probability that a transfer moves fewer bytes than asked
 *   FAULT_EIO        probability that a transfer, fsync or ftruncate fails with EIO
 *   FAULT_ENOSPC     probability that a write fails with ENOSPC, writing nothing
 *   FAULT_CLOSE_EIO  probability that close reports EIO (the descriptor is gone anyway)
 * A descriptor is affected when it was opened under FAULT_DIR, or duplicated
 * from one that was. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* Descriptors at or above this limit are never marked, so calls on them pass through unchanged. */
#define MAX_FD 65536

/* One flag per descriptor number, atomic because threads open, close and transfer at the same
   time. Static storage starts at zero, so descriptors begin unaffected. */
static atomic_uchar watched[MAX_FD];
static const char* fault_dir;
static size_t fault_dir_len;
static double rate_eintr, rate_short, rate_eio, rate_enospc, rate_close_eio;
static uint64_t seed = 1;
static atomic_uint thread_counter;
/* Per-thread state needs no lock; zero means not seeded yet. */
static __thread uint64_t rng_state;

/* An unset variable gives 0.0, which turns that fault off, and atof also gives 0 for text that is
   not a number. */
static double rate_of(const char* name) {
    const char* value = getenv(name);
    return value ? atof(value) : 0.0;
}

/* Runs when the library is loaded. Until then fault_dir_len is 0, so under_dir matches nothing and
   early calls go through untouched. */
__attribute__((constructor)) static void load_settings(void) {
    fault_dir = getenv("FAULT_DIR");
    fault_dir_len = fault_dir ? strlen(fault_dir) : 0;
    rate_eintr = rate_of("FAULT_EINTR");
    rate_short = rate_of("FAULT_SHORT");
    rate_eio = rate_of("FAULT_EIO");
    rate_enospc = rate_of("FAULT_ENOSPC");
    rate_close_eio = rate_of("FAULT_CLOSE_EIO");
    const char* s = getenv("FAULT_SEED");
    if (s) seed = strtoull(s, NULL, 10);
}

static uint64_t next_random(void) {
    /* Seeds on a thread's first draw. The thread counter gives each thread a different start, so a
       run repeats only if threads make their first draws in the same order. The state must not be
       zero, since the shifts below would then yield zero for good. */
    if (rng_state == 0) rng_state = (seed + 1) * 0x9E3779B97F4A7C15ull + atomic_fetch_add(&thread_counter, 1) + 1;
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}

static int chance(double rate) {
    /* Dropping 11 bits leaves 53, and dividing by 2^53 gives a value from 0 up to but not
       including 1, so a rate of 1 always hits. A rate of 0 returns before drawing, so a disabled
       fault does not shift the random sequence. */
    return rate > 0 && (double)(next_random() >> 11) / 9007199254740992.0 < rate;
}

static int is_watched(int fd) { return fd >= 0 && fd < MAX_FD && atomic_load(&watched[fd]); }

static void watch(int fd, int on) {
    if (fd >= 0 && fd < MAX_FD) atomic_store(&watched[fd], (unsigned char)on);
}

/* Compares text only, without resolving links or relative paths. The character after the prefix
   must be a slash or the end: with /tmp/a, the path /tmp/a/x matches and /tmp/ab does not.
   FAULT_DIR must therefore be given without a trailing slash. */
static int under_dir(const char* path) {
    return fault_dir_len && path && strncmp(path, fault_dir, fault_dir_len) == 0 &&
           (path[fault_dir_len] == '/' || path[fault_dir_len] == '\0');
}

/* RTLD_NEXT finds the next definition after this library's own; calling the name directly would
   recurse into the wrapper. The pointer is kept in a static, so the lookup is not repeated on
   every call. */
#define REAL(name) static __typeof__(name)* real_##name; if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

/* Common prologue of a transfer: EINTR or EIO instead of the call. */
static int injected_failure(int fd, int may_enospc) {
    /* Unaffected descriptors draw no random numbers, so unrelated traffic does not disturb the
       sequence. Later faults are tried only when earlier ones miss: with EINTR and EIO both at
       0.5, EIO strikes a quarter of the calls. */
    if (!is_watched(fd)) return 0;
    if (chance(rate_eintr)) return EINTR;
    if (chance(rate_eio)) return EIO;
    if (may_enospc && chance(rate_enospc)) return ENOSPC;
    return 0;
}

static size_t shortened(int fd, size_t count) {
    /* For count 10 this gives 1 + (0..8), so 1 to 9 bytes. It never gives 0, which a reader would
       take for end of file, and a count of 1 is left alone because it cannot shrink. */
    if (count > 1 && is_watched(fd) && chance(rate_short)) return 1 + (size_t)(next_random() % (count - 1));
    return count;
}

static int opened(int fd, const char* path) {
    /* Sets or clears the flag, because the kernel reuses descriptor numbers and an old mark must
       not carry over to an unrelated file. */
    if (fd >= 0) watch(fd, under_dir(path));
    return fd;
}

static int open_failure(const char* path) {
    if (!under_dir(path)) return 0;
    if (chance(rate_eintr)) return EINTR;
    return 0;
}

/* The mode is read only when the flags say the caller passed one, as reading an absent argument is
   undefined. __O_TMPFILE is the bare bit; O_TMPFILE also contains O_DIRECTORY and would match
   plain directory opens. real_call is pasted in as text, so an injected failure returns before
   anything is opened or created. */
#define OPEN_BODY(real_call)                                        \
    mode_t mode = 0;                                                \
    if (flags & (O_CREAT | __O_TMPFILE)) {                          \
        va_list args;                                               \
        va_start(args, flags);                                      \
        mode = va_arg(args, mode_t);                                \
        va_end(args);                                               \
    }                                                               \
    int error = open_failure(path);                                 \
    if (error) {                                                    \
        errno = error;                                              \
        return -1;                                                  \
    }                                                               \
    return opened(real_call, path);

int open(const char* path, int flags, ...) {
    REAL(open);
    OPEN_BODY(real_open(path, flags, mode))
}
int open64(const char* path, int flags, ...) {
    REAL(open64);
    OPEN_BODY(real_open64(path, flags, mode))
}
int openat(int dirfd, const char* path, int flags, ...) {
    REAL(openat);
    OPEN_BODY(real_openat(dirfd, path, flags, mode))
}
int openat64(int dirfd, const char* path, int flags, ...) {
    REAL(openat64);
    OPEN_BODY(real_openat64(dirfd, path, flags, mode))
}

/* The real call is expanded after count has been reduced, so it sees the shortened value. The
   macro relies on the wrapper naming its parameters fd and count. */
#define TRANSFER_BODY(may_enospc, real_call)  \
    int error = injected_failure(fd, may_enospc); \
    if (error) {                              \
        errno = error;                        \
        return -1;                            \
    }                                         \
    count = shortened(fd, count);             \
    return real_call;

ssize_t read(int fd, void* buf, size_t count) {
    REAL(read);
    TRANSFER_BODY(0, real_read(fd, buf, count))
}
ssize_t write(int fd, const void* buf, size_t count) {
    /* The leading 1 in the write wrappers allows ENOSPC; the read wrappers pass 0. */
    REAL(write);
    TRANSFER_BODY(1, real_write(fd, buf, count))
}
ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    REAL(pread);
    TRANSFER_BODY(0, real_pread(fd, buf, count, offset))
}
ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
    REAL(pread64);
    TRANSFER_BODY(0, real_pread64(fd, buf, count, offset))
}
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    REAL(pwrite);
    TRANSFER_BODY(1, real_pwrite(fd, buf, count, offset))
}
ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    REAL(pwrite64);
    TRANSFER_BODY(1, real_pwrite64(fd, buf, count, offset))
}

/* For calls without a byte count: they can fail with EINTR or EIO, but there is nothing to
   shorten. */
#define SIMPLE_BODY(real_call)                 \
    int error = injected_failure(fd, 0);       \
    if (error) {                               \
        errno = error;                         \
        return -1;                             \
    }                                          \
    return real_call;

int fsync(int fd) {
    REAL(fsync);
    SIMPLE_BODY(real_fsync(fd))
}
int ftruncate(int fd, off_t length) {
    REAL(ftruncate);
    SIMPLE_BODY(real_ftruncate(fd, length))
}
int ftruncate64(int fd, off64_t length) {
    REAL(ftruncate64);
    SIMPLE_BODY(real_ftruncate64(fd, length))
}

int close(int fd) {
    REAL(close);
    int was_watched = is_watched(fd);
    /* The flag is read first and cleared before the real close. Once the number is free, another
       thread may open a file under it, and clearing afterwards would wipe that file's mark. */
    watch(fd, 0);
    int result = real_close(fd);
    /* The fault is reported only after a real success, so genuine close errors reach the caller
       with their own errno. */
    if (result == 0 && was_watched && chance(rate_close_eio)) {
        errno = EIO;
        return -1;
    }
    return result;
}

static int duplicated(int from, int to) {
    /* Copies the state in both directions: duplicating an unaffected descriptor onto a marked
       number clears the mark. A failed call returns -1 and changes nothing. */
    if (to >= 0) watch(to, is_watched(from));
    return to;
}

int dup(int fd) {
    REAL(dup);
    return duplicated(fd, real_dup(fd));
}
int dup2(int fd, int to) {
    REAL(dup2);
    return duplicated(fd, real_dup2(fd, to));
}
int dup3(int fd, int to, int flags) {
    REAL(dup3);
    return duplicated(fd, real_dup3(fd, to, flags));
}

/* Only the two duplicating commands return a new descriptor; other results must not be taken for
   one, or the wrong flag would be overwritten. */
#define FCNTL_BODY(real_call)                                                  \
    va_list args;                                                              \
    va_start(args, cmd);                                                       \
    void* arg = va_arg(args, void*);                                           \
    va_end(args);                                                              \
    int result = real_call;                                                    \
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) duplicated(fd, result);      \
    return result;

int fcntl(int fd, int cmd, ...) {
    REAL(fcntl);
    FCNTL_BODY(real_fcntl(fd, cmd, arg))
}
int fcntl64(int fd, int cmd, ...) {
    /* REAL is not used here because a C library without fcntl64 makes the first lookup return
       null, and plain fcntl then stands in. */
    static int (*real)(int, int, ...);
    if (!real) real = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl64");
    if (!real) real = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl");
    FCNTL_BODY(real(fd, cmd, arg))
}

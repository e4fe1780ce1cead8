/* short_fs: a FUSE passthrough over a folder that answers the way network
 * and user-space file systems may: reads move at most a capped number of
 * bytes per request, sometimes fewer, and requests sometimes fail. Files
 * are opened with direct_io, so every short count reaches the caller.
 * Writes are not answered short: the kernel's asynchronous direct I/O path
 * (io_uring's) turns a short FUSE write into EIO, as real file systems
 * therefore never answer one.
 *
 * Usage: short_fs BACKING_DIR MOUNTPOINT [fuse options]
 * Environment (all optional):
 *   SHORT_FS_MAX       most bytes one read request moves (default 100000)
 *   SHORT_FS_SHORT     probability that a read moves a random smaller count
 *   SHORT_FS_EIO       probability that a read, write, fsync or truncate fails with EIO
 *   SHORT_FS_ENOSPC    probability that a write fails with ENOSPC
 *   SHORT_FS_SEED      seed of the generator (default 1) */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

static char backing[PATH_MAX];
static size_t max_count = 100000;
static double rate_short, rate_eio, rate_enospc;
static uint64_t rng_state = 1;
static pthread_mutex_t rng_lock = PTHREAD_MUTEX_INITIALIZER;

static double rate_of(const char* name) {
    const char* value = getenv(name);
    return value ? atof(value) : 0.0;
}

static uint64_t next_random(void) {
    pthread_mutex_lock(&rng_lock);
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    uint64_t value = rng_state;
    pthread_mutex_unlock(&rng_lock);
    return value;
}

static int chance(double rate) {
    return rate > 0 && (double)(next_random() >> 11) / 9007199254740992.0 < rate;
}

/* The count one request moves: capped, and now and then a random part of it. */
static size_t granted(size_t asked) {
    size_t count = asked < max_count ? asked : max_count;
    if (count > 1 && chance(rate_short)) count = 1 + (size_t)(next_random() % (count - 1));
    return count;
}

static void real_path(char out[PATH_MAX], const char* path) {
    snprintf(out, PATH_MAX, "%s%s", backing, path);
}

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    if (fi) return fstat((int)fi->fh, st) == 0 ? 0 : -errno;
    char real[PATH_MAX];
    real_path(real, path);
    return lstat(real, st) == 0 ? 0 : -errno;
}

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)offset, (void)fi, (void)flags;
    char real[PATH_MAX];
    real_path(real, path);
    DIR* dir = opendir(real);
    if (!dir) return -errno;
    for (struct dirent* entry; (entry = readdir(dir));) fill(buf, entry->d_name, NULL, 0, 0);
    closedir(dir);
    return 0;
}

static int opened(int fd, struct fuse_file_info* fi) {
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    fi->direct_io = 1;
    return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi) {
    char real[PATH_MAX];
    real_path(real, path);
    return opened(open(real, fi->flags & ~O_APPEND), fi);
}

static int fs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    char real[PATH_MAX];
    real_path(real, path);
    return opened(open(real, (fi->flags & ~O_APPEND) | O_CREAT, mode), fi);
}

static int fs_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    if (chance(rate_eio)) return -EIO;
    ssize_t n = pread((int)fi->fh, buf, granted(size), offset);
    return n < 0 ? -errno : (int)n;
}

static int fs_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    if (chance(rate_eio)) return -EIO;
    if (chance(rate_enospc)) return -ENOSPC;
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite((int)fi->fh, buf + done, size - done, offset + (off_t)done);
        if (n < 0) return -errno;
        done += (size_t)n;
    }
    return (int)done;
}

static int fs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    if (chance(rate_eio)) return -EIO;
    if (fi) return ftruncate((int)fi->fh, size) == 0 ? 0 : -errno;
    char real[PATH_MAX];
    real_path(real, path);
    return truncate(real, size) == 0 ? 0 : -errno;
}

static int fs_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)path, (void)datasync;
    if (chance(rate_eio)) return -EIO;
    return fsync((int)fi->fh) == 0 ? 0 : -errno;
}

static int fs_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int fs_unlink(const char* path) {
    char real[PATH_MAX];
    real_path(real, path);
    return unlink(real) == 0 ? 0 : -errno;
}

static int fs_mkdir(const char* path, mode_t mode) {
    char real[PATH_MAX];
    real_path(real, path);
    return mkdir(real, mode) == 0 ? 0 : -errno;
}

static int fs_rmdir(const char* path) {
    char real[PATH_MAX];
    real_path(real, path);
    return rmdir(real) == 0 ? 0 : -errno;
}

static int fs_rename(const char* from, const char* to, unsigned int flags) {
    if (flags) return -EINVAL;
    char real_from[PATH_MAX], real_to[PATH_MAX];
    real_path(real_from, from);
    real_path(real_to, to);
    return rename(real_from, real_to) == 0 ? 0 : -errno;
}

static int fs_statfs(const char* path, struct statvfs* st) {
    (void)path;
    return statvfs(backing, st) == 0 ? 0 : -errno;
}

static void* fs_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    cfg->use_ino = 1;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    return NULL;
}

static const struct fuse_operations operations = {
    .init = fs_init,
    .getattr = fs_getattr,
    .readdir = fs_readdir,
    .open = fs_open,
    .create = fs_create,
    .read = fs_read,
    .write = fs_write,
    .truncate = fs_truncate,
    .fsync = fs_fsync,
    .release = fs_release,
    .unlink = fs_unlink,
    .mkdir = fs_mkdir,
    .rmdir = fs_rmdir,
    .rename = fs_rename,
    .statfs = fs_statfs,
};

int main(int argc, char* argv[]) {
    if (argc < 3 || !realpath(argv[1], backing)) {
        fprintf(stderr, "usage: short_fs BACKING_DIR MOUNTPOINT [fuse options]\n");
        return 2;
    }
    const char* cap = getenv("SHORT_FS_MAX");
    if (cap && atol(cap) > 0) max_count = (size_t)atol(cap);
    rate_short = rate_of("SHORT_FS_SHORT");
    rate_eio = rate_of("SHORT_FS_EIO");
    rate_enospc = rate_of("SHORT_FS_ENOSPC");
    const char* seed = getenv("SHORT_FS_SEED");
    if (seed) rng_state = strtoull(seed, NULL, 10) * 0x9E3779B97F4A7C15ull + 1;
    /* The backing folder is dropped from the arguments FUSE parses. */
    argv[1] = argv[0];
    return fuse_main(argc - 1, argv + 1, &operations, NULL);
}

/* hold_fs: a FUSE passthrough over a folder whose requests can be held in the
 * daemon, so that a test can show what waits for a slow or hanging file
 * system and what does not. It answers as an ordinary network or user-space
 * mount does: the kernel keeps names, attributes and file pages in its caches
 * for the timeouts below, while OPEN, FLUSH and RELEASE always reach the
 * daemon. It runs on the low-level API, so every kernel request is seen under
 * its own name (a LOOKUP is not a GETATTR), and one thread serves each request:
 * a held request stops nothing else.
 *
 * Usage: hold_fs BACKING MOUNTPOINT -f [fuse options]
 * Prints "ready" on standard output once mounted; exits when unmounted (or on
 * SIGINT/SIGTERM, which unmount it), releasing whatever is held.
 *
 * Environment (all optional):
 *   HOLD_FS_DELAY_MS       every request is answered this many ms late (default 0)
 *   HOLD_FS_ENTRY_TIMEOUT  seconds the kernel may keep a name (default 1.0)
 *   HOLD_FS_ATTR_TIMEOUT   seconds the kernel may keep attributes (default 1.0);
 *                          0 makes every stat and size look-up ask the daemon
 *   HOLD_FS_CONTROL        path of a unix stream socket to create for control
 *   HOLD_FS_TRACE          if set, each request is written to standard error
 *                          as "OP PATH TID" when it arrives (TID: the thread
 *                          that made it, or 0 for the kernel's own)
 *
 * Control protocol: lines of text, one client at a time; PATH is the path
 * inside the mount, beginning with "/".
 *   hold OP [PATH]  the next request OP (on PATH, if given) is parked before it
 *                   is served; answers "armed". OP may list several, as
 *                   FLUSH,RELEASE: the first of them parks. When one parks,
 *                   the daemon sends "parked OP PATH" unasked. One hold at a
 *                   time.
 *   hold every OP [PATH]
 *                   the same for every such request until "release": each
 *                   parks until the next "release keep".
 *   release         lets every parked request go on and disarms the hold;
 *                   answers "released".
 *   release keep    lets every parked request go on and leaves the hold
 *                   armed (a "hold every", or a hold armed while a request
 *                   was parked); answers "released".
 *   limit T         a request parked from now on goes on by itself after T
 *                   seconds (0, the default: never); answers "limited".
 *   expired         answers "expired N": how many parked requests the limit
 *                   let go since the last ask.
 *   attr_timeout T  answers from now on let the kernel keep attributes T
 *                   seconds (0: every stat and size look-up asks the daemon);
 *                   answers "set".
 * Anything else answers "error ...". A client that disconnects releases its
 * hold; the kernel's INTERRUPT does not (see maybe_park). OP is one of LOOKUP
 * GETATTR SETATTR READLINK OPEN CREATE READ WRITE FLUSH RELEASE FSYNC OPENDIR
 * READDIR RELEASEDIR MKDIR UNLINK RMDIR RENAME STATFS.
 *
 * Locks: table_lock guards the node table, hold_lock the hold and the
 * client's socket, timeout_lock the attribute timeout; no thread holds two
 * at once. */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* ---- settings ------------------------------------------------------------ */

static char backing[PATH_MAX];
static long delay_ms;
static int trace;
static double entry_timeout = 1.0;
static double attr_timeout_setting = 1.0; /* guarded by timeout_lock: the control channel changes it */
static pthread_mutex_t timeout_lock = PTHREAD_MUTEX_INITIALIZER;

static double seconds_of(const char* name, double fallback) {
    const char* value = getenv(name);
    return value && *value ? atof(value) : fallback;
}

static double attr_timeout(void) {
    pthread_mutex_lock(&timeout_lock);
    double seconds = attr_timeout_setting;
    pthread_mutex_unlock(&timeout_lock);
    return seconds;
}

/* ---- the node table: one record per inode the kernel holds --------------- */

/* A node is what the kernel knows as one inode number: the fuse_ino_t is the
 * node's address (the root's is FUSE_ROOT_ID). `path` is its path inside the
 * mount; a rename rewrites it, and the paths below a renamed folder. */
struct node {
    struct node* next;
    dev_t dev;
    ino_t ino;
    uint64_t lookups; /* the kernel's count: freed when a FORGET brings it to 0 */
    char* path;
};

static struct node root = {.path = "/"};
static struct node* nodes; /* guarded by table_lock, as is every node's path */
static pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;

static struct node* node_of(fuse_ino_t ino) {
    return ino == FUSE_ROOT_ID ? &root : (struct node*)(uintptr_t)ino;
}

static fuse_ino_t ino_of(struct node* node) {
    return node == &root ? FUSE_ROOT_ID : (fuse_ino_t)(uintptr_t)node;
}

/* Copies the node's path into `out`. */
static void path_of(fuse_ino_t ino, char out[PATH_MAX]) {
    pthread_mutex_lock(&table_lock);
    snprintf(out, PATH_MAX, "%s", node_of(ino)->path);
    pthread_mutex_unlock(&table_lock);
}

/* The path of `name` inside the folder `parent`; false where it is too long. */
static int child_path(fuse_ino_t parent, const char* name, char out[PATH_MAX]) {
    char folder[PATH_MAX];
    path_of(parent, folder);
    int n = snprintf(out, PATH_MAX, "%s%s%s", folder, strcmp(folder, "/") ? "/" : "", name);
    return n >= 0 && n < PATH_MAX;
}

/* Where a path of the mount lies in the backing folder: both are shorter
 * than PATH_MAX, so REAL_MAX always holds it. */
#define REAL_MAX (2 * PATH_MAX)
static void real_path(const char* path, char out[REAL_MAX]) {
    snprintf(out, REAL_MAX, "%s%s", backing, path);
}

/* Counts one more lookup of the inode at `path` (stat `st`), making its node
 * if it is new. Returns NULL when memory runs out. */
static struct node* remember(const char* path, const struct stat* st) {
    pthread_mutex_lock(&table_lock);
    struct node* node = nodes;
    while (node && !(node->ino == st->st_ino && node->dev == st->st_dev)) node = node->next;
    if (!node && (node = calloc(1, sizeof *node))) {
        node->dev = st->st_dev;
        node->ino = st->st_ino;
        node->next = nodes;
        nodes = node;
    }
    if (node) {
        char* copy = strdup(path); /* the newest name wins for a hard link */
        if (copy) {
            free(node->path);
            node->path = copy;
            node->lookups++;
        } else if (!node->path) {
            nodes = node->next;
            free(node);
            node = NULL;
        }
    }
    pthread_mutex_unlock(&table_lock);
    return node;
}

static void forget_node(fuse_ino_t ino, uint64_t count) {
    struct node* node = node_of(ino);
    if (node == &root) return;
    pthread_mutex_lock(&table_lock);
    node->lookups -= count < node->lookups ? count : node->lookups;
    if (node->lookups == 0) {
        struct node** link = &nodes;
        while (*link != node) link = &(*link)->next;
        *link = node->next;
        free(node->path);
        free(node);
    }
    pthread_mutex_unlock(&table_lock);
}

/* Rewrites the paths at and below `from` to begin with `to` instead. */
static void renamed(const char* from, const char* to) {
    size_t length = strlen(from);
    pthread_mutex_lock(&table_lock);
    for (struct node* node = nodes; node; node = node->next) {
        if (strncmp(node->path, from, length) || (node->path[length] && node->path[length] != '/')) continue;
        char* path = NULL;
        if (asprintf(&path, "%s%s", to, node->path + length) >= 0) {
            free(node->path);
            node->path = path;
        }
    }
    pthread_mutex_unlock(&table_lock);
}

/* ---- holds --------------------------------------------------------------- */

/* One hold at a time, armed by the control client. A request that matches an
 * armed hold parks on `hold_changed` (a CLOCK_MONOTONIC condition) until the
 * client releases it, the client goes away, the limit runs out or the daemon
 * is leaving. All fields are guarded by hold_lock. */
static pthread_mutex_t hold_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t hold_changed;
static struct {
    int armed;
    char op[64];         /* one operation, or several separated by commas */
    int every;           /* the hold stays armed when it catches a request */
    char path[PATH_MAX]; /* empty: any path */
    unsigned long generation; /* counts releases: a parked request waits for the next one */
    double limit;             /* seconds a request stays parked at most; 0: no limit */
    unsigned long expired;    /* requests the limit let go, since the client last asked */
    int client;               /* where "parked" is told, or -1 */
    int leaving;
} hold = {.client = -1};

static void tell(int fd, const char* text) {
    size_t done = 0, length = strlen(text);
    while (done < length) {
        ssize_t n = send(fd, text + done, length - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; /* a client that went away learns nothing more */
        done += (size_t)n;
    }
}

static void unlock_hold(void* unused) {
    (void)unused;
    pthread_mutex_unlock(&hold_lock);
}

/* Whether the armed hold names this request; if it does, the hold is used
 * up and the client told. Called with hold_lock held. */
static int caught(const char* op, const char* path) {
    char list[sizeof hold.op + 2], word[24];
    snprintf(list, sizeof list, ",%s,", hold.op);
    snprintf(word, sizeof word, ",%s,", op);
    if (!hold.armed || hold.leaving || !strstr(list, word) || (hold.path[0] && strcmp(hold.path, path))) return 0;
    hold.armed = hold.every;
    if (hold.client >= 0) {
        char line[PATH_MAX + 32];
        snprintf(line, sizeof line, "parked %s %s\n", op, path);
        tell(hold.client, line);
    }
    return 1;
}

static struct timespec deadline_after(double seconds) {
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    long long nanoseconds = at.tv_nsec + (long long)((seconds - (double)(long long)seconds) * 1e9);
    at.tv_sec += (time_t)seconds + (time_t)(nanoseconds / 1000000000);
    at.tv_nsec = (long)(nanoseconds % 1000000000);
    return at;
}

/* Parks the calling request if the armed hold names it. The kernel's
 * INTERRUPT does not end the wait: the kernel sends one whenever the caller's
 * thread has a signal or task work pending (io_uring completions post task
 * work), not only when the caller dies, and the test must see the request
 * held for as long as it says. The limit ends the wait of a caller that was
 * killed. The session loop may cancel its threads at exit, so the wait
 * unlocks in a cleanup handler. */
static void maybe_park(const char* op, const char* path) {
    pthread_mutex_lock(&hold_lock);
    pthread_cleanup_push(unlock_hold, NULL);
    if (caught(op, path)) {
        unsigned long generation = hold.generation;
        struct timespec deadline = deadline_after(hold.limit);
        int limited = hold.limit > 0, timed_out = 0;
        while (hold.generation == generation && !hold.leaving && !timed_out) {
            if (limited) timed_out = pthread_cond_timedwait(&hold_changed, &hold_lock, &deadline) == ETIMEDOUT;
            else pthread_cond_wait(&hold_changed, &hold_lock);
        }
        if (timed_out) hold.expired++;
    }
    pthread_cleanup_pop(1);
}

/* Lets any parked request go on; disarms the hold unless `keep_armed`. */
static void release_hold(int keep_armed) {
    pthread_mutex_lock(&hold_lock);
    if (!keep_armed) hold.armed = 0;
    hold.generation++;
    pthread_cond_broadcast(&hold_changed);
    pthread_mutex_unlock(&hold_lock);
}

/* Every request starts here: it may be held, then it waits out the delay. */
static void begin(fuse_req_t req, const char* op, const char* path) {
    if (trace) fprintf(stderr, "%s %s %ld\n", op, path, (long)fuse_req_ctx(req)->pid);
    maybe_park(op, path);
    if (delay_ms > 0) {
        struct timespec pause = {delay_ms / 1000, (delay_ms % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {}
    }
}

static void begin_ino(fuse_req_t req, const char* op, fuse_ino_t ino) {
    char path[PATH_MAX];
    path_of(ino, path);
    begin(req, op, path);
}

/* ---- the control channel ------------------------------------------------- */

static const char* command(char* line) {
    char* op = NULL;
    if (!strncmp(line, "hold ", 5)) {
        int every = !strncmp(line + 5, "every ", 6);
        op = strtok(line + (every ? 11 : 5), " ");
        char* path = strtok(NULL, "");
        if (!op || strlen(op) >= sizeof hold.op) return "error hold needs an operation\n";
        pthread_mutex_lock(&hold_lock);
        snprintf(hold.op, sizeof hold.op, "%s", op);
        snprintf(hold.path, sizeof hold.path, "%s", path ? path : "");
        hold.armed = 1;
        hold.every = every;
        pthread_mutex_unlock(&hold_lock);
        return "armed\n";
    }
    if (!strcmp(line, "release") || !strcmp(line, "release keep")) {
        release_hold(line[7] != '\0');
        return "released\n";
    }
    if (!strncmp(line, "limit ", 6)) {
        pthread_mutex_lock(&hold_lock);
        hold.limit = atof(line + 6);
        pthread_mutex_unlock(&hold_lock);
        return "limited\n";
    }
    if (!strcmp(line, "expired")) {
        static char answer[32];
        pthread_mutex_lock(&hold_lock);
        snprintf(answer, sizeof answer, "expired %lu\n", hold.expired);
        hold.expired = 0;
        pthread_mutex_unlock(&hold_lock);
        return answer;
    }
    if (!strncmp(line, "attr_timeout ", 13)) {
        pthread_mutex_lock(&timeout_lock);
        attr_timeout_setting = atof(line + 13);
        pthread_mutex_unlock(&timeout_lock);
        return "set\n";
    }
    return "error unknown command\n";
}

/* Serves one client until it hangs up; then releases what it held. */
static void serve_client(int client) {
    pthread_mutex_lock(&hold_lock);
    hold.client = client;
    pthread_mutex_unlock(&hold_lock);
    char line[PATH_MAX + 64];
    size_t filled = 0;
    for (;;) {
        ssize_t n = recv(client, line + filled, sizeof line - 1 - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += (size_t)n;
        char* end;
        while ((end = memchr(line, '\n', filled))) {
            *end = '\0';
            const char* answer = command(line);
            pthread_mutex_lock(&hold_lock); /* not inside a "parked" line */
            tell(client, answer);
            pthread_mutex_unlock(&hold_lock);
            filled -= (size_t)(end + 1 - line);
            memmove(line, end + 1, filled);
        }
        if (filled == sizeof line - 1) break; /* a line too long to be a command */
    }
    pthread_mutex_lock(&hold_lock);
    hold.client = -1;
    pthread_mutex_unlock(&hold_lock);
    release_hold(0);
    close(client);
}

static void* control_thread(void* listener) {
    for (;;) {
        int client = accept4((int)(intptr_t)listener, NULL, NULL, SOCK_CLOEXEC);
        if (client >= 0) serve_client(client);
        else if (errno != EINTR && errno != ECONNABORTED) return NULL;
    }
}

/* Listens on `path`; returns the listening socket or -1. */
static int start_control(const char* path) {
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    if (strlen(path) >= sizeof address.sun_path) return -1;
    strcpy(address.sun_path, path);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    unlink(path);
    pthread_t thread;
    if (bind(listener, (struct sockaddr*)&address, sizeof address) || listen(listener, 4) ||
        pthread_create(&thread, NULL, control_thread, (void*)(intptr_t)listener)) {
        close(listener);
        return -1;
    }
    pthread_detach(thread);
    return listener;
}

/* ---- requests ------------------------------------------------------------ */

static void reply_errno(fuse_req_t req, int ok) {
    fuse_reply_err(req, ok ? 0 : errno);
}

/* Answers a request that names a new entry at `path` with its node. */
static void reply_entry_at(fuse_req_t req, const char* path, struct fuse_file_info* created) {
    char real[REAL_MAX];
    real_path(path, real);
    struct fuse_entry_param entry = {.attr_timeout = attr_timeout(), .entry_timeout = entry_timeout};
    if (lstat(real, &entry.attr) != 0) {
        int error = errno;
        if (created) close((int)created->fh);
        fuse_reply_err(req, error);
        return;
    }
    struct node* node = remember(path, &entry.attr);
    if (!node) {
        if (created) close((int)created->fh);
        fuse_reply_err(req, ENOMEM);
        return;
    }
    entry.ino = ino_of(node);
    if (created) {
        if (fuse_reply_create(req, &entry, created) == -ENOENT) { /* the opener was interrupted */
            close((int)created->fh);
            forget_node(entry.ino, 1);
        }
    } else if (fuse_reply_entry(req, &entry) == -ENOENT) {
        forget_node(entry.ino, 1);
    }
}

static void fs_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    char path[PATH_MAX];
    if (!child_path(parent, name, path)) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    begin(req, "LOOKUP", path);
    reply_entry_at(req, path, NULL);
}

static void fs_forget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
    forget_node(ino, count);
    fuse_reply_none(req);
}

static void fs_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; i++) forget_node(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

static void reply_attr_of(fuse_req_t req, const char* path) {
    char real[REAL_MAX];
    real_path(path, real);
    struct stat st;
    if (lstat(real, &st) != 0) fuse_reply_err(req, errno);
    else fuse_reply_attr(req, &st, attr_timeout());
}

static void fs_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)fi;
    char path[PATH_MAX];
    path_of(ino, path);
    begin(req, "GETATTR", path);
    reply_attr_of(req, path);
}

/* Applies the changes of a SETATTR; returns 0 or an errno. */
static int apply_setattr(const char* real, const struct stat* attr, int to_set, struct fuse_file_info* fi) {
    if ((to_set & FUSE_SET_ATTR_MODE) && chmod(real, attr->st_mode) != 0) return errno;
    if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
        uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : (uid_t)-1;
        gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : (gid_t)-1;
        if (lchown(real, uid, gid) != 0) return errno;
    }
    if (to_set & FUSE_SET_ATTR_SIZE) {
        int done = fi ? ftruncate((int)fi->fh, attr->st_size) : truncate(real, attr->st_size);
        if (done != 0) return errno;
    }
    if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
        struct timespec times[2] = {{.tv_nsec = UTIME_OMIT}, {.tv_nsec = UTIME_OMIT}};
        if (to_set & FUSE_SET_ATTR_ATIME_NOW) times[0].tv_nsec = UTIME_NOW;
        else if (to_set & FUSE_SET_ATTR_ATIME) times[0] = attr->st_atim;
        if (to_set & FUSE_SET_ATTR_MTIME_NOW) times[1].tv_nsec = UTIME_NOW;
        else if (to_set & FUSE_SET_ATTR_MTIME) times[1] = attr->st_mtim;
        if (utimensat(AT_FDCWD, real, times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    }
    return 0;
}

static void fs_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, struct fuse_file_info* fi) {
    char path[PATH_MAX], real[REAL_MAX];
    path_of(ino, path);
    begin(req, "SETATTR", path);
    real_path(path, real);
    int error = apply_setattr(real, attr, to_set, fi);
    if (error) fuse_reply_err(req, error);
    else reply_attr_of(req, path);
}

static void fs_readlink(fuse_req_t req, fuse_ino_t ino) {
    char path[PATH_MAX], real[REAL_MAX], target[PATH_MAX];
    path_of(ino, path);
    begin(req, "READLINK", path);
    real_path(path, real);
    ssize_t n = readlink(real, target, sizeof target - 1);
    if (n < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    target[n] = '\0';
    fuse_reply_readlink(req, target);
}

static void fs_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    char path[PATH_MAX], real[REAL_MAX];
    if (!child_path(parent, name, path)) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    begin(req, "MKDIR", path);
    real_path(path, real);
    if (mkdir(real, mode) != 0) fuse_reply_err(req, errno);
    else reply_entry_at(req, path, NULL);
}

static void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, const char* op, int flags) {
    char path[PATH_MAX], real[REAL_MAX];
    if (!child_path(parent, name, path)) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    begin(req, op, path);
    real_path(path, real);
    reply_errno(req, unlinkat(AT_FDCWD, real, flags) == 0);
}

static void fs_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    remove_entry(req, parent, name, "UNLINK", 0);
}

static void fs_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    remove_entry(req, parent, name, "RMDIR", AT_REMOVEDIR);
}

static void fs_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
                      const char* new_name, unsigned int flags) {
    char from[PATH_MAX], to[PATH_MAX], real_from[REAL_MAX], real_to[REAL_MAX];
    if (!child_path(parent, name, from) || !child_path(new_parent, new_name, to)) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    begin(req, "RENAME", from);
    if (flags) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    real_path(from, real_from);
    real_path(to, real_to);
    if (rename(real_from, real_to) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    renamed(from, to);
    fuse_reply_err(req, 0);
}

/* Files keep their cached pages across opens, as on a mount whose files do
 * not change behind its back; reads go through the page cache. */
static void fs_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    char path[PATH_MAX], real[REAL_MAX];
    path_of(ino, path);
    begin(req, "OPEN", path);
    real_path(path, real);
    int fd = open(real, (fi->flags & ~(O_APPEND | O_NOFOLLOW)) | O_CLOEXEC);
    if (fd < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    fi->fh = (uint64_t)fd;
    fi->keep_cache = 1;
    if (fuse_reply_open(req, fi) == -ENOENT) close(fd); /* the opener was interrupted */
}

static void fs_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi) {
    char path[PATH_MAX], real[REAL_MAX];
    if (!child_path(parent, name, path)) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    begin(req, "CREATE", path);
    real_path(path, real);
    int fd = open(real, (fi->flags & ~(O_APPEND | O_NOFOLLOW)) | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    fi->fh = (uint64_t)fd;
    fi->keep_cache = 1;
    reply_entry_at(req, path, fi);
}

static void fs_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi) {
    begin_ino(req, "READ", ino);
    struct fuse_bufvec data = FUSE_BUFVEC_INIT(size);
    data.buf[0].flags = FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK;
    data.buf[0].fd = (int)fi->fh;
    data.buf[0].pos = offset;
    fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
}

static void fs_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t offset,
                     struct fuse_file_info* fi) {
    begin_ino(req, "WRITE", ino);
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite((int)fi->fh, buf + done, size - done, offset + (off_t)done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fuse_reply_err(req, errno);
            return;
        }
        done += (size_t)n;
    }
    fuse_reply_write(req, done);
}

/* A FLUSH comes with every close(2) of a descriptor; closing a duplicate
 * passes it on to the backing file system the same way. */
static void fs_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    begin_ino(req, "FLUSH", ino);
    int copy = dup((int)fi->fh);
    reply_errno(req, copy >= 0 && close(copy) == 0);
}

static void fs_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    begin_ino(req, "RELEASE", ino);
    close((int)fi->fh);
    fuse_reply_err(req, 0);
}

static void fs_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi) {
    begin_ino(req, "FSYNC", ino);
    reply_errno(req, (datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh)) == 0);
}

static void fs_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    char path[PATH_MAX], real[REAL_MAX];
    path_of(ino, path);
    begin(req, "OPENDIR", path);
    real_path(path, real);
    DIR* dir = opendir(real);
    if (!dir) {
        fuse_reply_err(req, errno);
        return;
    }
    fi->fh = (uint64_t)(uintptr_t)dir;
    if (fuse_reply_open(req, fi) == -ENOENT) closedir(dir);
}

/* Fills one READDIR answer from the folder's stream, starting at `offset`
 * (a telldir position); an entry that does not fit is left for the next. */
static void fs_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi) {
    begin_ino(req, "READDIR", ino);
    DIR* dir = (DIR*)(uintptr_t)fi->fh;
    char* answer = malloc(size);
    if (!answer) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    if (offset == 0) rewinddir(dir);
    else seekdir(dir, offset);
    size_t used = 0;
    for (;;) {
        long before = telldir(dir);
        struct dirent* entry = readdir(dir);
        if (!entry) break;
        struct stat st = {.st_ino = entry->d_ino, .st_mode = (mode_t)DTTOIF(entry->d_type)};
        size_t need = fuse_add_direntry(req, answer + used, size - used, entry->d_name, &st, telldir(dir));
        if (need > size - used) {
            seekdir(dir, before);
            break;
        }
        used += need;
    }
    fuse_reply_buf(req, answer, used);
    free(answer);
}

static void fs_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    begin_ino(req, "RELEASEDIR", ino);
    closedir((DIR*)(uintptr_t)fi->fh);
    fuse_reply_err(req, 0);
}

static void fs_statfs(fuse_req_t req, fuse_ino_t ino) {
    begin_ino(req, "STATFS", ino);
    struct statvfs st;
    if (statvfs(backing, &st) != 0) fuse_reply_err(req, errno);
    else fuse_reply_statfs(req, &st);
}

static const struct fuse_lowlevel_ops operations = {
    .lookup = fs_lookup,
    .forget = fs_forget,
    .forget_multi = fs_forget_multi,
    .getattr = fs_getattr,
    .setattr = fs_setattr,
    .readlink = fs_readlink,
    .mkdir = fs_mkdir,
    .unlink = fs_unlink,
    .rmdir = fs_rmdir,
    .rename = fs_rename,
    .open = fs_open,
    .create = fs_create,
    .read = fs_read,
    .write = fs_write,
    .flush = fs_flush,
    .release = fs_release,
    .fsync = fs_fsync,
    .opendir = fs_opendir,
    .readdir = fs_readdir,
    .releasedir = fs_releasedir,
    .statfs = fs_statfs,
};

/* ---- start and end ------------------------------------------------------- */

static int usage(void) {
    fprintf(stderr, "usage: hold_fs BACKING MOUNTPOINT -f [fuse options]\n");
    return 2;
}

/* Mounts, serves until unmounted, and tears down in order. */
static int serve(struct fuse_args* args, const char* mountpoint) {
    struct fuse_session* session = fuse_session_new(args, &operations, sizeof operations, NULL);
    if (!session) return 1;
    int status = 1;
    if (fuse_set_signal_handlers(session) == 0) {
        if (fuse_session_mount(session, mountpoint) == 0) {
            const char* control = getenv("HOLD_FS_CONTROL");
            int listener = control && *control ? start_control(control) : -2;
            if (listener == -1) {
                fprintf(stderr, "hold_fs: cannot listen on %s: %s\n", control, strerror(errno));
            } else {
                printf("ready\n");
                fflush(stdout);
                status = fuse_session_loop_mt(session, 0) != 0;
                if (listener >= 0) unlink(control);
            }
            pthread_mutex_lock(&hold_lock);
            hold.leaving = 1;
            pthread_cond_broadcast(&hold_changed);
            pthread_mutex_unlock(&hold_lock);
            fuse_session_unmount(session);
        }
        fuse_remove_signal_handlers(session);
    }
    fuse_session_destroy(session);
    return status;
}

int main(int argc, char* argv[]) {
    if (argc < 3 || !realpath(argv[1], backing)) return usage();
    pthread_condattr_t monotonic;
    pthread_condattr_init(&monotonic);
    pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    pthread_cond_init(&hold_changed, &monotonic);
    delay_ms = (long)seconds_of("HOLD_FS_DELAY_MS", 0);
    entry_timeout = seconds_of("HOLD_FS_ENTRY_TIMEOUT", 1.0);
    attr_timeout_setting = seconds_of("HOLD_FS_ATTR_TIMEOUT", 1.0);
    trace = getenv("HOLD_FS_TRACE") != NULL;
    /* The backing folder is dropped from the arguments FUSE parses. */
    argv[1] = argv[0];
    struct fuse_args args = FUSE_ARGS_INIT(argc - 1, argv + 1);
    struct fuse_cmdline_opts opts;
    if (fuse_parse_cmdline(&args, &opts) != 0 || !opts.mountpoint) return usage();
    if (!opts.foreground) {
        fprintf(stderr, "hold_fs: runs in the foreground only (-f)\n");
        return 2;
    }
    int status = serve(&args, opts.mountpoint);
    free(opts.mountpoint);
    fuse_opt_free_args(&args);
    return status;
}

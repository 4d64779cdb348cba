/* A file system that mirrors a directory and answers every request only
 * after a fixed delay: a stand-in for a share across a network, where
 * each stat, open, read and close is a round trip. It shows whether a scan
 * keeps many requests in flight or waits for each in turn.
 *
 *   latency_fs SOURCE MOUNTPOINT [--delay-ms MS] [--threads N] [--read-bytes N] [--foreground]
 *
 * The FUSE low-level API: the replies, and so what the kernel may cache,
 * are under our control.
 *   - Entries and attributes are cached for 0 s and failed lookups not at
 *     all, so every path walk asks again (LOOKUP) and every stat pays the
 *     delay, as on a share that must be asked whether a file changed.
 *     The kernel still trusts what a LOOKUP has just told it within the
 *     same clock tick, so a stat costs one round trip, not two.
 *   - No READDIRPLUS: a listing does not hand out attributes for free.
 *   - Files are opened without keep_cache, so the kernel drops their pages
 *     on open and every read is a READ request.
 *   - Parallel directory operations, or the kernel would send one LOOKUP
 *     at a time per directory.
 *   - Up to --threads (256) threads answer at once (libfuse's multi-threaded
 *     loop, one /dev/fuse descriptor per thread), enough for 128 requests
 *     in flight with room to spare; max_background is raised to match, so
 *     the kernel's asynchronous reads and releases are not throttled at 12.
 *   - Every request that gets an answer waits --delay-ms (1 ms) first;
 *     FORGET gets none, and nobody waits for it.
 *   - --read-bytes N answers at most N bytes per read, past the page cache
 *     (direct I/O), as a file system that answers a little at a time.
 * Enough of writing is mirrored for the log a scan appends to in its start
 * directory: create, write, truncate, unlink.
 *
 * In order: the delay; the nodes (one O_PATH descriptor per inode the
 * kernel knows, hashed by device and inode, closed when the kernel forgets
 * it); the requests, attributes and links first, then listings, files and
 * the log's writes, the file system's figures; the operations table and
 * main().
 */
#define _GNU_SOURCE
#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static struct timespec delay = {0, 1000000};

static void wait_delay(void) {
  struct timespec left = delay;
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

/* ---------- nodes: one O_PATH descriptor per inode the kernel knows ---------- */

struct node {
  int fd;
  dev_t device;
  ino_t inode;
  uint64_t lookups;
  struct node* next; /* in its hash chain */
};

#define BUCKETS (1 << 16)
static struct node* buckets[BUCKETS];
static pthread_mutex_t nodes_lock = PTHREAD_MUTEX_INITIALIZER;
/* --read-bytes: at most this many bytes per read answered (0: as asked),
 * the reads past the page cache, as a file system that answers a little at
 * a time would. */
static size_t read_bytes = 0;
static struct node root;

static struct node* node_of(fuse_ino_t ino) {
  return ino == FUSE_ROOT_ID ? &root : (struct node*)(uintptr_t)ino;
}

static size_t bucket_of(dev_t device, ino_t inode) {
  return (size_t)((inode * 0x9e3779b97f4a7c15ull) ^ device) % BUCKETS;
}

static double no_cache = 0.0;

/* Looks `name` up below `parent` and counts one more kernel reference to
 * what it finds. */
static int make_entry(struct node* parent, const char* name, struct fuse_entry_param* entry) {
  memset(entry, 0, sizeof *entry);
  int fd = openat(parent->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  if (fstatat(fd, "", &entry->attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    int error = errno;
    close(fd);
    return error;
  }
  pthread_mutex_lock(&nodes_lock);
  size_t bucket = bucket_of(entry->attr.st_dev, entry->attr.st_ino);
  struct node* node = buckets[bucket];
  while (node && (node->device != entry->attr.st_dev || node->inode != entry->attr.st_ino)) node = node->next;
  if (node) {
    close(fd);
  } else if ((node = calloc(1, sizeof *node))) {
    node->fd = fd;
    node->device = entry->attr.st_dev;
    node->inode = entry->attr.st_ino;
    node->next = buckets[bucket];
    buckets[bucket] = node;
  }
  if (node) ++node->lookups;
  pthread_mutex_unlock(&nodes_lock);
  if (!node) {
    close(fd);
    return ENOMEM;
  }
  entry->ino = (uintptr_t)node;
  entry->attr_timeout = no_cache;
  entry->entry_timeout = no_cache;
  return 0;
}

static void forget_one(fuse_ino_t ino, uint64_t count) {
  struct node* node = node_of(ino);
  if (node == &root) return;
  pthread_mutex_lock(&nodes_lock);
  node->lookups -= count < node->lookups ? count : node->lookups;
  if (node->lookups == 0) {
    struct node** link = &buckets[bucket_of(node->device, node->inode)];
    while (*link != node) link = &(*link)->next;
    *link = node->next;
    close(node->fd);
    free(node);
  }
  pthread_mutex_unlock(&nodes_lock);
}

/* /proc/self/fd/N: how an O_PATH descriptor is opened for real. */
static void proc_path(char* out, size_t size, int fd) { snprintf(out, size, "/proc/self/fd/%d", fd); }

/* ---------- requests ---------- */

static void fs_init(void* unused, struct fuse_conn_info* conn) {
  (void)unused;
  if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
  conn->want &= ~(unsigned)(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_WRITEBACK_CACHE);
  conn->max_background = 256;
  conn->congestion_threshold = 192;
}

static void fs_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  wait_delay();
  struct fuse_entry_param entry;
  int error = make_entry(node_of(parent), name, &entry);
  if (error) {
    fuse_reply_err(req, error);
  } else {
    fuse_reply_entry(req, &entry);
  }
}

static void fs_forget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
  forget_one(ino, count);
  fuse_reply_none(req);
}

static void fs_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) forget_one(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

static void reply_attr(fuse_req_t req, fuse_ino_t ino) {
  struct stat status;
  if (fstatat(node_of(ino)->fd, "", &status, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    fuse_reply_err(req, errno);
  } else {
    fuse_reply_attr(req, &status, no_cache);
  }
}

static void fs_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)fi;
  wait_delay();
  reply_attr(req, ino);
}

static void fs_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, struct fuse_file_info* fi) {
  wait_delay();
  int fd = node_of(ino)->fd;
  char path[64];
  proc_path(path, sizeof path, fd);
  int failed = 0;
  if (!failed && (to_set & FUSE_SET_ATTR_MODE)) failed = chmod(path, attr->st_mode) != 0;
  if (!failed && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
    uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : (uid_t)-1;
    gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : (gid_t)-1;
    failed = fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0;
  }
  if (!failed && (to_set & FUSE_SET_ATTR_SIZE)) {
    failed = (fi ? ftruncate((int)fi->fh, attr->st_size) : truncate(path, attr->st_size)) != 0;
  }
  if (!failed && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) times[0].tv_nsec = UTIME_NOW;
    else if (to_set & FUSE_SET_ATTR_ATIME) times[0] = attr->st_atim;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) times[1].tv_nsec = UTIME_NOW;
    else if (to_set & FUSE_SET_ATTR_MTIME) times[1] = attr->st_mtim;
    failed = utimensat(AT_FDCWD, path, times, 0) != 0;
  }
  if (failed) {
    fuse_reply_err(req, errno);
  } else {
    reply_attr(req, ino);
  }
}

static void fs_readlink(fuse_req_t req, fuse_ino_t ino) {
  wait_delay();
  char target[PATH_MAX + 1];
  ssize_t length = readlinkat(node_of(ino)->fd, "", target, sizeof target - 1);
  if (length < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  target[length] = '\0';
  fuse_reply_readlink(req, target);
}

struct listing {
  DIR* dir;
  struct dirent* pending; /* read but not yet sent: the last reply was full */
  off_t offset;
};

static void fs_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  wait_delay();
  struct listing* listing = calloc(1, sizeof *listing);
  int fd = openat(node_of(ino)->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!listing || fd < 0 || !(listing->dir = fdopendir(fd))) {
    int error = listing ? errno : ENOMEM;
    if (fd >= 0) close(fd);
    free(listing);
    fuse_reply_err(req, error);
    return;
  }
  fi->fh = (uintptr_t)listing;
  fuse_reply_open(req, fi);
}

static void fs_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi) {
  (void)ino;
  wait_delay();
  struct listing* listing = (struct listing*)(uintptr_t)fi->fh;
  char* reply = malloc(size);
  if (!reply) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  if (offset != listing->offset) {
    seekdir(listing->dir, offset);
    listing->pending = NULL;
    listing->offset = offset;
  }
  size_t used = 0;
  for (;;) {
    if (!listing->pending) {
      errno = 0;
      listing->pending = readdir(listing->dir);
      if (!listing->pending) {
        if (errno != 0 && used == 0) {
          free(reply);
          fuse_reply_err(req, errno);
          return;
        }
        break;
      }
    }
    struct stat status;
    memset(&status, 0, sizeof status);
    status.st_ino = listing->pending->d_ino;
    status.st_mode = (mode_t)listing->pending->d_type << 12;
    off_t next = telldir(listing->dir);
    size_t entry = fuse_add_direntry(req, reply + used, size - used, listing->pending->d_name, &status, next);
    if (entry > size - used) break;
    used += entry;
    listing->pending = NULL;
    listing->offset = next;
  }
  fuse_reply_buf(req, reply, used);
  free(reply);
}

static void fs_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  wait_delay();
  struct listing* listing = (struct listing*)(uintptr_t)fi->fh;
  closedir(listing->dir);
  free(listing);
  fuse_reply_err(req, 0);
}

static void fs_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  wait_delay();
  char path[64];
  proc_path(path, sizeof path, node_of(ino)->fd);
  /* The kernel has already refused links for O_NOFOLLOW, and the path here
   * is a link to the file itself. */
  int fd = open(path, (fi->flags & ~(O_NOFOLLOW | O_CREAT | O_EXCL)) | O_CLOEXEC);
  if (fd < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fi->fh = (uint64_t)fd;
  fi->keep_cache = 0;
  /* Short reads reach the reader only past the page cache. */
  fi->direct_io = read_bytes > 0;
  fuse_reply_open(req, fi);
}

static void fs_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi) {
  wait_delay();
  int fd = openat(node_of(parent)->fd, name, (fi->flags | O_CREAT) & ~O_NOFOLLOW, mode);
  if (fd < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  struct fuse_entry_param entry;
  int error = make_entry(node_of(parent), name, &entry);
  if (error) {
    close(fd);
    fuse_reply_err(req, error);
    return;
  }
  fi->fh = (uint64_t)fd;
  fi->keep_cache = 0;
  /* Short reads reach the reader only past the page cache. */
  fi->direct_io = read_bytes > 0;
  fuse_reply_create(req, &entry, fi);
}

static void fs_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi) {
  (void)ino;
  wait_delay();
  if (read_bytes > 0 && size > read_bytes) size = read_bytes;
  struct fuse_bufvec data = FUSE_BUFVEC_INIT(size);
  data.buf[0].flags = FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK;
  data.buf[0].fd = (int)fi->fh;
  data.buf[0].pos = offset;
  fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
}

static void fs_write(fuse_req_t req, fuse_ino_t ino, const char* bytes, size_t size, off_t offset,
                     struct fuse_file_info* fi) {
  (void)ino;
  wait_delay();
  ssize_t written = pwrite((int)fi->fh, bytes, size, offset);
  if (written < 0) {
    fuse_reply_err(req, errno);
  } else {
    fuse_reply_write(req, (size_t)written);
  }
}

static void fs_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  (void)fi;
  wait_delay();
  fuse_reply_err(req, 0);
}

static void fs_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  wait_delay();
  close((int)fi->fh);
  fuse_reply_err(req, 0);
}

static void fs_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi) {
  (void)ino;
  wait_delay();
  fuse_reply_err(req, (datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh)) == 0 ? 0 : errno);
}

static void fs_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  wait_delay();
  fuse_reply_err(req, unlinkat(node_of(parent)->fd, name, 0) == 0 ? 0 : errno);
}

static void fs_statfs(fuse_req_t req, fuse_ino_t ino) {
  wait_delay();
  struct statvfs status;
  if (fstatvfs(node_of(ino)->fd, &status) != 0) {
    fuse_reply_err(req, errno);
  } else {
    fuse_reply_statfs(req, &status);
  }
}

static const struct fuse_lowlevel_ops operations = {
    .init = fs_init,
    .lookup = fs_lookup,
    .forget = fs_forget,
    .forget_multi = fs_forget_multi,
    .getattr = fs_getattr,
    .setattr = fs_setattr,
    .readlink = fs_readlink,
    .opendir = fs_opendir,
    .readdir = fs_readdir,
    .releasedir = fs_releasedir,
    .open = fs_open,
    .create = fs_create,
    .read = fs_read,
    .write = fs_write,
    .flush = fs_flush,
    .release = fs_release,
    .fsync = fs_fsync,
    .unlink = fs_unlink,
    .statfs = fs_statfs,
};

static void usage(void) {
  fputs("usage: latency_fs SOURCE MOUNTPOINT [--delay-ms MS] [--threads N] [--read-bytes N] [--foreground]\n",
        stderr);
  exit(2);
}

int main(int argc, char** argv) {
  const char* source = NULL;
  const char* mountpoint = NULL;
  unsigned threads = 256;
  int foreground = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) {
      double ms = strtod(argv[++i], NULL);
      if (ms < 0) usage();
      long ns = (long)(ms * 1e6);
      delay.tv_sec = ns / 1000000000;
      delay.tv_nsec = ns % 1000000000;
    } else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = (unsigned)atoi(argv[++i]);
    } else if (strcmp(argv[i], "--read-bytes") == 0 && i + 1 < argc) {
      read_bytes = (size_t)strtoul(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--foreground") == 0) {
      foreground = 1;
    } else if (!source) {
      source = argv[i];
    } else if (!mountpoint) {
      mountpoint = argv[i];
    } else {
      usage();
    }
  }
  if (!source || !mountpoint || threads < 1) usage();
  root.fd = open(source, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root.fd < 0) {
    perror(source);
    return 1;
  }
  /* The threads inherit it: a 1 ms sleep should not oversleep by 50 us. */
  prctl(PR_SET_TIMERSLACK, 1UL);

  char* fuse_argv[] = {argv[0], "-o", "fsname=latency_fs,subtype=latency", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  struct fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, NULL);
  if (!session) return 1;
  int status = 1;
  if (fuse_set_signal_handlers(session) == 0) {
    if (fuse_session_mount(session, mountpoint) == 0) {
      fuse_daemonize(foreground);
      struct fuse_loop_config* config = fuse_loop_cfg_create();
      fuse_loop_cfg_set_max_threads(config, threads);
      /* Threads stay once started: a burst of requests should not wait
       * for threads to be made again. */
      fuse_loop_cfg_set_idle_threads(config, threads);
      fuse_loop_cfg_set_clone_fd(config, 1);
      status = fuse_session_loop_mt(session, config) != 0;
      fuse_loop_cfg_destroy(config);
      fuse_session_unmount(session);
    }
    fuse_remove_signal_handlers(session);
  }
  fuse_session_destroy(session);
  close(root.fd);
  return status;
}

/* The syscall floor's work with the per-file calls submitted through
 * io_uring: what a scan could cost once stat, open, read and close no
 * longer wait for each other. A separate program rather than a mode of
 * floor.c, so that floor.c stays a plain serial C program that builds
 * without liburing and its strace counts stay what they were.
 *
 *   log:        as floor.c: open "Direvive.log" (create, append, no link),
 *               fstat, flock(LOCK_EX|LOCK_NB), 4096-byte writes (one
 *               buffer per ring thread, so records never interleave), close
 *   walk:       as floor.c, in the main thread and synchronous: per
 *               directory openat from its parent, fstat (link loops),
 *               getdents64 with a 128 KiB buffer, fstatat for links and
 *               unknown types, close; files in readdir order, then
 *               subdirectories. A listed directory that holds files is
 *               handed on with its listing descriptor, which is closed
 *               when both the walk and its ring are done with it (floor.c
 *               opens it again with O_PATH instead)
 *   per file:   IORING_OP_STATX (AT_SYMLINK_NOFOLLOW) relative to that
 *               descriptor
 *   candidate:  (a regular file in the size window whose name is not
 *               excluded) openat(O_RDONLY|O_NONBLOCK|O_NOCTTY|O_NOFOLLOW)
 *               relative to the directory, a read of 340 bytes, close.
 *               --chain direct (default): one linked chain, openat into a
 *               direct descriptor, a fixed-file read, close of the direct
 *               descriptor, all in one submission. --chain plain: a normal
 *               descriptor, read and close linked once the open has
 *               completed (two trips through the ring). No fstat or flock
 *               on the open file: io_uring has neither, and the statx
 *               already said it is a regular file.
 *   rings:      --threads (8) threads, each with its own ring and up to
 *               --depth (128) files in flight. The kernel runs every statx
 *               (and every open it cannot finish from the cache) in its
 *               io-wq threads, which belong to the submitting thread;
 *               --iowq-unbound N caps each ring's at N. Directories go to
 *               whichever ring asks next, through a bounded queue, so the
 *               walk stays at most a few hundred directories (and
 *               descriptors) ahead.
 *   events:     the control-signal thread, as in floor.c
 *               (--no-control-thread leaves it out).
 *
 * Prints the counts as floor.c does, so the two can be checked against
 * each other.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define LISTING_BUFFER (128 * 1024)
#define HEADER_SIZE 340
#define LOG_BUFFER 4096
#define WINDOW_LOW 20012
#define WINDOW_HIGH (1 << 24)
/* Directories listed but not yet taken by a ring. Each holds a descriptor,
 * so this bounds what the walk keeps open ahead of the rings. */
#define QUEUE_CAPACITY 256

static void* checked(void* pointer) {
  if (!pointer) {
    fputs("floor_uring: out of memory\n", stderr);
    exit(1);
  }
  return pointer;
}

/* ---------- options ---------- */

static int threadCount = 8;
static unsigned depth = 128;
static int directChain = 1;
static unsigned iowqUnbound; /* 0: the kernel's default */

/* ---------- a listed directory, handed from the walk to a ring ---------- */

struct batch {
  int fd;
  atomic_int holders; /* the walk while it opens subdirectories, the ring while requests are out */
  uint32_t fileCount;
  uint32_t submitted;   /* by the ring that took it */
  uint32_t outstanding; /* requests of this directory still in that ring */
  uint32_t pathLength;  /* below the root, with a trailing '/', or 0 */
  char* path;
  uint32_t* nameAt; /* fileCount offsets into names, each name NUL-terminated */
  char* names;
};

static void releaseBatch(struct batch* batch) {
  if (atomic_fetch_sub_explicit(&batch->holders, 1, memory_order_acq_rel) == 1) {
    close(batch->fd);
    free(batch);
  }
}

static struct {
  pthread_mutex_t lock;
  pthread_cond_t filled, drained;
  struct batch* items[QUEUE_CAPACITY];
  size_t head, count;
  int walkDone;
} queue = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, {0}, 0, 0, 0};

static void pushBatch(struct batch* batch) {
  pthread_mutex_lock(&queue.lock);
  while (queue.count == QUEUE_CAPACITY) pthread_cond_wait(&queue.drained, &queue.lock);
  queue.items[(queue.head + queue.count++) % QUEUE_CAPACITY] = batch;
  pthread_cond_signal(&queue.filled);
  pthread_mutex_unlock(&queue.lock);
}

static void endWalk(void) {
  pthread_mutex_lock(&queue.lock);
  queue.walkDone = 1;
  pthread_cond_broadcast(&queue.filled);
  pthread_mutex_unlock(&queue.lock);
}

/* The next directory; with wait, blocks until there is one or the walk
 * is over. NULL when there is none (now, or ever when the walk is over). */
static struct batch* popBatch(int wait, int* over) {
  pthread_mutex_lock(&queue.lock);
  while (wait && queue.count == 0 && !queue.walkDone) pthread_cond_wait(&queue.filled, &queue.lock);
  struct batch* batch = NULL;
  if (queue.count > 0) {
    batch = queue.items[queue.head];
    queue.head = (queue.head + 1) % QUEUE_CAPACITY;
    --queue.count;
    pthread_cond_signal(&queue.drained);
  }
  *over = queue.walkDone && queue.count == 0;
  pthread_mutex_unlock(&queue.lock);
  return batch;
}

/* ---------- the walk ---------- */

struct level {
  int fd;
  dev_t device;
  ino_t inode;
  struct batch* batch; /* NULL when the directory holds no files */
  char* path;          /* below the root, with a trailing '/' */
  size_t pathLength;
  char* children; /* names of subdirectories, NUL-terminated one after the other */
  size_t childrenUsed, nextChild;
};

static char listing[LISTING_BUFFER];
static long directoriesListed, filesListed;

/* Growing buffers reused for every directory while it is listed. */
static char* fileNames;
static size_t fileNamesUsed, fileNamesCapacity;
static uint32_t* fileOffsets;
static size_t fileOffsetsUsed, fileOffsetsCapacity;

static void* grow(void* array, size_t* capacity, size_t element, size_t needed) {
  if (needed <= *capacity) return array;
  size_t next = *capacity ? *capacity : 4096;
  while (next < needed) next *= 2;
  *capacity = next;
  return checked(realloc(array, next * element));
}

static void appendName(char** buffer, size_t* used, size_t* capacity, const char* name, size_t length) {
  *buffer = grow(*buffer, capacity, 1, *used + length + 1);
  memcpy(*buffer + *used, name, length + 1);
  *used += length + 1;
}

/* Lists one directory into `out`: its files become a batch for the rings,
 * its subdirectories a list to walk next. 0 for a directory already on the
 * chain (a link loop). */
static int listDirectory(int fd, struct level* chain, size_t chainDepth, const char* path, size_t pathLength,
                         struct level* out) {
  struct stat status;
  if (fstat(fd, &status) != 0) status.st_dev = 0, status.st_ino = 0;
  for (size_t i = 0; i < chainDepth; ++i) {
    if (chain[i].device == status.st_dev && chain[i].inode == status.st_ino) return 0;
  }
  ++directoriesListed;
  fileNamesUsed = fileOffsetsUsed = 0;
  char* children = NULL;
  size_t childrenUsed = 0, childrenCapacity = 0;
  for (;;) {
    long got = syscall(SYS_getdents64, fd, listing, sizeof listing);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      struct dirent64* entry = (struct dirent64*)(listing + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      size_t length = strlen(name);
      int isDirectory = entry->d_type == DT_DIR;
      if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        struct stat target;
        isDirectory = fstatat(fd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
      }
      if (!isDirectory) {
        fileOffsets = grow(fileOffsets, &fileOffsetsCapacity, sizeof *fileOffsets, fileOffsetsUsed + 1);
        fileOffsets[fileOffsetsUsed++] = (uint32_t)fileNamesUsed;
        appendName(&fileNames, &fileNamesUsed, &fileNamesCapacity, name, length);
      } else if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
        appendName(&children, &childrenUsed, &childrenCapacity, name, length);
      }
    }
  }
  filesListed += (long)fileOffsetsUsed;
  struct batch* batch = NULL;
  if (fileOffsetsUsed > 0) {
    size_t offsetsBytes = fileOffsetsUsed * sizeof *fileOffsets;
    batch = checked(malloc(sizeof *batch + offsetsBytes + fileNamesUsed + pathLength + 1));
    batch->fd = fd;
    atomic_init(&batch->holders, 2);
    batch->fileCount = (uint32_t)fileOffsetsUsed;
    batch->submitted = batch->outstanding = 0;
    batch->nameAt = (uint32_t*)(batch + 1);
    memcpy(batch->nameAt, fileOffsets, offsetsBytes);
    batch->names = (char*)batch->nameAt + offsetsBytes;
    memcpy(batch->names, fileNames, fileNamesUsed);
    batch->path = batch->names + fileNamesUsed;
    memcpy(batch->path, path, pathLength + 1);
    batch->pathLength = (uint32_t)pathLength;
  }
  out->fd = fd;
  out->device = status.st_dev;
  out->inode = status.st_ino;
  out->batch = batch;
  out->path = checked(strdup(path));
  out->pathLength = pathLength;
  out->children = children;
  out->childrenUsed = childrenUsed;
  out->nextChild = 0;
  /* Handed on only once the level is complete: the ring may close it. */
  if (batch) pushBatch(batch);
  return 1;
}

static void leaveLevel(struct level* level) {
  if (level->batch) {
    releaseBatch(level->batch);
  } else {
    close(level->fd);
  }
  free(level->path);
  free(level->children);
}

static void walk(void) {
  size_t chainCapacity = 64, chainDepth = 0;
  struct level* chain = checked(malloc(chainCapacity * sizeof *chain));
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    if (listDirectory(fd, chain, 0, "", 0, &chain[0])) {
      chainDepth = 1;
    } else {
      close(fd);
    }
  }
  char* path = NULL;
  size_t pathCapacity = 0;
  while (chainDepth > 0) {
    struct level* parent = &chain[chainDepth - 1];
    if (parent->nextChild == parent->childrenUsed) {
      leaveLevel(parent);
      --chainDepth;
      continue;
    }
    const char* name = parent->children + parent->nextChild;
    size_t length = strlen(name);
    parent->nextChild += length + 1;
    int childFd = openat(parent->fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (childFd < 0) continue;
    size_t childPathLength = parent->pathLength + length + 1;
    path = grow(path, &pathCapacity, 1, childPathLength + 1);
    memcpy(path, parent->path, parent->pathLength);
    memcpy(path + parent->pathLength, name, length);
    path[childPathLength - 1] = '/';
    path[childPathLength] = '\0';
    if (chainDepth == chainCapacity) chain = checked(realloc(chain, (chainCapacity *= 2) * sizeof *chain));
    parent = &chain[chainDepth - 1];
    if (listDirectory(childFd, chain, chainDepth, path, childPathLength, &chain[chainDepth])) {
      ++chainDepth;
    } else {
      close(childFd);
    }
  }
  free(path);
  free(chain);
  endWalk();
}

/* ---------- the verdict on a block, as floor.c ---------- */

static int findPair(const unsigned char* block, int size, unsigned char first, unsigned char second) {
  for (int i = 0; i + 1 < size; ++i) {
    if (block[i] == first && block[i + 1] == second) return i + 1;
  }
  return 0;
}

/* 0 no find, 1 EXE, 2 DLL. */
static int classify(const unsigned char* block) {
  if (block[0] != 'M' || block[1] != 'Z') return 0;
  int i386 = findPair(block, 330, 0x4c, 0x01);
  int x64 = findPair(block, 330, 0x64, 0x86);
  int at = i386;
  if (at == 0 || (x64 != 0 && x64 < at)) at = x64;
  if (at == 0 || at - 1 + 19 >= HEADER_SIZE) return 1;
  return (block[at - 1 + 19] & 0x20) ? 2 : 1;
}

static int isExcluded(const char* name, size_t length) {
  if (length < 4) return 0;
  char tail[4];
  for (int i = 0; i < 4; ++i) {
    char c = name[length - 4 + (size_t)i];
    tail[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
  }
  return memcmp(tail, ".exe", 4) == 0 || memcmp(tail, ".dll", 4) == 0 || memcmp(tail, ".sys", 4) == 0 ||
         memcmp(tail, ".cpl", 4) == 0;
}

/* ---------- the log ---------- */

static int logFd = -1;
static char rootPath[1 << 16];
static size_t rootLength;

struct logBuffer {
  char bytes[LOG_BUFFER];
  size_t waiting;
};

static void writeAll(const char* bytes, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t written = write(logFd, bytes + done, size - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += (size_t)written;
  }
}

static void flushLog(struct logBuffer* buffer) {
  writeAll(buffer->bytes, buffer->waiting);
  buffer->waiting = 0;
}

static void logFind(struct logBuffer* buffer, int kind, const struct batch* batch, const char* name) {
  if (logFd < 0) return;
  size_t length = strlen(name);
  size_t record = 5 + rootLength + batch->pathLength + length + 2;
  if (record >= LOG_BUFFER - buffer->waiting) flushLog(buffer);
  char* out = record < LOG_BUFFER ? buffer->bytes + buffer->waiting : checked(malloc(record));
  char* at = out;
  memcpy(at, kind == 2 ? "DLL: " : "EXE: ", 5);
  memcpy(at += 5, rootPath, rootLength);
  memcpy(at += rootLength, batch->path, batch->pathLength);
  memcpy(at += batch->pathLength, name, length);
  memcpy(at + length, "\r\n", 2);
  if (record < LOG_BUFFER) {
    buffer->waiting += record;
  } else {
    writeAll(out, record);
    free(out);
  }
}

/* ---------- the rings ---------- */

/* What a completion tells, in the top half of its user_data; the bottom
 * half is the request's index. */
enum step {
  STATED = 1,
  OPENED,      /* plain: the descriptor */
  READ,        /* plain: the block is in (or the read failed) */
  OPEN_FAILED, /* direct: the kernel posts nothing for the rest of the chain */
  CLOSED,      /* direct: the chain is over and the slot free again */
  IGNORED      /* a close or read whose end another completion tells */
};

static uint64_t tag(enum step step, uint32_t index) { return (uint64_t)step << 32 | index; }

/* One file in flight. In direct mode its index is also its direct
 * descriptor's slot. */
struct request {
  struct batch* batch;
  uint32_t file;
  int fd; /* plain mode */
  struct statx status;
  unsigned char block[HEADER_SIZE];
};

struct ring {
  struct io_uring uring;
  pthread_t thread;
  struct request* requests;
  uint32_t* freeRequests;
  unsigned freeCount;
  struct batch* current;
  struct logBuffer log;
  long candidates, exes, dlls;
};

static struct ring* rings;

static struct io_uring_sqe* takeSqe(struct ring* ring) {
  struct io_uring_sqe* sqe = io_uring_get_sqe(&ring->uring);
  if (!sqe) {
    io_uring_submit(&ring->uring);
    sqe = io_uring_get_sqe(&ring->uring);
  }
  if (!sqe) {
    fputs("floor_uring: no submission queue entry\n", stderr);
    exit(1);
  }
  return sqe;
}

/* The ring lets go of a directory once it has moved on from it and the
 * last of its requests is back, whichever comes second. */
static void finishFile(struct ring* ring, uint32_t index) {
  struct request* request = &ring->requests[index];
  struct batch* batch = request->batch;
  ring->freeRequests[ring->freeCount++] = index;
  if (--batch->outstanding == 0 && batch != ring->current) releaseBatch(batch);
}

static const char* fileName(const struct request* request) {
  return request->batch->names + request->batch->nameAt[request->file];
}

static void submitStat(struct ring* ring, struct batch* batch) {
  uint32_t index = ring->freeRequests[--ring->freeCount];
  struct request* request = &ring->requests[index];
  request->batch = batch;
  request->file = batch->submitted++;
  ++batch->outstanding;
  struct io_uring_sqe* sqe = takeSqe(ring);
  io_uring_prep_statx(sqe, batch->fd, fileName(request), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE,
                      &request->status);
  io_uring_sqe_set_data64(sqe, tag(STATED, index));
}

static void submitCandidate(struct ring* ring, uint32_t index) {
  struct request* request = &ring->requests[index];
  /* A direct descriptor is in no descriptor table, and the kernel refuses
   * O_CLOEXEC for one. */
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  memset(request->block, 0, sizeof request->block);
  struct io_uring_sqe* sqe = takeSqe(ring);
  if (!directChain) {
    io_uring_prep_openat(sqe, request->batch->fd, fileName(request), flags | O_CLOEXEC, 0);
    io_uring_sqe_set_data64(sqe, tag(OPENED, index));
    return;
  }
  /* Skipped on success; after a failure the kernel posts nothing for the
   * cancelled read and close, so then this completion ends the file. */
  io_uring_prep_openat_direct(sqe, request->batch->fd, fileName(request), flags, 0, index);
  sqe->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
  io_uring_sqe_set_data64(sqe, tag(OPEN_FAILED, index));
  /* Hard-linked: the close runs whatever the read gave. The block starts
   * as zeros, so a short or failed read needs no telling. */
  sqe = takeSqe(ring);
  io_uring_prep_read(sqe, (int)index, request->block, HEADER_SIZE, 0);
  sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK | IOSQE_CQE_SKIP_SUCCESS;
  io_uring_sqe_set_data64(sqe, tag(IGNORED, index));
  /* The slot may be given to another file only once the close is done, so
   * the close's completion ends the file. */
  sqe = takeSqe(ring);
  io_uring_prep_close_direct(sqe, index);
  io_uring_sqe_set_data64(sqe, tag(CLOSED, index));
}

static void classifyBlock(struct ring* ring, struct request* request) {
  int kind = classify(request->block);
  if (kind == 0) return;
  ++ring->exes;
  if (kind == 2) ++ring->dlls;
  logFind(&ring->log, kind, request->batch, fileName(request));
}

static void complete(struct ring* ring, uint64_t data, int result) {
  uint32_t index = (uint32_t)data;
  struct request* request = &ring->requests[index];
  switch ((enum step)(data >> 32)) {
    case STATED: {
      const struct statx* status = &request->status;
      const char* name = fileName(request);
      if (result < 0 || S_ISDIR(status->stx_mode) || status->stx_size <= WINDOW_LOW ||
          status->stx_size >= WINDOW_HIGH || isExcluded(name, strlen(name))) {
        finishFile(ring, index);
        return;
      }
      ++ring->candidates;
      if (!S_ISREG(status->stx_mode)) {
        finishFile(ring, index);
        return;
      }
      submitCandidate(ring, index);
      return;
    }
    case OPENED: {
      if (result < 0) {
        finishFile(ring, index);
        return;
      }
      request->fd = result;
      struct io_uring_sqe* sqe = takeSqe(ring);
      io_uring_prep_read(sqe, request->fd, request->block, HEADER_SIZE, 0);
      sqe->flags |= IOSQE_IO_HARDLINK;
      io_uring_sqe_set_data64(sqe, tag(READ, index));
      /* Nothing waits for the close: the descriptor is the kernel's to
       * reuse, not the ring's. */
      sqe = takeSqe(ring);
      io_uring_prep_close(sqe, request->fd);
      sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
      io_uring_sqe_set_data64(sqe, tag(IGNORED, index));
      return;
    }
    case READ:
    case CLOSED:
      classifyBlock(ring, request);
      finishFile(ring, index);
      return;
    case OPEN_FAILED:
      finishFile(ring, index);
      return;
    case IGNORED:
      return;
  }
}

/* Takes files from the current directory, and new directories, while
 * there is room in the ring. 1 when the walk is over and nothing is left. */
static int fill(struct ring* ring) {
  for (;;) {
    while (ring->current && ring->freeCount > 0 && ring->current->submitted < ring->current->fileCount) {
      submitStat(ring, ring->current);
    }
    if (ring->freeCount == 0) return 0;
    if (ring->current) {
      struct batch* done = ring->current;
      ring->current = NULL;
      if (done->outstanding == 0) releaseBatch(done);
    }
    int over = 0;
    ring->current = popBatch(ring->freeCount == depth, &over);
    if (!ring->current) return over && ring->freeCount == depth;
  }
}

static void* runRing(void* argument) {
  struct ring* ring = argument;
  for (;;) {
    if (fill(ring)) break;
    int submitted = io_uring_submit_and_wait(&ring->uring, ring->freeCount < depth ? 1 : 0);
    if (submitted < 0 && submitted != -EINTR && submitted != -EBUSY) {
      fprintf(stderr, "floor_uring: io_uring_submit_and_wait: %s\n", strerror(-submitted));
      exit(1);
    }
    struct io_uring_cqe* cqe;
    unsigned head, seen = 0;
    io_uring_for_each_cqe(&ring->uring, head, cqe) {
      complete(ring, cqe->user_data, cqe->res);
      ++seen;
    }
    io_uring_cq_advance(&ring->uring, seen);
  }
  if (logFd >= 0) flushLog(&ring->log);
  return NULL;
}

static void setUpRing(struct ring* ring) {
  struct io_uring_params params;
  memset(&params, 0, sizeof params);
  /* A chain takes three entries. */
  unsigned entries = 1;
  while (entries < depth * 3) entries <<= 1;
  /* Each ring is used by the thread that made it; completions are reaped
   * only when that thread asks. Older kernels refuse these flags. */
  params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  int result = io_uring_queue_init_params(entries, &ring->uring, &params);
  if (result == -EINVAL) {
    params.flags &= ~(unsigned)(IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN);
    result = io_uring_queue_init_params(entries, &ring->uring, &params);
  }
  if (result < 0) {
    fprintf(stderr, "floor_uring: io_uring_queue_init: %s\n", strerror(-result));
    exit(1);
  }
  if (directChain && (result = io_uring_register_files_sparse(&ring->uring, depth)) < 0) {
    fprintf(stderr, "floor_uring: io_uring_register_files_sparse: %s\n", strerror(-result));
    exit(1);
  }
  /* The io-wq is the thread's, whichever of its rings the cap is set on. */
  if (iowqUnbound > 0) {
    unsigned values[2] = {0, iowqUnbound};
    io_uring_register_iowq_max_workers(&ring->uring, values);
  }
}

/* A ring made with SINGLE_ISSUER belongs to the thread that made it. */
static void* startRing(void* argument) {
  struct ring* ring = argument;
  setUpRing(ring);
  ring->requests = checked(calloc(depth, sizeof *ring->requests));
  ring->freeRequests = checked(malloc(depth * sizeof *ring->freeRequests));
  for (unsigned i = 0; i < depth; ++i) ring->freeRequests[i] = depth - 1 - i;
  ring->freeCount = depth;
  return runRing(ring);
}

/* ---------- the control-signal thread, as floor.c ---------- */

static sigset_t controlSignals(void) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGQUIT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

static void* waitForControlSignal(void* unused) {
  sigset_t signals = controlSignals();
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  signal(received, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &signals, NULL);
  raise(received);
  return unused;
}

static void usage(void) {
  fputs("usage: floor_uring [--threads N] [--depth N] [--chain direct|plain] [--iowq-unbound N] "
        "[--no-control-thread]\n",
        stderr);
  exit(2);
}

int main(int argc, char** argv) {
  int controlThread = 1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--no-control-thread") == 0) {
      controlThread = 0;
    } else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threadCount = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--depth") == 0 && i + 1 < argc) {
      depth = (unsigned)atoi(argv[++i]);
    } else if (strcmp(argv[i], "--iowq-unbound") == 0 && i + 1 < argc) {
      iowqUnbound = (unsigned)atoi(argv[++i]);
    } else if (strcmp(argv[i], "--chain") == 0 && i + 1 < argc) {
      ++i;
      if (strcmp(argv[i], "direct") == 0) {
        directChain = 1;
      } else if (strcmp(argv[i], "plain") == 0) {
        directChain = 0;
      } else {
        usage();
      }
    } else {
      usage();
    }
  }
  if (threadCount < 1 || depth < 1 || depth > 32768) usage();
  if (controlThread) {
    signal(SIGPIPE, SIG_IGN);
    sigset_t signals = controlSignals();
    pthread_sigmask(SIG_BLOCK, &signals, NULL);
    pthread_t waiter;
    if (pthread_create(&waiter, NULL, waitForControlSignal, NULL) == 0) pthread_detach(waiter);
  }
  /* Directories queued and in the rings each hold a descriptor. */
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (!getcwd(rootPath, sizeof rootPath - 1)) rootPath[0] = '\0';
  rootLength = strlen(rootPath);
  if (rootLength == 0 || rootPath[rootLength - 1] != '/') rootPath[rootLength++] = '/';
  logFd = openat(AT_FDCWD, "Direvive.log",
                 O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  struct stat logStatus;
  if (logFd >= 0 && (fstat(logFd, &logStatus) != 0 || !S_ISREG(logStatus.st_mode) ||
                     (flock(logFd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EAGAIN)))) {
    close(logFd);
    logFd = -1;
  }

  rings = checked(calloc((size_t)threadCount, sizeof *rings));
  for (int i = 0; i < threadCount; ++i) {
    if (pthread_create(&rings[i].thread, NULL, startRing, &rings[i]) != 0) {
      fputs("floor_uring: cannot start a thread\n", stderr);
      return 1;
    }
  }

  walk();

  long candidates = 0, exes = 0, dlls = 0;
  for (int i = 0; i < threadCount; ++i) {
    pthread_join(rings[i].thread, NULL);
    candidates += rings[i].candidates;
    exes += rings[i].exes;
    dlls += rings[i].dlls;
  }
  if (logFd >= 0) close(logFd);
  printf("%ld directories, %ld files, %ld candidates, %ld finds (%ld EXEs and %ld DLLs)\n", directoriesListed,
         filesListed, candidates, exes, exes - dlls, dlls);
  return 0;
}

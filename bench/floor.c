/* The least a scan of the current directory can cost on Linux: the system
 * calls that the tool's behaviour needs, in the order it needs them, made
 * as cheaply as a careful C programmer would, and nothing else. It prints
 * no report lines, only the counts at the end, so that its wall time is the
 * yardstick for the tool's.
 *
 *   log:        open "Direvive.log" (create, append, no link), fstat,
 *               flock(LOCK_EX|LOCK_NB), written in 4096-byte chunks, close
 *   table:      per directory: openat from its parent, fstat (identity for
 *               link loops), getdents64 with a 128 KiB buffer until it
 *               returns 0, close; links and unknown types are resolved
 *               with fstatat; files keep readdir order, then
 *               subdirectories, as a recursive walk would
 *   scan:       per directory holding files: an O_PATH open from its
 *               nearest ancestor still held open (the root at least) and a
 *               close; per file one fstatat(AT_SYMLINK_NOFOLLOW)
 *   candidate:  openat(O_RDONLY|O_NONBLOCK|O_NOCTTY|O_NOFOLLOW), fstat,
 *               flock(LOCK_SH|LOCK_NB), one read of 340 bytes, close
 *   events:     one thread waits in sigwait for the four control signals,
 *               which every other thread blocks, as the tool's design has
 *               it. It does nothing while it waits, but with a second
 *               thread the kernel counts references on every descriptor a
 *               call uses and glibc marks every cancellation point: the
 *               design's price, paid here as in the tool.
 *               --no-control-thread leaves the thread out, so that price
 *               can be measured.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define LISTING_BUFFER (128 * 1024)
#define HEADER_SIZE 340
#define LOG_BUFFER 4096
#define WINDOW_LOW 20012
#define WINDOW_HIGH (1 << 24)

struct directory {
  uint32_t parent;
  uint32_t name;      /* offset into names */
  uint32_t nameLength;
  uint32_t firstFile; /* index into files */
  uint32_t fileCount;
  uint32_t firstChild;
  uint32_t childCount;
};

/* One growing buffer per kind of record: nothing is allocated per file. */
static char* names;
static size_t namesUsed, namesCapacity;
static uint64_t* files; /* offset of name << 16 | length */
static size_t fileCount, fileCapacity;
static struct directory* directories;
static size_t directoryCount, directoryCapacity;
/* Directories in the order they were listed, which is the table's order. */
static uint32_t* listed;
static size_t listedCount, listedCapacity;

static void* grow(void* array, size_t* capacity, size_t element, size_t needed) {
  if (needed <= *capacity) return array;
  size_t next = *capacity ? *capacity : 4096;
  while (next < needed) next *= 2;
  array = realloc(array, next * element);
  if (!array) {
    fputs("floor: out of memory\n", stderr);
    exit(1);
  }
  *capacity = next;
  return array;
}

static uint32_t storeName(const char* name, size_t length) {
  names = grow(names, &namesCapacity, 1, namesUsed + length);
  memcpy(names + namesUsed, name, length);
  namesUsed += length;
  return (uint32_t)(namesUsed - length);
}

static uint32_t addDirectory(uint32_t parent, const char* name, size_t length) {
  directories = grow(directories, &directoryCapacity, sizeof *directories, directoryCount + 1);
  struct directory* d = &directories[directoryCount];
  d->parent = parent;
  d->name = storeName(name, length);
  d->nameLength = (uint32_t)length;
  d->firstFile = d->fileCount = d->firstChild = d->childCount = 0;
  return (uint32_t)directoryCount++;
}

static void addFile(const char* name, size_t length) {
  files = grow(files, &fileCapacity, sizeof *files, fileCount + 1);
  files[fileCount++] = (uint64_t)storeName(name, length) << 16 | length;
}

struct level {
  uint32_t directory;
  uint32_t nextChild;
  int fd;
  dev_t device;
  ino_t inode;
};

static char listing[LISTING_BUFFER];

/* Lists one directory: files straight into the table, subdirectories as a
 * consecutive range to be walked after. */
static int listDirectory(int fd, uint32_t directory, struct level* chain, size_t depth, struct level* out) {
  struct stat status;
  if (fstat(fd, &status) != 0) status.st_dev = 0, status.st_ino = 0;
  for (size_t i = 0; i < depth; ++i) {
    if (chain[i].device == status.st_dev && chain[i].inode == status.st_ino) return 0;
  }
  listed = grow(listed, &listedCapacity, sizeof *listed, listedCount + 1);
  listed[listedCount++] = directory;
  directories[directory].firstFile = (uint32_t)fileCount;
  directories[directory].firstChild = (uint32_t)directoryCount;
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
        addFile(name, length);
      } else if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
        addDirectory(directory, name, length);
      }
    }
  }
  directories[directory].fileCount = (uint32_t)(fileCount - directories[directory].firstFile);
  directories[directory].childCount = (uint32_t)(directoryCount - directories[directory].firstChild);
  out->directory = directory;
  out->nextChild = directories[directory].firstChild;
  out->fd = fd;
  out->device = status.st_dev;
  out->inode = status.st_ino;
  return 1;
}

static void buildTable(void) {
  size_t chainCapacity = 64, depth = 0;
  struct level* chain = malloc(chainCapacity * sizeof *chain);
  addDirectory(0, "", 0);
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && listDirectory(fd, 0, chain, depth, &chain[depth])) ++depth;
  while (depth > 0) {
    struct level* parent = &chain[depth - 1];
    const struct directory* d = &directories[parent->directory];
    if (parent->nextChild == d->firstChild + d->childCount) {
      close(parent->fd);
      --depth;
      continue;
    }
    uint32_t child = parent->nextChild++;
    char name[256];
    memcpy(name, names + directories[child].name, directories[child].nameLength);
    name[directories[child].nameLength] = '\0';
    int childFd = openat(parent->fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (childFd < 0) continue;
    if (depth == chainCapacity) chain = realloc(chain, (chainCapacity *= 2) * sizeof *chain);
    if (listDirectory(childFd, child, chain, depth, &chain[depth])) {
      ++depth;
    } else {
      close(childFd);
    }
  }
  free(chain);
}

static int findPair(const unsigned char* block, int size, unsigned char first, unsigned char second) {
  for (int i = 0; i + 1 < size; ++i) {
    if (block[i] == first && block[i + 1] == second) return i + 1;
  }
  return 0;
}

/* 0 no find, 1 EXE, 2 DLL: the tool's verdict on a block. */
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

static char logBuffer[LOG_BUFFER];
static size_t logWaiting;

static void writeLog(int log) {
  for (size_t done = 0; done < logWaiting;) {
    ssize_t written = write(log, logBuffer + done, logWaiting - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += (size_t)written;
  }
  logWaiting = 0;
}

/* The directory's path below the root, written backwards from its end. */
static size_t relativePath(uint32_t directory, char* out, size_t capacity) {
  size_t at = capacity;
  out[--at] = '\0';
  for (uint32_t d = directory; d != 0; d = directories[d].parent) {
    if (at < directories[d].nameLength + 1) return 0;
    out[--at] = '/';
    at -= directories[d].nameLength;
    memcpy(out + at, names + directories[d].name, directories[d].nameLength);
  }
  return at;
}

static size_t pathLength(uint32_t directory) {
  size_t length = 0;
  for (uint32_t d = directory; d != 0; d = directories[d].parent) length += directories[d].nameLength + 1;
  return length;
}

static int isBelow(uint32_t directory, uint32_t ancestor) {
  for (uint32_t d = directory; d != 0; d = directories[d].parent) {
    if (directories[d].parent == ancestor) return 1;
  }
  return 0;
}

static sigset_t controlSignals(void) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGQUIT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

/* The floor keeps no promise about its log: on a signal it only ends the
 * way the signal would have ended it. */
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

int main(int argc, char** argv) {
  if (!(argc > 1 && strcmp(argv[1], "--no-control-thread") == 0)) {
    signal(SIGPIPE, SIG_IGN);
    sigset_t signals = controlSignals();
    pthread_sigmask(SIG_BLOCK, &signals, NULL);
    pthread_t waiter;
    if (pthread_create(&waiter, NULL, waitForControlSignal, NULL) == 0) pthread_detach(waiter);
  }
  /* The log's records carry full paths, as the tool's do. */
  static char rootPath[1 << 16];
  if (!getcwd(rootPath, sizeof rootPath - 1)) rootPath[0] = '\0';
  size_t rootLength = strlen(rootPath);
  if (rootLength == 0 || rootPath[rootLength - 1] != '/') rootPath[rootLength++] = '/';
  int log = openat(AT_FDCWD, "Direvive.log",
                   O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  struct stat logStatus;
  if (log >= 0 && (fstat(log, &logStatus) != 0 || !S_ISREG(logStatus.st_mode) ||
                   (flock(log, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EAGAIN)))) {
    close(log);
    log = -1;
  }

  buildTable();

  long entries = 0, candidates = 0, exes = 0, dlls = 0;
  /* Descriptors of directories on the way to the current one, the root at
   * the bottom: each directory is opened from its nearest held ancestor. */
  struct held {
    uint32_t directory;
    int fd;
  } held[64];
  size_t heldDepth = 0;
  held[heldDepth++] = (struct held){0, open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  static char pathBuffer[1 << 16];
  static char name[256];
  unsigned char block[HEADER_SIZE];
  for (size_t i = 0; i < listedCount; ++i) {
    const uint32_t d = listed[i];
    const struct directory* dir = &directories[d];
    if (dir->fileCount == 0) continue;
    size_t at = relativePath(d, pathBuffer, sizeof pathBuffer);
    int fd = held[0].fd;
    if (d != 0) {
      while (heldDepth > 1 && !isBelow(d, held[heldDepth - 1].directory)) close(held[--heldDepth].fd);
      at += pathLength(held[heldDepth - 1].directory);
      fd = openat(held[heldDepth - 1].fd, pathBuffer + at, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (heldDepth == sizeof held / sizeof *held) close(held[--heldDepth].fd);
      if (fd >= 0) held[heldDepth++] = (struct held){d, fd};
    }
    for (uint32_t f = dir->firstFile; f < dir->firstFile + dir->fileCount; ++f) {
      ++entries;
      if (fd < 0) continue;
      size_t length = files[f] & 0xffff;
      memcpy(name, names + (files[f] >> 16), length);
      name[length] = '\0';
      struct stat status;
      if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(status.st_mode)) continue;
      if (status.st_size <= WINDOW_LOW || status.st_size >= WINDOW_HIGH || isExcluded(name, length)) continue;
      ++candidates;
      int file = openat(fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
      if (file < 0) continue;
      struct stat opened;
      if (fstat(file, &opened) != 0 || !S_ISREG(opened.st_mode) ||
          (flock(file, LOCK_SH | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EAGAIN))) {
        close(file);
        continue;
      }
      memset(block, 0, sizeof block);
      while (read(file, block, sizeof block) < 0 && errno == EINTR) {
      }
      close(file);
      int kind = classify(block);
      if (kind == 0) continue;
      ++exes;
      if (kind == 2) ++dlls;
      if (log >= 0) {
        size_t prefix = pathLength(d);
        size_t record = 5 + rootLength + prefix + length + 2;
        if (record >= LOG_BUFFER - logWaiting) writeLog(log);
        /* A record longer than the buffer goes out on its own, in one write. */
        static char longRecord[1 << 17];
        char* out = record < LOG_BUFFER ? logBuffer + logWaiting : longRecord;
        if (record <= sizeof longRecord) {
          memcpy(out, kind == 2 ? "DLL: " : "EXE: ", 5);
          memcpy(out += 5, rootPath, rootLength);
          memcpy(out += rootLength, pathBuffer + sizeof pathBuffer - 1 - prefix, prefix);
          memcpy(out += prefix, name, length);
          memcpy(out + length, "\r\n", 2);
          if (record < LOG_BUFFER) {
            logWaiting += record;
          } else {
            while (write(log, longRecord, record) < 0 && errno == EINTR) {
            }
          }
        }
      }
    }
  }
  while (heldDepth > 0) close(held[--heldDepth].fd);
  if (log >= 0) {
    writeLog(log);
    close(log);
  }
  printf("%zu directories, %ld files, %ld candidates, %ld finds (%ld EXEs and %ld DLLs)\n", listedCount, entries,
         candidates, exes, exes - dlls, dlls);
  return 0;
}

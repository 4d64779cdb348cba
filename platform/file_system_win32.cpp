// The Win32 file system: the scan's files through the native calls, every
// name below a held handle (NtCreateFile with a root directory) and every
// path in the "\\?\" form. In this file, in order:
//   - the native structures and the online-only rule (listedKind);
//   - the start a command line named, held by its handle;
//   - handles owned until handed on, and the facts of a file or directory
//     read from its handle (identity, attributes, reparse tag);
//   - names relative to a handle, and the opens below one: directories
//     (following a link or not), files, attributes where Wine ignores the
//     root;
//   - the run's log as every file system of the run knows it;
//   - the steps the held directories take to reopen a place;
//   - OpenListing: a listing read from the held handle, as the shared
//     skeleton keeps it;
//   - Win32FileSystem: the start and the directories above it, listings
//     opened below the held parent, sizes and headers, the log;
//   - the factories, the system's free memory and the handles left.
#include "platform/file_system_win32.h"

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "held/held_directories.h"
#include "platform/file_system_base.h"
#include "platform/log_append.h"
#include "platform/system.h"
#include "platform/text_win32.h"

namespace {

// ntdll's records that the SDK headers leave out (MSVC's winternl.h and
// MinGW's differ in what they hold), in the layout the system uses.
struct NetworkOpenInformation {
  LARGE_INTEGER creationTime;
  LARGE_INTEGER lastAccessTime;
  LARGE_INTEGER lastWriteTime;
  LARGE_INTEGER changeTime;
  LARGE_INTEGER allocationSize;
  LARGE_INTEGER endOfFile;
  ULONG fileAttributes;
};

// FILE_ALL_INFORMATION up to the name, which is not asked for.
struct AllInformation {
  LARGE_INTEGER creationTime;
  LARGE_INTEGER lastAccessTime;
  LARGE_INTEGER lastWriteTime;
  LARGE_INTEGER changeTime;
  ULONG fileAttributes;
  LARGE_INTEGER allocationSize;
  LARGE_INTEGER endOfFile;
  ULONG numberOfLinks;
  BOOLEAN deletePending;
  BOOLEAN directory;
  LARGE_INTEGER indexNumber;
  ULONG eaSize;
  ACCESS_MASK accessFlags;
  LARGE_INTEGER currentByteOffset;
  ULONG mode;
  ULONG alignmentRequirement;
  ULONG fileNameLength;
  WCHAR fileName[1];
};

// FILE_FULL_DIR_INFORMATION: one entry of a listing.
struct FullDirectoryEntry {
  ULONG nextEntryOffset;
  ULONG fileIndex;
  LARGE_INTEGER creationTime;
  LARGE_INTEGER lastAccessTime;
  LARGE_INTEGER lastWriteTime;
  LARGE_INTEGER changeTime;
  LARGE_INTEGER endOfFile;
  LARGE_INTEGER allocationSize;
  ULONG fileAttributes;
  ULONG fileNameLength;  // in bytes
  ULONG eaSize;
  WCHAR fileName[1];
};

// FILE_ID_FULL_DIR_INFORMATION: an entry with its file index.
struct IdFullDirectoryEntry {
  ULONG nextEntryOffset;
  ULONG fileIndex;
  LARGE_INTEGER creationTime;
  LARGE_INTEGER lastAccessTime;
  LARGE_INTEGER lastWriteTime;
  LARGE_INTEGER changeTime;
  LARGE_INTEGER endOfFile;
  LARGE_INTEGER allocationSize;
  ULONG fileAttributes;
  ULONG fileNameLength;  // in bytes
  ULONG eaSize;
  LARGE_INTEGER fileId;
  WCHAR fileName[1];
};

constexpr ULONG kFileFullDirectoryInformation = 2;
constexpr ULONG kFileIdFullDirectoryInformation = 38;
constexpr ULONG kFileAllInformation = 18;

}  // namespace

// ntdll's calls that neither SDK's winternl.h declares. Records go as
// untyped buffers and the information class as its number: MSVC's
// FILE_INFORMATION_CLASS names the first class alone.
extern "C" NTSTATUS NTAPI NtQueryFullAttributesFile(POBJECT_ATTRIBUTES attributes, PVOID information);
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext,
                                               PIO_STATUS_BLOCK io, PVOID buffer, ULONG length, ULONG informationClass,
                                               BOOLEAN singleEntry, PUNICODE_STRING fileName, BOOLEAN restartScan);

namespace direvive {

namespace win32 {

ListedKind listedKind(std::uint32_t attributes, std::uint32_t reparseTag, std::int64_t size) {
  // Newer than some SDKs that build this.
  constexpr std::uint32_t kRecallOnDataAccess = 0x400000;
  constexpr std::uint32_t kRecallOnOpen = 0x40000;
  constexpr std::uint32_t kOffline = 0x1000;
  // The directory attribute decides: a junction or directory link is
  // followed, a file link is listed as a file.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {(attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? EntryKind::LinkedDirectory : EntryKind::Directory, -1};
  }
  // A cloud drive's placeholder: any open may download it, so even its size
  // is the listing's.
  if ((attributes & (kRecallOnDataAccess | kRecallOnOpen)) != 0) return {EntryKind::File, size};
  if ((attributes & kOffline) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // The cloud files' tag with any of its sixteen subtypes (bits 12-15),
    // the two of hierarchical storage and the one of a file server's
    // cloud tiering: each names a filter that recalls the data on open.
    constexpr std::uint32_t kCloud = 0x9000001A;
    constexpr std::uint32_t kCloudSubtypes = 0x0000F000;
    constexpr std::uint32_t kHsm = 0xC0000004;
    constexpr std::uint32_t kHsm2 = 0x80000006;
    constexpr std::uint32_t kStorageSync = 0x8000001E;
    if ((reparseTag & ~kCloudSubtypes) == kCloud || reparseTag == kHsm || reparseTag == kHsm2 ||
        reparseTag == kStorageSync) {
      return {EntryKind::File, size};
    }
  }
  return {EntryKind::File, -1};
}

namespace {

// The start a command line named: read once, by the run's first file
// system, before any thread starts; held to the end of the process.
struct NamedStart {
  std::wstring prefixed;
  HANDLE handle = INVALID_HANDLE_VALUE;
};

NamedStart& namedStart() {
  static NamedStart start;
  return start;
}

}  // namespace

void holdNamedStart(const std::wstring& prefixed, void* handle) {
  NamedStart& start = namedStart();
  if (start.handle != INVALID_HANDLE_VALUE) ::CloseHandle(start.handle);
  start.prefixed = prefixed;
  start.handle = static_cast<HANDLE>(handle);
}

}  // namespace win32

namespace {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ntstatus.h clashes with windows.h; these are the statuses looked at.
constexpr NTSTATUS kStatusOplockBreakInProgress = static_cast<NTSTATUS>(0x00000108L);
constexpr NTSTATUS kStatusNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);
constexpr NTSTATUS kStatusNoSuchFile = static_cast<NTSTATUS>(0xC000000FL);
constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035L);
constexpr NTSTATUS kStatusSharingViolation = static_cast<NTSTATUS>(0xC0000043L);
constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
constexpr NTSTATUS kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103L);

bool succeeded(NTSTATUS status) { return status >= 0; }

// Many entries per call; 64 KiB is also the most a file server answers at
// once.
constexpr ULONG kListingBufferBytes = 64 * 1024;

// The replacement character in UTF-8: a name that holds it may be another
// name the conversion could not carry (see OpenListing::replaced).
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isDirectory(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool isReparsePoint(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

HANDLE toHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file.id); }
HANDLE toHandle(HeldDirectories::Handle handle) { return reinterpret_cast<HANDLE>(handle); }
HeldDirectories::Handle toHeld(HANDLE handle) { return reinterpret_cast<HeldDirectories::Handle>(handle); }

FileHandle fromHandle(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return {};
  return FileHandle{reinterpret_cast<std::intptr_t>(handle)};
}

void closeHandle(HANDLE handle) {
  if (handle != INVALID_HANDLE_VALUE && handle != nullptr) ::CloseHandle(handle);
}

// A handle this layer owns until it hands it on (to the held directories,
// or to the caller as a file): closed on every way out that did not.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle == nullptr ? INVALID_HANDLE_VALUE : handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  void reset() { closeHandle(release()); }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

Trouble systemTrouble(DWORD error) { return {Trouble::Kind::System, static_cast<std::int32_t>(error)}; }
Trouble statusTrouble(NTSTATUS status) { return systemTrouble(::RtlNtStatusToDosError(status)); }

// Volume numbers this layer makes up sit above every serial number (32
// bits), so the two never meet.
constexpr std::uint64_t kMadeUpVolumes = std::uint64_t{1} << 32;

bool madeUp(std::uint64_t volume) { return volume >= kMadeUpVolumes; }

// What an open file shows of itself. A file lies on its directory's
// volume, so its identity is its index with the directory's serial number:
// asking the system for the serial number costs Wine a call into its mount
// manager, another process, for every file, and a process ended while
// such calls are under way stays stuck in Wine 8.0.
struct FileFacts {
  DWORD attributes = 0;
  std::int64_t size = 0;
  Identity identity;
};

// `directory` is the identity of the directory the file was found in. The
// information class goes as a number: MSVC's FILE_INFORMATION_CLASS names
// the first class alone (its enumerations are int wide).
NTSTATUS fileFactsOf(HANDLE file, const Identity& directory, FileFacts& facts) {
  AllInformation information{};
  IO_STATUS_BLOCK io{};
  constexpr NTSTATUS kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005L);
  const NTSTATUS status = ::NtQueryInformationFile(file, &io, &information, sizeof information,
                                                   static_cast<FILE_INFORMATION_CLASS>(kFileAllInformation));
  // The name, left out, does not fit: everything before it is there.
  if (!succeeded(status) && status != kStatusBufferOverflow) return status;
  facts.attributes = information.fileAttributes;
  facts.size = information.endOfFile.QuadPart;
  const std::uint64_t index = static_cast<std::uint64_t>(information.indexNumber.QuadPart);
  if (directory.known && index != 0) facts.identity = {directory.volume, index, true};
  return 0;
}

// What a directory handle shows of itself: its attributes (a reparse point
// or not) and its identity, volume serial number and file index; unknown
// when the index is 0. `volumeUntold` when the system could not tell the
// volume: Wine answers 0 for the serial number of every file system its
// mount manager does not know (a tmpfs), and the directories of two such
// mounts with one inode number would pass for one another. Such a volume
// gets a number made up for it (see Win32FileSystem::linkedIdentity).
struct DirectoryFacts {
  DWORD attributes = 0;
  Identity identity;
  std::uint64_t index = 0;
  bool volumeUntold = false;
};

// Asking the system for the volume too: for the start, the directories above
// it, and what a link leads to.
Trouble factsOf(HANDLE directory, DirectoryFacts& facts) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(directory, &information)) return systemTrouble(::GetLastError());
  facts.attributes = information.dwFileAttributes;
  facts.index = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
  DWORD serial = 0;
  facts.volumeUntold = information.dwVolumeSerialNumber == 0 &&
                       !::GetVolumeInformationByHandleW(directory, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0);
  facts.identity = {};
  if (facts.index != 0 && !facts.volumeUntold) facts.identity = {information.dwVolumeSerialNumber, facts.index, true};
  return {};
}

// A directory opened by its name below `parent`, a reparse point not
// followed, lies on the parent's volume: a volume is mounted only at a
// reparse point (and Wine lists Linux mount points as reparse points).
Trouble factsBelow(HANDLE directory, const Identity& parent, DirectoryFacts& facts) {
  FileFacts file;
  const NTSTATUS status = fileFactsOf(directory, parent, file);
  if (!succeeded(status)) return statusTrouble(status);
  facts.attributes = file.attributes;
  facts.identity = file.identity;
  return {};
}

// Whether `name` in the directory leads to a directory on the same Linux
// file system: Wine lists an entry that leads onto another one (a mount
// point, or a link to one) with the file index 0, and every other entry
// with the index of what it leads to. False when the listing does not say.
// Asked of a handle of its own: a handle keeps the pattern of its first
// listing.
bool staysOnFileSystem(HANDLE directory, std::string_view name);

// Whether an empty name stands for the directory itself.
enum class EmptyName { Refused, TheDirectory };

// A name below a held directory, as the native calls take it: the name as
// listed, with no prefix and nothing the Win32 path rules would rewrite.
// Case-insensitive, as CreateFileW asks by default.
class RelativeName {
 public:
  // False for a name that is no single name: too long for the native calls
  // (which count bytes in 16 bits), empty where a name is needed, or holding
  // a backslash, which they would take for a separator and so open another
  // file (Wine lists a Linux name "a\b.jpg" as it is, and opening it below
  // the directory opens b.jpg in the directory a).
  bool set(HANDLE directory, std::string_view utf8, EmptyName empty = EmptyName::Refused) {
    win32::toWide(utf8, name_);
    if (name_.size() > 0x7fff || (name_.empty() && !(utf8.empty() && empty == EmptyName::TheDirectory)) ||
        name_.find(L'\\') != std::wstring::npos) {
      return false;
    }
    text_.Buffer = name_.data();
    text_.Length = static_cast<USHORT>(name_.size() * sizeof(wchar_t));
    text_.MaximumLength = text_.Length;
    InitializeObjectAttributes(&attributes_, &text_, OBJ_CASE_INSENSITIVE, directory, nullptr);
    return true;
  }
  OBJECT_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::wstring name_;
  UNICODE_STRING text_{};
  OBJECT_ATTRIBUTES attributes_{};
};

// Opens a directory below a held one for listing and for opening what lies
// below it. Shared for reading, writing and deleting, so holding it keeps
// nobody from renaming or deleting it; backup intent, so an administrator
// lists what the access lists would keep from the scan. A reparse point
// in the name's place is followed only when `follow`.
NTSTATUS openDirectoryBelow(RelativeName& name, bool follow, OwnedHandle& directory) {
  IO_STATUS_BLOCK io{};
  HANDLE opened = nullptr;
  const ULONG options = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT |
                        (follow ? 0 : FILE_OPEN_REPARSE_POINT);
  const NTSTATUS status = ::NtCreateFile(&opened, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                         name.attributes(), &io, nullptr, 0, kShareAll, FILE_OPEN, options, nullptr, 0);
  directory = OwnedHandle(succeeded(status) ? opened : INVALID_HANDLE_VALUE);
  return status;
}

bool staysOnFileSystem(HANDLE directory, std::string_view name) {
  RelativeName self;
  OwnedHandle listing;
  if (!self.set(directory, {}, EmptyName::TheDirectory) || !succeeded(openDirectoryBelow(self, false, listing))) {
    return false;
  }
  std::wstring wanted;
  win32::toWide(name, wanted);
  if (wanted.empty() || wanted.size() > 0x7fff) return false;
  UNICODE_STRING pattern{};
  pattern.Buffer = wanted.data();
  pattern.Length = static_cast<USHORT>(wanted.size() * sizeof(wchar_t));
  pattern.MaximumLength = pattern.Length;
  // The name is a pattern too, and may hold wildcards (Wine lists Linux
  // names that do): every match is looked at until the name itself.
  LONGLONG buffer[512];
  for (bool first = true;; first = false) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        ::NtQueryDirectoryFile(listing.get(), nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                               kFileIdFullDirectoryInformation, FALSE, first ? &pattern : nullptr, first);
    if (!succeeded(status) || io.Information == 0) return false;
    for (const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);;) {
      const auto* entry = reinterpret_cast<const IdFullDirectoryEntry*>(bytes);
      if (entry->fileNameLength == pattern.Length && std::wmemcmp(entry->fileName, wanted.data(), wanted.size()) == 0) {
        return entry->fileId.QuadPart != 0;
      }
      if (entry->nextEntryOffset == 0) break;
      bytes += entry->nextEntryOffset;
    }
  }
}

// Opens a file (never a directory) for synchronous use, as CreateFileW with
// OPEN_EXISTING does: a link in the name's place is followed, since files
// that a file system filter keeps behind a reparse point (compressed system
// files, deduplicated ones) are read through it.
NTSTATUS openFileBelow(RelativeName& name, ACCESS_MASK access, OwnedHandle& file, ULONG moreOptions = 0) {
  IO_STATUS_BLOCK io{};
  HANDLE opened = nullptr;
  const NTSTATUS status =
      ::NtCreateFile(&opened, access | SYNCHRONIZE, name.attributes(), &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll,
                     FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | moreOptions, nullptr, 0);
  file = OwnedHandle(succeeded(status) ? opened : INVALID_HANDLE_VALUE);
  return status;
}

// Whether ntdll's attribute query looks a name up below the root directory
// it is given. Wine (8.0 at least) leaves the root directory out and finds
// nothing, or another file of that name.
bool attributeQueryHonoursRoot() {
  static const bool honoured = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
  return honoured;
}

// The attributes of the name itself, a link not followed, as
// GetFileAttributesExW gives them for a path: one query where the system
// answers it below the directory, else an open of the name without data
// access and a query through that handle. The query gives no file index,
// and opening every file sized (most are no candidates) to learn it would
// double the calls of the walk, so the identity is known only on the way
// through a handle. `directory` is the identity of the one below which the
// name is looked up.
Trouble attributesBelow(RelativeName& name, const Identity& directory, FileFacts& found) {
  if (attributeQueryHonoursRoot()) {
    NetworkOpenInformation information{};
    const NTSTATUS status = ::NtQueryFullAttributesFile(name.attributes(), &information);
    if (!succeeded(status)) return statusTrouble(status);
    found.attributes = information.fileAttributes;
    found.size = information.endOfFile.QuadPart;
    return {};
  }
  HANDLE opened = nullptr;
  IO_STATUS_BLOCK io{};
  NTSTATUS status =
      ::NtCreateFile(&opened, FILE_READ_ATTRIBUTES | SYNCHRONIZE, name.attributes(), &io, nullptr, 0, kShareAll,
                     FILE_OPEN, FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!succeeded(status)) return statusTrouble(status);
  const OwnedHandle file(opened);
  status = fileFactsOf(file.get(), directory, found);
  return succeeded(status) ? Trouble{} : statusTrouble(status);
}

// The run's log is told by volume serial and file index as the system gives
// them, a serial number the system could not tell included: the log is
// held, and only a file whose open it refused is compared with it.
struct FileIdentity {
  DWORD volume = 0;
  std::uint64_t index = 0;

  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.index != 0 && a.volume == b.volume && a.index == b.index;
  }
};

FileIdentity identityIn(const BY_HANDLE_FILE_INFORMATION& information) {
  return {information.dwVolumeSerialNumber,
          (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

// Positioned reads from the start of the file until `size` bytes or its
// end: the offset goes with each request, so nothing depends on the
// handle's file pointer, which the log's handle shares with the reads that
// other threads make through it.
std::size_t readFromStart(HANDLE handle, unsigned char* buffer, std::size_t size, DWORD& error) {
  return win32::readUntilFull(buffer, size, [handle, &error](unsigned char* into, std::size_t wanted,
                                                             std::uint64_t offset) -> std::size_t {
    OVERLAPPED from{};
    from.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    from.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD asked = wanted > MAXDWORD ? MAXDWORD : static_cast<DWORD>(wanted);
    if (::ReadFile(handle, into, asked, &got, &from)) return got;
    error = ::GetLastError();
    // A positioned read at or past the end fails instead of delivering
    // nothing.
    return error == ERROR_HANDLE_EOF ? 0 : kReadFailed;
  });
}

// The finding log of a run, as every file system of the run's threads
// knows it. The log is held with share mode 0, so a candidate that is the
// log cannot be opened again; it is recognised by its identity and read
// through a duplicate of this handle.
struct RunLog {
  std::mutex mutex;  // guards both fields: the handle must not close while it is duplicated
  // The log's own handle, which the caller holds and closeLog closes.
  HANDLE handle = INVALID_HANDLE_VALUE;
  FileIdentity identity;

  bool open() {
    std::lock_guard lock(mutex);
    return handle != INVALID_HANDLE_VALUE;
  }

  // A handle of the log's own open file when `name` below the directory
  // names it, else none. No data access is asked for, so the log's share
  // mode does not keep this open out.
  FileHandle openIfLog(RelativeName& name) {
    if (!open()) return {};
    OwnedHandle named;
    if (!succeeded(openFileBelow(name, FILE_READ_ATTRIBUTES, named))) return {};
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(named.get(), &information)) return {};
    named.reset();
    std::lock_guard lock(mutex);
    HANDLE duplicate = INVALID_HANDLE_VALUE;
    if (handle == INVALID_HANDLE_VALUE || !(identityIn(information) == identity) ||
        !::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &duplicate, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      return {};
    }
    return fromHandle(duplicate);
  }
};

// How a held directory is reopened: by its name below its parent's handle,
// then checked to be the directory the walk recorded. Where either identity
// is unknown nothing can be compared: only a plain directory passes, never
// a reparse point, which could lead anywhere.
class Win32Directories final : public HeldDirectories::Opener {
 public:
  HeldDirectories::Handle openStep(HeldDirectories::Handle parent, const Place& step, Trouble& trouble) override {
    RelativeName name;
    if (!name.set(toHandle(parent), step.name)) {
      trouble = systemTrouble(ERROR_INVALID_NAME);
      return HeldDirectories::kNoHandle;
    }
    bool follow = step.throughLink && step.identity.known;
    bool compared = step.identity.known;
    for (;;) {
      OwnedHandle directory;
      const NTSTATUS status = openDirectoryBelow(name, follow, directory);
      if (!succeeded(status)) {
        trouble =
            status == kStatusNotADirectory ? Trouble{Trouble::Kind::NotTheDirectoryListed, 0} : statusTrouble(status);
        return HeldDirectories::kNoHandle;
      }
      DirectoryFacts facts;
      trouble = follow ? factsOf(directory.get(), facts) : factsBelow(directory.get(), step.parent->identity, facts);
      if (trouble) return HeldDirectories::kNoHandle;
      // A link that stays on a file system of a made-up number was given
      // that number; one that leaves it was given a new one, which cannot be
      // made again.
      const Identity& above = step.parent->identity;
      if (follow && facts.volumeUntold && facts.index != 0 && madeUp(step.identity.volume) && madeUp(above.volume) &&
          staysOnFileSystem(toHandle(parent), step.name)) {
        facts.identity = {above.volume, facts.index, true};
      }
      if (compared && facts.identity.known) {
        if (facts.identity == step.identity) return toHeld(directory.release());
      } else if (follow) {
        // The link's target cannot be compared: the name itself is looked at.
        follow = false;
        compared = false;
        continue;
      } else if (!isReparsePoint(facts.attributes)) {
        return toHeld(directory.release());
      }
      trouble = {Trouble::Kind::NotTheDirectoryListed, 0};
      return HeldDirectories::kNoHandle;
    }
  }
  void close(HeldDirectories::Handle handle) override { closeHandle(toHandle(handle)); }
  bool exhausted(const Trouble& trouble) override {
    return trouble.kind == Trouble::Kind::System && outOfHandles(static_cast<DWORD>(trouble.code));
  }

  // Windows has no small per-process limit of handles, but under Wine every
  // open file is a Linux descriptor in Wine's server, and those run out at
  // the Linux limit with this error.
  static bool outOfHandles(DWORD error) { return error == ERROR_TOO_MANY_OPEN_FILES; }
};

// An open refused because the process has no handle left: one held
// directory is let go and the open made again.
bool noHandleLeft(NTSTATUS status) {
  return !succeeded(status) && Win32Directories::outOfHandles(::RtlNtStatusToDosError(status));
}

// What every file system of one run shares.
struct Run {
  explicit Run(std::size_t directoriesHeld) : held(opener, directoriesHeld) {}
  RunLog log;
  Win32Directories opener;
  HeldDirectories held;
  std::atomic<std::uint64_t> volumesMadeUp{kMadeUpVolumes};

  std::uint64_t madeUpVolume() { return ++volumesMadeUp; }
};

// A directory's entries read from its own handle, many per call into a
// buffer that the slot keeps, so a walk allocates nothing per directory
// once the first one is read.
struct OpenListing {
  OwnedHandle handle;
  bool ended = false;            // nothing more to ask the system for
  bool failed = false;           // the listing broke off on an error
  std::vector<LONGLONG> buffer;  // LONGLONG: entries are 8-byte aligned
  std::size_t next = 0;          // offset of the next entry in the buffer
  bool pending = false;          // the buffer holds an entry not yet given
  std::string name;              // the current entry's name in UTF-8
  // Names holding a replacement character given so far. Only such a name
  // can come twice: a directory holds each name once, and a conversion that
  // loses nothing gives different names different text. Wine gives each
  // byte of a Linux name that is not UTF-8 as U+FFFD, and opening that name
  // opens the first file Linux lists under it, the one listed first here;
  // Windows names may hold lone surrogates, which UTF-8 cannot carry
  // either. So no set of every name is kept: a listing of ordinary names
  // costs one search per name.
  std::unordered_set<std::string> replaced;

  // -1 failed (the error in `status`), 0 nothing more, 1 entries.
  int fill(NTSTATUS& status) {
    if (buffer.empty()) buffer.resize(kListingBufferBytes / sizeof(LONGLONG));
    IO_STATUS_BLOCK io{};
    status = ::NtQueryDirectoryFile(handle.get(), nullptr, nullptr, nullptr, &io, buffer.data(), kListingBufferBytes,
                                    kFileFullDirectoryInformation, FALSE, nullptr, FALSE);
    next = 0;
    pending = false;
    if (status == kStatusNoMoreFiles || status == kStatusNoSuchFile) {
      ended = true;
      return 0;
    }
    if (!succeeded(status)) {
      ended = true;
      return -1;
    }
    if (io.Information == 0) {
      ended = true;
      return 0;
    }
    pending = true;
    return 1;
  }

  int start(HeldDirectories::Handle directory, Trouble& trouble) {
    handle = OwnedHandle(toHandle(directory));
    failed = false;
    ended = false;
    replaced.clear();
    NTSTATUS status = 0;
    const int got = fill(status);
    if (got < 0) trouble = statusTrouble(status);
    return got;
  }
  bool brokeOff() const { return failed; }
  HeldDirectories::Handle release() {
    pending = false;
    return toHeld(handle.release());
  }
};

class Win32FileSystem final : public FileSystemBase<Run, OpenListing> {
 public:
  explicit Win32FileSystem(std::shared_ptr<Run> run) : FileSystemBase(std::move(run)) {}

  // The folder a command line named, else the current directory. The
  // shown path is the full path without the "\\?\" prefix, so a start of
  // any length is scanned and named as the user knows it.
  Start openStart() override {
    Start start;
    OwnedHandle handle;
    const win32::NamedStart& named = win32::namedStart();
    if (named.handle != INVALID_HANDLE_VALUE) {
      HANDLE copy = INVALID_HANDLE_VALUE;
      if (!::DuplicateHandle(::GetCurrentProcess(), named.handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
        start.path.assign(1, kPathSeparator);
        start.trouble = systemTrouble(::GetLastError());
        return start;
      }
      handle = OwnedHandle(copy);
      widePath_ = named.prefixed;
      constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
      constexpr std::wstring_view kPrefix = L"\\\\?\\";
      std::wstring shown = widePath_;
      if (shown.starts_with(kUnc)) {
        shown.replace(0, kUnc.size(), L"\\\\");
      } else if (shown.starts_with(kPrefix)) {
        shown.erase(0, kPrefix.size());
      }
      win32::toUtf8(shown, start.path);
      if (start.path.empty() || start.path.back() != kPathSeparator) start.path.push_back(kPathSeparator);
      if (widePath_.empty() || widePath_.back() != L'\\') widePath_.push_back(L'\\');
    } else {
      std::wstring directory;
      for (DWORD size = MAX_PATH;;) {
        directory.resize(size);
        const DWORD written = ::GetCurrentDirectoryW(size, directory.data());
        if (written == 0) {
          start.path.assign(1, kPathSeparator);
          start.trouble = systemTrouble(::GetLastError());
          return start;
        }
        if (written < size) {
          directory.resize(written);
          break;
        }
        size = written;  // the size needed, terminating NUL included
      }
      win32::toUtf8(directory, start.path);
      if (start.path.empty() || start.path.back() != kPathSeparator) start.path.push_back(kPathSeparator);
      win32::toWidePath(start.path, widePath_);
      handle = openByPath(widePath_, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    }
    DirectoryFacts facts;
    start.trouble = handle.valid() ? factsOf(handle.get(), facts) : systemTrouble(::GetLastError());
    if (start.trouble) return start;
    Identity identity = facts.identity;
    if (facts.volumeUntold && facts.index != 0) identity = {run_->madeUpVolume(), facts.index, true};
    start.place = std::make_shared<const Place>(Place::Top{}, above(widePath_, identity), start.path, identity);
    held_.holdToTheEnd(start.place, toHeld(handle.release()));
    return start;
  }

  EnumerationStart beginEnumeration(const PlaceRef& parent, std::string_view name, EntryKind kind) override {
    EnumerationStart start;
    const HANDLE base = toHandle(listingParent_.reach(parent, start.trouble));
    if (base == INVALID_HANDLE_VALUE) return start;
    // An empty name opens the parent itself anew: a listing's position is
    // its handle's, so the held handle is never listed through.
    if (!relative_.set(base, name, EmptyName::TheDirectory)) {
      start.trouble = systemTrouble(ERROR_INVALID_NAME);
      return start;
    }
    held_.reserve();
    // What was listed as a directory is opened as one: a reparse point put
    // in its place since is not followed, and refused below.
    const bool follow = kind == EntryKind::LinkedDirectory;
    OwnedHandle directory;
    const NTSTATUS status =
        held_.openMakingRoom([&] { return openDirectoryBelow(relative_, follow, directory); }, noHandleLeft);
    if (!succeeded(status)) {
      // A file put in its place.
      start.trouble =
          status == kStatusNotADirectory ? Trouble{Trouble::Kind::NotTheDirectoryListed, 0} : statusTrouble(status);
      held_.discard(HeldDirectories::kNoHandle);
      return start;
    }
    // The parent itself anew is known already.
    DirectoryFacts facts;
    if (name.empty()) {
      facts.identity = parent->identity;
    } else if (follow) {
      start.trouble = factsOf(directory.get(), facts);
      if (!start.trouble) facts.identity = linkedIdentity(facts, base, name, parent->identity);
    } else {
      start.trouble = factsBelow(directory.get(), parent->identity, facts);
    }
    if (start.trouble) {
      held_.discard(toHeld(directory.release()));
      return start;
    }
    if (!name.empty() && !follow && isReparsePoint(facts.attributes)) {
      start.trouble = {Trouble::Kind::NotTheDirectoryListed, 0};
      held_.discard(toHeld(directory.release()));
      return start;
    }
    start.identity = facts.identity;
    listInSlot(toHeld(directory.release()), start);
    return start;
  }

  bool nextEntry(Enumeration enumeration, Entry& entry) override {
    OpenListing& listing = listingOf(enumeration);
    if (!listing.pending) {
      if (listing.ended) return false;
      NTSTATUS status = 0;
      if (listing.fill(status) < 0) listing.failed = true;
      if (!listing.pending) return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(listing.buffer.data());
    const auto* found = reinterpret_cast<const FullDirectoryEntry*>(bytes + listing.next);
    win32::toUtf8(std::wstring_view(found->fileName, found->fileNameLength / sizeof(WCHAR)), listing.name);
    // The listing gives a reparse point's tag where it would give the
    // size of the extended attributes.
    const std::uint32_t tag = (found->fileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? found->eaSize : 0;
    const win32::ListedKind listed = win32::listedKind(found->fileAttributes, tag, found->endOfFile.QuadPart);
    entry = Entry{listing.name, listed.kind, false, listed.onlineOnlySize};
    if (listing.name.find(kReplacement) != std::string::npos) {
      entry.listedTwice = !listing.replaced.insert(listing.name).second;
    }
    if (found->nextEntryOffset == 0) {
      listing.pending = false;
    } else {
      listing.next += found->nextEntryOffset;
    }
    return true;
  }

  // The attributes of the entry itself: a link is not followed, so a link
  // has its own (zero) size and is never a candidate.
  FileStatus fileStatus(const PlaceRef& directory, std::string_view name) override {
    FileStatus seen;
    const HANDLE base = toHandle(reading_.reach(directory, seen.trouble));
    if (base == INVALID_HANDLE_VALUE) return seen;
    if (!relative_.set(base, name)) {
      seen.trouble = systemTrouble(ERROR_INVALID_NAME);
      return seen;
    }
    FileFacts found;
    seen.trouble = attributesBelow(relative_, directory->identity, found);
    if (seen.trouble) return seen;
    seen.identity = found.identity;
    seen.size = isDirectory(found.attributes) ? kSizeDirectory : found.size;
    return seen;
  }

  // Sharing reading, writing and deleting with every other holder, so a
  // file that another process is writing is read all the same: only a
  // holder that denies reading keeps a file from the scan. That holder may
  // be this run's log, which is read through its own handle instead. Only
  // a disk file is read, and, where the size look-up knew its identity,
  // only the very file that was sized; where it did not, the open's check
  // is that type alone.
  FileOpening openForReading(const PlaceRef& directory, std::string_view name, const FileStatus& seen,
                             LeaseWait wait) override {
    Trouble trouble;
    const HANDLE base = toHandle(reading_.reach(directory, trouble));
    if (base == INVALID_HANDLE_VALUE) return {{}, trouble};
    if (!relative_.set(base, name)) return {{}, systemTrouble(ERROR_INVALID_NAME)};
    // Without waiting, an open that breaks a file server's oplock completes
    // at once and leaves the break under way.
    const ULONG options = wait == LeaseWait::No ? FILE_COMPLETE_IF_OPLOCKED : 0;
    OwnedHandle file;
    const NTSTATUS status = held_.openMakingRoom(
        [&] { return openFileBelow(relative_, FILE_READ_DATA | FILE_READ_ATTRIBUTES, file, options); }, noHandleLeft);
    if (status == kStatusSharingViolation) {
      const FileHandle log = run_->log.openIfLog(relative_);
      if (log.valid()) return {log, {}};
      return {{}, statusTrouble(status)};
    }
    if (status == kStatusFileIsADirectory) return {{}, {Trouble::Kind::NotRegularFile, 0}};
    if (!succeeded(status)) return {{}, statusTrouble(status)};
    if (status == kStatusOplockBreakInProgress) return {{}, {Trouble::Kind::HeldByLease, 0}};
    bool same = ::GetFileType(file.get()) == FILE_TYPE_DISK;
    if (same && seen.identity.known) {
      FileFacts facts;
      same = succeeded(fileFactsOf(file.get(), directory->identity, facts)) && facts.identity == seen.identity;
    }
    if (!same) return {{}, {Trouble::Kind::NotRegularFile, 0}};
    return {fromHandle(file.release()), {}};
  }

  // Windows has no read that declines to wait for the disk, so a header
  // read there always stays in the cache.
  std::size_t readStart(FileHandle file, unsigned char* buffer, std::size_t size, std::int32_t& error,
                        CacheUse /*use*/) override {
    DWORD failure = 0;
    const std::size_t got = readFromStart(toHandle(file), buffer, size, failure);
    if (got == kReadFailed) error = static_cast<std::int32_t>(failure);
    return got;
  }

  void close(FileHandle file) override { ::CloseHandle(toHandle(file)); }

  std::string describe(std::int32_t code) override { return win32::errorText(static_cast<DWORD>(code)); }

  // The records go out in the ANSI code page, the bytes the 8-bit calls
  // would have written. Short writes are carried on; a write that fails
  // part-way is cut off again. Nobody else can write to the file, so the
  // size known here is the file's. Every write names its offset and the cut
  // sets the end directly: reads of the log through its duplicates move the
  // file pointer they share with this handle at any moment.
  LogTrouble appendLog(FileHandle log, std::string_view records) override {
    const HANDLE handle = toHandle(log);
    win32::toWide(records, wideRecords_);
    win32::toAnsi(wideRecords_, ansiRecords_);
    std::int64_t at = logSize_;
    DWORD error = 0;
    const bool appended = appendWholeOrNothing(
        ansiRecords_, logSize_,
        [handle, &at, &error](std::string_view bytes) -> std::size_t {
          OVERLAPPED to{};
          to.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at) & 0xffffffffu);
          to.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
          DWORD written = 0;
          const DWORD asked = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
          if (::WriteFile(handle, bytes.data(), asked, &written, &to) && written > 0) {
            at += written;
            return written;
          }
          error = written == 0 && ::GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : ::GetLastError();
          return 0;
        },
        [handle](std::int64_t size) {
          FILE_END_OF_FILE_INFO end{};
          end.EndOfFile.QuadPart = size;
          ::SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end);
        });
    return appended ? LogTrouble{} : LogTrouble{LogTrouble::Reason::System, win32::errorText(error)};
  }

  void closeLog(FileHandle log) override {
    const HANDLE handle = toHandle(log);
    {
      std::lock_guard lock(run_->log.mutex);
      if (run_->log.handle == handle) run_->log.handle = INVALID_HANDLE_VALUE;
    }
    ::CloseHandle(handle);
  }

 private:
  // A directory by its full path, for the start and the directories above
  // it only; links followed, as the current directory's path was.
  static OwnedHandle openByPath(const std::wstring& path, DWORD access) {
    return OwnedHandle(
        ::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  }

  // The directories above the start, up to the volume's root, known by
  // identity alone: a junction or link to any of them leads back up. There
  // is no ".." to open below a handle, so they are opened by the path,
  // shortened one level at a time down to its root ("\\?\C:\",
  // "\\?\UNC\server\share\"); one that cannot be opened is a level of
  // unknown identity. One on a volume the system cannot tell shares the
  // made-up number of the level below where it lies on that one's file
  // system.
  PlaceRef above(const std::wstring& start, const Identity& startIdentity) {
    const std::size_t root = rootLength(start);
    std::vector<Identity> identities;
    Identity below = startIdentity;
    std::wstring path = start;
    std::string belowName;
    while (path.size() > root) {
      while (path.size() > root && path.back() == L'\\') path.pop_back();
      const std::size_t end = path.size();
      while (path.size() > root && path.back() != L'\\') path.pop_back();
      win32::toUtf8(std::wstring_view(start).substr(path.size(), end - path.size()), belowName);
      Identity identity;
      const OwnedHandle handle = openByPath(path, FILE_READ_ATTRIBUTES);
      DirectoryFacts facts;
      if (handle.valid() && !factsOf(handle.get(), facts)) {
        identity = facts.identity;
        if (facts.volumeUntold && facts.index != 0) {
          const bool same = madeUp(below.volume) && staysOnFileSystem(handle.get(), belowName);
          identity = {same ? below.volume : run_->madeUpVolume(), facts.index, true};
        }
      }
      identities.push_back(identity);
      below = identity;
    }
    return placesAbove(identities);
  }

  // The identity of what a link led to. On a volume the system cannot tell
  // (Wine's tmpfs) a number is made up: the link's parent's when the link
  // stays on that one's file system, so a link back up there is known as
  // such, and a new one for every other, so no two file systems pass for
  // one another. A directory there that several links from elsewhere lead
  // to is then entered through each of them: the bound on entries through
  // links cannot count what it cannot tell apart.
  Identity linkedIdentity(const DirectoryFacts& facts, HANDLE parentHandle, std::string_view name,
                          const Identity& parent) {
    if (!facts.volumeUntold || facts.index == 0) return facts.identity;
    const bool same = parent.known && madeUp(parent.volume) && staysOnFileSystem(parentHandle, name);
    return {same ? parent.volume : run_->madeUpVolume(), facts.index, true};
  }

  // How much of a prefixed path is its root, separator included.
  static std::size_t rootLength(const std::wstring& path) {
    constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
    std::size_t at = 4;  // after "\\?\"
    int separators = 1;  // "\\?\C:\" and "\\?\Volume{...}\": one more
    if (path.compare(0, kUnc.size(), kUnc) == 0) {
      at = kUnc.size();
      separators = 2;  // server and share
    }
    for (; at < path.size(); ++at) {
      if (path[at] == L'\\' && --separators == 0) return at + 1;
    }
    return path.size();
  }

  // A log the user named: opened below its directory by its last name, by
  // the same rules as in the start directory.
  LogOpening openNamedLog(std::string_view path) override {
    std::wstring full;
    win32::toWidePath(win32::fromCommandDirectory(path), full);
    const std::size_t cut = full.find_last_of(L"\\/");
    if (full.empty() || cut == std::wstring::npos || cut + 1 == full.size()) return failed(ERROR_INVALID_NAME);
    const std::wstring parent = full.substr(0, cut + 1);
    const HANDLE directory = ::CreateFileW(parent.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return failed(::GetLastError());
    std::string name;
    win32::toUtf8(std::wstring_view(full).substr(cut + 1), name);
    LogOpening opening = openLogIn(toHeld(directory), name);
    ::CloseHandle(directory);
    return opening;
  }

  LogOpening startNotHeld(const Trouble& trouble) override {
    return failed(trouble.code != 0 ? static_cast<DWORD>(trouble.code) : ERROR_PATH_NOT_FOUND);
  }

  // Share mode 0 keeps every other open for reading or writing out for the
  // whole run, the probe's included. A reparse point is opened as itself
  // and refused, so a planted link cannot aim the log at another file, and
  // a second hard link would carry the records into a file elsewhere.
  // Opened existing, else created new, never "open if": that would follow
  // whatever lies in the name's place that the system follows (a dangling
  // link) and create or write the file it leads to. Creating fails where
  // any name stands; then another run may have just created the log, so it
  // is opened as existing once more, and what still cannot be opened is
  // refused.
  LogOpening openLogIn(HeldDirectories::Handle directory, std::string_view fileName) override {
    const HANDLE base = toHandle(directory);
    RelativeName name;
    if (!name.set(base, fileName)) return failed(ERROR_INVALID_NAME);
    OwnedHandle log;
    const auto open = [&name, &log](ULONG disposition) {
      IO_STATUS_BLOCK io{};
      HANDLE opened = nullptr;
      const NTSTATUS status = ::NtCreateFile(
          &opened, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, name.attributes(), &io, nullptr, FILE_ATTRIBUTE_NORMAL,
          0, disposition, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
      if (succeeded(status)) log = OwnedHandle(opened);
      return status;
    };
    NTSTATUS status = open(FILE_OPEN);
    if (status == kStatusObjectNameNotFound) {
      status = open(FILE_CREATE);
      if (status == kStatusObjectNameCollision) status = open(FILE_OPEN);
    }
    if (!succeeded(status)) {
      if (status == kStatusSharingViolation) return refused(LogTrouble::Reason::HeldByAnotherRun);
      // A directory, or a link to one, cannot be opened as a file at all:
      // say what lies there instead.
      FileFacts found;
      if (!attributesBelow(name, {}, found)) {
        if (isReparsePoint(found.attributes)) return refused(LogTrouble::Reason::SymbolicLink);
        if (isDirectory(found.attributes)) return refused(LogTrouble::Reason::NotRegularFile);
      }
      return failed(::RtlNtStatusToDosError(status));
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(log.get(), &information)) {
      return failed(::GetLastError());
    }
    if (isReparsePoint(information.dwFileAttributes)) return refused(LogTrouble::Reason::SymbolicLink);
    if (isDirectory(information.dwFileAttributes) || ::GetFileType(log.get()) != FILE_TYPE_DISK) {
      return refused(LogTrouble::Reason::NotRegularFile);
    }
    if (information.nNumberOfLinks != 1) return refused(LogTrouble::Reason::OtherHardLinks);
    const std::int64_t size =
        static_cast<std::int64_t>((std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow);
    logSize_ = size;
    const HANDLE handle = log.release();
    {
      std::lock_guard lock(run_->log.mutex);
      run_->log.handle = handle;
      run_->log.identity = identityIn(information);
    }
    return {fromHandle(handle), {}};
  }

  static LogOpening refused(LogTrouble::Reason reason) { return {FileHandle{}, {reason, {}}}; }
  static LogOpening failed(DWORD error) {
    return {FileHandle{}, {LogTrouble::Reason::System, win32::errorText(error)}};
  }

  // Conversion buffers, kept so that a walk allocates nothing per file once
  // they have grown.
  RelativeName relative_;
  std::wstring widePath_;
  std::wstring wideRecords_;
  std::string ansiRecords_;
  std::int64_t logSize_ = 0;
};

}  // namespace

std::function<std::unique_ptr<FileSystem>()> fileSystemsOfRun(std::size_t directoriesHeld) {
  return fileSystemsOver<Win32FileSystem>(std::make_shared<Run>(directoriesHeld));
}

// Headers are read through the file systems: the system's overlapped
// reads would still open and close each file one call at a time.
RunServices servicesOfRun(std::size_t directoriesHeld) { return {fileSystemsOfRun(directoriesHeld), {}}; }

bool ringsAvailable() { return false; }

std::uint64_t memoryAvailable() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return ::GlobalMemoryStatusEx(&status) ? status.ullAvailPhys : 0;
}

// Handles have no per-process limit of this kind (the system's is in the
// millions): the run's own bound on directories held is the one that
// counts, and this only has to lie well above it.
std::size_t descriptorsLeft() { return 16384; }

}  // namespace direvive

#include <windows.h>
#include <winternl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log_append.h"
#include "platform/system.h"
#include "platform/text_win32.h"

// ntdll's look-up of a name's attributes, which the SDK headers leave out.
extern "C" NTSTATUS NTAPI NtQueryFullAttributesFile(POBJECT_ATTRIBUTES attributes,
                                                    PFILE_NETWORK_OPEN_INFORMATION information);

namespace direvive {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ntstatus.h clashes with windows.h; this is the one status looked at.
constexpr NTSTATUS kStatusSharingViolation = static_cast<NTSTATUS>(0xC0000043L);

bool isDirectory(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

HANDLE toHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file.id); }

FileHandle fromHandle(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return {};
  return FileHandle{reinterpret_cast<std::intptr_t>(handle)};
}

// A handle on a directory, links followed. Opening a directory needs backup
// semantics; no access right is asked for, so locked-down directories still
// give their identity, and none is needed to open names relative to it.
HANDLE openDirectory(const std::wstring& directory) {
  return ::CreateFileW(directory.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Volume serial and file index of the directory itself, so a junction or
// symbolic link that leads back up is recognised.
DirectoryIdentity identityOf(HANDLE directory) {
  BY_HANDLE_FILE_INFORMATION information{};
  DirectoryIdentity identity;
  if (::GetFileInformationByHandle(directory, &information)) {
    identity.volume = information.dwVolumeSerialNumber;
    identity.file = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    identity.known = true;
  }
  return identity;
}

DirectoryIdentity identityOf(const std::wstring& directory) {
  const HANDLE handle = openDirectory(directory);
  if (handle == INVALID_HANDLE_VALUE) return {};
  const DirectoryIdentity identity = identityOf(handle);
  ::CloseHandle(handle);
  return identity;
}

// A name below a held directory, as the native calls take it: the name as
// listed, with no prefix and nothing the Win32 path rules would rewrite.
// Case-insensitive, as CreateFileW asks by default.
struct RelativeName {
  UNICODE_STRING text{};
  OBJECT_ATTRIBUTES attributes{};

  RelativeName(HANDLE directory, std::wstring& name) {
    text.Buffer = name.data();
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, directory, nullptr);
  }
};

// Whether ntdll's attribute query looks a name up below the root directory
// it is given. Wine (8.0 at least) resolves such a name against the
// process's working directory instead, which would size another file.
bool attributeQueryHonoursRoot() {
  static const bool honoured = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
  return honoured;
}

// The attributes of the name itself, a link not followed, as
// GetFileAttributesExW gives them for a path: one query where the system
// answers it below the directory, else an open of the name without data
// access and a query through that handle.
NTSTATUS attributesBelow(HANDLE directory, std::wstring& name, FILE_NETWORK_OPEN_INFORMATION& information) {
  RelativeName relative(directory, name);
  if (attributeQueryHonoursRoot()) return ::NtQueryFullAttributesFile(&relative.attributes, &information);
  HANDLE file = nullptr;
  IO_STATUS_BLOCK io{};
  NTSTATUS status =
      ::NtCreateFile(&file, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &relative.attributes, &io, nullptr, 0, kShareAll,
                     FILE_OPEN, FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(status)) return status;
  status = ::NtQueryInformationFile(file, &io, &information, sizeof information, FileNetworkOpenInformation);
  ::CloseHandle(file);
  return status;
}

// Opens a file (never a directory) for synchronous use, as CreateFileW with
// OPEN_EXISTING does: a link in the name's place is followed.
NTSTATUS openFileBelow(HANDLE directory, std::wstring& name, ACCESS_MASK access, HANDLE& file) {
  RelativeName relative(directory, name);
  IO_STATUS_BLOCK io{};
  file = INVALID_HANDLE_VALUE;
  HANDLE opened = nullptr;
  const NTSTATUS status =
      ::NtCreateFile(&opened, access | SYNCHRONIZE, &relative.attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                     kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (NT_SUCCESS(status)) file = opened;
  return status;
}

struct FileIdentity {
  DWORD volume = 0;
  std::uint64_t index = 0;

  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.volume == b.volume && a.index == b.index;
  }
};

FileIdentity identityIn(const BY_HANDLE_FILE_INFORMATION& information) {
  return {information.dwVolumeSerialNumber,
          (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

// One positioned read from the start of the file: the offset goes with the
// request, so nothing depends on the handle's file pointer, which the log's
// handle shares with the reads that other threads make through it.
std::size_t readFromStart(HANDLE handle, unsigned char* buffer, std::size_t size) {
  OVERLAPPED from{};
  DWORD got = 0;
  const DWORD asked = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  if (::ReadFile(handle, buffer, asked, &got, &from)) return got;
  // A positioned read at or past the end fails instead of delivering
  // nothing: an empty file.
  return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : kReadFailed;
}

// The finding log of a run, as every file system of the run's threads
// knows it. The log is held with share mode 0, so a candidate that is the
// log cannot be opened again; it is recognised by its identity and read
// through a duplicate of this handle.
struct RunLog {
  std::mutex mutex;  // guards both fields: the handle must not close while it is duplicated
  HANDLE handle = INVALID_HANDLE_VALUE;
  FileIdentity identity;

  bool open() {
    std::lock_guard lock(mutex);
    return handle != INVALID_HANDLE_VALUE;
  }

  // A handle of the log's own open file when `path` names it, else none.
  // No access is asked for, so the log's share mode does not keep this open
  // out.
  FileHandle openIfLog(const std::wstring& path) {
    if (!open()) return {};
    return ifLog(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  }

  // The same for a name below a held directory.
  FileHandle openIfLog(HANDLE directory, std::wstring& name) {
    if (!open()) return {};
    HANDLE named = INVALID_HANDLE_VALUE;
    openFileBelow(directory, name, FILE_READ_ATTRIBUTES, named);
    return ifLog(named);
  }

 private:
  // Takes `named`, a handle without data access on the file that could not
  // be opened for reading.
  FileHandle ifLog(HANDLE named) {
    if (named == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = ::GetFileInformationByHandle(named, &information) != 0;
    ::CloseHandle(named);
    if (!known) return {};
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

struct OpenSearch {
  HANDLE handle = INVALID_HANDLE_VALUE;  // none for a search that matched nothing
  bool inUse = false;
  bool started = false;
  bool ended = false;
  bool failed = false;  // the search broke off on an error
  WIN32_FIND_DATAW data{};
  std::string name;  // the current entry's name in UTF-8
};

class Win32FileSystem final : public FileSystem {
 public:
  explicit Win32FileSystem(std::shared_ptr<RunLog> runLog) : runLog_(std::move(runLog)) {}

  ~Win32FileSystem() override {
    for (OpenSearch& search : searches_) {
      if (search.handle != INVALID_HANDLE_VALUE) ::FindClose(search.handle);
    }
    if (held_.handle != INVALID_HANDLE_VALUE) ::CloseHandle(held_.handle);
  }

  std::string currentDirectory() override {
    std::wstring directory;
    for (DWORD size = MAX_PATH;;) {
      directory.resize(size);
      const DWORD written = ::GetCurrentDirectoryW(size, directory.data());
      if (written == 0) return std::string(1, kPathSeparator);
      if (written < size) {
        directory.resize(written);
        break;
      }
      size = written;  // the size needed, terminating NUL included
    }
    std::string path;
    win32::toUtf8(directory, path);
    if (path.empty() || path.back() != kPathSeparator) path.push_back(kPathSeparator);
    return path;
  }

  DirectoryIdentity directoryIdentity(std::string_view directory) override {
    win32::toWidePath(directory, widePath_);
    return identityOf(widePath_);
  }

  EnumerationStart beginEnumeration(std::string_view directory, const ListedDirectory&) override {
    EnumerationStart start;
    const std::size_t slot = freeSearch();
    OpenSearch& search = searches_[slot];
    win32::toWidePath(directory, widePath_, L"*");
    // "*" matches every name, also names without a dot. Large fetches ask
    // the file system for many entries per request.
    search.handle = ::FindFirstFileExW(widePath_.c_str(), FindExInfoBasic, &search.data, FindExSearchNameMatch,
                                       nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search.handle == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES) return start;
      start.listing = Listing::NoEntries;
      search.ended = true;
    } else {
      start.listing = Listing::Entries;
      search.ended = false;
      widePath_.resize(widePath_.size() - 1);  // the directory without the "*"
      start.identity = identityOf(widePath_);
    }
    search.inUse = true;
    search.started = false;
    search.failed = false;
    start.enumeration.id = static_cast<std::intptr_t>(slot);
    return start;
  }

  // The first call takes the entry that the search found when it began.
  bool nextEntry(Enumeration enumeration) override {
    OpenSearch& search = searches_[slot(enumeration)];
    if (search.ended) return false;
    if (search.started && !::FindNextFileW(search.handle, &search.data)) {
      search.ended = true;
      search.failed = ::GetLastError() != ERROR_NO_MORE_FILES;
      return false;
    }
    search.started = true;
    win32::toUtf8(search.data.cFileName, search.name);
    return true;
  }

  std::string_view entryName(Enumeration enumeration) override { return searches_[slot(enumeration)].name; }

  // The directory attribute alone decides: a junction or directory link is
  // walked, a file link is listed.
  EntryKind entryKind(Enumeration enumeration) override {
    return isDirectory(searches_[slot(enumeration)].data.dwFileAttributes) ? EntryKind::Directory : EntryKind::File;
  }

  bool finishEnumeration(Enumeration enumeration) override {
    OpenSearch& search = searches_[slot(enumeration)];
    if (!search.inUse) return true;
    if (search.handle != INVALID_HANDLE_VALUE) ::FindClose(search.handle);
    search.handle = INVALID_HANDLE_VALUE;
    search.inUse = false;
    return !search.failed;
  }

  // The attributes of the entry itself: a link is not followed, so a link
  // has its own (zero) size and is never a candidate. A name in a directory
  // the walk listed is looked up below a handle on that directory, taken
  // only while it is the directory listed, so a junction or link put in its
  // place since leads nowhere: nothing is there. A path without a listed
  // directory is looked up as it is.
  std::int64_t fileSize(std::string_view path, const ListedDirectory& in) override {
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
    if (path.empty()) return kSizeNothingThere;
    const HANDLE directory = listedDirectory(path, in);
    if (directory == kGone) return kSizeNothingThere;
    if (directory != nullptr) {
      FILE_NETWORK_OPEN_INFORMATION information{};
      if (!NT_SUCCESS(attributesBelow(directory, wideName_, information))) return kSizeNothingThere;
      if (isDirectory(information.FileAttributes)) return kSizeDirectory;
      return information.EndOfFile.QuadPart;
    }
    win32::toWidePath(path, widePath_);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(widePath_.c_str(), GetFileExInfoStandard, &data)) return kSizeNothingThere;
    if (isDirectory(data.dwFileAttributes)) return kSizeDirectory;
    return static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
  }

  // Sharing reading, writing and deleting with every other holder, so a
  // file that another process is writing is read all the same: only a
  // holder that denies reading keeps a file from the scan. That holder may
  // be this run's log, which is read through its own handle instead. Found
  // like fileSize finds it.
  FileHandle openForReading(std::string_view path, const ListedDirectory& in) override {
    if (path.empty()) return {};
    const HANDLE directory = listedDirectory(path, in);
    if (directory == kGone) return {};
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (directory != nullptr) {
      if (openFileBelow(directory, wideName_, FILE_READ_DATA, handle) == kStatusSharingViolation) {
        return runLog_->openIfLog(directory, wideName_);
      }
    } else {
      win32::toWidePath(path, widePath_);
      handle = ::CreateFileW(widePath_.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
      if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION) {
        return runLog_->openIfLog(widePath_);
      }
    }
    if (handle == INVALID_HANDLE_VALUE) return {};
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
      ::CloseHandle(handle);
      return {};
    }
    return fromHandle(handle);
  }

  std::size_t readStart(FileHandle file, unsigned char* buffer, std::size_t size) override {
    return readFromStart(toHandle(file), buffer, size);
  }

  void close(FileHandle file) override { ::CloseHandle(toHandle(file)); }

  // Share mode 0 keeps every other open for reading or writing out for the
  // whole run, the probe's included. A reparse point is opened as itself
  // and refused, so a planted link cannot aim the log at another file; a
  // second hard link would carry the records into a file elsewhere, and an
  // executable under the log's name is inspected, not appended to.
  // Opened existing, else created new, never "always": that would follow
  // whatever lies in the name's place that the system follows (a dangling
  // link) and create or write the file it leads to. CREATE_NEW creates
  // nothing where any name stands; when it finds one, another run may have
  // just created the log, so it is opened as existing once more, and what
  // still cannot be opened is refused.
  LogOpening openLog(std::string_view name) override {
    win32::toWidePath(name, widePath_);
    const auto open = [this](DWORD disposition) {
      return ::CreateFileW(widePath_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
    HANDLE handle = open(OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
      handle = open(CREATE_NEW);
      if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS) handle = open(OPEN_EXISTING);
    }
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_SHARING_VIOLATION) return refused(INVALID_HANDLE_VALUE, LogTrouble::Reason::HeldByAnotherRun);
      // A directory, or a link to one, cannot be opened as a file at all
      // (access is denied): say what lies there instead.
      const DWORD attributes = ::GetFileAttributesW(widePath_.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
          return refused(INVALID_HANDLE_VALUE, LogTrouble::Reason::SymbolicLink);
        }
        if (isDirectory(attributes)) return refused(INVALID_HANDLE_VALUE, LogTrouble::Reason::NotRegularFile);
      }
      return {FileHandle{}, {LogTrouble::Reason::System, win32::errorText(error)}};
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle, &information)) {
      const DWORD error = ::GetLastError();
      ::CloseHandle(handle);
      return {FileHandle{}, {LogTrouble::Reason::System, win32::errorText(error)}};
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return refused(handle, LogTrouble::Reason::SymbolicLink);
    }
    if (isDirectory(information.dwFileAttributes) || ::GetFileType(handle) != FILE_TYPE_DISK) {
      return refused(handle, LogTrouble::Reason::NotRegularFile);
    }
    if (information.nNumberOfLinks != 1) return refused(handle, LogTrouble::Reason::OtherHardLinks);
    const std::int64_t size =
        static_cast<std::int64_t>((std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow);
    unsigned char start[2] = {};
    if (size >= 2 && readFromStart(handle, start, sizeof start) == 2 && start[0] == 'M' && start[1] == 'Z') {
      return refused(handle, LogTrouble::Reason::BeginsLikeExecutable);
    }
    logSize_ = size;
    {
      std::lock_guard lock(runLog_->mutex);
      runLog_->handle = handle;
      runLog_->identity = identityIn(information);
    }
    return {fromHandle(handle), {}};
  }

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
      std::lock_guard lock(runLog_->mutex);
      if (runLog_->handle == handle) runLog_->handle = INVALID_HANDLE_VALUE;
    }
    ::CloseHandle(handle);
  }

 private:
  // What listedDirectory answers for a directory that is not the one listed.
  static inline const HANDLE kGone = INVALID_HANDLE_VALUE;

  static std::size_t slot(Enumeration enumeration) { return static_cast<std::size_t>(enumeration.id); }

  // The directory the walk listed `path` in, with the file's name put in
  // wideName_; none (null) when `in` does not name a listed directory, and
  // the path is then resolved as it is. The directory is opened by its path
  // once and held for the files that follow (the table gives a directory's
  // files one after another), and only while it is the very directory
  // listed: one that is not (a junction or link put in its place, or
  // anything else) is gone, kGone, and nothing is read through it.
  HANDLE listedDirectory(std::string_view path, const ListedDirectory& in) {
    if (!in.identity.known || in.length == 0 || in.length >= path.size()) return nullptr;
    win32::toWide(path.substr(in.length), wideName_);
    // The native calls count a name's length in bytes in 16 bits; no
    // single name comes near.
    if (wideName_.empty() || wideName_.size() > 0x7fff) return kGone;
    if (held_.handle != INVALID_HANDLE_VALUE && held_.identity == in.identity) return held_.handle;
    win32::toWidePath(path.substr(0, in.length), widePath_);
    const HANDLE directory = openDirectory(widePath_);
    if (directory == INVALID_HANDLE_VALUE) return kGone;
    if (!(identityOf(directory) == in.identity)) {
      ::CloseHandle(directory);
      return kGone;
    }
    if (held_.handle != INVALID_HANDLE_VALUE) ::CloseHandle(held_.handle);
    held_ = HeldDirectory{in.identity, directory};
    return directory;
  }

  static LogOpening refused(HANDLE handle, LogTrouble::Reason reason) {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    return {FileHandle{}, {reason, {}}};
  }

  std::size_t freeSearch() {
    for (std::size_t i = 0; i < searches_.size(); ++i) {
      if (!searches_[i].inUse) return i;
    }
    searches_.emplace_back();
    return searches_.size() - 1;
  }

  std::vector<OpenSearch> searches_;
  // The directory the latest file was found in, by identity.
  struct HeldDirectory {
    DirectoryIdentity identity;
    HANDLE handle = INVALID_HANDLE_VALUE;
  };
  HeldDirectory held_;
  // Conversion buffers, kept so that a walk allocates nothing per file once
  // they have grown.
  std::wstring widePath_;
  std::wstring wideName_;
  std::wstring wideRecords_;
  std::string ansiRecords_;
  std::int64_t logSize_ = 0;
  const std::shared_ptr<RunLog> runLog_;
};

}  // namespace

std::unique_ptr<FileSystem> makeSerialFileSystem() {
  return std::make_unique<Win32FileSystem>(std::make_shared<RunLog>());
}

std::function<std::unique_ptr<FileSystem>()> serialFileSystems() {
  return [runLog = std::make_shared<RunLog>()]() -> std::unique_ptr<FileSystem> {
    return std::make_unique<Win32FileSystem>(runLog);
  };
}

}  // namespace direvive

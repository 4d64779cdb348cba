#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log_append.h"
#include "platform/system.h"
#include "platform/text_win32.h"

namespace direvive {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isDirectory(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

HANDLE toHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file.id); }

FileHandle fromHandle(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return {};
  return FileHandle{reinterpret_cast<std::intptr_t>(handle)};
}

// Volume serial and file index of the directory itself, so a junction or
// symbolic link that leads back up is recognised. Opening a directory needs
// backup semantics; no access right is asked for, so locked-down
// directories still give their identity.
DirectoryIdentity identityOf(const std::wstring& directory) {
  const HANDLE handle =
      ::CreateFileW(directory.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION information{};
  DirectoryIdentity identity;
  if (::GetFileInformationByHandle(handle, &information)) {
    identity.volume = information.dwVolumeSerialNumber;
    identity.file = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    identity.known = true;
  }
  ::CloseHandle(handle);
  return identity;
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

  // A handle of the log's own open file when `path` names it, else none.
  FileHandle openIfLog(const std::wstring& path) {
    {
      std::lock_guard lock(mutex);
      if (handle == INVALID_HANDLE_VALUE) return {};
    }
    // No access asked for, so the log's share mode does not keep this open
    // out.
    const HANDLE named =
        ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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
  // has its own (zero) size and is never a candidate. The listed directory
  // is not checked here: the path is resolved as it is. Checking it would
  // take a handle on the directory and an open relative to it (NtCreateFile
  // with a root directory), which the layer does not do yet.
  std::int64_t fileSize(std::string_view path, const ListedDirectory&) override {
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
    if (path.empty()) return kSizeNothingThere;
    win32::toWidePath(path, widePath_);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(widePath_.c_str(), GetFileExInfoStandard, &data)) return kSizeNothingThere;
    if (isDirectory(data.dwFileAttributes)) return kSizeDirectory;
    return static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
  }

  // Sharing reading, writing and deleting with every other holder, so a
  // file that another process is writing is read all the same: only a
  // holder that denies reading keeps a file from the scan. That holder may
  // be this run's log, which is read through its own handle instead.
  FileHandle openForReading(std::string_view path, const ListedDirectory&) override {
    if (path.empty()) return {};
    win32::toWidePath(path, widePath_);
    const HANDLE handle = ::CreateFileW(widePath_.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_SHARING_VIOLATION) return runLog_->openIfLog(widePath_);
      return {};
    }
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
  LogOpening openLog(std::string_view name) override {
    win32::toWidePath(name, widePath_);
    const HANDLE handle = ::CreateFileW(widePath_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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
  static std::size_t slot(Enumeration enumeration) { return static_cast<std::size_t>(enumeration.id); }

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
  // Conversion buffers, kept so that a walk allocates nothing per file once
  // they have grown.
  std::wstring widePath_;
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

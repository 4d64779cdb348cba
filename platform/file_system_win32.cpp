#include <windows.h>

#include <string>
#include <vector>

#include "platform/log_append.h"
#include "platform/system.h"
#include "platform/text_win32.h"

namespace direvive {
namespace {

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
  const HANDLE handle = ::CreateFileW(directory.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

// A plain file on a disk: no device (a name like "nul" opens one), pipe or
// console, no directory and no link.
bool isPlainDiskFile(HANDLE handle) {
  if (::GetFileType(handle) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle, &information)) return false;
  return (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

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

  // Sharing only reading: the open fails while another holder writes to the
  // file or keeps it to itself, as the finding log does.
  FileHandle openForReading(std::string_view path, const ListedDirectory&) override {
    if (path.empty()) return {};
    win32::toWidePath(path, widePath_);
    const HANDLE handle = ::CreateFileW(widePath_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return {};
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
      ::CloseHandle(handle);
      return {};
    }
    return fromHandle(handle);
  }

  std::size_t readStart(FileHandle file, unsigned char* buffer, std::size_t size) override {
    DWORD got = 0;
    const DWORD asked = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    if (!::ReadFile(toHandle(file), buffer, asked, &got, nullptr)) return kReadFailed;
    return got;
  }

  void close(FileHandle file) override { ::CloseHandle(toHandle(file)); }

  // Share mode 0 keeps every other open out for the whole run, the probe's
  // included. A reparse point is opened as itself and refused, so a planted
  // link cannot aim the log at another file.
  LogOpening openLog(std::string_view name) override {
    win32::toWidePath(name, widePath_);
    const HANDLE handle =
        ::CreateFileW(widePath_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_SHARING_VIOLATION) return {FileHandle{}, {LogTrouble::Reason::HeldByAnotherRun, {}}};
      return {FileHandle{}, {LogTrouble::Reason::System, win32::errorText(error)}};
    }
    LARGE_INTEGER size{};
    if (!isPlainDiskFile(handle) || !::GetFileSizeEx(handle, &size)) {
      ::CloseHandle(handle);
      return {FileHandle{}, {LogTrouble::Reason::NotRegularFile, {}}};
    }
    logSize_ = size.QuadPart;
    return {fromHandle(handle), {}};
  }

  // The records go out in the ANSI code page, the bytes the 8-bit calls
  // would have written. Short writes are carried on; a write that fails
  // part-way is cut off again. Nobody else can write to the file, so the
  // size known here is the file's.
  LogTrouble appendLog(FileHandle log, std::string_view records) override {
    const HANDLE handle = toHandle(log);
    win32::toWide(records, wideRecords_);
    win32::toAnsi(wideRecords_, ansiRecords_);
    if (!seek(handle, logSize_)) return {LogTrouble::Reason::System, win32::errorText(::GetLastError())};
    DWORD error = 0;
    const bool appended = appendWholeOrNothing(
        ansiRecords_, logSize_,
        [handle, &error](std::string_view bytes) -> std::size_t {
          DWORD written = 0;
          const DWORD asked = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
          if (::WriteFile(handle, bytes.data(), asked, &written, nullptr) && written > 0) return written;
          error = written == 0 && ::GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : ::GetLastError();
          return 0;
        },
        [handle](std::int64_t size) {
          if (seek(handle, size)) ::SetEndOfFile(handle);
        });
    return appended ? LogTrouble{} : LogTrouble{LogTrouble::Reason::System, win32::errorText(error)};
  }

  void closeLog(FileHandle log) override { ::CloseHandle(toHandle(log)); }

 private:
  static std::size_t slot(Enumeration enumeration) { return static_cast<std::size_t>(enumeration.id); }

  static bool seek(HANDLE handle, std::int64_t position) {
    LARGE_INTEGER to{};
    to.QuadPart = position;
    return ::SetFilePointerEx(handle, to, nullptr, FILE_BEGIN) != 0;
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
};

}  // namespace

std::unique_ptr<FileSystem> makeSerialFileSystem() { return std::make_unique<Win32FileSystem>(); }

std::function<std::unique_ptr<FileSystem>()> serialFileSystems() {
  return []() -> std::unique_ptr<FileSystem> { return std::make_unique<Win32FileSystem>(); };
}

}  // namespace direvive

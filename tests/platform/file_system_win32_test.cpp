// What only the Win32 file system can show: names the system would rewrite
// without the "\\?\" prefix, share modes, a listed directory replaced, and
// the log's refusals and its own handle. Everything here runs under Wine
// too, except where a skip message says otherwise.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "detect/finding_log.h"
#include "platform/system.h"
#include "platform/text_win32.h"

namespace direvive {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring wide(std::string_view utf8) {
  std::wstring text;
  win32::toWide(utf8, text);
  return text;
}

// Removes a tree whose names only the prefixed form reaches.
void removeTree(const std::wstring& directory) {
  WIN32_FIND_DATAW entry{};
  const HANDLE search = ::FindFirstFileW((directory + L"*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        removeTree(directory + name + L"\\");
      } else {
        ::SetFileAttributesW((directory + name).c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW((directory + name).c_str());
      }
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
  }
  ::RemoveDirectoryW(directory.c_str());
}

// A scratch directory that is also the current one (the log lives there).
// Files are made through the prefixed path, so every name is made as given.
class Win32FileSystem : public ::testing::Test {
 protected:
  Win32FileSystem() {
    wchar_t temp[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, temp);
    wchar_t previous[MAX_PATH + 1] = {};
    ::GetCurrentDirectoryW(MAX_PATH + 1, previous);
    previous_ = previous;
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    plain_ = std::wstring(temp) + L"direvive-win32-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + wide(test) +
             L"\\";
    prefixed_ = L"\\\\?\\" + plain_;
    removeTree(prefixed_);
    ::CreateDirectoryW(prefixed_.c_str(), nullptr);
    ::SetCurrentDirectoryW(plain_.c_str());
    files_ = makeSerialFileSystem();
    root_ = files_->currentDirectory();
  }
  ~Win32FileSystem() override {
    files_.reset();
    ::SetCurrentDirectoryW(previous_.c_str());
    removeTree(prefixed_);
  }

  void addFile(const std::string& relative, const std::string& content) {
    const HANDLE file = ::CreateFileW((prefixed_ + wide(relative)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << relative;
    DWORD written = 0;
    ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    ::CloseHandle(file);
    ASSERT_EQ(written, content.size()) << relative;
  }
  void addDirectory(const std::string& relative) {
    ASSERT_TRUE(::CreateDirectoryW((prefixed_ + wide(relative)).c_str(), nullptr)) << relative;
  }
  // The system's own handle on a scratch file, as another holder's.
  HANDLE hold(const std::string& relative, DWORD access, DWORD share) {
    return ::CreateFileW((prefixed_ + wide(relative)).c_str(), access, share, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  std::string content(const std::string& relative) {
    const HANDLE file = hold(relative, GENERIC_READ, kShareAll);
    std::string bytes(4096, '\0');
    DWORD got = 0;
    if (file != INVALID_HANDLE_VALUE) {
      ::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
      ::CloseHandle(file);
    }
    bytes.resize(got);
    return bytes;
  }

  // The first bytes as the probe gets them, or "<unread>".
  static std::string firstBytes(FileSystem& files, const std::string& path, const ListedDirectory& in = {}) {
    const FileHandle file = files.openForReading(path, in);
    if (!file.valid()) return "<unread>";
    unsigned char buffer[32] = {};
    const std::size_t got = files.readStart(file, buffer, sizeof buffer);
    files.close(file);
    if (got == kReadFailed) return "<read failed>";
    return std::string(reinterpret_cast<char*>(buffer), got);
  }

  std::wstring previous_;
  std::wstring plain_;
  std::wstring prefixed_;
  std::unique_ptr<FileSystem> files_;
  std::string root_;
};

// A name such as "nul" or "con" opens a device wherever it stands in a
// path: reading the console would wait for a key, so no such name may ever
// reach a device.
TEST_F(Win32FileSystem, DeviceNamesThatAreNotThereAreNeverOpened) {
  for (const char* name : {"nul", "NUL.jpg", "con", "aux", "com1", "conin$"}) {
    SCOPED_TRACE(name);
    const FileHandle file = files_->openForReading(root_ + name);
    EXPECT_FALSE(file.valid());
    if (file.valid()) files_->close(file);
  }
}

// Without the prefix the system trims a final dot or space and takes a
// device name for the device: the file would be missed, or its neighbour
// read in its place.
TEST_F(Win32FileSystem, NamesTheSystemWouldRewriteAreListedSizedAndReadAsThemselves) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"b.jpg", "MZ plain neighbour"}, {"b.jpg.", "dot"},     {"b.jpg ", "space"},       {"a.jpg.", "MZ dot"},
      {"con.jpg", "MZ con"},           {"nul", "MZ nul"},     {"COM1.dat", "MZ com1"},   {"aux", "MZ aux"},
      {"empty.", ""},
  };
  for (const auto& [name, bytes] : cases) addFile(name, bytes);
  addDirectory("dotdir.");
  addFile("dotdir.\\inside.jpg", "MZ inside");

  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(files_->fileSize(root_ + name), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(firstBytes(*files_, root_ + name), bytes);
  }

  std::vector<std::string> listed;
  const EnumerationStart top = files_->beginEnumeration(root_);
  ASSERT_EQ(top.listing, Listing::Entries);
  while (files_->nextEntry(top.enumeration)) listed.emplace_back(files_->entryName(top.enumeration));
  EXPECT_TRUE(files_->finishEnumeration(top.enumeration));
  for (const auto& [name, bytes] : cases) EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;

  EXPECT_EQ(files_->fileSize(root_ + "dotdir."), kSizeDirectory);
  const EnumerationStart inner = files_->beginEnumeration(root_ + "dotdir.\\");
  ASSERT_EQ(inner.listing, Listing::Entries);
  EXPECT_TRUE(inner.identity.known);
  bool sawInside = false;
  while (files_->nextEntry(inner.enumeration)) sawInside |= files_->entryName(inner.enumeration) == "inside.jpg";
  files_->finishEnumeration(inner.enumeration);
  EXPECT_TRUE(sawInside);
  EXPECT_EQ(firstBytes(*files_, root_ + "dotdir.\\inside.jpg"), "MZ inside");
}

// Another directory moved into the place of one that was listed: the path
// now leads into it, but nothing there is sized or read as the listed
// directory's, by the file system that listed it or by one that never saw
// it. Unlike a junction, Wine can make this.
TEST_F(Win32FileSystem, ReadsNothingThroughADirectoryReplacedAfterListing) {
  addDirectory("d");
  addDirectory("elsewhere");
  addFile("d\\neighbour.jpg", "harmless");
  addFile("elsewhere\\neighbour.jpg", "MZ" + std::string(29998, 'x'));
  const std::string directory = root_ + "d\\";
  const std::string path = directory + "neighbour.jpg";
  const EnumerationStart start = files_->beginEnumeration(directory);
  ASSERT_EQ(start.listing, Listing::Entries);
  files_->finishEnumeration(start.enumeration);
  const ListedDirectory listed{directory.size(), start.identity};
  ASSERT_TRUE(listed.identity.known);
  {
    // Released before the swap: Wine removes a directory only once nobody
    // holds it.
    const auto reader = makeSerialFileSystem();
    EXPECT_EQ(reader->fileSize(path, listed), 8);
    EXPECT_EQ(firstBytes(*reader, path, listed), "harmless");
  }

  removeTree(prefixed_ + L"d\\");
  ASSERT_TRUE(::MoveFileW((prefixed_ + L"elsewhere").c_str(), (prefixed_ + L"d").c_str()));

  ASSERT_EQ(files_->fileSize(path), 30000) << "the path alone leads into the other directory";
  const auto prober = makeSerialFileSystem();
  for (FileSystem* files : {files_.get(), prober.get()}) {
    EXPECT_EQ(files->fileSize(path, listed), kSizeNothingThere);
    EXPECT_EQ(firstBytes(*files, path, listed), "<unread>");
  }
}

// Only a holder that denies reading keeps a file from the scan; writing,
// even sharing nothing but reading, does not hide it.
TEST_F(Win32FileSystem, FilesHeldByAnotherHolderAreReadUnlessTheHolderDeniesReading) {
  struct Holder {
    const char* label;
    DWORD access;
    DWORD share;
    bool read;
  };
  const Holder holders[] = {
      {"writer sharing everything", GENERIC_WRITE, kShareAll, true},
      {"writer sharing reading only", GENERIC_WRITE, FILE_SHARE_READ, true},
      {"writer and deleter", GENERIC_WRITE | DELETE, FILE_SHARE_READ, true},
      {"reader sharing reading only", GENERIC_READ, FILE_SHARE_READ, true},
      {"writer denying reading", GENERIC_WRITE, FILE_SHARE_WRITE, false},
      {"holder sharing nothing", GENERIC_READ, 0, false},
  };
  addFile("held.jpg", "MZ held");
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.label);
    const HANDLE held = hold("held.jpg", holder.access, holder.share);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(firstBytes(*files_, root_ + "held.jpg"), holder.read ? "MZ held" : "<unread>");
    ::CloseHandle(held);
  }
}

TEST_F(Win32FileSystem, LogIsRefusedWithItsReason) {
  // Another hard link would carry the records into a file elsewhere.
  addFile(std::string(kLogFileName), "old records\r\n");
  ASSERT_TRUE(::CreateHardLinkW((prefixed_ + L"elsewhere.txt").c_str(), (prefixed_ + wide(kLogFileName)).c_str(),
                                nullptr));
  LogOpening opening = files_->openLog(kLogFileName);
  EXPECT_FALSE(opening.file.valid());
  EXPECT_EQ(opening.trouble.reason, LogTrouble::Reason::OtherHardLinks);
  ASSERT_TRUE(::DeleteFileW((prefixed_ + L"elsewhere.txt").c_str()));

  // An executable under the log's name is left as it is, and then read like
  // any other file.
  addFile(std::string(kLogFileName), "MZ in disguise");
  opening = files_->openLog(kLogFileName);
  EXPECT_FALSE(opening.file.valid());
  EXPECT_EQ(opening.trouble.reason, LogTrouble::Reason::BeginsLikeExecutable);
  EXPECT_EQ(content(std::string(kLogFileName)), "MZ in disguise");
  EXPECT_EQ(firstBytes(*files_, root_ + std::string(kLogFileName)), "MZ in disguise");

  // "M" alone, or "MZ" later on, is a log like any other.
  addFile(std::string(kLogFileName), "M");
  opening = files_->openLog(kLogFileName);
  ASSERT_TRUE(opening.file.valid());
  EXPECT_FALSE(files_->appendLog(opening.file, "Z: after\r\n"));
  files_->closeLog(opening.file);
  EXPECT_EQ(content(std::string(kLogFileName)), "MZ: after\r\n");

  // Held by another run: share mode 0 there too.
  ::DeleteFileW((prefixed_ + wide(kLogFileName)).c_str());
  const auto otherRun = makeSerialFileSystem();
  const FileHandle held = otherRun->openLog(kLogFileName).file;
  ASSERT_TRUE(held.valid());
  EXPECT_EQ(files_->openLog(kLogFileName).trouble.reason, LogTrouble::Reason::HeldByAnotherRun);
  otherRun->closeLog(held);
}

TEST_F(Win32FileSystem, LogThatIsASymbolicLinkIsRefused) {
  addFile("elsewhere.txt", "untouched");
  if (!::CreateSymbolicLinkW((prefixed_ + wide(kLogFileName)).c_str(), L"elsewhere.txt",
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no symbolic link could be made here (error " << ::GetLastError()
                 << "); Wine shows links made on the Unix side as the file they lead to";
  }
  const DWORD attributes = ::GetFileAttributesW((prefixed_ + wide(kLogFileName)).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "the system made the link but shows no reparse point for it (Wine)";
  }
  const LogOpening opening = files_->openLog(kLogFileName);
  EXPECT_FALSE(opening.file.valid());
  EXPECT_EQ(opening.trouble.reason, LogTrouble::Reason::SymbolicLink);
  EXPECT_EQ(content("elsewhere.txt"), "untouched");
}

// The read-ahead workers each have a file system of their own: the log one
// of them holds is read through its handle by all, never opened again, and
// another run's log stays unread.
TEST_F(Win32FileSystem, RunLogIsReadThroughItsOwnHandleByEveryFileSystemOfTheRun) {
  const auto makeForRun = serialFileSystems();
  const auto main = makeForRun();
  const auto worker = makeForRun();
  const auto otherRun = makeSerialFileSystem();
  const std::string path = root_ + std::string(kLogFileName);

  const FileHandle log = main->openLog(kLogFileName).file;
  ASSERT_TRUE(log.valid());
  EXPECT_EQ(firstBytes(*worker, path), "");
  // As if someone had made the log an executable meanwhile.
  EXPECT_FALSE(main->appendLog(log, "MZ now\r\n"));
  EXPECT_EQ(firstBytes(*worker, path), "MZ now\r\n");
  EXPECT_EQ(firstBytes(*main, path), "MZ now\r\n");
  EXPECT_EQ(firstBytes(*otherRun, path), "<unread>") << "share mode 0 keeps another run out";

  // Reading through the log's handle leaves the next record where it belongs.
  EXPECT_FALSE(main->appendLog(log, "EXE: b\r\n"));
  main->closeLog(log);
  EXPECT_EQ(content(std::string(kLogFileName)), "MZ now\r\nEXE: b\r\n");
  EXPECT_EQ(firstBytes(*worker, path), "MZ now\r\nEXE: b\r\n") << "an ordinary file once the run let go";
}

}  // namespace
}  // namespace direvive

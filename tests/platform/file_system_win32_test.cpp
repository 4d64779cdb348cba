// What only the Win32 file system can show: names the system would rewrite
// without the "\\?\" prefix, share modes, directories reached through held
// handles (deep ones, and one replaced after listing), the log's refusals
// and its own handle, and what a listing's attributes make of an entry.
// Everything here runs under Wine too, except where a skip message says
// otherwise.
#include "platform/file_system_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "detect/finding_log.h"
#include "platform/system.h"
#include "platform/text_win32.h"
#include "tests/support/scratch.h"

namespace direvive {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring wide(std::string_view utf8) {
  std::wstring text;
  win32::toWide(utf8, text);
  return text;
}

// A scratch directory that is also the current one, and so the start (the
// log lives there). Files are made through the prefixed path, so every name
// is made as given.
class Win32FileSystem : public ::testing::Test {
 protected:
  Win32FileSystem() {
    files_ = makeSerialFileSystem();
    start_ = files_->openStart();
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

  // `name` below `parent`, listed as a directory and held as a walk would;
  // none when it could not be listed.
  static PlaceRef listed(FileSystem& files, const PlaceRef& parent, const std::string& name,
                         std::vector<std::string>* names = nullptr) {
    const EnumerationStart listing = files.beginEnumeration(parent, name, EntryKind::Directory);
    if (listing.outcome == Listing::Failed) return nullptr;
    auto place = std::make_shared<const Place>(parent, name, EntryKind::Directory, listing.identity);
    Entry entry;
    while (files.nextEntry(listing.enumeration, entry)) {
      if (names != nullptr) names->emplace_back(entry.name);
    }
    files.finishEnumeration(listing.enumeration, place);
    return place;
  }

  // The first bytes as the probe gets them, or "<unread>".
  static std::string firstBytes(FileSystem& files, const PlaceRef& directory, const std::string& name) {
    const FileStatus seen = files.fileStatus(directory, name);
    const FileHandle file = files.openForReading(directory, name, seen, LeaseWait::Yes).file;
    if (!file.valid()) return "<unread>";
    unsigned char buffer[32] = {};
    std::int32_t error = 0;
    const std::size_t got = files.readStart(file, buffer, sizeof buffer, error, CacheUse::Plain);
    files.close(file);
    if (got == kReadFailed) return "<read failed>";
    return std::string(reinterpret_cast<char*>(buffer), got);
  }
  std::string firstBytes(const std::string& name) { return firstBytes(*files_, start_.place, name); }

  // Removed after the run's handles on it are closed: Wine removes no
  // directory while it is held.
  testing::ScratchDirectory scratch_;
  const std::wstring plain_ = scratch_.path().wstring() + L"\\";
  const std::wstring prefixed_ = L"\\\\?\\" + plain_;
  std::unique_ptr<FileSystem> files_;
  Start start_;
};

// A name such as "nul" or "con" opens a device wherever it stands in a
// path: reading the console would wait for a key, so no such name may ever
// reach a device.
TEST_F(Win32FileSystem, DeviceNamesThatAreNotThereAreNeverOpened) {
  for (const char* name : {"nul", "NUL.jpg", "con", "aux", "com1", "conin$"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(files_->fileStatus(start_.place, name).size, kSizeNothingThere);
    EXPECT_EQ(firstBytes(name), "<unread>");
  }
}

// Without the prefix the system trims a final dot or space and takes a
// device name for the device: the file would be missed, or its neighbour
// read in its place. A name with a backslash, which Wine lists for a Linux
// name that holds one, names no file here: below the directory it would
// lead into another.
TEST_F(Win32FileSystem, NamesTheSystemWouldRewriteAreListedSizedAndReadAsThemselves) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"b.jpg", "MZ plain neighbour"},
      {"b.jpg.", "dot"},
      {"b.jpg ", "space"},
      {"a.jpg.", "MZ dot"},
      {"con.jpg", "MZ con"},
      {"nul", "MZ nul"},
      {"COM1.dat", "MZ com1"},
      {"aux", "MZ aux"},
      {"empty.", ""},
  };
  for (const auto& [name, bytes] : cases) addFile(name, bytes);
  addDirectory("dotdir.");
  addFile("dotdir.\\inside.jpg", "MZ inside");

  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(files_->fileStatus(start_.place, name).size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(firstBytes(name), bytes);
  }

  std::vector<std::string> names;
  const EnumerationStart top = files_->beginEnumeration(start_.place, "", EntryKind::Directory);
  ASSERT_EQ(top.outcome, Listing::Entries);
  Entry entry;
  while (files_->nextEntry(top.enumeration, entry)) names.emplace_back(entry.name);
  EXPECT_TRUE(files_->finishEnumeration(top.enumeration, nullptr));
  for (const auto& [name, bytes] : cases) EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;

  EXPECT_EQ(files_->fileStatus(start_.place, "dotdir.").size, kSizeDirectory);
  names.clear();
  const PlaceRef inner = listed(*files_, start_.place, "dotdir.", &names);
  ASSERT_NE(inner, nullptr);
  EXPECT_TRUE(inner->identity.known);
  EXPECT_NE(std::find(names.begin(), names.end(), "inside.jpg"), names.end());
  EXPECT_EQ(firstBytes(*files_, inner, "inside.jpg"), "MZ inside");

  const FileStatus slashed = files_->fileStatus(start_.place, "dotdir.\\inside.jpg");
  EXPECT_EQ(slashed.size, kSizeNothingThere);
  EXPECT_EQ(slashed.trouble.kind, Trouble::Kind::System);
  EXPECT_EQ(firstBytes("dotdir.\\inside.jpg"), "<unread>");
  EXPECT_EQ(files_->beginEnumeration(start_.place, "dotdir.\\", EntryKind::Directory).outcome, Listing::Failed);
}

// Far below the classic path limit, with so few directories held that the
// deepest is reopened from far above, one checked name at a time: no depth
// keeps a directory from being listed, sized and read, and a level put back
// by another directory of the same name is found out on the way.
TEST_F(Win32FileSystem, DeepDirectoriesAreReopenedFromAboveLevelByLevel) {
  // Wine makes every path it is given whole on the Linux side, and Linux
  // takes no path of 4096 bytes or more: 16 levels stay below that.
  std::vector<std::string> levels;
  std::string relative;
  while (levels.size() < 16) {
    levels.push_back(std::string(200, 'd') + std::to_string(levels.size()));
    relative += levels.back() + "\\";
    addDirectory(relative);
  }
  ASSERT_GT(plain_.size() + relative.size(), 10u * MAX_PATH) << "past the classic limit many times over";
  addFile(relative + "deep.jpg", "MZ deep");

  // Four held at most: the start, and three others.
  const auto makeFiles = fileSystemsOfRun(4);
  std::vector<PlaceRef> chain;
  {
    const std::unique_ptr<FileSystem> lister = makeFiles();
    chain.push_back(lister->openStart().place);
    ASSERT_NE(chain.back(), nullptr);
    for (const std::string& name : levels) {
      chain.push_back(listed(*lister, chain.back(), name));
      ASSERT_NE(chain.back(), nullptr) << chain.size();
    }
    const std::unique_ptr<FileSystem> reader = makeFiles();
    EXPECT_EQ(reader->fileStatus(chain.back(), "deep.jpg").size, 7);
    EXPECT_EQ(firstBytes(*reader, chain.back(), "deep.jpg"), "MZ deep");
  }

  // Level 10 swapped for another directory of the same name. What the run
  // still holds below it goes first (the levels above are opened in its
  // place): Windows renames no directory while something below it is open.
  const std::unique_ptr<FileSystem> late = makeFiles();
  for (std::size_t i = 0; i < 8; ++i) late->fileStatus(chain[i], "x");
  std::wstring above = prefixed_;
  for (std::size_t i = 0; i < 10; ++i) above += wide(levels[i]) + L"\\";
  ASSERT_TRUE(::MoveFileW((above + wide(levels[10])).c_str(), (above + L"moved").c_str())) << ::GetLastError();
  ASSERT_TRUE(::CreateDirectoryW((above + wide(levels[10])).c_str(), nullptr));
  EXPECT_EQ(late->fileStatus(chain.back(), "deep.jpg").trouble.kind, Trouble::Kind::NotTheDirectoryListed);
  EXPECT_EQ(firstBytes(*late, chain.back(), "deep.jpg"), "<unread>");
}

// Another directory moved into the place of one that was listed: the path
// now leads into it, but nothing there is sized or read as the listed
// directory's. Unlike a junction, Wine can make this.
TEST_F(Win32FileSystem, ReadsNothingThroughADirectoryReplacedAfterListing) {
  addDirectory("d");
  addDirectory("elsewhere");
  addFile("d\\neighbour.jpg", "harmless");
  addFile("elsewhere\\neighbour.jpg", "MZ" + std::string(29998, 'x'));
  Identity listedAs;
  {
    // A run of its own, over before the swap: Wine removes a directory only
    // once nobody holds it.
    const auto makeFiles = fileSystemsOfRun(8);
    const auto lister = makeFiles();
    const PlaceRef d = listed(*lister, lister->openStart().place, "d");
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->identity.known);
    listedAs = d->identity;
    const auto reader = makeFiles();
    EXPECT_EQ(reader->fileStatus(d, "neighbour.jpg").size, 8);
    EXPECT_EQ(firstBytes(*reader, d, "neighbour.jpg"), "harmless");
  }

  testing::removeTree(scratch_.path() / "d");
  ASSERT_TRUE(::MoveFileW((prefixed_ + L"elsewhere").c_str(), (prefixed_ + L"d").c_str()));
  WIN32_FILE_ATTRIBUTE_DATA byPath{};
  ASSERT_TRUE(::GetFileAttributesExW((prefixed_ + L"d\\neighbour.jpg").c_str(), GetFileExInfoStandard, &byPath));
  ASSERT_EQ(byPath.nFileSizeLow, 30000u) << "the path alone leads into the other directory";

  // As a reader of the table makes it: by name, with the identity listed.
  auto again = std::make_shared<const Place>(start_.place, "d", EntryKind::Directory, listedAs);
  EXPECT_EQ(files_->fileStatus(again, "neighbour.jpg").trouble.kind, Trouble::Kind::NotTheDirectoryListed);
  EXPECT_EQ(firstBytes(*files_, again, "neighbour.jpg"), "<unread>");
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
    EXPECT_EQ(firstBytes("held.jpg"), holder.read ? "MZ held" : "<unread>");
    ::CloseHandle(held);
  }
}

TEST_F(Win32FileSystem, LogIsRefusedWithItsReason) {
  // Another hard link would carry the records into a file elsewhere.
  addFile(std::string(kLogFileName), "old records\r\n");
  ASSERT_TRUE(
      ::CreateHardLinkW((prefixed_ + L"elsewhere.txt").c_str(), (prefixed_ + wide(kLogFileName)).c_str(), nullptr));
  LogOpening opening = files_->openLog(start_.place, kLogFileName);
  EXPECT_FALSE(opening.file.valid());
  EXPECT_EQ(opening.trouble.reason, LogTrouble::Reason::OtherHardLinks);
  ASSERT_TRUE(::DeleteFileW((prefixed_ + L"elsewhere.txt").c_str()));

  // Whether an executable under the log's name is a log the finding log
  // decides, on every system alike: opening it writes nothing.
  addFile(std::string(kLogFileName), "MZ in disguise");
  opening = files_->openLog(start_.place, kLogFileName);
  ASSERT_TRUE(opening.file.valid());
  files_->closeLog(opening.file);
  EXPECT_EQ(content(std::string(kLogFileName)), "MZ in disguise");
  EXPECT_EQ(firstBytes(std::string(kLogFileName)), "MZ in disguise");

  // "M" alone, or "MZ" later on, is a log like any other.
  addFile(std::string(kLogFileName), "M");
  opening = files_->openLog(start_.place, kLogFileName);
  ASSERT_TRUE(opening.file.valid());
  EXPECT_FALSE(files_->appendLog(opening.file, "Z: after\r\n"));
  files_->closeLog(opening.file);
  EXPECT_EQ(content(std::string(kLogFileName)), "MZ: after\r\n");

  // Held by another run: share mode 0 there too. Created by the first.
  ::DeleteFileW((prefixed_ + wide(kLogFileName)).c_str());
  const auto otherRun = makeSerialFileSystem();
  const FileHandle held = otherRun->openLog(otherRun->openStart().place, kLogFileName).file;
  ASSERT_TRUE(held.valid());
  EXPECT_EQ(files_->openLog(start_.place, kLogFileName).trouble.reason, LogTrouble::Reason::HeldByAnotherRun);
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
  const LogOpening opening = files_->openLog(start_.place, kLogFileName);
  EXPECT_FALSE(opening.file.valid());
  EXPECT_EQ(opening.trouble.reason, LogTrouble::Reason::SymbolicLink);
  EXPECT_EQ(content("elsewhere.txt"), "untouched");
}

// The prefetch workers each have a file system of their own: the log one
// of them holds is read through its handle by all, never opened again, and
// another run's log stays unread.
TEST_F(Win32FileSystem, RunLogIsReadThroughItsOwnHandleByEveryFileSystemOfTheRun) {
  const auto makeForRun = fileSystemsOfRun(8);
  const auto main = makeForRun();
  const auto worker = makeForRun();
  const PlaceRef start = main->openStart().place;
  const std::string name(kLogFileName);

  const FileHandle log = main->openLog(start, kLogFileName).file;
  ASSERT_TRUE(log.valid());
  EXPECT_EQ(firstBytes(*worker, start, name), "");
  // As if someone had made the log an executable meanwhile.
  EXPECT_FALSE(main->appendLog(log, "MZ now\r\n"));
  EXPECT_EQ(firstBytes(*worker, start, name), "MZ now\r\n");
  EXPECT_EQ(firstBytes(*main, start, name), "MZ now\r\n");
  EXPECT_EQ(firstBytes(name), "<unread>") << "share mode 0 keeps another run out";
  const FileOpening refused =
      files_->openForReading(start_.place, name, files_->fileStatus(start_.place, name), LeaseWait::Yes);
  EXPECT_EQ(refused.trouble.kind, Trouble::Kind::System);
  EXPECT_EQ(refused.trouble.code, ERROR_SHARING_VIOLATION);

  // Reading through the log's handle leaves the next record where it belongs.
  EXPECT_FALSE(main->appendLog(log, "EXE: b\r\n"));
  main->closeLog(log);
  EXPECT_EQ(content(name), "MZ now\r\nEXE: b\r\n");
  EXPECT_EQ(firstBytes(*worker, start, name), "MZ now\r\nEXE: b\r\n") << "an ordinary file once the run let go";
}

// What a listing's attributes and reparse tag make of an entry. Wine makes
// no file kept online only (it sets none of the recall attributes), so the
// mapping is checked here on its own. The offline attribute any user may
// set: alone it keeps nothing from being read.
TEST(Win32ListedKind, OnlineOnlyIsWhatACloudDriveOrAStorageTierMarks) {
  constexpr std::uint32_t kRecallOnDataAccess = 0x400000;
  constexpr std::uint32_t kRecallOnOpen = 0x40000;
  constexpr std::uint32_t kOffline = 0x1000;
  constexpr std::uint32_t kReparse = FILE_ATTRIBUTE_REPARSE_POINT;
  constexpr std::uint32_t kSymbolicLink = 0xA000000C;
  struct Case {
    const char* label;
    std::uint32_t attributes;
    std::uint32_t tag;
    EntryKind kind;
    std::int64_t onlineOnlySize;
  };
  const Case cases[] = {
      {"plain file", FILE_ATTRIBUTE_ARCHIVE, 0, EntryKind::File, -1},
      {"file link", kReparse, kSymbolicLink, EntryKind::File, -1},
      {"recalled on data access", FILE_ATTRIBUTE_ARCHIVE | kRecallOnDataAccess, 0, EntryKind::File, 30000},
      {"recalled on open", kRecallOnOpen, 0, EntryKind::File, 30000},
      {"offline alone (attrib +o)", kOffline, 0, EntryKind::File, -1},
      {"offline on a file link", kOffline | kReparse, kSymbolicLink, EntryKind::File, -1},
      {"offline with a tag but no reparse point", kOffline, 0x9000001A, EntryKind::File, -1},
      {"offline cloud file", kOffline | kReparse, 0x9000001A, EntryKind::File, 30000},
      {"offline cloud file of a subtype", kOffline | kReparse, 0x9000F01A, EntryKind::File, 30000},
      {"offline under hierarchical storage", kOffline | kReparse, 0xC0000004, EntryKind::File, 30000},
      {"offline under its second tag", kOffline | kReparse, 0x80000006, EntryKind::File, 30000},
      {"offline tiered by a file server", kOffline | kReparse, 0x8000001E, EntryKind::File, 30000},
      {"cloud tag, not offline", kReparse, 0x9000001A, EntryKind::File, -1},
      {"directory", FILE_ATTRIBUTE_DIRECTORY, 0, EntryKind::Directory, -1},
      {"junction or directory link", FILE_ATTRIBUTE_DIRECTORY | kReparse, 0xA0000003, EntryKind::LinkedDirectory, -1},
      {"online-only directory", FILE_ATTRIBUTE_DIRECTORY | kRecallOnDataAccess | kOffline, 0, EntryKind::Directory,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const win32::ListedKind listed = win32::listedKind(c.attributes, c.tag, 30000);
    EXPECT_EQ(listed.kind, c.kind);
    EXPECT_EQ(listed.onlineOnlySize, c.onlineOnlySize);
  }
  EXPECT_EQ(win32::listedKind(kRecallOnOpen, 0, 0).onlineOnlySize, 0) << "an empty placeholder is still one";
}

// A header is read until it is whole or the file ends, however few bytes
// each read delivers (a file system of direct I/O may answer one); a read
// that fails part-way fails the header.
TEST(Win32ReadUntilFull, ShortReadsAreReadAgainUntilTheHeaderOrTheEnd) {
  std::string file(400, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('A' + i % 26);
  struct Case {
    const char* label;
    std::size_t length;     // of the file
    std::size_t perRead;    // most bytes one read delivers
    std::size_t failsAt;    // a read from this offset fails
    std::size_t expected;
  };
  constexpr std::size_t kNever = static_cast<std::size_t>(-2);
  const Case cases[] = {
      {"one byte a read", 400, 1, kNever, 340},
      {"64 bytes a read", 400, 64, kNever, 340},
      {"whole at once", 400, 4096, kNever, 340},
      {"shorter file, one byte a read", 100, 1, kNever, 100},
      {"empty file", 0, 64, kNever, 0},
      {"fails after the first read", 400, 64, 64, kReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    unsigned char header[340] = {};
    int reads = 0;
    const std::size_t got =
        win32::readUntilFull(header, sizeof header, [&](unsigned char* into, std::size_t wanted, std::uint64_t at) {
          ++reads;
          if (at == c.failsAt) return kReadFailed;
          if (at >= c.length) return std::size_t{0};
          const std::size_t count = std::min({wanted, c.perRead, c.length - static_cast<std::size_t>(at)});
          std::memcpy(into, file.data() + at, count);
          return count;
        });
    EXPECT_EQ(got, c.expected);
    if (got != kReadFailed) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(header), got), file.substr(0, got));
    }
    EXPECT_LE(reads, 341);
  }
}

}  // namespace
}  // namespace direvive

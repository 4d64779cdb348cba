// The same expectations against the fake and the real file system, so the
// fake cannot drift from the real thing; then what only the real one can show.
// In this file, in order:
//   - the real and the fake scratch trees, and the suite over both: the
//     start, a directory swapped after listing, listings, sizes, reading,
//     opening only what was sized, the log and its refusals;
//   - the POSIX file system alone: links, what is not a regular file, the
//     log never through a link, deep directories reopened level by level,
//     the file systems the kernel makes up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "detect/finding_log.h"
#include "platform/system.h"
#ifndef _WIN32
#include "platform/run_posix.h"
#endif
#include "table/file_table.h"
#include "tests/fakes/fake_file_system.h"
#include "tests/fakes/forwarding_file_system.h"
#include "tests/support/scratch.h"

namespace direvive {
namespace {

namespace fs = std::filesystem;

// A scratch tree, built the same way in either file system.
class RealScratch {
 public:
  RealScratch() : makeFiles_(fileSystemsOfRun(64)), files_(makeFiles_()) {}
  FileSystem& files() { return *files_; }
  std::string root() { return root_.string() + kPathSeparator; }
  void addDirectory(const std::string& relative) { fs::create_directories(root_ / relative); }
  void addFile(const std::string& relative, const std::string& content) {
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }
  std::string content(const std::string& relative) {
    std::ifstream in(root_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A file system of the same run that has listed nothing, as a worker's.
  std::unique_ptr<FileSystem> another() { return makeFiles_(); }
  // A symbolic link or a second hard link: why it could not be made, or
  // nothing.
  void remove(const std::string& relative) {
    std::error_code ignored;
    fs::remove_all(root_ / relative, ignored);
  }
  std::string addLink(const std::string& relative, const std::string& target) {
    std::error_code error;
    fs::create_symlink(target, root_ / relative, error);
    return error ? "no symbolic link here: " + error.message() : std::string();
  }
  std::string addHardLink(const std::string& relative, const std::string& existing) {
    std::error_code error;
    fs::create_hard_link(root_ / existing, root_ / relative, error);
    return error ? "no hard link here: " + error.message() : std::string();
  }
  // The system's words for a name that is not there, without a final period.
  static std::string missingWords() {
#ifdef _WIN32
    const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine ? "File not found" : "The system cannot find the file specified";
#else
    return "No such file or directory";
#endif
  }
  // Puts a FIFO in the file's place: why it could not, or nothing.
  std::string swapForFifo(const std::string& file) {
#ifdef _WIN32
    (void)file;
    return "Windows has no FIFO to put in a file's place";
#else
    fs::remove(root_ / file);
    return ::mkfifo((root_ / file).c_str(), 0644) == 0 ? std::string() : "mkfifo failed";
#endif
  }
  // Empties and removes the directory, then puts a link to `target` in its
  // place: why it could not, or nothing. On Windows a junction, which needs
  // no privilege, unlike a directory symbolic link.
  std::string swapForLink(const std::string& directory, const std::string& target) {
    fs::remove_all(root_ / directory);
#ifndef _WIN32
    EXPECT_EQ(::symlink(target.c_str(), (root_ / directory).c_str()), 0);
    return {};
#else
    const std::wstring link = (root_ / directory).wstring();
    if (!::CreateDirectoryW(link.c_str(), nullptr)) {
      const DWORD error = ::GetLastError();
      std::string why = "no directory for the junction: CreateDirectoryW failed with error " + std::to_string(error);
      if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
        why += " (Wine deletes a directory only once every handle on it is closed, and the run holds it)";
      }
      return why;
    }
    // The mount-point reparse data: the target's NT path and an empty name
    // to show, each with its NUL.
    const std::wstring substitute = L"\\??\\" + (root_ / target).wstring();
    const WORD substituteBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    const WORD dataBytes = static_cast<WORD>(4 * sizeof(WORD) + substituteBytes + 2 * sizeof(wchar_t));
    std::vector<unsigned char> buffer(2 * sizeof(DWORD) + dataBytes);
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    const WORD fields[] = {dataBytes, 0, 0, substituteBytes, static_cast<WORD>(substituteBytes + sizeof(wchar_t)), 0};
    std::memcpy(buffer.data(), &tag, sizeof tag);
    std::memcpy(buffer.data() + sizeof tag, fields, sizeof fields);
    std::memcpy(buffer.data() + sizeof tag + sizeof fields, substitute.data(), substituteBytes);
    const HANDLE handle = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD returned = 0;
    const bool made = handle != INVALID_HANDLE_VALUE &&
                      ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    const DWORD error = made ? 0 : ::GetLastError();
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    if (made) return {};
    std::string why =
        "no junction could be made here: FSCTL_SET_REPARSE_POINT failed with error " + std::to_string(error);
    if (error == ERROR_NOT_SUPPORTED) {
      why += " (Wine 8.0 sets no reparse points at all, and its CreateSymbolicLinkW makes no link either)";
    }
    return why;
#endif
  }

 private:
  // Entered before the run's file systems are made and removed after they
  // go: the run holds its directories until its last file system goes, and
  // Wine removes no directory while it is held.
  testing::ScratchDirectory scratch_;
  const fs::path root_ = scratch_.path();
  std::function<std::unique_ptr<FileSystem>()> makeFiles_;
  std::unique_ptr<FileSystem> files_;
};

class FakeScratch {
 public:
  FakeScratch() { files_.addDirectory("/w"); }
  FileSystem& files() { return files_; }
  std::string root() { return testing::native("/w/"); }
  void addDirectory(const std::string& relative) { files_.addDirectory("/w/" + relative); }
  void addFile(const std::string& relative, const std::string& content) { files_.addFile("/w/" + relative, content); }
  std::string content(const std::string& relative) { return files_.content("/w/" + relative); }
  std::unique_ptr<FileSystem> another() { return std::make_unique<testing::ForwardingFileSystem>(files_); }
  static std::string missingWords() { return "No such file or directory"; }
  std::string swapForLink(const std::string& directory, const std::string& target) {
    files_.remove("/w/" + directory);
    files_.addLink("/w/" + directory, "/w/" + target);
    return {};
  }
  std::string swapForFifo(const std::string& file) {
    files_.remove("/w/" + file);
    files_.addSpecial("/w/" + file);
    return {};
  }
  std::string addLink(const std::string& relative, const std::string& target) {
    files_.addLink("/w/" + relative, "/w/" + target);
    return {};
  }
  void remove(const std::string& relative) { files_.remove("/w/" + relative); }
  std::string addHardLink(const std::string& relative, const std::string& existing) {
    files_.addHardLink("/w/" + relative, "/w/" + existing);
    return {};
  }

 private:
  testing::FakeFileSystem files_;
};

template <typename Scratch>
class BothFileSystems : public ::testing::Test {
 protected:
  // The scratch directory, opened as a run opens its start.
  const PlaceRef& start() {
    if (start_.place == nullptr) start_ = scratch.files().openStart();
    return start_.place;
  }
  // `name` below `parent`, listed and held as a walk would.
  PlaceRef listed(const PlaceRef& parent, const std::string& name) {
    FileSystem& files = scratch.files();
    const EnumerationStart listing = files.beginEnumeration(parent, name, EntryKind::Directory);
    EXPECT_NE(listing.outcome, Listing::Failed) << name;
    if (listing.outcome == Listing::Failed) return nullptr;
    auto place = std::make_shared<const Place>(parent, name, EntryKind::Directory, listing.identity);
    Entry entry;
    while (files.nextEntry(listing.enumeration, entry)) {
    }
    files.finishEnumeration(listing.enumeration, place);
    return place;
  }
  FileOpening open(FileSystem& files, const PlaceRef& directory, const std::string& name) {
    return files.openForReading(directory, name, files.fileStatus(directory, name), LeaseWait::Yes);
  }

  Scratch scratch;
  Start start_;
};
using Scratches = ::testing::Types<FakeScratch, RealScratch>;
TYPED_TEST_SUITE(BothFileSystems, Scratches);

TYPED_TEST(BothFileSystems, TheStartIsTheCurrentDirectory) {
  const Start start = this->scratch.files().openStart();
  EXPECT_EQ(start.path, this->scratch.root());
  ASSERT_NE(start.place, nullptr);
  EXPECT_TRUE(start.place->identity.known);
  ASSERT_NE(start.place->parent, nullptr) << "the directories above are known";
  EXPECT_TRUE(start.place->parent->identity.known);
}

// A directory swapped for a link to elsewhere after it was listed: nothing
// is read through the link, neither by the file system that listed it nor
// by one of the same run that never saw it.
TYPED_TEST(BothFileSystems, ReadsNothingThroughADirectorySwappedAfterListing) {
  this->scratch.addDirectory("d");
  this->scratch.addDirectory("elsewhere");
  this->scratch.addFile("d/neighbour.jpg", "harmless");
  this->scratch.addFile("elsewhere/neighbour.jpg", "MZ" + std::string(29998, 'x'));
  FileSystem& lister = this->scratch.files();
  const std::unique_ptr<FileSystem> prober = this->scratch.another();
  const PlaceRef d = this->listed(this->start(), "d");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(prober->fileStatus(d, "neighbour.jpg").size, 8);

  if (const std::string unmade = this->scratch.swapForLink("d", "elsewhere"); !unmade.empty()) GTEST_SKIP() << unmade;

  // A place made now, as a reader of the table makes one: reopened by name.
  auto again = std::make_shared<const Place>(this->start(), "d", EntryKind::Directory, d->identity);
  for (FileSystem* files : {&lister, prober.get()}) {
    for (const PlaceRef& place : {d, PlaceRef(again)}) {
      const FileStatus seen = files->fileStatus(place, "neighbour.jpg");
      EXPECT_TRUE(seen.size == kSizeNothingThere || seen.size == 8) << "read through the link: " << seen.size;
      const FileOpening opening = files->openForReading(place, "neighbour.jpg", seen, LeaseWait::Yes);
      if (opening.file.valid()) {
        unsigned char first = 0;
        std::int32_t error = 0;
        files->readStart(opening.file, &first, 1, error, CacheUse::Plain);
        EXPECT_NE(first, 'M') << "read through the link";
        files->close(opening.file);
      }
    }
    EXPECT_EQ(files->fileStatus(again, "neighbour.jpg").trouble.kind, Trouble::Kind::NotTheDirectoryListed);
  }
}

TYPED_TEST(BothFileSystems, ListsEveryEntryWithItsKind) {
  this->scratch.addFile("plain.txt", "x");
  this->scratch.addFile(".hidden", "x");
  this->scratch.addDirectory("sub");
  FileSystem& files = this->scratch.files();
  const EnumerationStart start = files.beginEnumeration(this->start(), "", EntryKind::Directory);
  ASSERT_EQ(start.outcome, Listing::Entries);
  EXPECT_TRUE(start.identity == this->start()->identity);
  EXPECT_FALSE(start.synthesized);
  std::vector<std::string> seen;
  Entry entry;
  while (files.nextEntry(start.enumeration, entry)) {
    seen.push_back(std::string(entry.name) + (entry.kind == EntryKind::Directory ? "/" : ""));
    EXPECT_FALSE(entry.listedTwice);
    EXPECT_EQ(entry.onlineOnlySize, -1);
  }
  EXPECT_FALSE(files.nextEntry(start.enumeration, entry));
  EXPECT_TRUE(files.finishEnumeration(start.enumeration, nullptr));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"../", "./", ".hidden", "plain.txt", "sub/"}));
  const EnumerationStart missing = files.beginEnumeration(this->start(), "missing", EntryKind::Directory);
  EXPECT_EQ(missing.outcome, Listing::Failed);
  EXPECT_EQ(missing.trouble.kind, Trouble::Kind::System);
  EXPECT_EQ(files.describe(missing.trouble.code), this->scratch.missingWords());
}

TYPED_TEST(BothFileSystems, SizesOfFilesDirectoriesAndNothing) {
  this->scratch.addFile("five", "12345");
  this->scratch.addDirectory("dir");
  FileSystem& files = this->scratch.files();
  EXPECT_EQ(files.fileStatus(this->start(), "five").size, 5);
#ifndef _WIN32
  // Windows sizes a name without opening it, and learns no identity then.
  EXPECT_TRUE(files.fileStatus(this->start(), "five").identity.known);
#endif
  EXPECT_EQ(files.fileStatus(this->start(), "dir").size, kSizeDirectory);
  const FileStatus missing = files.fileStatus(this->start(), "missing");
  EXPECT_EQ(missing.size, kSizeNothingThere);
  EXPECT_EQ(files.describe(missing.trouble.code), this->scratch.missingWords());
}

TYPED_TEST(BothFileSystems, ReadsTheFirstBytesOnce) {
  this->scratch.addFile("data", "MZ-and-more");
  FileSystem& files = this->scratch.files();
  const FileOpening opening = this->open(files, this->start(), "data");
  ASSERT_TRUE(opening.file.valid());
  unsigned char buffer[64] = {};
  std::int32_t error = 0;
  EXPECT_EQ(files.readStart(opening.file, buffer, 4, error, CacheUse::Plain), 4u);
  files.close(opening.file);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), "MZ-a");
  EXPECT_FALSE(this->open(files, this->start(), "missing").file.valid());
  this->scratch.addDirectory("dir");
  EXPECT_FALSE(this->open(files, this->start(), "dir").file.valid());
}

// What is opened must be what was sized: a file replaced in between (here
// by a FIFO) is not read, and says why.
TYPED_TEST(BothFileSystems, OpensOnlyTheFileThatWasSized) {
  this->scratch.addFile("victim.jpg", "MZ" + std::string(29998, 'x'));
  FileSystem& files = this->scratch.files();
  const FileStatus seen = files.fileStatus(this->start(), "victim.jpg");
  ASSERT_EQ(seen.size, 30000);
  if (const std::string unmade = this->scratch.swapForFifo("victim.jpg"); !unmade.empty()) GTEST_SKIP() << unmade;
  const FileOpening opening = files.openForReading(this->start(), "victim.jpg", seen, LeaseWait::Yes);
  EXPECT_FALSE(opening.file.valid());
  EXPECT_EQ(opening.trouble.kind, Trouble::Kind::NotRegularFile);
  if (opening.file.valid()) files.close(opening.file);
}

TYPED_TEST(BothFileSystems, LogAppendsIsHeldExclusivelyAndReadsThroughItsOwnHandle) {
  this->scratch.addFile(std::string(kLogFileName), "old");
  FileSystem& files = this->scratch.files();
  const FileHandle log = files.openLog(this->start(), kLogFileName).file;
  ASSERT_TRUE(log.valid());
  const LogOpening second = files.openLog(this->start(), kLogFileName);
  EXPECT_FALSE(second.file.valid()) << "a second holder";
  EXPECT_EQ(second.trouble.reason, LogTrouble::Reason::HeldByAnotherRun);
  EXPECT_FALSE(files.appendLog(log, "EXE: a\r\n"));
  EXPECT_FALSE(files.appendLog(log, "DLL: b\r\n"));
  // The probe reaching the log reads its first bytes, whatever was written.
  const std::string name(kLogFileName);
  ASSERT_GT(files.fileStatus(this->start(), name).size, 0);
  const FileHandle probe = this->open(files, this->start(), name).file;
  ASSERT_TRUE(probe.valid());
  unsigned char start[4] = {};
  std::int32_t error = 0;
  EXPECT_EQ(files.readStart(probe, start, sizeof start, error, CacheUse::Plain), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(start), 4), "oldE");
  files.close(probe);
  EXPECT_FALSE(files.appendLog(log, "EXE: c\r\n")) << "still writable after the probe let go";
  files.closeLog(log);
  EXPECT_EQ(this->scratch.content(std::string(kLogFileName)), "oldEXE: a\r\nDLL: b\r\nEXE: c\r\n");
  const FileHandle again = this->open(files, this->start(), name).file;
  EXPECT_TRUE(again.valid()) << "readable once the log is closed";
  if (again.valid()) files.close(again);
}

// What the system decides about a log: the fake refuses what the real
// layers refuse, each for its reason; what the content decides is the
// finding log's own.
TYPED_TEST(BothFileSystems, ALogIsRefusedForWhatLiesInItsPlace) {
  using Scratch = TypeParam;
  const std::string name(kLogFileName);
  const struct {
    const char* what;
    std::function<std::string(Scratch&)> make;
    LogTrouble::Reason reason;
  } cases[] = {
      {"a directory", [&](Scratch& s) { s.addDirectory(name); return std::string(); }, LogTrouble::Reason::NotRegularFile},
      {"a link", [&](Scratch& s) { s.addFile("target", "x"); return s.addLink(name, "target"); },
       LogTrouble::Reason::SymbolicLink},
      {"a second name", [&](Scratch& s) { s.addFile("first", "x"); return s.addHardLink(name, "first"); },
       LogTrouble::Reason::OtherHardLinks},
  };
  for (const auto& c : cases) {
    this->scratch.remove(name);
    if (const std::string unmade = c.make(this->scratch); !unmade.empty()) {
      std::cout << "[ SKIPPED  ] " << c.what << ": " << unmade << '\n';
      continue;
    }
    const LogOpening opening = this->scratch.files().openLog(this->start(), kLogFileName);
    EXPECT_FALSE(opening.file.valid()) << c.what;
    EXPECT_EQ(opening.trouble.reason, c.reason) << c.what;
  }
}

TYPED_TEST(BothFileSystems, AnExecutableUnderTheLogsNameIsNotWrittenTo) {
  const std::string name(kLogFileName);
  this->scratch.addFile(name, "MZ and the rest of a program");
  FindingLog log(this->scratch.files());
  log.openFindingLog(this->scratch.files().openStart());
  EXPECT_FALSE(log.logFinding(FindingKind::Exe, "x") && log.isOpen());
  log.closeFindingLog();
  EXPECT_EQ(log.troubleNotice().text(),
            "direvive: Direvive.log not kept (begins like an executable); finds are shown but not logged");
  EXPECT_EQ(this->scratch.content(name), "MZ and the rest of a program");
}

TYPED_TEST(BothFileSystems, LogIsRefusedWhenItIsADirectory) {
  this->scratch.addDirectory(std::string(kLogFileName));
  const LogOpening opening = this->scratch.files().openLog(this->start(), kLogFileName);
  EXPECT_FALSE(opening.file.valid());
  EXPECT_EQ(opening.trouble.reason, LogTrouble::Reason::NotRegularFile);
}

#ifndef _WIN32

class PosixFileSystem : public ::testing::Test {
 protected:
  PlaceRef place(const PlaceRef& parent, const std::string& name, FileSystem& with) {
    const EnumerationStart listing = with.beginEnumeration(parent, name, EntryKind::Directory);
    if (listing.outcome == Listing::Failed) return nullptr;
    auto made = std::make_shared<const Place>(parent, name, EntryKind::Directory, listing.identity);
    with.finishEnumeration(listing.enumeration, made);
    return made;
  }
  FileOpening open(const PlaceRef& directory, const std::string& name) {
    return files.openForReading(directory, name, files.fileStatus(directory, name), LeaseWait::Yes);
  }

  RealScratch scratch;
  FileSystem& files = scratch.files();
  std::string root = scratch.root();
  const Start start = files.openStart();
};

TEST_F(PosixFileSystem, LinksAreSizedAsLinksAndFollowedAsDirectories) {
  scratch.addFile("target.bin", std::string(30000, 'x'));
  scratch.addDirectory("dir");
  ASSERT_EQ(::symlink("target.bin", (root + "file-link").c_str()), 0);
  ASSERT_EQ(::symlink("dir", (root + "dir-link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root + "dangling").c_str()), 0);
  EXPECT_EQ(files.fileStatus(start.place, "file-link").size, static_cast<std::int64_t>(std::string("target.bin").size()));
  const FileOpening link = open(start.place, "file-link");
  EXPECT_FALSE(link.file.valid()) << "a final link is not followed";
  EXPECT_EQ(link.trouble.kind, Trouble::Kind::NotRegularFile);

  const EnumerationStart listing = files.beginEnumeration(start.place, "", EntryKind::Directory);
  std::vector<std::string> directories;
  Entry entry;
  while (files.nextEntry(listing.enumeration, entry)) {
    if (entry.kind == EntryKind::Directory) directories.emplace_back(entry.name);
    if (entry.kind == EntryKind::LinkedDirectory) directories.push_back(std::string(entry.name) + " (link)");
  }
  files.finishEnumeration(listing.enumeration, nullptr);
  std::sort(directories.begin(), directories.end());
  EXPECT_EQ(directories, (std::vector<std::string>{".", "..", "dir", "dir-link (link)"}));

  const EnumerationStart viaLink = files.beginEnumeration(start.place, "dir-link", EntryKind::LinkedDirectory);
  const EnumerationStart direct = files.beginEnumeration(start.place, "dir", EntryKind::Directory);
  EXPECT_TRUE(viaLink.identity == direct.identity);
  files.finishEnumeration(viaLink.enumeration, nullptr);
  files.finishEnumeration(direct.enumeration, nullptr);
}

TEST_F(PosixFileSystem, NeverWaitsOnOrReadsWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo((root + "pipe.jpg").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = root + "sock.jpg";
  if (socketPath.size() < sizeof address.sun_path) {
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_FALSE(open(start.place, "sock.jpg").file.valid());
  }
  ::close(sock);
  EXPECT_EQ(files.fileStatus(start.place, "pipe.jpg").size, 0);
  EXPECT_FALSE(open(start.place, "pipe.jpg").file.valid());

  ASSERT_EQ(::mkfifo((root + std::string(kLogFileName)).c_str(), 0644), 0);
  EXPECT_EQ(files.openLog(start.place, kLogFileName).trouble.reason, LogTrouble::Reason::NotRegularFile);
}

TEST_F(PosixFileSystem, LogIsNeverOpenedThroughALink) {
  scratch.addFile("elsewhere", "untouched");
  ASSERT_EQ(::symlink("elsewhere", (root + std::string(kLogFileName)).c_str()), 0);
  EXPECT_EQ(files.openLog(start.place, kLogFileName).trouble.reason, LogTrouble::Reason::SymbolicLink);
  ::unlink((root + std::string(kLogFileName)).c_str());
  ASSERT_EQ(::symlink("absent", (root + std::string(kLogFileName)).c_str()), 0);
  EXPECT_EQ(files.openLog(start.place, kLogFileName).trouble.reason, LogTrouble::Reason::SymbolicLink);
  EXPECT_FALSE(fs::exists(root + "absent"));
  EXPECT_EQ(scratch.content("elsewhere"), "untouched");
}

// Deep paths, with so few directories held that the deepest is reopened
// from far above, one checked name at a time: no length of path or depth
// keeps a directory from being listed, sized and read, and a level put
// back by another directory of the same name is found out on the way.
TEST_F(PosixFileSystem, DeepDirectoriesAreReopenedFromAboveLevelByLevel) {
  // Made one level at a time, since no single call takes the whole path.
  std::vector<std::string> levels;
  const std::string component(200, 'd');
  int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  while (levels.size() < 30) {
    const std::string name = component + std::to_string(levels.size());
    ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(at);
    at = next;
    levels.push_back(name);
  }
  // A name with a backslash is one name here, not two.
  for (const auto& [name, content] : {std::pair<std::string, std::string>{"deep.jpg", "MZ deep"}, {"back\\slash", "12"}}) {
    const int fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ::close(at);

  // Four held at most: the start, and three others.
  const auto makeFiles = fileSystemsOfRun(4);
  std::vector<PlaceRef> chain;
  {
    const std::unique_ptr<FileSystem> lister = makeFiles();
    chain.push_back(lister->openStart().place);
    for (const std::string& name : levels) {
      chain.push_back(place(chain.back(), name, *lister));
      ASSERT_NE(chain.back(), nullptr) << chain.size();
    }
    const std::unique_ptr<FileSystem> reader = makeFiles();
    EXPECT_EQ(reader->fileStatus(chain.back(), "deep.jpg").size, 7);
    EXPECT_EQ(reader->fileStatus(chain.back(), "back\\slash").size, 2);
    const FileStatus seen = reader->fileStatus(chain.back(), "deep.jpg");
    const FileOpening opening = reader->openForReading(chain.back(), "deep.jpg", seen, LeaseWait::Yes);
    ASSERT_TRUE(opening.file.valid());
    unsigned char buffer[8] = {};
    std::int32_t error = 0;
    EXPECT_EQ(reader->readStart(opening.file, buffer, sizeof buffer, error, CacheUse::Plain), 7u);
    reader->close(opening.file);
  }

  // Level 10 swapped for another directory of the same name: what lies
  // below it is no longer the directory listed.
  std::string above = root;
  for (std::size_t i = 0; i < 10; ++i) above += levels[i] + "/";
  ASSERT_EQ(::chdir(above.c_str()), 0);
  ASSERT_EQ(::rename(levels[10].c_str(), "moved"), 0);
  ASSERT_EQ(::mkdir(levels[10].c_str(), 0755), 0);
  ASSERT_EQ(::chdir(root.c_str()), 0);
  const std::unique_ptr<FileSystem> late = makeFiles();
  // Whatever was still held below level 10 goes first: nothing is.
  for (int i = 0; i < 8; ++i) late->fileStatus(chain[static_cast<std::size_t>(i)], "x");
  EXPECT_EQ(late->fileStatus(chain.back(), "deep.jpg").trouble.kind, Trouble::Kind::NotTheDirectoryListed);
}

// The walk's directories stay held for the readers behind it: a table read
// only once the walk has left every directory is sized through what is
// still held, without a directory opened again.
TEST_F(PosixFileSystem, AReaderBehindTheWalkReopensNoDirectoryStillHeld) {
  for (int top = 0; top < 4; ++top) {
    const std::string directory = "d" + std::to_string(top);
    for (const std::string& below : {directory, directory + "/x", directory + "/x/y", directory + "/z"}) {
      scratch.addDirectory(below);
      scratch.addFile(below + "/a.jpg", "MZ");
      scratch.addFile(below + "/b.jpg", "MZ");
    }
  }
  const auto run = std::make_shared<posix::Run>(64);
  const std::unique_ptr<FileSystem> lister = posix::makeFileSystem(run);
  FileTable table;
  buildFileTable(*lister, lister->openStart(), table);
  const std::unique_ptr<FileSystem> reader = posix::makeFileSystem(run);
  std::size_t sized = 0;
  for (FileTable::Reader behind = table.reader(); behind.next();) {
    if (reader->fileStatus(behind.directory(), behind.name()).size == 2) ++sized;
  }
  EXPECT_EQ(sized, 32u);
  EXPECT_EQ(run->held.levelsOpened(), 0u);
}

// The kernel's own file systems are told apart where they begin; a
// directory of stored files (tmpfs among them) is not.
TEST_F(PosixFileSystem, TellsTheFileSystemsTheKernelMakesUp) {
#ifndef __linux__
  GTEST_SKIP() << "told apart by name on other systems";
#else
  for (const auto& [target, madeUp] : {std::pair{"/proc", true}, {"/sys", true}, {"/dev/shm", false}, {"/tmp", false}}) {
    if (!fs::is_directory(target)) continue;
    const std::string link = std::string("to") + (target + 1);
    std::replace(const_cast<char*>(link.data()), const_cast<char*>(link.data()) + link.size(), '/', '_');
    ASSERT_EQ(::symlink(target, (root + link).c_str()), 0);
    const EnumerationStart listing = files.beginEnumeration(start.place, link, EntryKind::LinkedDirectory);
    ASSERT_NE(listing.outcome, Listing::Failed) << target;
    EXPECT_EQ(listing.synthesized, madeUp) << target;
    files.finishEnumeration(listing.enumeration, nullptr);
  }
#endif
}

#endif

}  // namespace
}  // namespace direvive

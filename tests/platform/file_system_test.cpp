// The same expectations against the fake and the real file system, so the
// fake cannot drift from the real thing; then what only the real one can show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "tests/fakes/fake_file_system.h"
#include "tests/fakes/forwarding_file_system.h"

namespace direvive {
namespace {

namespace fs = std::filesystem;

// A scratch tree, built the same way in either file system.
class RealScratch {
 public:
  RealScratch() : files_(makeSerialFileSystem()) {
    root_ = fs::temp_directory_path() / ("direvive-platform-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    previous_ = fs::current_path();
    fs::current_path(root_);
  }
  ~RealScratch() {
    files_.reset();
    fs::current_path(previous_);
#ifdef _WIN32
    std::error_code ignored;
    fs::remove_all(root_, ignored);
#else
    // rm copes with paths longer than the path limit; remove_all does not.
    const std::string command = "rm -rf '" + root_.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
#endif
  }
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
  std::unique_ptr<FileSystem> another() { return makeSerialFileSystem(); }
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
    if (!::CreateDirectoryW(link.c_str(), nullptr)) return "no directory for the junction";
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
  std::unique_ptr<FileSystem> files_;
  fs::path root_;
  fs::path previous_;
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
  std::string swapForLink(const std::string& directory, const std::string& target) {
    files_.remove("/w/" + directory);
    files_.addLink("/w/" + directory, "/w/" + target);
    return {};
  }

 private:
  testing::FakeFileSystem files_;
};

template <typename Scratch>
class BothFileSystems : public ::testing::Test {
 protected:
  Scratch scratch;
};
using Scratches = ::testing::Types<FakeScratch, RealScratch>;
TYPED_TEST_SUITE(BothFileSystems, Scratches);

TYPED_TEST(BothFileSystems, CurrentDirectoryEndsWithTheSeparator) {
  EXPECT_EQ(this->scratch.files().currentDirectory(), this->scratch.root());
}

// A directory swapped for a link to elsewhere after it was listed: nothing
// is read through the link, neither by the file system that listed it nor
// by one that never saw it.
TYPED_TEST(BothFileSystems, ReadsNothingThroughADirectorySwappedAfterListing) {
  this->scratch.addDirectory("d");
  this->scratch.addDirectory("elsewhere");
  this->scratch.addFile("d/neighbour.jpg", "harmless");
  this->scratch.addFile("elsewhere/neighbour.jpg", "MZ" + std::string(29998, 'x'));
  FileSystem& lister = this->scratch.files();
  const std::unique_ptr<FileSystem> prober = this->scratch.another();
  const std::string directory = this->scratch.root() + "d" + kPathSeparator;
  const std::string path = directory + "neighbour.jpg";
  const EnumerationStart start = lister.beginEnumeration(directory);
  ASSERT_NE(start.listing, Listing::Failed);
  lister.finishEnumeration(start.enumeration);
  const ListedDirectory listed{directory.size(), start.identity};
  ASSERT_TRUE(listed.identity.known);
  ASSERT_EQ(this->scratch.another()->fileSize(path, listed), 8);

  if (const std::string unmade = this->scratch.swapForLink("d", "elsewhere"); !unmade.empty()) GTEST_SKIP() << unmade;

  ASSERT_EQ(this->scratch.files().fileSize(path), 30000) << "the path alone leads outside";
  for (FileSystem* files : {&lister, prober.get()}) {
    EXPECT_EQ(files->fileSize(path, listed), kSizeNothingThere);
    const FileHandle file = files->openForReading(path, listed);
    EXPECT_FALSE(file.valid());
    if (file.valid()) files->close(file);
  }
}

TYPED_TEST(BothFileSystems, ListsEveryEntryWithItsKind) {
  this->scratch.addFile("plain.txt", "x");
  this->scratch.addFile(".hidden", "x");
  this->scratch.addDirectory("sub");
  FileSystem& files = this->scratch.files();
  const EnumerationStart start = files.beginEnumeration(this->scratch.root());
  ASSERT_EQ(start.listing, Listing::Entries);
  EXPECT_TRUE(start.identity.known);
  std::vector<std::string> seen;
  while (files.nextEntry(start.enumeration)) {
    seen.push_back(std::string(files.entryName(start.enumeration)) +
                   (files.entryKind(start.enumeration) == EntryKind::Directory ? "/" : ""));
  }
  EXPECT_FALSE(files.nextEntry(start.enumeration));
  files.finishEnumeration(start.enumeration);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"../", "./", ".hidden", "plain.txt", "sub/"}));
  EXPECT_EQ(files.beginEnumeration(this->scratch.root() + "missing" + kPathSeparator).listing, Listing::Failed);
}

TYPED_TEST(BothFileSystems, SizesOfFilesDirectoriesAndNothing) {
  this->scratch.addFile("five", "12345");
  this->scratch.addDirectory("dir");
  FileSystem& files = this->scratch.files();
  const std::string root = this->scratch.root();
  EXPECT_EQ(files.fileSize(root + "five"), 5);
  EXPECT_EQ(files.fileSize(root + "dir"), kSizeDirectory);
  EXPECT_EQ(files.fileSize(root + "dir" + kPathSeparator), kSizeDirectory);
  EXPECT_EQ(files.fileSize(root + "missing"), kSizeNothingThere);
  EXPECT_EQ(files.fileSize(""), kSizeNothingThere);
}

TYPED_TEST(BothFileSystems, ReadsTheFirstBytesOnce) {
  this->scratch.addFile("data", "MZ-and-more");
  FileSystem& files = this->scratch.files();
  const FileHandle file = files.openForReading(this->scratch.root() + "data");
  ASSERT_TRUE(file.valid());
  unsigned char buffer[64] = {};
  EXPECT_EQ(files.readStart(file, buffer, 4), 4u);
  files.close(file);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), "MZ-a");
  EXPECT_FALSE(files.openForReading(this->scratch.root() + "missing").valid());
  this->scratch.addDirectory("dir");
  EXPECT_FALSE(files.openForReading(this->scratch.root() + "dir").valid());
}

TYPED_TEST(BothFileSystems, LogAppendsIsHeldExclusivelyAndReadsThroughItsOwnHandle) {
  this->scratch.addFile(std::string(kLogFileName), "old");
  FileSystem& files = this->scratch.files();
  const FileHandle log = files.openLog(kLogFileName).file;
  ASSERT_TRUE(log.valid());
  const LogOpening second = files.openLog(kLogFileName);
  EXPECT_FALSE(second.file.valid()) << "a second holder";
  EXPECT_EQ(second.trouble.reason, LogTrouble::Reason::HeldByAnotherRun);
  EXPECT_FALSE(files.appendLog(log, "EXE: a\r\n"));
  EXPECT_FALSE(files.appendLog(log, "DLL: b\r\n"));
  // The probe reaching the log reads its first bytes, whatever was written.
  const std::string path = this->scratch.root() + std::string(kLogFileName);
  ASSERT_GT(files.fileSize(path), 0);
  const FileHandle probe = files.openForReading(path);
  ASSERT_TRUE(probe.valid());
  unsigned char start[4] = {};
  EXPECT_EQ(files.readStart(probe, start, sizeof start), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(start), 4), "oldE");
  files.close(probe);
  EXPECT_FALSE(files.appendLog(log, "EXE: c\r\n")) << "still writable after the probe let go";
  files.closeLog(log);
  EXPECT_EQ(this->scratch.content(std::string(kLogFileName)), "oldEXE: a\r\nDLL: b\r\nEXE: c\r\n");
  const FileHandle again = files.openForReading(this->scratch.root() + std::string(kLogFileName));
  EXPECT_TRUE(again.valid()) << "readable once the log is closed";
  if (again.valid()) files.close(again);
}

TYPED_TEST(BothFileSystems, LogIsRefusedWhenItIsADirectory) {
  this->scratch.addDirectory(std::string(kLogFileName));
  const LogOpening opening = this->scratch.files().openLog(kLogFileName);
  EXPECT_FALSE(opening.file.valid());
  EXPECT_EQ(opening.trouble.reason, LogTrouble::Reason::NotRegularFile);
}

#ifndef _WIN32

class PosixFileSystem : public ::testing::Test {
 protected:
  RealScratch scratch;
  FileSystem& files = scratch.files();
  std::string root = scratch.root();
};

TEST_F(PosixFileSystem, LinksAreSizedAsLinksAndFollowedAsDirectories) {
  scratch.addFile("target.bin", std::string(30000, 'x'));
  scratch.addDirectory("dir");
  ASSERT_EQ(::symlink("target.bin", (root + "file-link").c_str()), 0);
  ASSERT_EQ(::symlink("dir", (root + "dir-link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root + "dangling").c_str()), 0);
  EXPECT_EQ(files.fileSize(root + "file-link"), static_cast<std::int64_t>(std::string("target.bin").size()));
  EXPECT_FALSE(files.openForReading(root + "file-link").valid()) << "a final link is not followed";

  const EnumerationStart start = files.beginEnumeration(root);
  std::vector<std::string> directories;
  while (files.nextEntry(start.enumeration)) {
    if (files.entryKind(start.enumeration) == EntryKind::Directory) directories.emplace_back(files.entryName(start.enumeration));
  }
  files.finishEnumeration(start.enumeration);
  std::sort(directories.begin(), directories.end());
  EXPECT_EQ(directories, (std::vector<std::string>{".", "..", "dir", "dir-link"}));

  const EnumerationStart viaLink = files.beginEnumeration(root + "dir-link/");
  const EnumerationStart direct = files.beginEnumeration(root + "dir/");
  EXPECT_TRUE(viaLink.identity == direct.identity);
  files.finishEnumeration(viaLink.enumeration);
  files.finishEnumeration(direct.enumeration);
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
    EXPECT_FALSE(files.openForReading(socketPath).valid());
  }
  ::close(sock);
  EXPECT_EQ(files.fileSize(root + "pipe.jpg"), 0);
  EXPECT_FALSE(files.openForReading(root + "pipe.jpg").valid());
  EXPECT_FALSE(files.openForReading("/dev/null").valid());

  ASSERT_EQ(::mkfifo((root + std::string(kLogFileName)).c_str(), 0644), 0);
  EXPECT_EQ(files.openLog(kLogFileName).trouble.reason, LogTrouble::Reason::NotRegularFile);
}

TEST_F(PosixFileSystem, LogIsNeverOpenedThroughALink) {
  scratch.addFile("elsewhere", "untouched");
  ASSERT_EQ(::symlink("elsewhere", (root + std::string(kLogFileName)).c_str()), 0);
  EXPECT_EQ(files.openLog(kLogFileName).trouble.reason, LogTrouble::Reason::SymbolicLink);
  ::unlink((root + std::string(kLogFileName)).c_str());
  ASSERT_EQ(::symlink("absent", (root + std::string(kLogFileName)).c_str()), 0);
  EXPECT_EQ(files.openLog(kLogFileName).trouble.reason, LogTrouble::Reason::SymbolicLink);
  EXPECT_FALSE(fs::exists(root + "absent"));
  EXPECT_EQ(scratch.content("elsewhere"), "untouched");
}

TEST_F(PosixFileSystem, PathsLongerThanThePathLimitAreListedSizedAndRead) {
  // Made one level at a time, since no single call takes the whole path.
  std::string relative;
  const std::string component(200, 'd');
  int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  while (relative.size() < 6000) {
    ASSERT_EQ(::mkdirat(at, component.c_str(), 0755), 0);
    const int next = ::openat(at, component.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(at);
    at = next;
    relative += component + "/";
  }
  // A name with a backslash is one name here, not two.
  for (const auto& [name, content] : {std::pair<std::string, std::string>{"deep.jpg", "MZ deep"}, {"back\\slash", "12"}}) {
    const int fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ::close(at);
  const std::string directory = root + relative;
  ASSERT_GT(directory.size(), 4096u);

  // Fresh file systems, so nothing is found through an earlier anchor.
  for (int pass = 0; pass < 2; ++pass) {
    const auto fresh = makeSerialFileSystem();
    if (pass == 1) {
      const EnumerationStart start = fresh->beginEnumeration(directory);
      ASSERT_EQ(start.listing, Listing::Entries);
      int entries = 0;
      while (fresh->nextEntry(start.enumeration)) ++entries;
      fresh->finishEnumeration(start.enumeration);
      EXPECT_EQ(entries, 4);
    }
    EXPECT_EQ(fresh->fileSize(directory + "deep.jpg"), 7);
    EXPECT_EQ(fresh->fileSize(directory + "back\\slash"), 2);
    const FileHandle file = fresh->openForReading(directory + "deep.jpg");
    ASSERT_TRUE(file.valid());
    unsigned char buffer[8] = {};
    EXPECT_EQ(fresh->readStart(file, buffer, sizeof buffer), 7u);
    fresh->close(file);
  }
}

#endif

}  // namespace
}  // namespace direvive

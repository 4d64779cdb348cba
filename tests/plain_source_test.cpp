/*
 * Checks that PlainSource.fetch fills in, for each entry of a batch, a size, whether the candidate
 * test passed, up to kHeader first bytes and a Trouble. Batch lays out entries and header buffers
 * in the fake file system's start directory. Each test then compares those fields, the order of
 * opens, or how far a stop let the fetch go.
 */
#include "prefetch/plain_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/fake_file_system.h"
#include "tests/fakes/pe_image.h"

namespace direvive {
namespace {

using testing::FakeFileSystem;

// More than 100 bytes and not ".exe": small.txt, tool.exe and the empty fifo are never read, while
// the 200-byte link passes and then fails as not a regular file.
bool anyFile(std::int64_t size, std::string_view name) { return size > 100 && !name.ends_with(".exe"); }

constexpr std::size_t kHeader = 8;

// A batch over the files of /w, as the scan asks for them.
class Batch {
 public:
  Batch(FakeFileSystem& files, const std::vector<std::string>& names) : names_(names) {
    const Start start = files.openStart();
    // The buffer is sized once before any pointer into it is taken; growing it later could move it
    // and leave every entry's header pointing at freed memory.
    headers_.resize(names.size() * kHeader);
    for (std::size_t i = 0; i < names.size(); ++i) {
      Fetch& entry = entries_.emplace_back();
      entry.directory = start.place;
      entry.name = names_[i];
      entry.header = headers_.data() + i * kHeader;
    }
  }
  std::vector<Fetch>& entries() { return entries_; }
  Fetch& operator[](std::size_t i) { return entries_[i]; }
  // Only the length the fetch recorded is read, so an unread file gives "" and a short read gives
  // just what came.
  std::string header(std::size_t i) const {
    return std::string(reinterpret_cast<const char*>(headers_.data()) + i * kHeader, entries_[i].length);
  }

 private:
  std::vector<std::string> names_;
  std::vector<unsigned char> headers_;
  std::vector<Fetch> entries_;
};

const std::atomic<bool> kGoOn{false};

// What a file is decides what is fetched of it and why it could not be:
// sizes for every file, first bytes for candidates only, the system's
// error or the tool's own reason otherwise.
TEST(PlainSource, FetchesSizesAndTheFirstBytesOfCandidates) {
  FakeFileSystem files;
  files.addFile("/w/photo.jpg", "MZabcdefghij", 30000);
  files.addFile("/w/small.txt", "MZ");
  files.addFile("/w/tool.exe", "MZ", 30000);
  files.addDirectory("/w/dir.jpg");
  files.addSpecial("/w/fifo.jpg");
  files.addFile("/w/locked.jpg", "MZ", 30000);
  files.failOpen("/w/locked.jpg");
  files.addFile("/w/broken.jpg", "MZ", 30000);
  files.failRead("/w/broken.jpg");
  files.addFile("/w/short.jpg", "MZabcdef", 30000);
  files.limitRead("/w/short.jpg", 3);
  files.addLink("/w/link.jpg", std::string(200, 'x'));
  // A size is known even when the open or read fails after it. gone.jpg was never added, so it
  // gets kSizeNothingThere and the no-such-entry error. short.jpg stops at 3 bytes, so its header
  // is "MZa".
  const struct {
    const char* name;
    std::int64_t size;
    bool candidate;
    std::string header;
    Trouble trouble;
  } cases[] = {
      {"photo.jpg", 30000, true, "MZabcdef", {}},
      {"small.txt", 2, false, "", {}},
      {"tool.exe", 30000, false, "", {}},
      {"dir.jpg", kSizeDirectory, false, "", {}},
      {"fifo.jpg", 0, false, "", {}},
      {"gone.jpg", kSizeNothingThere, false, "", {Trouble::Kind::System, FakeFileSystem::kNoSuchEntry}},
      {"locked.jpg", 30000, true, "", {Trouble::Kind::System, FakeFileSystem::kAccessDenied}},
      {"broken.jpg", 30000, true, "", {Trouble::Kind::System, FakeFileSystem::kReadError}},
      {"short.jpg", 30000, true, "MZa", {}},
      {"link.jpg", 200, true, "", {Trouble::Kind::NotRegularFile, 0}},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.emplace_back(c.name);
  Batch batch(files, names);
  PlainSource source(files, {&anyFile, kHeader, LeaseWait::Yes});
  source.fetch(batch.entries(), kGoOn);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(batch[i].size, cases[i].size) << names[i];
    EXPECT_EQ(batch[i].candidate, cases[i].candidate) << names[i];
    EXPECT_EQ(batch.header(i), cases[i].header) << names[i];
    EXPECT_EQ(batch[i].trouble.kind, cases[i].trouble.kind) << names[i];
    EXPECT_EQ(batch[i].trouble.code, cases[i].trouble.code) << names[i];
  }
  // Nothing is left open, and no more than one file is open at once.
  EXPECT_EQ(files.openFiles, 0);
  EXPECT_EQ(files.maxOpenFiles, 1);
}

// A leased file's first open only starts its lease's break: the rest of
// the batch is fetched meanwhile, and the leased files are opened again,
// waiting, after all of them. A holder that never lets go leaves the file
// unread, with its reason.
TEST(PlainSource, LeasedFilesOfABatchWaitTogetherAfterTheRest) {
  FakeFileSystem files;
  for (const char* name : {"a.jpg", "leased1.jpg", "b.jpg", "leased2.jpg", "stuck.jpg"}) {
    files.addFile(std::string("/w/") + name, "MZ", 30000);
  }
  files.lease("/w/leased1.jpg", 1);
  files.lease("/w/leased2.jpg", 1);
  files.lease("/w/stuck.jpg", 1, true);
  Batch batch(files, {"a.jpg", "leased1.jpg", "b.jpg", "leased2.jpg", "stuck.jpg"});
  PlainSource source(files, {&anyFile, kHeader, LeaseWait::No});
  source.fetch(batch.entries(), kGoOn);
  const auto at = [](const char* name) { return testing::native(std::string("/w/") + name); };
  // Every file is opened once in batch order, then each leased one again, in the same order. The
  // never-released one ends with HeldByLease.
  EXPECT_EQ(files.opened, (std::vector<std::string>{at("a.jpg"), at("leased1.jpg"), at("b.jpg"), at("leased2.jpg"),
                                                    at("stuck.jpg"), at("leased1.jpg"), at("leased2.jpg"),
                                                    at("stuck.jpg")}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(batch.header(i), "MZ") << i;
  EXPECT_EQ(batch[4].trouble.kind, Trouble::Kind::HeldByLease);
}

TEST(PlainSource, StopsBetweenFetches) {
  FakeFileSystem files;
  files.addFile("/w/a.jpg", "MZ", 30000);
  files.addFile("/w/b.jpg", "MZ", 30000);
  Batch batch(files, {"a.jpg", "b.jpg"});
  std::atomic<bool> stop{false};
  // The stop is raised during the first open, yet that file is still fetched; the second size is
  // never looked up, so the stop is checked between entries.
  files.beforeOpen = [&](std::string_view) { stop = true; };
  PlainSource source(files, {&anyFile, kHeader, LeaseWait::Yes});
  source.fetch(batch.entries(), stop);
  EXPECT_EQ(batch.header(0), "MZ");
  EXPECT_EQ(files.sizeLookups.size(), 1u);
}

}  // namespace
}  // namespace direvive

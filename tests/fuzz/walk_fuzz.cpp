// Any tree the fake file system can hold (directories at any depth, links
// up, across, fanning out and to directories above the start, listings
// that fail at the start or midway, made-up file systems, names listed
// twice): the table the walk makes, serially and with any number of
// listing threads, is the plain recursive model's, and so is the count of
// directories not listed. A tree that changes while it is walked (a
// directory swapped for a link, or for another directory, when some
// listing begins) gives the serial walk the model's table as well, and
// every walk stays below the start with nothing left open.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "table/file_table.h"
#include "tests/fakes/fake_file_system.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/walk_model.h"

namespace {

using direvive::testing::FakeFileSystem;
using direvive::testing::native;

using direvive::fuzz::Input;

void require(bool condition, const char* what) { direvive::fuzz::require(condition, "walk", what); }

struct Walked {
  std::vector<std::string> paths;
  std::int64_t unlisted;
};

Walked walk(FakeFileSystem& fake, unsigned listers) {
  direvive::testing::SharedFake shared(fake);
  direvive::WalkOptions options;
  if (listers > 0) {
    options.makeFiles = shared.factory();
    options.listers = listers;
  }
  direvive::FileTable table;
  Walked walked{{}, direvive::buildFileTable(shared.files(), shared.files().openStart(), table, options).count};
  for (direvive::FileTable::Reader reader = table.reader(); reader.next();) walked.paths.emplace_back(reader.path());
  return walked;
}

// A directory swapped when the listing of another begins.
struct Swap {
  std::string when;    // the listing that sets it off
  std::string victim;  // what is swapped
  std::string target;  // a link's target, or empty: another directory
};

// The tree the input describes, made again for each walk, since a swap
// changes it.
class Tree {
 public:
  explicit Tree(Input& in) {
    for (std::size_t i = 1; i < directories_.size(); ++i)
      ops_.push_back([d = directories_[i]](FakeFileSystem& f) { f.addDirectory(d); });
    int names = 0;
    for (int op = 0; op < 300 && !in.empty(); ++op) {
      const std::uint8_t what = in.byte();
      const std::string at = directories_[in.byte() % directories_.size()];
      const std::string name = "/n" + std::to_string(names++);
      switch (what % 12) {
        case 0:
        case 1:
          directories_.push_back(at + name);
          ops_.push_back([d = directories_.back()](FakeFileSystem& f) { f.addDirectory(d); });
          break;
        case 2:
        case 3:
          ops_.push_back([p = at + name](FakeFileSystem& f) { f.addFile(p); });
          break;
        case 4: {
          // Links to any directory: up, across, down, the root, above the start.
          const std::string& target = directories_[in.byte() % directories_.size()];
          ops_.push_back([p = at + name, t = target.empty() ? "/" : target](FakeFileSystem& f) { f.addLink(p, t); });
          break;
        }
        case 5:
          if (!at.empty()) ops_.push_back([at](FakeFileSystem& f) { f.failEnumeration(at); });
          break;
        case 6:
          if (!at.empty())
            ops_.push_back([at, n = in.byte() % 8](FakeFileSystem& f) { f.failEnumerationAfter(at, n); });
          break;
        case 7:
          if (!at.empty()) ops_.push_back([at](FakeFileSystem& f) { f.listNoEntries(at); });
          break;
        case 8:
          if (!at.empty()) ops_.push_back([at](FakeFileSystem& f) { f.markSynthesized(at); });
          break;
        case 9:
          if (!at.empty()) ops_.push_back([at](FakeFileSystem& f) { f.listTwice(at); });
          break;
        default:
          if (!swap_ && at.size() > 1) {
            const std::string& when = directories_[in.byte() % directories_.size()];
            const std::string& target = directories_[in.byte() % directories_.size()];
            swap_ = Swap{when, at, in.byte() % 2 == 0 ? (target.empty() ? "/" : target) : std::string()};
          }
          break;
      }
    }
  }

  bool changes() const { return swap_.has_value(); }

  void build(FakeFileSystem& files) const {
    for (const auto& op : ops_) op(files);
    files.currentDirectoryPath = "/s/t/w";
    if (!swap_) return;
    files.beforeListing = [&files, swap = *swap_, done = false](std::string_view path) mutable {
      std::string listing(path);
      if (!listing.empty() && listing.back() == direvive::kPathSeparator) listing.pop_back();
      if (done || listing != native(swap.when)) return;
      done = true;
      if (!files.exists(swap.victim)) return;
      files.remove(swap.victim);
      if (swap.target.empty()) {
        files.addDirectory(swap.victim);
      } else {
        files.addLink(swap.victim, swap.target);
      }
    };
  }

 private:
  // The start lies two levels below the root, so links can lead above it.
  std::vector<std::string> directories_ = {"", "/s", "/s/t", "/s/t/w", "/s/other"};
  std::vector<std::function<void(FakeFileSystem&)>> ops_;
  std::optional<Swap> swap_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const Tree tree(in);
  FakeFileSystem modelled;
  tree.build(modelled);
  direvive::testing::WalkModel model(modelled);
  const direvive::testing::ModelWalk expected = model.run();
  const unsigned listers = in.byte() % 9;
  for (unsigned count : {0u, listers}) {
    FakeFileSystem files;
    tree.build(files);
    const Walked walked = walk(files, count);
    if (count == 0 || !tree.changes()) {
      require(walked.paths == expected.paths, "table differs from the model");
      require(walked.unlisted == expected.unlisted, "directories not listed differ from the model");
    }
    const std::string start = native("/s/t/w/");
    for (const std::string& path : walked.paths) require(path.rfind(start, 0) == 0, "a path outside the start");
    require(files.openEnumerations == 0, "an enumeration was left open");
  }
  return 0;
}

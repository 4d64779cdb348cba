// Any tree the fake file system can hold (directories at any depth, links
// up, across, fanning out and to directories above the start, listings
// that fail at the start or midway): the table the walk makes, serially
// and with any number of listing threads, is the plain recursive model's,
// and so is the count of directories not listed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "table/file_table.h"
#include "tests/fakes/fake_file_system.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/walk_model.h"

namespace {

using direvive::testing::native;

using direvive::fuzz::Input;

void require(bool condition, const char* what) { direvive::fuzz::require(condition, "walk", what); }

struct Walked {
  std::vector<std::string> paths;
  std::int64_t unlisted;
};

Walked walk(direvive::testing::FakeFileSystem& fake, const std::string& start, unsigned listers) {
  std::mutex mutex;
  direvive::testing::SerializedFileSystem files(fake, mutex);
  direvive::WalkOptions options;
  if (listers > 0) {
    options.makeFiles = direvive::testing::SerializedFileSystem::factory(fake, mutex);
    options.listers = listers;
  }
  direvive::FileTable table;
  Walked walked{{}, direvive::buildFileTable(files, start, table, options)};
  for (direvive::FileTable::Reader reader = table.reader(); reader.next();) walked.paths.emplace_back(reader.path());
  return walked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  direvive::testing::FakeFileSystem files;
  // The start lies two levels below the root, so links can lead above it.
  std::vector<std::string> directories = {"", "/s", "/s/t", "/s/t/w", "/s/other"};
  for (std::size_t i = 1; i < directories.size(); ++i) files.addDirectory(directories[i]);
  int names = 0;
  for (int op = 0; op < 300 && !in.empty(); ++op) {
    const std::uint8_t what = in.byte();
    const std::string& at = directories[in.byte() % directories.size()];
    const std::string name = "/n" + std::to_string(names++);
    switch (what % 8) {
      case 0:
      case 1:
        directories.push_back(at + name);
        files.addDirectory(directories.back());
        break;
      case 2:
      case 3:
        files.addFile(at + name);
        break;
      case 4: {
        // Links to any directory: up, across, down, the root, above the start.
        const std::string& target = directories[in.byte() % directories.size()];
        files.addLink(at + name, target.empty() ? "/" : target);
        break;
      }
      case 5:
        if (!at.empty()) files.failEnumeration(at);
        break;
      case 6:
        if (!at.empty()) files.failEnumerationAfter(at, in.byte() % 8);
        break;
      default:
        if (!at.empty()) files.listNoEntries(at);
        break;
    }
  }
  const std::string start = native("/s/t/w/");
  direvive::testing::WalkModel model(files);
  const direvive::testing::ModelWalk expected = model.run(start);
  const unsigned listers = in.byte() % 9;
  for (unsigned count : {0u, listers}) {
    const Walked walked = walk(files, start, count);
    require(walked.paths == expected.paths, "table differs from the model");
    require(walked.unlisted == expected.unlisted, "directories not listed differ from the model");
  }
  require(files.openEnumerations == 0, "an enumeration was left open");
  return 0;
}

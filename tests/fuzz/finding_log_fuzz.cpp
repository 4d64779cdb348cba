// Any sequence of records, short writes and failed writes, and a run that
// ends at any point: the log file holds whole records only, in order, each
// once, except those whose own write failed and the one whose line never
// got out. Appends go through the platform's whole-or-nothing routine over
// a file whose writes take as much as the input says.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "detect/finding_log.h"
#include "platform/log_append.h"
#include "tests/fakes/fake_file_system.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using direvive::FindingKind;
using direvive::FindingLog;
using direvive::fuzz::Input;

void require(bool condition, const char* what) { direvive::fuzz::require(condition, "log", what); }

std::string record(FindingKind kind, const std::string& path) {
  return std::string(direvive::kindText(kind)) + ": " + path + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size, 0xff);
  direvive::testing::FakeFileSystem files;
  files.addDirectory("/w");
  const std::string logPath = "/w/" + std::string(direvive::kLogFileName);
  // The clean-up waits for no line here: every line is confirmed or, for
  // the run that ends mid-record, never.
  FindingLog log(files, std::chrono::milliseconds(0));

  // What the file holds as the scripted writes leave it; the fake takes an
  // append exactly when the routine says it went through whole.
  std::string file;
  std::vector<bool> appendTook;
  files.appendFails = [&](std::string_view records) {
    const std::size_t before = file.size();
    std::int64_t fileSize = static_cast<std::int64_t>(file.size());
    const bool whole = direvive::appendWholeOrNothing(
        records, fileSize,
        [&](std::string_view bytes) -> std::size_t {
          // 0-39: the write fails; 40-127: it takes part; else all of it.
          const std::uint8_t script = in.byte();
          std::size_t taken = bytes.size();
          if (script < 40)
            taken = 0;
          else if (script < 128)
            taken = 1 + (static_cast<std::size_t>(script) * 131) % bytes.size();
          file.append(bytes.substr(0, taken));
          return taken;
        },
        [&](std::int64_t to) { file.resize(static_cast<std::size_t>(to)); });
    // The scripted writes only ever append, so what lay before is intact.
    require(file.size() == before + (whole ? records.size() : 0) &&
                (!whole || file.compare(before, std::string::npos, records) == 0),
            "append neither whole nor nothing");
    require(fileSize == static_cast<std::int64_t>(file.size()), "size after the append");
    appendTook.push_back(whole);
    return !whole;
  };

  log.openFindingLog(files.openStart());
  require(log.isOpen(), "log open");
  std::vector<std::string> shown;
  bool ended = false;
  for (int index = 0; !in.empty() && !ended; ++index) {
    const std::uint8_t op = in.byte();
    const FindingKind kind = (op & 1) != 0 ? FindingKind::Dll : FindingKind::Exe;
    // Mostly short paths; some long enough to fill the buffer in a few
    // records, some longer than the buffer itself.
    std::size_t length = in.byte();
    if ((op & 0x30) == 0x30) length = length * 24;
    std::string path = "/w/" + std::to_string(index) + "/";
    path.append(length, static_cast<char>('a' + index % 26));
    switch (op >> 6) {
      case 0:
      case 1:
      case 2:
        require(log.logFinding(kind, path), "a record refused before the end");
        log.findingShown();
        shown.push_back(record(kind, path));
        break;
      default:
        if ((op & 2) != 0) {
          // The run ends while this record's line is on its way out.
          require(log.logFinding(kind, path), "a record refused before the end");
          log.endRun();
          log.findingShown();
        } else {
          log.endRun();
        }
        require(!log.logFinding(kind, path), "a record taken after the end");
        ended = true;
        break;
    }
  }
  log.closeFindingLog();
  require(!log.isOpen(), "log closed");

  // Every record shown went to exactly one append, in order, and every
  // append holds whole records: its end is a record boundary.
  std::string all;
  std::set<std::size_t> boundaries{0};
  for (const std::string& r : shown) {
    all += r;
    boundaries.insert(all.size());
  }
  std::string appended;
  std::string kept;
  for (std::size_t i = 0; i < files.appends.size(); ++i) {
    const std::string& chunk = files.appends[i];
    require(!chunk.empty(), "an empty append");
    appended += chunk;
    require(boundaries.count(appended.size()) == 1, "an append ends inside a record");
    if (appendTook[i]) kept += chunk;
  }
  require(appended == all, "records appended are not the records shown, once each, in order");
  require(files.content(logPath) == kept, "the file is not the appends that went through");
  require(file == kept, "the scripted file differs from the log");
  return 0;
}

// What only the Win32 file system can show.
#include <gtest/gtest.h>

#include <string>

#include "platform/system.h"

namespace direvive {
namespace {

// A name such as "nul" or "con" opens a device wherever it stands in a
// path: reading the console would wait for a key, so such an entry must
// never count as an open candidate.
TEST(Win32FileSystem, DeviceNamesAreNeverOpenedAsCandidates) {
  const auto files = makeSerialFileSystem();
  const std::string directory = files->currentDirectory();
  for (const char* name : {"nul", "NUL.jpg", "con", "aux", "com1"}) {
    SCOPED_TRACE(name);
    const FileHandle file = files->openForReading(directory + name);
    EXPECT_FALSE(file.valid());
    if (file.valid()) files->close(file);
  }
}

}  // namespace
}  // namespace direvive

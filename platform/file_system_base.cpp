/*
 * Makes one file system over its own new run, holding kDirectoriesHeldAlone directories.
 */
#include "platform/file_system_base.h"

#include "platform/system.h"

namespace direvive {

std::unique_ptr<FileSystem> makeSerialFileSystem() { return fileSystemsOfRun(kDirectoriesHeldAlone)(); }

}  // namespace direvive

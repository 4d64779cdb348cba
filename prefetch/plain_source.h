// The source that fetches one file after another through a file system:
// the size, then for a candidate one open, one read and the close.
#pragma once

#include <memory>
#include <vector>

#include "platform/fetch_source.h"
#include "platform/file_system.h"

namespace direvive {

class PlainSource final : public FetchSource {
 public:
  // With LeaseWait::Yes a candidate under a lease is waited for at once (a
  // run of one thread); with No it is set aside and waited for after the
  // rest of its batch, so the leases of one batch are broken side by side.
  // With a page-cache rule, what it says for each candidate. One file is
  // open at a time, whatever `mostOpen` allows, and no kernel worker is
  // asked for.
  PlainSource(FileSystem& files, const SourceOptions& options);
  PlainSource(std::unique_ptr<FileSystem> files, const SourceOptions& options);

  void fetch(std::span<Fetch> batch, const std::atomic<bool>& stop) override;

 private:
  void read(Fetch& entry, const FileOpening& opening, CacheUse use);

  std::unique_ptr<FileSystem> owned_;
  FileSystem& files_;
  const SourceOptions options_;
  struct SetAside {
    std::size_t index;
    FileStatus seen;
    CacheUse use;
  };
  std::vector<SetAside> setAside_;
};

}  // namespace direvive

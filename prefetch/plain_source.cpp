#include "prefetch/plain_source.h"

namespace direvive {

PlainSource::PlainSource(FileSystem& files, const SourceOptions& options) : files_(files), options_(options) {}

PlainSource::PlainSource(std::unique_ptr<FileSystem> files, const SourceOptions& options)
    : owned_(std::move(files)), files_(*owned_), options_(options) {}

// A leased candidate's first open started its lease's break; the rest of
// the batch goes on meanwhile, and the breaks of every leased file in it
// run at once, so the batch waits about one break time however many it
// holds.
void PlainSource::fetch(std::span<Fetch> batch, const std::atomic<bool>& stop) {
  setAside_.clear();
  for (std::size_t i = 0; i < batch.size() && !stop.load(std::memory_order_relaxed); ++i) {
    Fetch& entry = batch[i];
    if (entry.skip) continue;
    const FileStatus seen = files_.fileStatus(entry.directory, entry.name);
    entry.size = seen.size;
    entry.trouble = seen.trouble;
    entry.length = 0;
    entry.candidate = options_.filter(seen.size, entry.name);
    if (!entry.candidate) continue;
    const bool keepOut = options_.pageCache != nullptr && options_.pageCache->keepOut();
    const CacheUse use = keepOut ? CacheUse::KeepOut : CacheUse::Plain;
    const FileOpening opening = files_.openForReading(entry.directory, entry.name, seen, options_.leases);
    if (opening.trouble.kind == Trouble::Kind::HeldByLease && options_.leases == LeaseWait::No) {
      setAside_.push_back({i, seen, use});
      continue;
    }
    read(entry, opening, use);
  }
  for (const SetAside& aside : setAside_) {
    if (stop.load(std::memory_order_relaxed)) break;
    Fetch& entry = batch[aside.index];
    read(entry, files_.openForReading(entry.directory, entry.name, aside.seen, LeaseWait::Yes), aside.use);
  }
}

void PlainSource::read(Fetch& entry, const FileOpening& opening, CacheUse use) {
  if (!opening.file.valid()) {
    entry.trouble = opening.trouble;
    return;
  }
  std::int32_t error = 0;
  const std::size_t delivered = files_.readStart(opening.file, entry.header, options_.headerSize, error, use);
  files_.close(opening.file);
  if (delivered == kReadFailed) {
    entry.trouble = {Trouble::Kind::System, error};
  } else {
    entry.length = delivered;
  }
}

}  // namespace direvive

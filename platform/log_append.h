// Appending the finding log's records whole or not at all, over a file whose
// writes may take only part of what they are given (a disk filling up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace direvive {

// `write(bytes)` hands bytes to the file and answers how many it took, 0 for
// none (a failure; an interrupted write is retried inside it). `cut(size)`
// sets the file back to `size` bytes. `size` is the file's size before the
// call and, when everything was taken, after it.
template <class Write, class Cut>
bool appendWholeOrNothing(std::string_view records, std::int64_t& size, Write&& write, Cut&& cut) {
  std::int64_t reached = size;
  while (!records.empty()) {
    std::size_t taken = write(records);
    if (taken == 0) {
      // What went out of this call is cut off again, so no torn record
      // stays behind for the next append to follow.
      if (reached != size) cut(size);
      return false;
    }
    if (taken > records.size()) taken = records.size();
    reached += static_cast<std::int64_t>(taken);
    records.remove_prefix(taken);
  }
  size = reached;
  return true;
}

}  // namespace direvive

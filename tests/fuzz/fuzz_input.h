// What the fuzz targets share: the input read a byte at a time, and a
// property that must hold, which ends the run loudly when it does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace direvive::fuzz {

class Input {
 public:
  // `past`: what a byte read past the end gives.
  Input(const std::uint8_t* data, std::size_t size, std::uint8_t past = 0) : data_(data), size_(size), past_(past) {}
  bool empty() const { return at_ == size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : past_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint8_t past_;
  std::size_t at_ = 0;
};

// `what` names the target's property: "walk property broken: ...".
inline void require(bool condition, const char* target, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "%s property broken: %s\n", target, what);
    std::abort();
  }
}

}  // namespace direvive::fuzz

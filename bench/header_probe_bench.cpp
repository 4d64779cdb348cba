// What classifying a 340-byte block costs, next to the system calls that
// fetch it: the verdict must vanish beside one fstatat.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "detect/header_probe.h"
#include "platform/system.h"
#include "tests/fakes/pe_image.h"

namespace {

using direvive::HeaderBlock;
using direvive::testing::ImageKind;
using direvive::testing::Machine;

HeaderBlock randomBlock() {
  HeaderBlock block{};
  std::mt19937 random(7);
  for (unsigned char& byte : block) byte = static_cast<unsigned char>(random());
  return block;
}

HeaderBlock blockOf(const std::string& image) {
  HeaderBlock block{};
  std::memcpy(block.data(), image.data(), block.size());
  return block;
}

// "MZ" and nothing else to find: both machine searches run the full 330
// bytes, the most the verdict ever costs.
HeaderBlock signatureOnlyBlock() { return blockOf(direvive::testing::mzOnly()); }

// A PE header as linkers lay it out.
HeaderBlock peBlock(ImageKind kind, Machine machine) { return blockOf(direvive::testing::peImage(kind, machine)); }

void classify(benchmark::State& state, const HeaderBlock& block) {
  for (auto _ : state) {
    HeaderBlock copy = block;
    benchmark::DoNotOptimize(copy);
    benchmark::DoNotOptimize(direvive::classifyHeader(copy));
  }
}

void BM_ClassifyZeros(benchmark::State& state) { classify(state, HeaderBlock{}); }
void BM_ClassifyRandom(benchmark::State& state) { classify(state, randomBlock()); }
void BM_ClassifySignatureOnly(benchmark::State& state) { classify(state, signatureOnlyBlock()); }
void BM_ClassifyPe32Exe(benchmark::State& state) { classify(state, peBlock(ImageKind::Exe, Machine::I386)); }
void BM_ClassifyPe64Dll(benchmark::State& state) { classify(state, peBlock(ImageKind::Dll, Machine::X64)); }

void BM_FindBytesAbsent(benchmark::State& state) {
  const HeaderBlock block = signatureOnlyBlock();
  for (auto _ : state) {
    benchmark::DoNotOptimize(direvive::findBytes("\x4c\x01", block.data(), 330));
  }
}

// The system calls the verdict sits between, through the real platform
// layer, on one file in the temporary directory, which is where the run
// starts (the platform layer names files relative to a start it holds).
class CandidateFile {
 public:
  static constexpr const char* kName = "direvive-bench-candidate.bin";

  CandidateFile() : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    std::ofstream out(kName, std::ios::binary | std::ios::trunc);
    out << direvive::testing::peImage(ImageKind::Dll, Machine::X64);
  }
  ~CandidateFile() {
    std::remove(kName);
    std::filesystem::current_path(before_);
  }
  CandidateFile(const CandidateFile&) = delete;
  CandidateFile& operator=(const CandidateFile&) = delete;

 private:
  std::filesystem::path before_;
};

void BM_SizeLookup(benchmark::State& state) {
  const CandidateFile file;
  const auto files = direvive::makeSerialFileSystem();
  const direvive::Start start = files->openStart();
  for (auto _ : state) benchmark::DoNotOptimize(files->fileStatus(start.place, CandidateFile::kName));
}

void BM_OpenReadClose(benchmark::State& state) {
  const CandidateFile file;
  const auto files = direvive::makeSerialFileSystem();
  const direvive::Start start = files->openStart();
  const direvive::FileStatus seen = files->fileStatus(start.place, CandidateFile::kName);
  HeaderBlock block{};
  for (auto _ : state) {
    const direvive::FileOpening opening =
        files->openForReading(start.place, CandidateFile::kName, seen, direvive::LeaseWait::No);
    std::int32_t error = 0;
    benchmark::DoNotOptimize(files->readStart(opening.file, block.data(), block.size(), error, direvive::CacheUse::Plain));
    files->close(opening.file);
  }
}

}  // namespace

BENCHMARK(BM_ClassifyZeros);
BENCHMARK(BM_ClassifyRandom);
BENCHMARK(BM_ClassifySignatureOnly);
BENCHMARK(BM_ClassifyPe32Exe);
BENCHMARK(BM_ClassifyPe64Dll);
BENCHMARK(BM_FindBytesAbsent);
BENCHMARK(BM_SizeLookup);
BENCHMARK(BM_OpenReadClose);

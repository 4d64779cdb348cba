// What classifying a 340-byte block costs, next to the system calls that
// fetch it: the verdict must vanish beside one fstatat.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "detect/header_probe.h"
#include "platform/system.h"

namespace {

using direvive::HeaderBlock;

HeaderBlock randomBlock() {
  HeaderBlock block{};
  std::mt19937 random(7);
  for (unsigned char& byte : block) byte = static_cast<unsigned char>(random());
  return block;
}

// "MZ" and nothing else to find: both machine searches run the full 330
// bytes, the most the verdict ever costs.
HeaderBlock signatureOnlyBlock() {
  HeaderBlock block{};
  block[0] = 'M';
  block[1] = 'Z';
  return block;
}

// A PE header as linkers lay it out: the COFF header at 0x80, then the
// machine (i386 or x64) and, 18 bytes on, the characteristics.
HeaderBlock peBlock(const char* machine, unsigned char characteristicsHigh) {
  HeaderBlock block = signatureOnlyBlock();
  block[0x3c] = 0x80;
  std::memcpy(&block[0x80], "PE\0\0", 4);
  std::memcpy(&block[0x84], machine, 2);
  block[0x84 + 19] = characteristicsHigh;
  return block;
}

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
void BM_ClassifyPe32Exe(benchmark::State& state) { classify(state, peBlock("\x4c\x01", 0x01)); }
void BM_ClassifyPe64Dll(benchmark::State& state) { classify(state, peBlock("\x64\x86", 0x20)); }

void BM_FindBytesAbsent(benchmark::State& state) {
  const HeaderBlock block = signatureOnlyBlock();
  for (auto _ : state) {
    benchmark::DoNotOptimize(direvive::findBytes("\x4c\x01", block.data(), 330));
  }
}

// The system calls the verdict sits between, through the real platform
// layer, on one file in the temporary directory.
class CandidateFile {
 public:
  CandidateFile() : path_((std::filesystem::temp_directory_path() / "direvive-bench-candidate.bin").string()) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    const HeaderBlock block = peBlock("\x64\x86", 0x20);
    out.write(reinterpret_cast<const char*>(block.data()), block.size());
    out.seekp(30000 - 1);
    out.put('\0');
  }
  ~CandidateFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_SizeLookup(benchmark::State& state) {
  const CandidateFile file;
  const auto files = direvive::makeSerialFileSystem();
  for (auto _ : state) benchmark::DoNotOptimize(files->fileSize(file.path()));
}

void BM_OpenReadClose(benchmark::State& state) {
  const CandidateFile file;
  const auto files = direvive::makeSerialFileSystem();
  HeaderBlock block{};
  for (auto _ : state) {
    const direvive::FileHandle handle = files->openForReading(file.path());
    benchmark::DoNotOptimize(files->readStart(handle, block.data(), block.size()));
    files->close(handle);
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

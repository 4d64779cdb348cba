/*
 * Checks isCandidate against a table of sizes and paths, each row paired with the expected answer;
 * a failing row prints its size and path so it can be found.
 */
#include "detect/candidate.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace direvive {
namespace {

TEST(CandidateFilter, SizeWindowAndExtensions) {
  const struct {
    std::int64_t size;
    const char* path;
    bool candidate;
  } cases[] = {
      {20012, "/w/a.jpg", false},      {20013, "/w/a.jpg", true},       {16777215, "/w/a.jpg", true},
      {16777216, "/w/a.jpg", false},   {0, "/w/a.jpg", false},          {-1, "/w/a.jpg", false},
      {-2, "/w/a.jpg", false},         {30000, "/w/SETUP.EXE", false},  {30000, "/w/lib.Dll", false},
      {30000, "/w/x.SYS", false},      {30000, "/w/y.CPL", false},      {30000, "/w/setup.exe.bak", true},
      {30000, "/w/a.scr", true},       {30000, "/w/a.com", true},       {30000, "/w/a.ocx", true},
      {30000, "/w/a.ex", true},        {30000, "/w/noextension", true}, {30000, "exe", true},
      {30000, ".exe", false},          {30000, "/w/\xc9.EXE", false},   {30000, "/w/a.\xc5xe", true},
  };
  // The rows probe both edges of the size window (20012 out, 20013 in; 16777215 in, 16777216 out),
  // zero and negative sizes, and case-blind extensions that count only when they end the name.
  for (const auto& c : cases) EXPECT_EQ(isCandidate(c.size, c.path), c.candidate) << c.size << " " << c.path;
}

}  // namespace
}  // namespace direvive

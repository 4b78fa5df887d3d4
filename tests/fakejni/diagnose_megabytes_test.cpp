// The size in the transfer's "Copying %s (size %.2fMB) ..." message is formatted without printf;
// it must give printf's text for every size, ties to even and sizes beyond 2^53 included.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "diagnose/copy_and_remove.h"

namespace {

std::string byPrintf(int64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", double(bytes) / 1048576.0);
  return text;
}

std::string ours(int64_t bytes) {
  char text[32];
  const size_t length = tw::formatMegabytes(bytes, text);
  return std::string(text, length);
}

TEST(Megabytes, AsPrintfWritesThem) {
  const int64_t edges[] = {
      0,
      1,
      5242,
      5243,
      10485,
      10486,   // around 0.005 and 0.01
      131072,  // 0.125: a tie, to the even 0.12
      393216,  // 0.375: a tie, to the even 0.38
      1048576,
      65536,
      70000,
      200000,
      3932160,
      int64_t(1) << 30,
      4294968296,
      (int64_t(1) << 53) - 1,
      int64_t(1) << 53,
      (int64_t(1) << 53) + 1,
      std::numeric_limits<int64_t>::max(),
      -1,
      -131072,
      std::numeric_limits<int64_t>::min(),
  };
  for (const int64_t bytes : edges) EXPECT_EQ(ours(bytes), byPrintf(bytes)) << bytes;
  // Ties (the odd multiples of 128 KiB) up to 1 TiB, and sizes at random.
  for (int64_t bytes = 131072; bytes < (int64_t(1) << 40); bytes += 262144 * 1031) {
    ASSERT_EQ(ours(bytes), byPrintf(bytes)) << bytes;
  }
  std::mt19937_64 random(14);
  for (int i = 0; i < 200000; ++i) {
    const int64_t bytes = int64_t(random() >> (random() % 64));
    ASSERT_EQ(ours(bytes), byPrintf(bytes)) << bytes;
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <blake3.h>

#include <cstdio>
#include <string>

// The vendored BLAKE3 build must give the reference digest, whatever SIMD path it picks.
TEST(Blake3, EmptyInputExtendedOutput) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  uint8_t out[64];
  blake3_hasher_finalize(&h, out, sizeof out);
  std::string hex;
  for (uint8_t b : out) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  EXPECT_EQ(hex.substr(0, 16), "af1349b9f5f9a1a6");
  EXPECT_EQ(hex.substr(112), "9ca98b206c08243a");
}

/*
 * Checks the library's digest and text helpers against fixed expectations: the password digest and
 * its salt, the file size read from the tail of a file hash, and hex and base64 encoding. Error
 * cases are compared by the detail text of the JoxError thrown. Each table-driven test names the
 * failing case's input in its message.
 */
#include <gtest/gtest.h>

#include <string>

#include "joxlib/digest.hpp"
#include "joxlib/error.hpp"

using joxlib::JoxError;

namespace {

// Gives the detail of the JoxError that get_len_from_hash throws for hash, or the marker "<no
// error>" when it parses.
std::string error_of(std::string_view hash) {
  try {
    joxlib::get_len_from_hash(hash);
  } catch (const JoxError& e) {
    return e.detail;
  }
  return "<no error>";
}

// A digest part of the full 128 characters, so the cases differ only in what follows it.
const std::string kDigest(128, 'c');

}  // namespace

TEST(PasswdDigest, SaltIsFixed) {
  // The salt is eight bytes ending in a zero byte; the explicit length keeps that byte, which a
  // plain literal would drop.
  EXPECT_EQ(joxlib::kPasswdSalt, std::string_view("Jox Pwd\0", 8));
}

// Expected digests computed independently as SHA-512 of salt + name + "\0" + password.
TEST(PasswdDigest, KnownValues) {
  struct Case {
    std::string name;
    std::string password;
    std::string digest;
  } cases[] = {
      {"admin", "secret",
       "b82e0a4a9abbe9f6dffcebd00d3380f76d4473a73fb87594a463acb76dbfd4106894ddc78293f06fa3b4038f325f0cd912da18bbf6d03fb4"
       "81f7659dc67bf34f"},
      {"admin", "",
       "2fde0e6d442247476a23ebcf08538b8f8951f7871e56281b611f16022143b696214a5c074e123e7aa2b2b5bf36525c420cb6fe8bba9d6d5e"
       "30355a43661f1e19"},
      {"", "",
       "962628eb6ca213e99307449bb3789dfad95d2374dd0230a0ca3a8d7300e28b12f712fffe60ffd545b785982a9eff867adfc8c39968628f4e"
       "8c800a921ddcf4de"},
      // "bob"+"xpw" and "bo"+"bxpw" join to the same text; the zero byte between keeps them apart.
      {"bob", "xpw",
       "49d5ce69e7f8e6ac556123cffd1bdd21b5290ca485bf655dfadcccb06b3621751364cc9ff7092ce0ff7b5b317ab24b206e9600873b9f1cc9"
       "ee028e3776cedf2f"},
      {"bo", "bxpw",
       "ecc10c0aeb2c8f53eb92a908b94bf031fb2e2a475d96d3ddf7e3e7a3a69563c65e141685f3942b48e6e8f70dba35cb3e358b958bd497a661"
       "5fcc23953fa3b6f3"},
      {"\xC3\xA9", "\xC3\xBC",
       "e35deb4388455f7c90ee2bed59c68384ff5b4616f40f2721ffe61cc05ee4fd61e0840ef28ed2a6068a5ce8f4579a05ef7971cedd7d4871"
       "58cdf0bdd9a6cdb0d5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joxlib::get_passwd_digest(c.name, c.password), c.digest) << c.name << "/" << c.password;
  }
}

// After the first 128 characters the rest is read as hexadecimal. A leading '+', either letter
// case, leading zeros and the full 64-bit range are accepted; for example "1f" gives 31.
TEST(LenFromHash, SizePart) {
  struct Case {
    std::string size_part;
    uint64_t size;
  } cases[] = {
      {"+1f", 31},
      {"1F", 31},
      {"0", 0},
      {"00000000000000ff", 255},
      {"ffffffffffffffff", UINT64_MAX},
      {"FFFFFFFFFFFFFFFF", UINT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joxlib::get_len_from_hash(kDigest + c.size_part), c.size) << c.size_part;
  }
  // The digest part is never looked at.
  EXPECT_EQ(joxlib::get_len_from_hash(std::string(128, '#') + "10"), 16u);
}

// Anything other than a single leading '+', as well as spaces, non-hex letters or a 0x prefix,
// counts as an invalid digit. Seventeen hex digits overflow 64 bits, and fewer than 128 characters
// are refused before any parsing.
TEST(LenFromHash, Errors) {
  struct Case {
    std::string hash;
    std::string error;
  } cases[] = {
      {kDigest, "cannot parse integer from empty string"},
      {kDigest + "-1", "invalid digit found in string"},
      {kDigest + "+", "invalid digit found in string"},
      {kDigest + "++1", "invalid digit found in string"},
      {kDigest + " 1", "invalid digit found in string"},
      {kDigest + "1 ", "invalid digit found in string"},
      {kDigest + "1g", "invalid digit found in string"},
      {kDigest + "0x1", "invalid digit found in string"},
      {kDigest + "10000000000000000", "number too large to fit in target type"},
      {"", "file hash shorter than 128 characters"},
      {kDigest.substr(1), "file hash shorter than 128 characters"},
      // The 128th byte ends inside a character: the size part starts with a continuation byte.
      {std::string(127, 'c') + "\xC3\xA9" "1", "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    // The message shows the hash from position 120 on, where the size part is near, or nothing
    // when the hash is shorter than that.
    EXPECT_EQ(error_of(c.hash), c.error) << c.hash.substr(std::min<size_t>(c.hash.size(), 120));
  }
}

// Hex is lowercase and base64 uses the standard alphabet with '=' padding; the last case produces
// '+' and '/'.
TEST(TextForms, HexAndBase64) {
  struct Case {
    std::string bytes;
    std::string hex;
    std::string base64;
  } cases[] = {
      {"", "", ""},
      {"f", "66", "Zg=="},
      {"fo", "666f", "Zm8="},
      {"foo", "666f6f", "Zm9v"},
      {"foobar", "666f6f626172", "Zm9vYmFy"},
      {std::string("\x00\xFF\x10\xAB", 4), "00ff10ab", "AP8Qqw=="},
      {"\xFB\xFF", "fbff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joxlib::to_hex(c.bytes), c.hex);
    EXPECT_EQ(joxlib::base64_encode(c.bytes), c.base64);
  }
}

// The binary encoding of the sync plan and its base64 text.
#include "joxlib/header/sync_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "joxlib/digest.hpp"
#include "joxlib/error.hpp"

namespace {

using joxlib::SyncFile;

// Eight bytes, low byte first: 4 gives "\x04" followed by seven zero bytes. The plan encodes every
// count, id, integer and text length in this width.
std::string u64le(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// The length prefix counts bytes, so each accented letter in "//ü/ñ" adds two.
std::string text(const std::string& s) { return u64le(s.size()) + s; }

// A record of each shape the server sends: content, a deletion, a version
// with no rows, no version at all.
std::vector<SyncFile> sample_plan() {
  // Encoded order: id, two texts, optional version, optional time, then size and hash, which are
  // each an optional inside an optional. Every optional level is one tag byte, 1 or 0.
  SyncFile content{7,
                   "//a/b.txt",
                   "/w/a/b.txt",
                   3,
                   1700000000123,
                   std::optional<int64_t>(12),
                   std::optional<std::string>(std::string(128, 'f') + "c")};
  // Outer tags of size and hash are present, inner ones empty. That pair is what `is_deletion`
  // checks below.
  SyncFile deletion{
      8, "//gone.txt", "/w/gone.txt", 2, std::nullopt, std::optional<int64_t>(), std::optional<std::string>()};
  // A version with time -5, written as its two's-complement uint64_t. Size and hash are absent at
  // the outer level.
  SyncFile missing{9, "//x", "/w/x", 99, -5, std::nullopt, std::nullopt};
  // All four tags are zero. The non-ASCII paths also check the byte lengths.
  SyncFile none{10, "//ü/ñ", "C:/w/ü/ñ", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  return {content, deletion, missing, none};
}

TEST(SyncPlan, ByteLayout) {
  const std::vector<SyncFile> plan = sample_plan();
  std::string expected = u64le(4);
  // content: every tag present, the nested ones too.
  expected += u64le(7) + text("//a/b.txt") + text("/w/a/b.txt");
  // A present optional is the tag 1 followed by its value; an absent one is the single byte 0.
  expected += std::string("\1") + u64le(3) + "\1" + u64le(1700000000123);
  expected += std::string("\1\1") + u64le(12);
  expected += std::string("\1\1") + text(std::string(128, 'f') + "c");
  // deletion: size and hash present but empty.
  expected += u64le(8) + text("//gone.txt") + text("/w/gone.txt");
  // Time is absent: one zero byte and no value.
  expected += std::string("\1") + u64le(2) + std::string("\0", 1);
  expected += std::string("\1\0", 2) + std::string("\1\0", 2);
  // a version without rows: size and hash absent; a negative time.
  expected += u64le(9) + text("//x") + text("/w/x");
  expected += std::string("\1") + u64le(99) + "\1" + u64le(static_cast<uint64_t>(int64_t{-5}));
  expected += std::string("\0\0", 2);
  // no version at all.
  expected += u64le(10) + text("//ü/ñ") + text("C:/w/ü/ñ") + std::string("\0\0\0\0", 4);

  EXPECT_EQ(joxlib::encode_sync_plan(plan), expected);
  // The text form is plain base64 of the same bytes.
  EXPECT_EQ(joxlib::sync_plan_to_text(plan), joxlib::base64_encode(expected));
  // An empty plan is only its count, eight zero bytes.
  EXPECT_EQ(joxlib::encode_sync_plan({}), u64le(0));
}

TEST(SyncPlan, RoundTripsThroughText) {
  const std::vector<SyncFile> plan = sample_plan();
  EXPECT_EQ(joxlib::decode_sync_plan(joxlib::encode_sync_plan(plan)), plan);
  EXPECT_EQ(joxlib::sync_plan_from_text(joxlib::sync_plan_to_text(plan)), plan);
  EXPECT_TRUE(joxlib::sync_plan_from_text(joxlib::sync_plan_to_text({})).empty());
  // Each padding length of the base64 text: plans whose encodings differ in
  // length by one byte at a time.
  for (size_t n = 0; n < 4; ++n) {
    std::vector<SyncFile> one{
        SyncFile{1, std::string(n, 'a'), "", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
    EXPECT_EQ(joxlib::sync_plan_from_text(joxlib::sync_plan_to_text(one)), one) << n;
  }
}

TEST(SyncPlan, ContentAndDeletionTests) {
  const std::vector<SyncFile> plan = sample_plan();
  EXPECT_TRUE(plan[0].has_content());
  EXPECT_FALSE(plan[0].is_deletion());
  EXPECT_FALSE(plan[1].has_content());
  EXPECT_TRUE(plan[1].is_deletion());
  // A version without rows and a plan without a version count as neither content nor deletion.
  for (size_t i : {2u, 3u}) {
    EXPECT_FALSE(plan[i].has_content());
    EXPECT_FALSE(plan[i].is_deletion());
  }
}

TEST(SyncPlan, RefusesMalformedInput) {
  const std::string good = joxlib::encode_sync_plan(sample_plan());
  // A count of one and a record with id 1 and two empty texts, but without its four tags, so each
  // case appends its own tags.
  const std::string one_empty = u64le(1) + u64le(1) + text("") + text("");
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"empty", "", "failed to fill whole buffer"},
      {"short count", std::string(5, '\0'), "failed to fill whole buffer"},
      {"cut in the last record", good.substr(0, good.size() - 1), "failed to fill whole buffer"},
      {"count beyond the bytes", u64le(1000000000000ull) + good.substr(8), "failed to fill whole buffer"},
      {"text length beyond the bytes", u64le(1) + u64le(1) + u64le(1ull << 62) + "ab", "failed to fill whole buffer"},
      {"tag 2", one_empty + std::string("\2\0\0\0", 4), "invalid option tag 2"},
      {"inner tag 7", one_empty + std::string("\0\0\1\7", 4), "invalid option tag 7"},
      {"trailing byte", good + "x", "trailing bytes after sync plan"},
  };
  for (const Case& c : cases) {
    try {
      joxlib::decode_sync_plan(c.bytes);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const joxlib::JoxError& e) {
      EXPECT_EQ(e.detail, c.error) << c.name;
    }
  }
  // A text that is not UTF-8 fails with the decoder's own text.
  EXPECT_THROW(joxlib::decode_sync_plan(u64le(1) + u64le(1) + text("\xff") + text("") + std::string(4, '\0')),
               joxlib::JoxError);
}

// The bad texts cover a length that is not a multiple of 4, '=' followed by data, a character
// outside the alphabet, a trailing newline and a text of padding only. Each is refused with the
// same text.
TEST(SyncPlan, RefusesBadBase64) {
  const std::string good = joxlib::sync_plan_to_text(sample_plan());
  for (const std::string& bad : {std::string("AAAAAAAAAAA"), std::string("AAAA=AAAAAAA"), std::string("AAAAAAAAAA*A"),
                                 std::string("AAAAAAAAA=A="), good + "\n", std::string("====")}) {
    try {
      joxlib::sync_plan_from_text(bad);
      ADD_FAILURE() << bad << ": accepted";
    } catch (const joxlib::JoxError& e) {
      EXPECT_EQ(e.detail, "invalid base64 text") << bad;
    }
  }
}

}  // namespace

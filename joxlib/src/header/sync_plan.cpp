// The binary encoding of the sync plan (see sync_plan.hpp for the layout).
#include "joxlib/header/sync_plan.hpp"

#include <fmt/format.h>

#include <array>

#include "joxlib/digest.hpp"
#include "joxlib/error.hpp"
#include "joxlib/text.hpp"

namespace joxlib {
namespace {

// Little-endian, lowest byte first: 0x0102 becomes 02 01 followed by six zero bytes. Cursor::u64
// reverses this.
void put_u64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A negative value keeps its two's-complement bits, so -1 is written as eight 0xff bytes.
void put_i64(std::string& out, int64_t value) { put_u64(out, static_cast<uint64_t>(value)); }

// A u64 byte count followed by the raw bytes, with no terminator.
void put_text(std::string& out, std::string_view text) {
  put_u64(out, text.size());
  out.append(text);
}

// Cursor::tag refuses any byte other than 0 or 1.
void put_tag(std::string& out, bool present) { out.push_back(present ? '\1' : '\0'); }

// An absent value takes one byte and a present one nine.
void put_opt_i64(std::string& out, const std::optional<int64_t>& value) {
  put_tag(out, value.has_value());
  if (value) put_i64(out, *value);
}

// Reads the encoding front to back; every read that runs past the end throws
// the stream's end-of-data error.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  uint64_t u64() {
    const std::string_view raw = take(8);
    uint64_t value = 0;
    // Starts from byte 7 so that byte 0 ends up lowest, matching put_u64.
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(raw[static_cast<size_t>(i)]);
    return value;
  }
  int64_t i64() { return static_cast<int64_t>(u64()); }

  std::string text() {
    const uint64_t length = u64();
    // Compared while still 64-bit, before the cast to size_t, so an oversized length cannot be
    // truncated into a small one.
    if (length > bytes_.size() - pos_) throw eof_error();
    const std::string_view raw = take(static_cast<size_t>(length));
    check_utf8(raw);
    return std::string(raw);
  }

  bool tag() {
    const unsigned char byte = static_cast<unsigned char>(take(1)[0]);
    if (byte > 1) throw JoxError(fmt::format("invalid option tag {}", byte));
    return byte == 1;
  }

  std::optional<int64_t> opt_i64() {
    if (!tag()) return std::nullopt;
    return i64();
  }

  bool done() const { return pos_ == bytes_.size(); }
  size_t left() const { return bytes_.size() - pos_; }

 private:
  // pos_ never passes bytes_.size(), so this subtraction cannot wrap.
  std::string_view take(size_t n) {
    if (n > bytes_.size() - pos_) throw eof_error();
    const std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  std::string_view bytes_;
  size_t pos_ = 0;
};

// The value of a base64 character, -1 for any other byte.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict decoding of padded standard base64: whole groups of four, "=" only
// as the last one or two characters.
std::string base64_decode(std::string_view text) {
  // Decoding "TWE=" gives 19, 22, 4 and one pad, so group is 0x4D6100. Only its top two bytes,
  // 0x4D 0x61, are kept.
  const JoxError invalid("invalid base64 text");
  if (text.size() % 4 != 0) throw invalid;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      // "=" counts only in the last group and only at the third or fourth place. Elsewhere it
      // reaches base64_value, which returns -1, so "A===" is refused.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) throw invalid;  // a character after "="
      v[k] = base64_value(c);
      if (v[k] < 0) throw invalid;
    }
    const uint32_t group = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                           (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>((group >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

}  // namespace

// After the record count, each record holds id, arc_file, cli_file, version and mod_time. Size and
// hash follow, each with two tags, so an unset field stays apart from a field set to nothing.
std::string encode_sync_plan(const std::vector<SyncFile>& plan) {
  std::string out;
  put_u64(out, plan.size());
  for (const SyncFile& f : plan) {
    put_i64(out, f.id);
    put_text(out, f.arc_file);
    put_text(out, f.cli_file);
    put_opt_i64(out, f.version);
    put_opt_i64(out, f.mod_time);
    put_tag(out, f.size.has_value());
    if (f.size) put_opt_i64(out, *f.size);
    put_tag(out, f.hash.has_value());
    if (f.hash) {
      put_tag(out, f.hash->has_value());
      if (*f.hash) put_text(out, **f.hash);
    }
  }
  return out;
}

std::vector<SyncFile> decode_sync_plan(std::string_view bytes) {
  Cursor in(bytes);
  const uint64_t count = in.u64();
  std::vector<SyncFile> plan;
  // Every record takes at least 8 + 8 + 8 + 4 bytes: a count beyond what the
  // bytes can hold is refused before anything is reserved.
  if (count > in.left() / 28) throw eof_error();
  plan.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    SyncFile f;
    f.id = in.i64();
    f.arc_file = in.text();
    f.cli_file = in.text();
    f.version = in.opt_i64();
    f.mod_time = in.opt_i64();
    if (in.tag()) f.size = in.opt_i64();
    // The outer tag says the hash is set; the inner tag says whether it holds text.
    if (in.tag()) {
      if (in.tag()) {
        f.hash = std::optional<std::string>(in.text());
      } else {
        f.hash = std::optional<std::string>();
      }
    }
    plan.push_back(std::move(f));
  }
  // Refusing leftover bytes makes each accepted input decode from exactly one encoding.
  if (!in.done()) throw JoxError("trailing bytes after sync plan");
  return plan;
}

// The plan travels as base64 text of the binary encoding; sync_plan_from_text reverses both steps.
std::string sync_plan_to_text(const std::vector<SyncFile>& plan) { return base64_encode(encode_sync_plan(plan)); }

std::vector<SyncFile> sync_plan_from_text(std::string_view text) { return decode_sync_plan(base64_decode(text)); }

}  // namespace joxlib

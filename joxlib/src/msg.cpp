// Message codes and their JSON names.
#include "joxlib/msg.hpp"

#include <array>

#include "joxlib/json.hpp"

namespace joxlib {
namespace {

// Each name's position gives its code: the code is kFirst plus the index, so "Ok" at index 2 is
// 226 and "DialogWarning" at index 11 is 235.
constexpr std::array<std::string_view, 12> kNames = {
    "Close", "Debug", "Ok", "Error", "Info", "Warning", "Recv", "Send",
    "DialogOk", "DialogError", "DialogInfo", "DialogWarning",
};
constexpr uint8_t kFirst = 224;

// Reads a code name (cursor at its opening quote); an unknown name fails just
// after the string.
MsgFlags read_name(json::Reader& r) {
  const std::string_view name = r.read_key();
  if (auto flag = msg_flags_from_name(name)) return *flag;
  std::string reason = "unknown variant `";
  reason += name;
  reason += "`, expected one of ";
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (i) reason += ", ";
    reason += '`';
    reason += kNames[i];
    reason += '`';
  }
  // The reason lists every name in table order, e.g. "unknown variant `Foo`, expected one of
  // `Close`, `Debug`, …".
  r.fail(reason, r.offset());
}

}  // namespace

// A code outside 224..235 gives an index past the table (one below 224 wraps to a huge size_t), so
// at() throws std::out_of_range.
std::string_view msg_flags_name(MsgFlags flag) { return kNames.at(static_cast<uint8_t>(flag) - kFirst); }

std::optional<MsgFlags> msg_flags_from_name(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<MsgFlags>(kFirst + i);
  }
  return std::nullopt;
}

std::optional<MsgFlags> msg_flags_from_byte(uint8_t value) {
  // Only bytes 224 through 235 are codes; anything else is refused without a cast.
  if (value < kFirst || value >= kFirst + kNames.size()) return std::nullopt;
  return static_cast<MsgFlags>(value);
}

// Accepts a code either as a bare string ("Ok") or as a one-key object whose value is null
// ({"Ok":null}).
void Codec<MsgFlags>::decode(json::Reader& r, MsgFlags& v) {
  const int c = r.peek();
  if (c == '"') {
    v = read_name(r);
    return;
  }
  if (c != '{') {
    if (c < 0) r.fail("EOF while parsing a value", r.offset());
    r.fail_next("expected value");
  }
  // {"Name":null}: the object form of a code without data.
  r.open();
  if (r.peek() != '"') r.unexpected("variant identifier");
  v = read_name(r);
  r.colon();
  if (!r.read_null()) r.unexpected("unit");
  // After the null the object must close at once, so a second key is refused as "expected value".
  const int end = r.peek();
  if (end < 0) r.fail("EOF while parsing an object", r.offset());
  if (end != '}') r.fail_next("expected value");
  r.close();
}

void Codec<MsgFlags>::encode(std::string& out, MsgFlags v) { json::write_string(out, msg_flags_name(v)); }

void Codec<MsgFlags>::debug(std::string& out, MsgFlags v) { out += msg_flags_name(v); }

// For example, Ok with detail hi gives {"mf":"Ok","detail":"hi"}.
std::string encode_msg(MsgFlags mf, std::string_view detail) {
  std::string out = "{\"mf\":";
  Codec<MsgFlags>::encode(out, mf);
  out += ",\"detail\":";
  json::write_string(out, detail);
  out.push_back('}');
  return out;
}

JoxMsg decode_msg(std::string_view text) { return from_str<JoxMsg>(text); }

}  // namespace joxlib

// Message codes and the JoxMsg record that every message after the request
// carries: a one-byte code and a text (a message, or the JSON text of a
// record or list).
//
// JSON form of a JoxMsg: {"mf":"<code name>","detail":"<text>"} with no white
// space. A code is always written as its name, never as its value. Reading
// follows the record rules (keys in any order, others skipped, both required,
// a repeated key fails, the array form ["Ok","text"] accepted); a code is read
// from a string holding one of the twelve names (case-sensitive), or from an
// object whose only key is a name and whose value is null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "joxlib/record.hpp"

namespace joxlib {

enum class MsgFlags : uint8_t {
  Close = 224,
  Debug = 225,
  Ok = 226,
  Error = 227,
  Info = 228,
  Warning = 229,
  Recv = 230,
  Send = 231,
  DialogOk = 232,
  DialogError = 233,
  DialogInfo = 234,
  DialogWarning = 235,
};

// The code's name ("Ok", "DialogWarning", ...).
std::string_view msg_flags_name(MsgFlags flag);
// The code with this exact name, or none.
std::optional<MsgFlags> msg_flags_from_name(std::string_view name);
// The code with this byte value (224 to 235), or none.
std::optional<MsgFlags> msg_flags_from_byte(uint8_t value);

template <>
struct Codec<MsgFlags> {
  static constexpr bool optional = false;
  // Throws JoxError with the reader's text: "unknown variant `X`, expected one
  // of `Close`, ..." for another name, "expected value" for a number, an
  // array or null.
  static void decode(json::Reader& r, MsgFlags& v);
  static void encode(std::string& out, MsgFlags v);
  static void debug(std::string& out, MsgFlags v);
};

struct JoxMsg {
  MsgFlags mf = MsgFlags::Ok;
  std::string detail;

  static constexpr std::string_view record_name = "JoxMsg";
  static constexpr auto fields = std::tuple{
      field("mf", &JoxMsg::mf),
      field("detail", &JoxMsg::detail),
  };
};

// The compact JSON text of a message: {"mf":"Ok","detail":"..."}.
std::string encode_msg(MsgFlags mf, std::string_view detail);
// Reads a message from its JSON text. Throws JoxError with the reader's text.
JoxMsg decode_msg(std::string_view text);

}  // namespace joxlib

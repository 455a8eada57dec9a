// Message codes and the JSON forms of JoxMsg.
#include <gtest/gtest.h>

#include <string>

#include "joxlib/error.hpp"
#include "joxlib/msg.hpp"

namespace {

using joxlib::JoxMsg;
using joxlib::MsgFlags;

// Names in byte order: kNames[i] is the name of the code with byte 224 + i, so the twelve codes
// take bytes 224 to 235.
const char* const kNames[] = {"Close", "Debug", "Ok", "Error", "Info", "Warning",
                              "Recv", "Send", "DialogOk", "DialogError", "DialogInfo", "DialogWarning"};

TEST(MsgFlags, ValuesAndNames) {
  // Each of the twelve codes must round-trip three ways: from its byte, through its name, and
  // through the encoded JSON message.
  for (int i = 0; i < 12; ++i) {
    const auto byte = static_cast<uint8_t>(224 + i);
    const auto flag = joxlib::msg_flags_from_byte(byte);
    ASSERT_TRUE(flag.has_value()) << i;
    EXPECT_EQ(static_cast<uint8_t>(*flag), byte);
    EXPECT_EQ(joxlib::msg_flags_name(*flag), kNames[i]);
    EXPECT_EQ(joxlib::msg_flags_from_name(kNames[i]), flag);
    EXPECT_EQ(joxlib::to_debug(*flag), kNames[i]);

    // Every code survives the JSON form with any text.
    const std::string detail = std::string("t\"\\/\n\x01\xC3\xA9") + kNames[i];
    // The detail holds a quote, a backslash, a slash, a newline, control byte 0x01 and non-ASCII
    // UTF-8 bytes, so the encoder must escape each one and the decoder must restore it.
    const JoxMsg back = joxlib::decode_msg(joxlib::encode_msg(*flag, detail));
    EXPECT_EQ(back.mf, *flag);
    EXPECT_EQ(back.detail, detail);
  }
  // Bytes 223 and 236 fall just outside the range 224 to 235 and must be refused. Name lookup is
  // case-sensitive, so "ok" is refused.
  EXPECT_FALSE(joxlib::msg_flags_from_byte(223));
  EXPECT_FALSE(joxlib::msg_flags_from_byte(236));
  EXPECT_FALSE(joxlib::msg_flags_from_name("ok"));
}

TEST(JoxMsg, CompactJsonForm) {
  EXPECT_EQ(joxlib::encode_msg(MsgFlags::Ok, "a\"/\xC3\xA9\n\x1f"), "{\"mf\":\"Ok\",\"detail\":\"a\\\"/\xC3\xA9\\n\\u001f\"}");
  EXPECT_EQ(joxlib::to_json(JoxMsg{MsgFlags::Recv, "[1]"}), R"({"mf":"Recv","detail":"[1]"})");
  EXPECT_EQ(joxlib::to_debug(JoxMsg{MsgFlags::Warning, "w\""}), R"(JoxMsg { mf: Warning, detail: "w\"" })");
}

TEST(JoxMsg, Decoding) {
  // This suffix follows every unknown-variant error and lists the names in the same order as
  // kNames.
  const std::string one_of =
      ", expected one of `Close`, `Debug`, `Ok`, `Error`, `Info`, `Warning`, `Recv`, `Send`, `DialogOk`, "
      "`DialogError`, `DialogInfo`, `DialogWarning`";
  // Accepted forms: an object with its fields in any order and unknown fields ignored, a
  // two-element array, and mf as either a bare string or a one-key object whose value is null.
  struct {
    std::string text;
    MsgFlags mf;
    std::string detail;
    std::string error;  // empty: decodes to mf and detail
  } cases[] = {
      {R"({"detail":"x","mf":"Ok","z":[1]})", MsgFlags::Ok, "x", ""},
      {R"({"mf":"Error","detail":""})", MsgFlags::Error, "", ""},
      {R"( ["Send","t"] )", MsgFlags::Send, "t", ""},
      {R"({"mf":{"Info":null},"detail":"d"})", MsgFlags::Info, "d", ""},
      {R"({"mf":{ "DialogWarning" : null },"detail":"d"})", MsgFlags::DialogWarning, "d", ""},
      {R"({"mf":"send","detail":""})", {}, "", "unknown variant `send`" + one_of + " at line 1 column 12"},
      {R"({"mf":{"Nope":null},"detail":""})", {}, "", "unknown variant `Nope`" + one_of + " at line 1 column 13"},
      {R"({"mf":5,"detail":""})", {}, "", "expected value at line 1 column 7"},
      {R"({"mf":null,"detail":""})", {}, "", "expected value at line 1 column 7"},
      {R"({"mf":["Ok"],"detail":""})", {}, "", "expected value at line 1 column 7"},
      {R"({"mf":)", {}, "", "EOF while parsing a value at line 1 column 6"},
      {R"({"mf":{"Ok":1},"detail":""})", {}, "", "invalid type: integer `1`, expected unit at line 1 column 13"},
      {R"({"mf":{"Ok":null,"x":1},"detail":""})", {}, "", "expected value at line 1 column 17"},
      {R"({"mf":{"Ok":null)", {}, "", "EOF while parsing an object at line 1 column 16"},
      {R"({"mf":{1:null}})", {}, "", "invalid type: integer `1`, expected variant identifier at line 1 column 8"},
      {R"({"mf":"Ok"})", {}, "", "missing field `detail` at line 1 column 11"},
      {R"({"detail":"x"})", {}, "", "missing field `mf` at line 1 column 14"},
      {R"({"mf":"Ok","mf":"Ok"})", {}, "", "duplicate field `mf` at line 1 column 15"},
      {R"(["Ok"])", {}, "", "invalid length 1, expected struct JoxMsg with 2 elements at line 1 column 6"},
      {R"(["Ok","a","b"])", {}, "", "trailing characters at line 1 column 11"},
      {R"("Ok")", {}, "", "invalid type: string \"Ok\", expected struct JoxMsg at line 1 column 4"},
      {R"({"mf":"Ok","detail":1})", {}, "", "invalid type: integer `1`, expected a string at line 1 column 21"},
  };
  // When a case meant to fail decodes anyway, the check on its empty error fails. When a case
  // meant to succeed throws, the catch compares the message against "" and fails there.
  for (const auto& c : cases) {
    try {
      const JoxMsg m = joxlib::decode_msg(c.text);
      EXPECT_EQ(c.error, "") << c.text;
      EXPECT_EQ(m.mf, c.mf) << c.text;
      EXPECT_EQ(m.detail, c.detail) << c.text;
    } catch (const joxlib::JoxError& e) {
      EXPECT_EQ(e.detail, c.error) << c.text;
    }
  }
}

}  // namespace

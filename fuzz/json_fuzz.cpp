// Fuzzes the JSON reader through the records it serves: any input must either
// decode or throw JoxError with a text ending in the position suffix, and a
// decoded record must encode to a text that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "joxlib/error.hpp"
#include "joxlib/header/privilege.hpp"
#include "joxlib/header/user.hpp"
#include "joxlib/json.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/record.hpp"

namespace {

struct Inner {
  int64_t id = 0;
  std::optional<std::string> name;

  static constexpr std::string_view record_name = "Inner";
  static constexpr auto fields = std::tuple{
      joxlib::field("id", &Inner::id),
      joxlib::field("name", &Inner::name),
  };
};

struct Lists {
  std::vector<std::string> paths;
  std::vector<int64_t> nums;
  bool flag = false;
  uint64_t big = 0;
  std::vector<Inner> items;

  static constexpr std::string_view record_name = "Lists";
  static constexpr auto fields = std::tuple{
      joxlib::field("paths", &Lists::paths),
      joxlib::field("nums", &Lists::nums),
      joxlib::field("flag", &Lists::flag),
      joxlib::field("big", &Lists::big),
      joxlib::field("items", &Lists::items),
  };
};

void check_error(const joxlib::JoxError& e) {
  if (e.detail.find(" at line ") == std::string::npos) std::abort();
}

template <class T>
void round_trip(std::string_view text) {
  std::string encoded;
  try {
    encoded = joxlib::to_json(joxlib::from_str<T>(text));
  } catch (const joxlib::JoxError& e) {
    check_error(e);
    return;
  }
  joxlib::to_debug(joxlib::from_str<T>(text));
  // What the writer produced must read back to the same text.
  if (joxlib::to_json(joxlib::from_str<T>(encoded)) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<joxlib::UserHeader>(text);
  round_trip<joxlib::PrivilegeHeader>(text);
  round_trip<joxlib::JoxMsg>(text);
  round_trip<Lists>(text);

  // Any bytes written as a JSON string read back unchanged.
  std::string quoted;
  joxlib::json::write_string(quoted, text);
  std::string back;
  joxlib::json::Reader r(quoted);
  r.read_text(back);
  r.finish();
  if (back != text) std::abort();
  return 0;
}

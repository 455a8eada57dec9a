// The generic record description: every request and reply record declares its
// fields once, and one decoder, one compact encoder and one debug renderer
// serve them all.
//
// Declaring a record
// ------------------
//   struct PrivilegeHeader {
//     std::string user;
//     std::string host;
//     std::string uid;
//     int64_t id = 0;
//     std::optional<std::string> comment;
//
//     static constexpr std::string_view record_name = "PrivilegeHeader";
//     static constexpr auto fields = std::tuple{
//         joxlib::field("user", &PrivilegeHeader::user),
//         joxlib::field("host", &PrivilegeHeader::host),
//         joxlib::field("uid", &PrivilegeHeader::uid, joxlib::secret),
//         joxlib::field("id", &PrivilegeHeader::id),
//         joxlib::field("comment", &PrivilegeHeader::comment),
//     };
//   };
//
// The declaration order of `fields` is the array form's element order, the
// order of the keys in the encoded JSON and the order of the debug rendering.
// The key is the JSON key exactly. The kind of a field follows from the
// member's type:
//   std::string                    text
//   int64_t / uint64_t / bool      integers and booleans
//   std::vector<V>                 list of any kind below (texts, i64, records)
//   std::optional<V>               may be null, or a missing key in the object form
//   std::optional<std::optional<V>> twice-optional (replies): null when absent at either level
//   another record                 nested record (its own object)
//   a type with a Codec<T>         e.g. MsgFlags (joxlib/msg.hpp)
// Mark every field that holds a secret with joxlib::secret (`uid` in every
// request head, `passwd`, `new_passwd`): every debug rendering, derived or
// hand-written, shows it as "<redacted>"; the JSON encoding is unchanged.
//
// Using a record
//   auto h = joxlib::from_str<PrivilegeHeader>(text);  // throws JoxError with the reader's text
//   std::string j = joxlib::to_json(item);             // compact JSON (also for std::vector<Item>)
//   std::string d = joxlib::to_debug(h);               // PrivilegeHeader { user: "a", ... }
//
// A record whose debug rendering is written by hand defines
//   static void render_debug(std::string& out, const T& rec);
// and renders each field it shows with joxlib::debug_field(out, rec, "key"),
// which keeps the secret mask.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "joxlib/json.hpp"
#include "joxlib/text.hpp"

namespace joxlib {

// The mask that stands for a secret field's value in every debug rendering.
inline constexpr std::string_view kRedacted = "<redacted>";

struct SecretTag {};
inline constexpr SecretTag secret{};

// One field of a record: its JSON key, the member it lives in, and whether
// its value is a secret.
template <class Rec, class M>
struct Field {
  std::string_view key;
  M Rec::*member;
  bool secret = false;
};

template <class Rec, class M>
constexpr Field<Rec, M> field(std::string_view key, M Rec::*member) {
  return {key, member, false};
}
template <class Rec, class M>
constexpr Field<Rec, M> field(std::string_view key, M Rec::*member, SecretTag) {
  return {key, member, true};
}

template <class T>
concept Record = requires {
  { T::record_name } -> std::convertible_to<std::string_view>;
  T::fields;
};

// How one kind of value is read, written and rendered. Specialise it for a
// new kind (see MsgFlags in joxlib/msg.hpp); `optional` says whether the key
// may be missing in the object form.
//   static constexpr bool optional;
//   static void decode(json::Reader&, V&);
//   static void encode(std::string& out, const V&);
//   static void debug(std::string& out, const V&);
template <class V, class = void>
struct Codec;

namespace detail {

// The runtime table of a record, built once per record type from `fields`.
struct FieldOps {
  std::string_view key;
  bool optional;
  bool secret;
  void (*decode)(json::Reader&, void* rec);
  void (*encode)(std::string&, const void* rec);
  void (*debug)(std::string&, const void* rec);
};

struct RecordOps {
  std::string_view name;
  const FieldOps* fields;
  size_t count;
};

// Reads a record in the object or array form (record.cpp).
void decode_record(json::Reader& r, void* rec, const RecordOps& ops);
void encode_record(std::string& out, const void* rec, const RecordOps& ops);
void debug_record(std::string& out, const void* rec, const RecordOps& ops);
// The field named key, or nullptr.
const FieldOps* find_field(const RecordOps& ops, std::string_view key);

template <class F>
struct FieldTraits;
template <class Rec, class M>
struct FieldTraits<Field<Rec, M>> {
  using record = Rec;
  using member = M;
};

template <class T, size_t I>
using MemberOf = typename FieldTraits<std::tuple_element_t<I, std::remove_cv_t<decltype(T::fields)>>>::member;

template <class T, size_t I>
void decode_field(json::Reader& r, void* rec) {
  Codec<MemberOf<T, I>>::decode(r, static_cast<T*>(rec)->*(std::get<I>(T::fields).member));
}
template <class T, size_t I>
void encode_field(std::string& out, const void* rec) {
  Codec<MemberOf<T, I>>::encode(out, static_cast<const T*>(rec)->*(std::get<I>(T::fields).member));
}
template <class T, size_t I>
void debug_field(std::string& out, const void* rec) {
  Codec<MemberOf<T, I>>::debug(out, static_cast<const T*>(rec)->*(std::get<I>(T::fields).member));
}

template <class T, size_t... I>
constexpr auto make_field_ops(std::index_sequence<I...>) {
  static_assert(sizeof...(I) <= 64, "a record has at most 64 fields");
  return std::array<FieldOps, sizeof...(I)>{{FieldOps{
      std::get<I>(T::fields).key, Codec<MemberOf<T, I>>::optional, std::get<I>(T::fields).secret,
      &decode_field<T, I>, &encode_field<T, I>, &debug_field<T, I>}...}};
}

template <class T>
inline constexpr auto field_ops =
    make_field_ops<T>(std::make_index_sequence<std::tuple_size_v<std::remove_cv_t<decltype(T::fields)>>>{});

template <class T>
inline constexpr RecordOps record_ops{T::record_name, field_ops<T>.data(), field_ops<T>.size()};

}  // namespace detail

// ---- kinds -----------------------------------------------------------------

template <>
struct Codec<std::string> {
  static constexpr bool optional = false;
  static void decode(json::Reader& r, std::string& v) {
    v.clear();
    r.read_text(v);
  }
  static void encode(std::string& out, const std::string& v) { json::write_string(out, v); }
  static void debug(std::string& out, const std::string& v) { out += debug_quote(v); }
};

template <>
struct Codec<int64_t> {
  static constexpr bool optional = false;
  static void decode(json::Reader& r, int64_t& v) { v = r.read_i64(); }
  static void encode(std::string& out, int64_t v) { json::write_i64(out, v); }
  static void debug(std::string& out, int64_t v) { json::write_i64(out, v); }
};

template <>
struct Codec<uint64_t> {
  static constexpr bool optional = false;
  static void decode(json::Reader& r, uint64_t& v) { v = r.read_u64(); }
  static void encode(std::string& out, uint64_t v) { json::write_u64(out, v); }
  static void debug(std::string& out, uint64_t v) { json::write_u64(out, v); }
};

template <>
struct Codec<bool> {
  static constexpr bool optional = false;
  static void decode(json::Reader& r, bool& v) { v = r.read_bool(); }
  static void encode(std::string& out, bool v) { out += v ? "true" : "false"; }
  static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <class V>
struct Codec<std::vector<V>> {
  static constexpr bool optional = false;
  static void decode(json::Reader& r, std::vector<V>& v) {
    v.clear();
    if (r.peek() != '[') r.unexpected("a sequence");
    r.open();
    bool first = true;
    while (r.next_element(first)) {
      Codec<V>::decode(r, v.emplace_back());
    }
    r.close();
  }
  static void encode(std::string& out, const std::vector<V>& v) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      Codec<V>::encode(out, v[i]);
    }
    out.push_back(']');
  }
  static void debug(std::string& out, const std::vector<V>& v) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      Codec<V>::debug(out, v[i]);
    }
    out.push_back(']');
  }
};

template <class V>
struct Codec<std::optional<V>> {
  static constexpr bool optional = true;
  static void decode(json::Reader& r, std::optional<V>& v) {
    if (r.read_null()) {
      v.reset();
      return;
    }
    Codec<V>::decode(r, v.emplace());
  }
  static void encode(std::string& out, const std::optional<V>& v) {
    if (v) {
      Codec<V>::encode(out, *v);
    } else {
      out += "null";
    }
  }
  static void debug(std::string& out, const std::optional<V>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec<V>::debug(out, *v);
    out.push_back(')');
  }
};

template <Record R>
struct Codec<R> {
  static constexpr bool optional = false;
  static void decode(json::Reader& r, R& v) { detail::decode_record(r, &v, detail::record_ops<R>); }
  static void encode(std::string& out, const R& v) { detail::encode_record(out, &v, detail::record_ops<R>); }
  static void debug(std::string& out, const R& v) {
    if constexpr (requires { R::render_debug(out, v); }) {
      R::render_debug(out, v);
    } else {
      detail::debug_record(out, &v, detail::record_ops<R>);
    }
  }
};

// ---- entry points ----------------------------------------------------------

// Decodes any value with a Codec (a record, a list of texts, a list of
// records, ...) from its whole JSON text; only white space may follow. Throws
// JoxError whose detail is the reader's reason text with " at line L column C".
template <class V>
V from_json(std::string_view text) {
  json::Reader r(text);
  V value{};
  Codec<V>::decode(r, value);
  r.finish();
  return value;
}

// Decodes a record from its whole JSON text (object or array form).
template <Record T>
T from_str(std::string_view text) {
  return from_json<T>(text);
}

// The compact JSON text of a record, a list of records or any value with a Codec.
template <class V>
std::string to_json(const V& value) {
  std::string out;
  Codec<V>::encode(out, value);
  return out;
}

// The one-line debug rendering: Name { key: value, ... }, secrets masked.
template <class V>
std::string to_debug(const V& value) {
  std::string out;
  Codec<V>::debug(out, value);
  return out;
}

// For hand-written renderings: the debug rendering of one field of a record,
// "<redacted>" when the field is declared secret. Unknown keys render nothing.
template <Record T>
void debug_field(std::string& out, const T& rec, std::string_view key) {
  const detail::FieldOps* f = detail::find_field(detail::record_ops<T>, key);
  if (f == nullptr) return;
  if (f->secret) {
    out += kRedacted;
  } else {
    f->debug(out, &rec);
  }
}

namespace detail {

// One field of a record as a log line may show it (see log_view).
inline void bound_for_log(std::string& out, const std::string& in) {
  out = in.size() > kLogFieldMax ? log_text(in) : in;
}
inline void bound_for_log(std::optional<std::string>& out, const std::optional<std::string>& in) {
  if (in) bound_for_log(out.emplace(), *in);
}
inline void bound_for_log(std::vector<std::string>& out, const std::vector<std::string>& in) {
  size_t shown = 0;
  for (const std::string& item : in) {
    if (shown >= kLogFieldMax) break;
    bound_for_log(out.emplace_back(), item);
    shown += std::min(item.size(), kLogFieldMax);
  }
  if (out.size() < in.size()) out.push_back("... (" + std::to_string(in.size()) + " items)");
}
template <class V>
void bound_for_log(std::vector<V>& out, const std::vector<V>& in) {
  // Numbers and records: the first ones, as many as fit in a field's room.
  constexpr size_t kShown = kLogFieldMax / 16;
  out.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(std::min(in.size(), kShown)));
}
template <class V>
void bound_for_log(V& out, const V& in) {
  out = in;
}

}  // namespace detail

// A copy of a request record for its log line: each text field cut at
// kLogFieldMax bytes with its full length noted, each list of texts cut to
// its first kLogFieldMax bytes with its item count noted, other lists to their
// first items. The handler keeps the request itself; only the copy is logged.
template <Record T>
T log_view(const T& rec) {
  T out{};
  std::apply([&](const auto&... f) { (detail::bound_for_log(out.*(f.member), rec.*(f.member)), ...); }, T::fields);
  return out;
}

}  // namespace joxlib

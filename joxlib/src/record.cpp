// The record decoder, encoder and debug renderer behind every record type.
#include "joxlib/record.hpp"

#include <cstdint>

namespace joxlib::detail {
namespace {

std::string expected_struct(const RecordOps& ops) { return "struct " + std::string(ops.name); }

void decode_object(json::Reader& r, void* rec, const RecordOps& ops) {
  r.open();
  // Which fields received a value; a repeated key fails before its value is read.
  uint64_t seen = 0;  // records have at most 64 fields (checked where they are declared)
  bool first = true;
  while (r.next_entry(first)) {
    const std::string_view key = r.read_key();
    const FieldOps* f = find_field(ops, key);
    if (f == nullptr) {
      r.colon();
      r.skip_value();
      continue;
    }
    const size_t index = static_cast<size_t>(f - ops.fields);
    if (seen >> index & 1) {
      std::string reason = "duplicate field `";
      reason += key;
      reason += '`';
      r.peek();  // the position is after the key and the white space after it
      r.fail(reason, r.offset());
    }
    r.colon();
    f->decode(r, rec);
    seen |= uint64_t{1} << index;
  }
  r.close();
  for (size_t i = 0; i < ops.count; ++i) {
    if (!(seen >> i & 1) && !ops.fields[i].optional) {
      std::string reason = "missing field `";
      reason += ops.fields[i].key;
      reason += '`';
      r.fail(reason, r.offset());
    }
  }
}

void decode_array(json::Reader& r, void* rec, const RecordOps& ops) {
  r.open();
  bool first = true;
  for (size_t i = 0; i < ops.count; ++i) {
    if (!r.next_element(first)) {
      r.close();
      r.fail("invalid length " + std::to_string(i) + ", expected " + expected_struct(ops) + " with " +
                 std::to_string(ops.count) + " elements",
             r.offset());
    }
    ops.fields[i].decode(r, rec);
  }
  // Exactly one element per field: a comma after the last one is an excess.
  const int c = r.peek();
  if (c == ']') {
    r.close();
    return;
  }
  if (c < 0) r.fail("EOF while parsing a list", r.offset());
  if (c == ',') {
    r.bump();
    if (r.peek() == ']') r.fail_next("trailing comma");
  }
  r.fail_next("trailing characters");
}

}  // namespace

const FieldOps* find_field(const RecordOps& ops, std::string_view key) {
  for (size_t i = 0; i < ops.count; ++i) {
    if (ops.fields[i].key == key) return &ops.fields[i];
  }
  return nullptr;
}

void decode_record(json::Reader& r, void* rec, const RecordOps& ops) {
  const int c = r.peek();
  if (c == '{') {
    decode_object(r, rec, ops);
  } else if (c == '[') {
    decode_array(r, rec, ops);
  } else {
    r.unexpected(expected_struct(ops));
  }
}

void encode_record(std::string& out, const void* rec, const RecordOps& ops) {
  out.push_back('{');
  for (size_t i = 0; i < ops.count; ++i) {
    if (i) out.push_back(',');
    json::write_string(out, ops.fields[i].key);
    out.push_back(':');
    ops.fields[i].encode(out, rec);
  }
  out.push_back('}');
}

void debug_record(std::string& out, const void* rec, const RecordOps& ops) {
  out += ops.name;
  out += " {";
  for (size_t i = 0; i < ops.count; ++i) {
    out += i ? ", " : " ";
    out += ops.fields[i].key;
    out += ": ";
    if (ops.fields[i].secret) {
      out += kRedacted;
    } else {
      ops.fields[i].debug(out, rec);
    }
  }
  out += ops.count ? " }" : "}";
}

}  // namespace joxlib::detail

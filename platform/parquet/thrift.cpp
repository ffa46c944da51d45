/*
 * Reads Thrift compact-protocol data through a cursor `p_` that stops at `end_`. A fault keeps the
 * first message and moves the cursor to the end, so every later read also fails and returns a
 * default. `truncated_` marks faults where the data ran out, as opposed to bytes that were read
 * but were malformed. Field ids are sent as deltas, so `last_id_` holds the last id at each
 * nesting depth; callers pair `begin_struct` and `end_struct` around each struct's fields. The
 * skip functions step over fields of any type, recursing through lists, maps and structs up to
 * `kMaxDepth`.
 */
#include "platform/parquet/thrift.hpp"

#include <fmt/format.h>

namespace platform::parquet::thrift {

// Keeping only the first message keeps the root cause through the failures that follow; setting
// `p_ = end_` makes every later read hit its end check.
void CompactReader::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  p_ = end_;
}

// Seven bits per byte, low bits first: bytes 0x96 0x01 give 0x16 | 1 << 7 = 150. Ten bytes at
// most; a tenth that still sets bit 0x80 is "too long".
std::uint64_t CompactReader::read_varint() {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p_ >= end_) {
      // Only a first fault counts as truncation. After an earlier fault `p_` already sits at
      // `end_`, and that fault must not be relabelled as truncation.
      if (ok()) truncated_ = true;
      fail("unexpected end of Thrift data");
      return 0;
    }
    std::uint8_t byte = *p_++;
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  fail("Thrift varint is too long");
  return 0;
}

// `want2` equal to Stop means that only one type is accepted.
bool CompactReader::expect(WireType got, WireType want1, WireType want2) {
  if (!ok()) return false;
  if (got == want1 || (want2 != WireType::Stop && got == want2)) return true;
  fail(fmt::format("unexpected Thrift wire type {}", static_cast<int>(got)));
  return false;
}

void CompactReader::begin_struct() {
  if (!ok()) return;
  if (depth_ >= kMaxDepth) {
    fail("Thrift structures nest too deeply");
    return;
  }
  ++depth_;
  // Each struct's field-id deltas count from 0.
  last_id_[depth_] = 0;
}

void CompactReader::end_struct() {
  if (depth_ > 0) --depth_;
}

// Returns a Stop header when nothing more can be read, so loops over fields end. Byte 0x15 is
// delta 1 with type 5: the id is the previous id plus 1. Delta 0 means the full zigzag id follows.
FieldHeader CompactReader::field_header() {
  FieldHeader h;
  if (!ok() || depth_ == 0) return h;
  if (p_ >= end_) {
    truncated_ = true;
    fail("unexpected end of Thrift data");
    return h;
  }
  std::uint8_t byte = *p_++;
  auto type = static_cast<WireType>(byte & 0x0f);
  if (type == WireType::Stop) return h;
  if (static_cast<std::uint8_t>(type) > static_cast<std::uint8_t>(WireType::Struct)) {
    fail(fmt::format("invalid Thrift wire type {}", static_cast<int>(type)));
    return h;
  }
  int delta = byte >> 4;
  std::int64_t id;
  if (delta != 0) {
    id = static_cast<std::int64_t>(last_id_[depth_]) + delta;
  } else {
    id = read_zigzag();
  }
  if (!ok()) return {};
  if (id < -32768 || id > 32767) {
    fail("Thrift field id out of range");
    return {};
  }
  last_id_[depth_] = static_cast<std::int16_t>(id);
  h.id = static_cast<std::int16_t>(id);
  h.type = type;
  // A bool field's value is its type nibble; it is kept pending until `read_bool` or `skip` takes
  // it.
  if (type == WireType::BoolTrue || type == WireType::BoolFalse) {
    pending_bool_ = true;
    pending_bool_value_ = type == WireType::BoolTrue;
  }
  return h;
}

// The value came in the field header; no byte is read here.
bool CompactReader::read_bool(WireType type) {
  if (!expect(type, WireType::BoolTrue, WireType::BoolFalse)) return false;
  pending_bool_ = false;
  return type == WireType::BoolTrue;
}

// Inside lists a bool is its own byte, and only 1 is true.
bool CompactReader::read_list_bool() {
  if (!ok()) return false;
  if (p_ >= end_) {
    truncated_ = true;
    fail("unexpected end of Thrift data");
    return false;
  }
  return *p_++ == 1;
}

std::int32_t CompactReader::read_i32(WireType type) {
  // A Byte field is one raw signed byte, not a zigzag varint.
  if (type == WireType::Byte) {
    if (!ok()) return 0;
    if (p_ >= end_) {
      truncated_ = true;
      fail("unexpected end of Thrift data");
      return 0;
    }
    return static_cast<std::int8_t>(*p_++);
  }
  if (!expect(type, WireType::I32, WireType::I16)) return 0;
  std::int64_t v = read_zigzag();
  if (v < INT32_MIN || v > INT32_MAX) {
    fail("Thrift i32 out of range");
    return 0;
  }
  return static_cast<std::int32_t>(v);
}

std::int64_t CompactReader::read_i64(WireType type) {
  // Narrower integer types widen, so an i64 field written as i32 still reads.
  if (type == WireType::I32 || type == WireType::I16 || type == WireType::Byte) return read_i32(type);
  if (!expect(type, WireType::I64)) return 0;
  return read_zigzag();
}

// The view points into the input bytes, so it is valid only while they live. The length is checked
// against the bytes left before the cursor moves.
std::string_view CompactReader::read_binary(WireType type) {
  if (!expect(type, WireType::Binary)) return {};
  std::uint64_t len = read_varint();
  if (!ok()) return {};
  if (len > static_cast<std::uint64_t>(end_ - p_)) {
    truncated_ = true;
    fail("Thrift binary runs past the end of the data");
    return {};
  }
  std::string_view out(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
  p_ += len;
  return out;
}

ListHeader CompactReader::read_list_header(WireType type) {
  ListHeader h;
  if (!expect(type, WireType::List, WireType::Set)) return h;
  if (p_ >= end_) {
    truncated_ = true;
    fail("unexpected end of Thrift data");
    return h;
  }
  std::uint8_t byte = *p_++;
  // High nibble is the count; 15 means the real count follows as a varint. For example, 0x35 is
  // three elements of type 5.
  std::uint64_t size = byte >> 4;
  if (size == 15) size = read_varint();
  if (!ok()) return h;
  auto elem = static_cast<WireType>(byte & 0x0f);
  if (elem == WireType::Stop || static_cast<std::uint8_t>(elem) > static_cast<std::uint8_t>(WireType::Struct)) {
    // An empty list with an invalid element type is accepted and gives size 0.
    if (size == 0) return h;
    fail("invalid Thrift list element type");
    return h;
  }
  // Every element takes at least one byte, so a count beyond the bytes left
  // is a fault; this keeps callers from reserving on a forged count.
  if (size > static_cast<std::uint64_t>(end_ - p_)) {
    truncated_ = true;
    fail("Thrift list is longer than the data");
    return h;
  }
  h.element = elem;
  h.size = static_cast<std::size_t>(size);
  return h;
}

void CompactReader::skip(WireType type) {
  if (!ok()) return;
  switch (type) {
    // A bool field has no payload; clearing the pending value is all that is needed.
    case WireType::BoolTrue:
    case WireType::BoolFalse:
      pending_bool_ = false;
      return;
    case WireType::Byte:
      skip_bytes(1);
      return;
    case WireType::I16:
    case WireType::I32:
    case WireType::I64:
      read_varint();
      return;
    case WireType::Double:
      skip_bytes(8);
      return;
    case WireType::Binary:
      read_binary(type);
      return;
    case WireType::List:
    case WireType::Set:
      skip_list(type);
      return;
    case WireType::Map:
      skip_map();
      return;
    case WireType::Struct:
      skip_struct();
      return;
    case WireType::Stop:
      fail("unexpected Thrift stop");
      return;
  }
  fail("invalid Thrift wire type");
}

void CompactReader::skip_bytes(std::size_t n) {
  if (static_cast<std::size_t>(end_ - p_) < n) {
    truncated_ = true;
    fail("unexpected end of Thrift data");
    return;
  }
  p_ += n;
}

// Counts lists and maps against the same depth bound as structs, so nested containers cannot
// recurse past `kMaxDepth`.
bool CompactReader::enter_container() {
  if (depth_ >= kMaxDepth) {
    fail("Thrift structures nest too deeply");
    return false;
  }
  ++depth_;
  last_id_[depth_] = 0;
  return true;
}

// An element of a list or map: a Bool element is one byte.
void CompactReader::skip_element(WireType type) {
  if (type == WireType::BoolTrue || type == WireType::BoolFalse) {
    read_list_bool();
  } else {
    skip(type);
  }
}

void CompactReader::skip_list(WireType type) {
  // After a failed header `h.size` is 0 and the loop does nothing. If `enter_container` fails it
  // did not raise the depth, so nothing is undone.
  ListHeader h = read_list_header(type);
  if (!enter_container()) return;
  for (std::size_t i = 0; i < h.size && ok(); ++i) skip_element(h.element);
  --depth_;
}

void CompactReader::skip_map() {
  std::uint64_t size = read_varint();
  // An empty map has no key/value type byte, so it ends at the count.
  if (!ok() || size == 0) return;
  if (size > static_cast<std::uint64_t>(end_ - p_)) {
    truncated_ = true;
    fail("Thrift map is longer than the data");
    return;
  }
  // High nibble is the key type, low nibble the value type.
  std::uint8_t kv = *p_++;  // one byte at least is left: size > 0
  auto kt = static_cast<WireType>(kv >> 4);
  auto vt = static_cast<WireType>(kv & 0x0f);
  if (!enter_container()) return;
  for (std::uint64_t i = 0; i < size && ok(); ++i) {
    // Each entry is a key then a value.
    for (WireType t : {kt, vt}) {
      if (t == WireType::Stop || static_cast<std::uint8_t>(t) > static_cast<std::uint8_t>(WireType::Struct))
        fail("invalid Thrift map element type");
      else
        skip_element(t);
    }
  }
  --depth_;
}

// Skips fields until the struct's Stop byte.
void CompactReader::skip_struct() {
  begin_struct();
  while (ok()) {
    FieldHeader h = field_header();
    if (h.type == WireType::Stop) break;
    skip(h.type);
  }
  end_struct();
}

}  // namespace platform::parquet::thrift

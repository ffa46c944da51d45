// Thrift compact-protocol decoder.
//
// Parquet stores its footer and page headers as Thrift structures in the
// compact protocol. CompactReader walks one such encoding over a bounded
// byte range: every read is checked against the end of the range, nesting is
// limited, and the first fault latches an error after which every read
// returns a neutral value (zero, empty, the end of a struct). Callers decode
// what they know and finish with ok() / error().
//
// Thread-safety: a reader is a cursor over borrowed bytes; one thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::parquet::thrift {

// Wire types of the compact protocol.
enum class WireType : std::uint8_t {
  Stop = 0,
  BoolTrue = 1,
  BoolFalse = 2,
  Byte = 3,
  I16 = 4,
  I32 = 5,
  I64 = 6,
  Double = 7,
  Binary = 8,
  List = 9,
  Set = 10,
  Map = 11,
  Struct = 12,
};

struct FieldHeader {
  std::int16_t id = 0;
  WireType type = WireType::Stop;
};

struct ListHeader {
  WireType element = WireType::Stop;
  std::size_t size = 0;
};

class CompactReader {
 public:
  CompactReader(const std::uint8_t* data, std::size_t size) : p_(data), begin_(data), end_(data + size) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Whether the fault was running out of bytes (a caller holding only part
  // of the data may retry with more).
  bool truncated() const { return truncated_; }
  std::size_t position() const { return static_cast<std::size_t>(p_ - begin_); }

  // Structs: begin_struct(), then field headers until Stop, then end_struct().
  void begin_struct();
  void end_struct();
  FieldHeader field_header();

  // Values. The wire type given is the one announced by the field or list
  // header; a value of another type is a fault.
  bool read_bool(WireType type);
  std::int32_t read_i32(WireType type);
  std::int64_t read_i64(WireType type);
  std::string_view read_binary(WireType type);
  ListHeader read_list_header(WireType type);
  // A list element of type Bool is one byte.
  bool read_list_bool();

  // Skips a value of any type (nested containers included).
  void skip(WireType type);

  void fail(std::string message);

 private:
  std::uint64_t read_varint();
  std::int64_t read_zigzag() {
    std::uint64_t v = read_varint();
    return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
  }
  bool expect(WireType got, WireType want1, WireType want2 = WireType::Stop);
  void skip_bytes(std::size_t n);
  // Opens a list or map level (false, failed, when nesting is too deep).
  bool enter_container();
  void skip_element(WireType type);
  void skip_list(WireType type);
  void skip_map();
  void skip_struct();

  const std::uint8_t* p_;
  const std::uint8_t* begin_;
  const std::uint8_t* end_;
  std::string error_;
  bool truncated_ = false;
  int depth_ = 0;
  // Field-id base of each open struct (delta encoding is per struct).
  static constexpr int kMaxDepth = 32;
  std::int16_t last_id_[kMaxDepth + 1] = {};
  bool pending_bool_ = false;
  bool pending_bool_value_ = false;
};

}  // namespace platform::parquet::thrift

// The Arrow schema that Arrow-based writers store in a Parquet file's
// key-value metadata under "ARROW:schema": base64 of an Arrow IPC message
// (optionally behind the 0xFFFFFFFF continuation marker and always behind
// a 4-byte length) whose header is a Schema flatbuffer.
//
// Only what the type mapping needs is decoded: each field's name, its type
// id, the float precision, the fixed list size, whether it is dictionary
// encoded, and its children. The flatbuffer walk checks every offset
// against the buffer.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace platform::parquet::arrow {

// Arrow's Type union member ids.
enum class TypeId : std::uint8_t {
  None = 0,
  Null = 1,
  Int = 2,
  FloatingPoint = 3,
  Binary = 4,
  Utf8 = 5,
  Bool = 6,
  Decimal = 7,
  Date = 8,
  Time = 9,
  Timestamp = 10,
  Interval = 11,
  List = 12,
  Struct = 13,
  Union = 14,
  FixedSizeBinary = 15,
  FixedSizeList = 16,
  Map = 17,
  Duration = 18,
  LargeBinary = 19,
  LargeUtf8 = 20,
  LargeList = 21,
  RunEndEncoded = 22,
  BinaryView = 23,
  Utf8View = 24,
  ListView = 25,
  LargeListView = 26,
};

enum class Precision : std::int16_t { Half = 0, Single = 1, Double = 2 };

struct Field {
  std::string name;
  TypeId type = TypeId::None;
  Precision precision = Precision::Half;  // FloatingPoint only
  std::int32_t list_size = 0;             // FixedSizeList only
  bool dictionary = false;                // dictionary-encoded values
  std::vector<Field> children;
};

// Standard base64 (padding optional; whitespace not allowed).
Result<std::string> base64_decode(std::string_view text);

// Decodes the top-level fields of the schema stored in `value` (the
// metadata value, still base64).
Result<std::vector<Field>> decode_schema(std::string_view value);

}  // namespace platform::parquet::arrow

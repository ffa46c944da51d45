// Facts of the Parquet file format: the magic, the enumerations and the
// footer and page-header structures as this reader uses them.
//
// A Parquet file is "PAR1", the column chunks of each row group (each a run
// of pages: an optional dictionary page, then data pages), the FileMetaData
// footer (Thrift compact protocol), its length as a 4-byte little-endian
// number, and "PAR1" again. Only the fields the reader needs are kept; the
// decoders skip the rest.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace platform::parquet {

inline constexpr std::string_view kMagic = "PAR1";
inline constexpr std::size_t kFooterTrailerSize = 8;  // footer length + magic

enum class PhysicalType : std::int32_t {
  Boolean = 0,
  Int32 = 1,
  Int64 = 2,
  Int96 = 3,
  Float = 4,
  Double = 5,
  ByteArray = 6,
  FixedLenByteArray = 7,
};

enum class Repetition : std::int32_t { Required = 0, Optional = 1, Repeated = 2 };

// Legacy ("converted") annotations, the ones the reader looks at.
enum class ConvertedType : std::int32_t {
  Utf8 = 0,
  Map = 1,
  MapKeyValue = 2,
  List = 3,
  Enum = 4,
  Decimal = 5,
  Json = 19,
  Bson = 20,
};

// Logical-type annotation: the union's member field number.
enum class LogicalKind : std::int16_t {
  None = 0,
  String = 1,
  Map = 2,
  List = 3,
  Enum = 4,
  Decimal = 5,
  Date = 6,
  Time = 7,
  Timestamp = 8,
  Integer = 10,
  Unknown = 11,
  Json = 12,
  Bson = 13,
  Uuid = 14,
  Float16 = 15,
};

enum class Encoding : std::int32_t {
  Plain = 0,
  PlainDictionary = 2,
  Rle = 3,
  BitPacked = 4,
  DeltaBinaryPacked = 5,
  DeltaLengthByteArray = 6,
  DeltaByteArray = 7,
  RleDictionary = 8,
  ByteStreamSplit = 9,
};

enum class Codec : std::int32_t {
  Uncompressed = 0,
  Snappy = 1,
  Gzip = 2,
  Lzo = 3,
  Brotli = 4,
  Lz4 = 5,
  Zstd = 6,
  Lz4Raw = 7,
};

enum class PageType : std::int32_t { DataPage = 0, IndexPage = 1, DictionaryPage = 2, DataPageV2 = 3 };

struct SchemaElement {
  std::optional<PhysicalType> type;  // absent for groups
  std::int32_t type_length = 0;
  std::optional<Repetition> repetition;  // absent on the root
  std::string name;
  std::int32_t num_children = 0;
  std::optional<ConvertedType> converted_type;
  LogicalKind logical = LogicalKind::None;
};

struct KeyValue {
  std::string key;
  std::optional<std::string> value;
};

struct ColumnMetaData {
  PhysicalType type = PhysicalType::Boolean;
  Codec codec = Codec::Uncompressed;
  std::int64_t num_values = 0;
  std::int64_t total_compressed_size = 0;
  std::int64_t data_page_offset = 0;
  std::optional<std::int64_t> dictionary_page_offset;
};

struct ColumnChunk {
  std::optional<std::string> file_path;  // set when the chunk lives in another file
  std::optional<ColumnMetaData> meta_data;
  bool encrypted = false;
  // Where the chunk's offset index lies, when the writer wrote one.
  std::optional<std::int64_t> offset_index_offset;
  std::optional<std::int32_t> offset_index_length;
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  std::int64_t num_rows = 0;
};

struct FileMetaData {
  std::vector<SchemaElement> schema;
  std::int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  std::vector<KeyValue> key_value_metadata;
};

struct DataPageHeader {
  std::int32_t num_values = 0;
  Encoding encoding = Encoding::Plain;
  Encoding definition_level_encoding = Encoding::Rle;
  Encoding repetition_level_encoding = Encoding::Rle;
};

struct DataPageHeaderV2 {
  std::int32_t num_values = 0;
  std::int32_t num_rows = 0;
  Encoding encoding = Encoding::Plain;
  std::int32_t definition_levels_byte_length = 0;
  std::int32_t repetition_levels_byte_length = 0;
  bool is_compressed = true;
};

struct DictionaryPageHeader {
  std::int32_t num_values = 0;
  Encoding encoding = Encoding::Plain;
};

struct PageHeader {
  PageType type = PageType::DataPage;
  std::int32_t uncompressed_page_size = 0;
  std::int32_t compressed_page_size = 0;
  std::optional<DataPageHeader> data_page;
  std::optional<DataPageHeaderV2> data_page_v2;
  std::optional<DictionaryPageHeader> dictionary_page;
};

// One data page as the offset index places it.
struct PageLocation {
  std::int64_t offset = 0;
  std::int32_t compressed_page_size = 0;  // header included
  std::int64_t first_row_index = 0;
};

// Decodes the footer structure from its bytes.
Result<FileMetaData> decode_file_metadata(const std::uint8_t* data, std::size_t size);

// Decodes one page header from the front of `data`. On success `consumed`
// is the header's length. `truncated` is set when the bytes ended inside
// the header (more bytes may complete it).
Result<PageHeader> decode_page_header(const std::uint8_t* data, std::size_t size, std::size_t& consumed,
                                      bool& truncated);

// Decodes a column chunk's offset index: its page locations in file order.
Result<std::vector<PageLocation>> decode_offset_index(const std::uint8_t* data, std::size_t size);

}  // namespace platform::parquet

/*
 * Decodes Parquet footer metadata, page headers and offset indexes from Thrift compact-protocol
 * bytes into plain structs. Each per-struct reader passes a lambda to read_struct, which feeds it
 * one field header at a time; the lambda reads the fields it knows and returns false for the rest,
 * which read_struct then skips. Nested lists go through read_list, which checks the element wire
 * type before calling the element reader once per entry. One CompactReader carries the cursor and
 * error state through all nested calls. The three public decode functions turn its failure state,
 * plus some checks of their own, into a failed Result.
 */
#include "platform/parquet/format.hpp"

#include <fmt/format.h>

#include "platform/parquet/thrift.hpp"

namespace platform::parquet {
namespace {

using thrift::CompactReader;
using thrift::FieldHeader;
using thrift::WireType;

// Thrift field ids of the structures read here, as parquet.thrift numbers
// them. Fields not listed are skipped.
enum class FileMetaDataField : std::int16_t {
  kSchema = 2,
  kNumRows = 3,
  kRowGroups = 4,
  kKeyValueMetadata = 5,
  // This field is never decoded: seeing it only flags the file as encrypted, and its contents are
  // skipped.
  kEncryptionAlgorithm = 8,
};
enum class SchemaElementField : std::int16_t {
  kType = 1,
  kTypeLength = 2,
  kRepetitionType = 3,
  kName = 4,
  kNumChildren = 5,
  kConvertedType = 6,
  kLogicalType = 10,
};
enum class RowGroupField : std::int16_t { kColumns = 1, kNumRows = 3 };
enum class ColumnChunkField : std::int16_t {
  kFilePath = 1,
  kMetaData = 3,
  kOffsetIndexOffset = 4,
  kOffsetIndexLength = 5,
  // Both crypto fields only mark the chunk as encrypted; their contents are skipped.
  kCryptoMetadata = 8,
  kEncryptedColumnMetadata = 9,
};
enum class ColumnMetaDataField : std::int16_t {
  kType = 1,
  kCodec = 4,
  kNumValues = 5,
  kTotalCompressedSize = 7,
  kDataPageOffset = 9,
  kDictionaryPageOffset = 11,
};
enum class KeyValueField : std::int16_t { kKey = 1, kValue = 2 };
enum class PageHeaderField : std::int16_t {
  kType = 1,
  kUncompressedPageSize = 2,
  kCompressedPageSize = 3,
  kDataPageHeader = 5,
  kDictionaryPageHeader = 7,
  kDataPageHeaderV2 = 8,
};
enum class DataPageHeaderField : std::int16_t {
  kNumValues = 1,
  kEncoding = 2,
  kDefinitionLevelEncoding = 3,
  kRepetitionLevelEncoding = 4,
};
enum class DictionaryPageHeaderField : std::int16_t { kNumValues = 1, kEncoding = 2 };
enum class DataPageHeaderV2Field : std::int16_t {
  kNumValues = 1,
  kNumRows = 3,
  kEncoding = 4,
  kDefinitionLevelsByteLength = 5,
  kRepetitionLevelsByteLength = 6,
  kIsCompressed = 7,
};
enum class OffsetIndexField : std::int16_t { kPageLocations = 1 };
enum class PageLocationField : std::int16_t { kOffset = 1, kCompressedPageSize = 2, kFirstRowIndex = 3 };

// Calls on_field(id, header) for every field of the struct at the cursor,
// the id given as the struct's field enumeration `Id`; on_field returns
// false for fields it does not take, which are skipped.
template <typename Id, typename F>
void read_struct(CompactReader& r, F&& on_field) {
  r.begin_struct();
  // Ending the loop once the reader has failed stops a malformed buffer from producing endless
  // bogus field headers; a Stop header is the normal end of the struct.
  while (r.ok()) {
    FieldHeader h = r.field_header();
    if (h.type == WireType::Stop) break;
    // Skipping an unhandled field keeps the cursor on the next field header. An id matching no
    // enumerator is still cast to Id; it falls out of the switch, the callback returns false, and
    // the field is skipped.
    if (!on_field(static_cast<Id>(h.id), h)) r.skip(h.type);
  }
  r.end_struct();
}

// on_element must consume exactly one list element from r. An empty list is accepted whatever
// element type it declares. A non-empty list whose element type differs from want fails the
// reader, so no element is read with the wrong layout.
template <typename F>
void read_list(CompactReader& r, WireType type, WireType want, F&& on_element) {
  thrift::ListHeader lh = r.read_list_header(type);
  if (!r.ok()) return;
  if (lh.size > 0 && lh.element != want) {
    r.fail("unexpected Thrift list element type");
    return;
  }
  // The r.ok() test ends the loop at the first failure, so a large declared size over truncated
  // bytes does not repeat failing reads.
  for (std::size_t i = 0; i < lh.size && r.ok(); ++i) on_element();
}

// Builds an owned std::string from read_binary's result, so the element keeps its text after the
// input buffer is gone.
std::string read_string(CompactReader& r, WireType t) { return std::string(r.read_binary(t)); }

// The member of the LogicalType union (its field id names the kind).
LogicalKind read_logical_type(CompactReader& r) {
  LogicalKind kind = LogicalKind::None;
  read_struct<std::int16_t>(r, [&](std::int16_t id, const FieldHeader& h) {
    if (h.type != WireType::Struct) return false;
    kind = static_cast<LogicalKind>(id);
    // The callback returns true, so read_struct will not skip; the nested struct must be consumed
    // here.
    r.skip(h.type);
    return true;
  });
  return kind;
}

SchemaElement read_schema_element(CompactReader& r) {
  using F = SchemaElementField;
  SchemaElement e;
  read_struct<F>(r, [&](F id, const FieldHeader& h) {
    switch (id) {
      case F::kType:
        e.type = static_cast<PhysicalType>(r.read_i32(h.type));
        return true;
      case F::kTypeLength:
        e.type_length = r.read_i32(h.type);
        return true;
      case F::kRepetitionType:
        e.repetition = static_cast<Repetition>(r.read_i32(h.type));
        return true;
      case F::kName:
        e.name = read_string(r, h.type);
        return true;
      case F::kNumChildren:
        e.num_children = r.read_i32(h.type);
        return true;
      case F::kConvertedType:
        e.converted_type = static_cast<ConvertedType>(r.read_i32(h.type));
        return true;
      case F::kLogicalType:
        // A logical-type field with a non-struct wire type is handed back to read_struct to skip,
        // not decoded as a struct.
        if (h.type != WireType::Struct) return false;
        e.logical = read_logical_type(r);
        return true;
    }
    return false;
  });
  return e;
}

ColumnMetaData read_column_metadata(CompactReader& r) {
  using F = ColumnMetaDataField;
  ColumnMetaData m;
  read_struct<F>(r, [&](F id, const FieldHeader& h) {
    switch (id) {
      case F::kType:
        m.type = static_cast<PhysicalType>(r.read_i32(h.type));
        return true;
      case F::kCodec:
        m.codec = static_cast<Codec>(r.read_i32(h.type));
        return true;
      case F::kNumValues:
        m.num_values = r.read_i64(h.type);
        return true;
      case F::kTotalCompressedSize:
        m.total_compressed_size = r.read_i64(h.type);
        return true;
      case F::kDataPageOffset:
        m.data_page_offset = r.read_i64(h.type);
        return true;
      case F::kDictionaryPageOffset:
        m.dictionary_page_offset = r.read_i64(h.type);
        return true;
    }
    return false;
  });
  return m;
}

ColumnChunk read_column_chunk(CompactReader& r) {
  using F = ColumnChunkField;
  ColumnChunk c;
  read_struct<F>(r, [&](F id, const FieldHeader& h) {
    switch (id) {
      case F::kFilePath:
        c.file_path = read_string(r, h.type);
        return true;
      case F::kMetaData:
        // Same guard as the logical type: only a struct-typed field is read as ColumnMetaData.
        if (h.type != WireType::Struct) return false;
        c.meta_data = read_column_metadata(r);
        return true;
      case F::kOffsetIndexOffset:
        c.offset_index_offset = r.read_i64(h.type);
        return true;
      case F::kOffsetIndexLength:
        c.offset_index_length = r.read_i32(h.type);
        return true;
      case F::kCryptoMetadata:
      case F::kEncryptedColumnMetadata:
        // This flag is recorded on the chunk but not acted on here; decode_file_metadata rejects
        // only files with a file-level encryption algorithm.
        c.encrypted = true;
        return false;
    }
    return false;
  });
  return c;
}

RowGroup read_row_group(CompactReader& r) {
  using F = RowGroupField;
  RowGroup g;
  read_struct<F>(r, [&](F id, const FieldHeader& h) {
    switch (id) {
      case F::kColumns:
        // Each element is a ColumnChunk struct, appended in file order.
        read_list(r, h.type, WireType::Struct, [&] { g.columns.push_back(read_column_chunk(r)); });
        return true;
      case F::kNumRows:
        g.num_rows = r.read_i64(h.type);
        return true;
    }
    return false;
  });
  return g;
}

KeyValue read_key_value(CompactReader& r) {
  using F = KeyValueField;
  KeyValue kv;
  read_struct<F>(r, [&](F id, const FieldHeader& h) {
    switch (id) {
      case F::kKey:
        kv.key = read_string(r, h.type);
        return true;
      case F::kValue:
        kv.value = read_string(r, h.type);
        return true;
    }
    return false;
  });
  return kv;
}

DataPageHeader read_data_page_header(CompactReader& r) {
  using F = DataPageHeaderField;
  DataPageHeader d;
  read_struct<F>(r, [&](F id, const FieldHeader& h) {
    switch (id) {
      case F::kNumValues:
        d.num_values = r.read_i32(h.type);
        return true;
      case F::kEncoding:
        d.encoding = static_cast<Encoding>(r.read_i32(h.type));
        return true;
      case F::kDefinitionLevelEncoding:
        d.definition_level_encoding = static_cast<Encoding>(r.read_i32(h.type));
        return true;
      case F::kRepetitionLevelEncoding:
        d.repetition_level_encoding = static_cast<Encoding>(r.read_i32(h.type));
        return true;
    }
    return false;
  });
  return d;
}

DictionaryPageHeader read_dictionary_page_header(CompactReader& r) {
  using F = DictionaryPageHeaderField;
  DictionaryPageHeader d;
  read_struct<F>(r, [&](F id, const FieldHeader& h) {
    switch (id) {
      case F::kNumValues:
        d.num_values = r.read_i32(h.type);
        return true;
      case F::kEncoding:
        d.encoding = static_cast<Encoding>(r.read_i32(h.type));
        return true;
    }
    return false;
  });
  return d;
}

DataPageHeaderV2 read_data_page_header_v2(CompactReader& r) {
  using F = DataPageHeaderV2Field;
  DataPageHeaderV2 d;
  read_struct<F>(r, [&](F id, const FieldHeader& h) {
    switch (id) {
      case F::kNumValues:
        d.num_values = r.read_i32(h.type);
        return true;
      case F::kNumRows:
        d.num_rows = r.read_i32(h.type);
        return true;
      case F::kEncoding:
        d.encoding = static_cast<Encoding>(r.read_i32(h.type));
        return true;
      case F::kDefinitionLevelsByteLength:
        d.definition_levels_byte_length = r.read_i32(h.type);
        return true;
      case F::kRepetitionLevelsByteLength:
        d.repetition_levels_byte_length = r.read_i32(h.type);
        return true;
      case F::kIsCompressed:
        d.is_compressed = r.read_bool(h.type);
        return true;
    }
    return false;
  });
  return d;
}

// Bits of the three fields every page header must have.
constexpr unsigned kHasType = 1, kHasUncompressedSize = 2, kHasCompressedSize = 4;
// The value 7. decode_page_header requires present to equal it exactly.
constexpr unsigned kHasRequired = kHasType | kHasUncompressedSize | kHasCompressedSize;

// The page header's fields; `present` receives the kHas... bits seen.
PageHeader read_page_header(CompactReader& r, unsigned& present) {
  using F = PageHeaderField;
  PageHeader ph;
  // Reset so present reflects only the fields of this header.
  present = 0;
  read_struct<F>(r, [&](F id, const FieldHeader& h) {
    switch (id) {
      case F::kType:
        ph.type = static_cast<PageType>(r.read_i32(h.type));
        present |= kHasType;
        return true;
      case F::kUncompressedPageSize:
        ph.uncompressed_page_size = r.read_i32(h.type);
        present |= kHasUncompressedSize;
        return true;
      case F::kCompressedPageSize:
        ph.compressed_page_size = r.read_i32(h.type);
        present |= kHasCompressedSize;
        return true;
      case F::kDataPageHeader:
        // The sub-headers for data, dictionary and v2 pages are decoded only when sent as structs.
        // Fields that were never seen keep their default values in ph.
        if (h.type != WireType::Struct) return false;
        ph.data_page = read_data_page_header(r);
        return true;
      case F::kDictionaryPageHeader:
        if (h.type != WireType::Struct) return false;
        ph.dictionary_page = read_dictionary_page_header(r);
        return true;
      case F::kDataPageHeaderV2:
        if (h.type != WireType::Struct) return false;
        ph.data_page_v2 = read_data_page_header_v2(r);
        return true;
    }
    return false;
  });
  return ph;
}

PageLocation read_page_location(CompactReader& r) {
  using F = PageLocationField;
  PageLocation loc;
  read_struct<F>(r, [&](F id, const FieldHeader& h) {
    switch (id) {
      case F::kOffset:
        loc.offset = r.read_i64(h.type);
        return true;
      case F::kCompressedPageSize:
        loc.compressed_page_size = r.read_i32(h.type);
        return true;
      case F::kFirstRowIndex:
        loc.first_row_index = r.read_i64(h.type);
        return true;
    }
    return false;
  });
  return loc;
}

}  // namespace

Result<FileMetaData> decode_file_metadata(const std::uint8_t* data, std::size_t size) {
  using F = FileMetaDataField;
  CompactReader r(data, size);
  FileMetaData md;
  bool encrypted = false;
  read_struct<F>(r, [&](F id, const FieldHeader& h) {
    switch (id) {
      case F::kSchema:
        // Schema elements are appended in file order, the order their num_children counts refer
        // to.
        read_list(r, h.type, WireType::Struct, [&] { md.schema.push_back(read_schema_element(r)); });
        return true;
      case F::kNumRows:
        md.num_rows = r.read_i64(h.type);
        return true;
      case F::kRowGroups:
        read_list(r, h.type, WireType::Struct, [&] { md.row_groups.push_back(read_row_group(r)); });
        return true;
      case F::kKeyValueMetadata:
        read_list(r, h.type, WireType::Struct, [&] { md.key_value_metadata.push_back(read_key_value(r)); });
        return true;
      case F::kEncryptionAlgorithm:
        encrypted = true;
        // Returning false skips the algorithm struct, so parsing goes on and any reader error
        // still takes priority.
        return false;
    }
    return false;
  });
  // The checks run in order: reader failure first, then encryption, then an empty schema. A
  // well-formed but encrypted footer therefore gets the encryption message.
  if (!r.ok()) return fail(fmt::format("Parquet error: invalid file metadata: {}", r.error()));
  if (encrypted) return fail("Parquet error: encrypted files are not supported");
  // A file whose schema field is missing or an empty list is rejected.
  if (md.schema.empty()) return fail("Parquet error: file metadata has an empty schema");
  return md;
}

Result<PageHeader> decode_page_header(const std::uint8_t* data, std::size_t size, std::size_t& consumed,
                                      bool& truncated) {
  // size bounds the reader. The header's length is not known in advance, so the buffer may hold
  // page bytes after it.
  CompactReader r(data, size);
  unsigned present = 0;
  PageHeader ph = read_page_header(r, present);
  // truncated is copied before the error check, so it is set even when decoding fails.
  truncated = r.truncated();
  if (!r.ok()) return fail(fmt::format("invalid page header: {}", r.error()));
  // Each of the three required bits must be set. For example, type plus compressed size gives 1|4
  // = 5, which is not 7, so the header is rejected.
  if (present != kHasRequired) return fail("invalid page header: required field missing");
  if (ph.uncompressed_page_size < 0 || ph.compressed_page_size < 0)
    return fail("invalid page header: negative page size");
  // consumed is written only on success. It is the byte length of the header, the offset in data
  // at which decoding stopped.
  consumed = r.position();
  return ph;
}

Result<std::vector<PageLocation>> decode_offset_index(const std::uint8_t* data, std::size_t size) {
  CompactReader r(data, size);
  std::vector<PageLocation> pages;
  // Only page_locations is read. If that field is absent, decoding still succeeds with an empty
  // vector.
  read_struct<OffsetIndexField>(r, [&](OffsetIndexField id, const FieldHeader& h) {
    if (id != OffsetIndexField::kPageLocations) return false;
    // PageLocation entries are appended in the order they are stored.
    read_list(r, h.type, WireType::Struct, [&] { pages.push_back(read_page_location(r)); });
    return true;
  });
  if (!r.ok()) return fail(fmt::format("invalid offset index: {}", r.error()));
  return pages;
}

}  // namespace platform::parquet

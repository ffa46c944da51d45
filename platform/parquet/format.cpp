#include "platform/parquet/format.hpp"

#include <fmt/format.h>

#include "platform/parquet/thrift.hpp"

namespace platform::parquet {
namespace {

using thrift::CompactReader;
using thrift::FieldHeader;
using thrift::WireType;

// Calls on_field(header) for every field of the struct at the cursor;
// on_field returns false for fields it does not take, which are skipped.
template <typename F>
void read_struct(CompactReader& r, F&& on_field) {
  r.begin_struct();
  while (r.ok()) {
    FieldHeader h = r.field_header();
    if (h.type == WireType::Stop) break;
    if (!on_field(h)) r.skip(h.type);
  }
  r.end_struct();
}

template <typename F>
void read_list(CompactReader& r, WireType type, WireType want, F&& on_element) {
  thrift::ListHeader lh = r.read_list_header(type);
  if (!r.ok()) return;
  if (lh.size > 0 && lh.element != want) {
    r.fail("unexpected Thrift list element type");
    return;
  }
  for (std::size_t i = 0; i < lh.size && r.ok(); ++i) on_element();
}

std::string read_string(CompactReader& r, WireType t) { return std::string(r.read_binary(t)); }

LogicalKind read_logical_type(CompactReader& r) {
  LogicalKind kind = LogicalKind::None;
  read_struct(r, [&](const FieldHeader& h) {
    if (h.type != WireType::Struct) return false;
    kind = static_cast<LogicalKind>(h.id);
    r.skip(h.type);
    return true;
  });
  return kind;
}

SchemaElement read_schema_element(CompactReader& r) {
  SchemaElement e;
  read_struct(r, [&](const FieldHeader& h) {
    switch (h.id) {
      case 1:
        e.type = static_cast<PhysicalType>(r.read_i32(h.type));
        return true;
      case 2:
        e.type_length = r.read_i32(h.type);
        return true;
      case 3:
        e.repetition = static_cast<Repetition>(r.read_i32(h.type));
        return true;
      case 4:
        e.name = read_string(r, h.type);
        return true;
      case 5:
        e.num_children = r.read_i32(h.type);
        return true;
      case 6:
        e.converted_type = static_cast<ConvertedType>(r.read_i32(h.type));
        return true;
      case 10:
        if (h.type != WireType::Struct) return false;
        e.logical = read_logical_type(r);
        return true;
      default:
        return false;
    }
  });
  return e;
}

ColumnMetaData read_column_metadata(CompactReader& r) {
  ColumnMetaData m;
  read_struct(r, [&](const FieldHeader& h) {
    switch (h.id) {
      case 1:
        m.type = static_cast<PhysicalType>(r.read_i32(h.type));
        return true;
      case 3:
        read_list(r, h.type, WireType::Binary, [&] { m.path_in_schema.push_back(read_string(r, WireType::Binary)); });
        return true;
      case 4:
        m.codec = static_cast<Codec>(r.read_i32(h.type));
        return true;
      case 5:
        m.num_values = r.read_i64(h.type);
        return true;
      case 6:
        m.total_uncompressed_size = r.read_i64(h.type);
        return true;
      case 7:
        m.total_compressed_size = r.read_i64(h.type);
        return true;
      case 9:
        m.data_page_offset = r.read_i64(h.type);
        return true;
      case 11:
        m.dictionary_page_offset = r.read_i64(h.type);
        return true;
      default:
        return false;
    }
  });
  return m;
}

ColumnChunk read_column_chunk(CompactReader& r) {
  ColumnChunk c;
  read_struct(r, [&](const FieldHeader& h) {
    switch (h.id) {
      case 1:
        c.file_path = read_string(r, h.type);
        return true;
      case 3:
        if (h.type != WireType::Struct) return false;
        c.meta_data = read_column_metadata(r);
        return true;
      case 8:
      case 9:
        c.encrypted = true;
        return false;
      default:
        return false;
    }
  });
  return c;
}

RowGroup read_row_group(CompactReader& r) {
  RowGroup g;
  read_struct(r, [&](const FieldHeader& h) {
    switch (h.id) {
      case 1:
        read_list(r, h.type, WireType::Struct, [&] { g.columns.push_back(read_column_chunk(r)); });
        return true;
      case 3:
        g.num_rows = r.read_i64(h.type);
        return true;
      default:
        return false;
    }
  });
  return g;
}

KeyValue read_key_value(CompactReader& r) {
  KeyValue kv;
  read_struct(r, [&](const FieldHeader& h) {
    switch (h.id) {
      case 1:
        kv.key = read_string(r, h.type);
        return true;
      case 2:
        kv.value = read_string(r, h.type);
        return true;
      default:
        return false;
    }
  });
  return kv;
}

}  // namespace

Result<FileMetaData> decode_file_metadata(const std::uint8_t* data, std::size_t size) {
  CompactReader r(data, size);
  FileMetaData md;
  bool encrypted = false;
  read_struct(r, [&](const FieldHeader& h) {
    switch (h.id) {
      case 1:
        md.version = r.read_i32(h.type);
        return true;
      case 2:
        read_list(r, h.type, WireType::Struct, [&] { md.schema.push_back(read_schema_element(r)); });
        return true;
      case 3:
        md.num_rows = r.read_i64(h.type);
        return true;
      case 4:
        read_list(r, h.type, WireType::Struct, [&] { md.row_groups.push_back(read_row_group(r)); });
        return true;
      case 5:
        read_list(r, h.type, WireType::Struct, [&] { md.key_value_metadata.push_back(read_key_value(r)); });
        return true;
      case 6:
        md.created_by = read_string(r, h.type);
        return true;
      case 8:
        encrypted = true;
        return false;
      default:
        return false;
    }
  });
  if (!r.ok()) return fail(fmt::format("Parquet error: invalid file metadata: {}", r.error()));
  if (encrypted) return fail("Parquet error: encrypted files are not supported");
  if (md.schema.empty()) return fail("Parquet error: file metadata has an empty schema");
  return md;
}

Result<PageHeader> decode_page_header(const std::uint8_t* data, std::size_t size, std::size_t& consumed,
                                      bool& truncated) {
  CompactReader r(data, size);
  PageHeader ph;
  bool have_type = false, have_usize = false, have_csize = false;
  read_struct(r, [&](const FieldHeader& h) {
    switch (h.id) {
      case 1:
        ph.type = static_cast<PageType>(r.read_i32(h.type));
        have_type = true;
        return true;
      case 2:
        ph.uncompressed_page_size = r.read_i32(h.type);
        have_usize = true;
        return true;
      case 3:
        ph.compressed_page_size = r.read_i32(h.type);
        have_csize = true;
        return true;
      case 5: {
        if (h.type != WireType::Struct) return false;
        DataPageHeader d;
        read_struct(r, [&](const FieldHeader& f) {
          switch (f.id) {
            case 1:
              d.num_values = r.read_i32(f.type);
              return true;
            case 2:
              d.encoding = static_cast<Encoding>(r.read_i32(f.type));
              return true;
            case 3:
              d.definition_level_encoding = static_cast<Encoding>(r.read_i32(f.type));
              return true;
            case 4:
              d.repetition_level_encoding = static_cast<Encoding>(r.read_i32(f.type));
              return true;
            default:
              return false;
          }
        });
        ph.data_page = d;
        return true;
      }
      case 7: {
        if (h.type != WireType::Struct) return false;
        DictionaryPageHeader d;
        read_struct(r, [&](const FieldHeader& f) {
          switch (f.id) {
            case 1:
              d.num_values = r.read_i32(f.type);
              return true;
            case 2:
              d.encoding = static_cast<Encoding>(r.read_i32(f.type));
              return true;
            default:
              return false;
          }
        });
        ph.dictionary_page = d;
        return true;
      }
      case 8: {
        if (h.type != WireType::Struct) return false;
        DataPageHeaderV2 d;
        read_struct(r, [&](const FieldHeader& f) {
          switch (f.id) {
            case 1:
              d.num_values = r.read_i32(f.type);
              return true;
            case 2:
              d.num_nulls = r.read_i32(f.type);
              return true;
            case 3:
              d.num_rows = r.read_i32(f.type);
              return true;
            case 4:
              d.encoding = static_cast<Encoding>(r.read_i32(f.type));
              return true;
            case 5:
              d.definition_levels_byte_length = r.read_i32(f.type);
              return true;
            case 6:
              d.repetition_levels_byte_length = r.read_i32(f.type);
              return true;
            case 7:
              d.is_compressed = r.read_bool(f.type);
              return true;
            default:
              return false;
          }
        });
        ph.data_page_v2 = d;
        return true;
      }
      default:
        return false;
    }
  });
  truncated = r.truncated();
  if (!r.ok()) return fail(fmt::format("invalid page header: {}", r.error()));
  if (!have_type || !have_usize || !have_csize) return fail("invalid page header: required field missing");
  if (ph.uncompressed_page_size < 0 || ph.compressed_page_size < 0)
    return fail("invalid page header: negative page size");
  consumed = r.position();
  return ph;
}

}  // namespace platform::parquet

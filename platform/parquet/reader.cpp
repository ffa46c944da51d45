/*
 * Opens a local Parquet file by checking its magic bytes and footer, decoding the file metadata,
 * rebuilding the flat schema element list as a tree and mapping each top-level field to a type
 * and, when its values can be decoded, a leaf plan. Reading then walks the row groups in order:
 * open_group makes one ColumnCursor per decodable field, read_batch asks read_columns for rows
 * [first, end) of every field, and a column failure either shortens the batch and defers the error
 * to the damaged rows or fails the batch and moves past the rows it gives up. next_row, group_rows
 * and deferred are the state that next, read_batch and read_columns share, and init must succeed
 * before next is called.
 */
#include "platform/parquet/reader.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/parquet/arrow_schema.hpp"
#include "platform/parquet/column_chunk.hpp"
#include "platform/parquet/column_cursor.hpp"
#include "platform/parquet/row_assembler.hpp"

namespace platform::parquet {

// List kinds recurse into their child type, and a missing child prints as "?"; a FixedSizeList of
// Float32 with list_size 768 gives "FixedSizeList<Float32, 768>".
std::string DataType::to_string() const {
  switch (kind) {
    case TypeKind::Utf8:
      return "Utf8";
    case TypeKind::LargeUtf8:
      return "LargeUtf8";
    case TypeKind::Utf8View:
      return "Utf8View";
    case TypeKind::Binary:
      return "Binary";
    case TypeKind::Float32:
      return "Float32";
    case TypeKind::Float64:
      return "Float64";
    case TypeKind::Float16:
      return "Float16";
    case TypeKind::List:
      return fmt::format("List<{}>", child ? child->to_string() : "?");
    case TypeKind::LargeList:
      return fmt::format("LargeList<{}>", child ? child->to_string() : "?");
    case TypeKind::FixedSizeList:
      return fmt::format("FixedSizeList<{}, {}>", child ? child->to_string() : "?", list_size);
    case TypeKind::Other:
      return "Other";
  }
  return "Other";
}

// A linear scan that returns at the first match, so with duplicate names the lowest index wins.
std::optional<std::size_t> Schema::find(std::string_view name) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == name) return i;
  return std::nullopt;
}

namespace {

// Caps the recursion of build_node, so a deeply nested schema fails with an error instead of
// exhausting the stack.
constexpr int kMaxSchemaDepth = 64;


// ---------------------------------------------------------------------------
// Schema.

struct Node {
  // Points into the element vector passed to build_node, so it stays valid only while that vector
  // is left unchanged.
  const SchemaElement* element = nullptr;
  std::vector<Node> children;
  // Leaf columns are numbered depth-first; a primitive field has a range of exactly one column.
  std::size_t leaf_begin = 0, leaf_end = 0;  // leaf columns below
};

// Consumes elements depth-first from `idx`: each node is followed by its num_children subtrees.
// The root at depth 0 is never counted as a leaf. For root(2), a(0), b(1), c(0): a is leaf 0, b
// spans [1, 2) with c as leaf 1, and idx ends at 4.
Result<Node> build_node(const std::vector<SchemaElement>& elems, std::size_t& idx, int depth, std::size_t& leaves) {
  if (depth > kMaxSchemaDepth) return fail("Parquet error: schema nests too deeply");
  if (idx >= elems.size()) return fail("Parquet error: schema is truncated");
  Node n;
  n.element = &elems[idx++];
  n.leaf_begin = leaves;
  std::int32_t nc = n.element->num_children;
  // Each child takes at least one element, so a count above the elements left is rejected before
  // any recursion.
  if (nc < 0 || static_cast<std::size_t>(nc) > elems.size() - idx)
    return fail("Parquet error: schema element has an invalid number of children");
  // Only childless non-root nodes are leaves, and each of them must carry a physical type.
  if (nc == 0 && depth > 0) {
    if (!n.element->type) return fail(fmt::format("Parquet error: schema leaf `{}` has no type", n.element->name));
    ++leaves;
  }
  for (std::int32_t i = 0; i < nc; ++i) {
    auto c = build_node(elems, idx, depth + 1, leaves);
    if (!c) return fail(c.error());
    n.children.push_back(std::move(*c));
  }
  n.leaf_end = leaves;
  return n;
}


struct FieldPlan {
  std::optional<LeafPlan> leaf;  // absent for Other
};

bool is_optional(const SchemaElement& e) { return e.repetition == Repetition::Optional; }
bool is_repeated(const SchemaElement& e) { return e.repetition == Repetition::Repeated; }

// Hints marked as dictionary-encoded are dropped, so such fields fall back to the types the
// Parquet annotations give.
const arrow::Field* usable_hint(const arrow::Field* h) { return h && !h->dictionary ? h : nullptr; }

// Element type of a primitive node, the hint applied.
TypeKind primitive_kind(const SchemaElement& e, const arrow::Field* hint, std::size_t& width) {
  hint = usable_hint(hint);
  width = 0;
  if (!e.type) return TypeKind::Other;
  switch (*e.type) {
    case PhysicalType::ByteArray: {
      // Text means a String, Enum or Json logical type, or no logical type together with a Utf8,
      // Enum or Json converted type.
      bool text = e.logical == LogicalKind::String || e.logical == LogicalKind::Enum ||
                  e.logical == LogicalKind::Json ||
                  (e.logical == LogicalKind::None && e.converted_type &&
                   (*e.converted_type == ConvertedType::Utf8 || *e.converted_type == ConvertedType::Enum ||
                    *e.converted_type == ConvertedType::Json));
      // Binary means not text, no logical type or Bson, and no converted type or Bson; every other
      // byte-array annotation maps to Other.
      bool binary = !text && (e.logical == LogicalKind::None || e.logical == LogicalKind::Bson) &&
                    (!e.converted_type || *e.converted_type == ConvertedType::Bson);
      if (!text && !binary) return TypeKind::Other;
      // A usable hint picks the string or binary kind even across text and binary, so a text
      // column with a Binary hint is read as Binary; LargeBinary and BinaryView hints make the
      // field Other, and any other hint type keeps the Parquet-derived kind.
      if (hint) {
        switch (hint->type) {
          case arrow::TypeId::Utf8:
            return TypeKind::Utf8;
          case arrow::TypeId::LargeUtf8:
            return TypeKind::LargeUtf8;
          case arrow::TypeId::Utf8View:
            return TypeKind::Utf8View;
          case arrow::TypeId::Binary:
            return TypeKind::Binary;
          case arrow::TypeId::LargeBinary:
          case arrow::TypeId::BinaryView:
            return TypeKind::Other;
          default:
            break;
        }
      }
      return text ? TypeKind::Utf8 : TypeKind::Binary;
    }
    case PhysicalType::Float:
      // A float with any logical annotation maps to Other. `width` is set only for fixed-width
      // kinds and stays 0 for byte arrays, which read_columns relies on to count byte-array bytes.
      if (e.logical != LogicalKind::None) return TypeKind::Other;
      width = 4;
      return TypeKind::Float32;
    case PhysicalType::Double:
      if (e.logical != LogicalKind::None) return TypeKind::Other;
      width = 8;
      return TypeKind::Float64;
    case PhysicalType::FixedLenByteArray:
      // A two-byte fixed-length array is Float16 when it is annotated Float16, or when it is
      // unannotated and the hint says half-precision floating point.
      if (e.type_length == 2 &&
          (e.logical == LogicalKind::Float16 ||
           (e.logical == LogicalKind::None && !e.converted_type && hint &&
            hint->type == arrow::TypeId::FloatingPoint && hint->precision == arrow::Precision::Half))) {
        width = 2;
        return TypeKind::Float16;
      }
      return TypeKind::Other;
    default:
      return TypeKind::Other;
  }
}

std::shared_ptr<const DataType> make_type(TypeKind k) {
  auto t = std::make_shared<DataType>();
  t->kind = k;
  return t;
}

// Maps one top-level node to its type and, when decodable, its leaf plan.
DataType map_field(const Node& node, const arrow::Field* hint, FieldPlan& plan) {
  const SchemaElement& e = *node.element;
  DataType type;
  plan.leaf.reset();
  hint = usable_hint(hint);
  // The list kind comes from the hint: LargeList, or FixedSizeList when the hinted size is not
  // negative; anything else, or no hint, gives List with size 0.
  auto list_kind = [&](const arrow::Field* h, std::int32_t& size) {
    size = 0;
    if (h) {
      if (h->type == arrow::TypeId::LargeList) return TypeKind::LargeList;
      if (h->type == arrow::TypeId::FixedSizeList && h->list_size >= 0) {
        size = h->list_size;
        return TypeKind::FixedSizeList;
      }
    }
    return TypeKind::List;
  };
  // An element hint exists only when the field's hint is a list kind with exactly one child.
  auto child_hint = [](const arrow::Field* h) -> const arrow::Field* {
    if (h && (h->type == arrow::TypeId::List || h->type == arrow::TypeId::LargeList ||
              h->type == arrow::TypeId::FixedSizeList) &&
        h->children.size() == 1)
      return &h->children[0];
    return nullptr;
  };

  LeafPlan leaf;
  // A primitive field and a decodable list each have one leaf below them, so the node's first leaf
  // is the column to read.
  leaf.column = node.leaf_begin;
  if (node.children.empty()) {
    std::size_t width = 0;
    // A repeated primitive has max_rep 1 and max_def 1; since the list itself can never be null, a
    // row without values is an empty list.
    if (is_repeated(e)) {
      // A repeated primitive: a list of required values.
      TypeKind k = primitive_kind(e, child_hint(hint), width);
      std::int32_t size;
      type.kind = list_kind(hint, size);
      type.list_size = size;
      type.child = make_type(k);
      // An undecodable element still reports the list shape in the type, but no leaf plan is set,
      // so the field is not decoded.
      if (k == TypeKind::Other) return type;
      leaf.is_list = true;
      leaf.list_nullable = false;
      leaf.list_def = 0;
      leaf.slot_def = 1;
      leaf.max_def = 1;
      leaf.max_rep = 1;
      leaf.value_kind = k;
    } else {
      TypeKind k = primitive_kind(e, hint, width);
      type.kind = k;
      if (k == TypeKind::Other) return type;
      leaf.max_def = is_optional(e) ? 1 : 0;
      leaf.value_kind = k;
    }
    leaf.physical = *e.type;
    leaf.width = width;
    plan.leaf = leaf;
    return type;
  }

  bool annotated_list = e.logical == LogicalKind::List || (e.converted_type && *e.converted_type == ConvertedType::List);
  // Only a non-repeated, LIST-annotated group whose single child is repeated is decoded;
  // everything else keeps the Other type.
  if (!annotated_list || is_repeated(e) || node.children.size() != 1 || !is_repeated(*node.children[0].element))
    return type;  // structs, maps and unusual shapes
  const Node& rep = node.children[0];
  const Node* elem = nullptr;
  // Definition levels add up along the path: an optional list with an optional three-level element
  // gives list_def 1, slot_def 2 and max_def 3.
  int list_def = is_optional(e) ? 1 : 0;
  int value_def;
  if (rep.children.empty()) {
    elem = &rep;  // two-level form: the repeated field is the element
    // In the two-level form the repeated node holds the values itself, so a present value lies one
    // level above the list.
    value_def = list_def + 1;
  } else {
    const std::string& rn = rep.element->name;
    if (rep.children.size() != 1 || rn == "array" || rn == e.name + "_tuple") return type;  // list of structs
    elem = &rep.children[0];
    if (!elem->children.empty() || is_repeated(*elem->element)) return type;  // nested lists
    value_def = list_def + 1 + (is_optional(*elem->element) ? 1 : 0);
  }
  std::size_t width = 0;
  TypeKind k = primitive_kind(*elem->element, child_hint(hint), width);
  std::int32_t size;
  type.kind = list_kind(hint, size);
  type.list_size = size;
  type.child = make_type(k);
  if (k == TypeKind::Other) return type;
  leaf.is_list = true;
  leaf.list_nullable = is_optional(e);
  leaf.list_def = list_def;
  leaf.slot_def = list_def + 1;
  leaf.max_def = value_def;
  leaf.max_rep = 1;
  leaf.value_kind = k;
  leaf.physical = *elem->element->type;
  leaf.width = width;
  plan.leaf = leaf;
  return type;
}

// Rows a failed batch gives up: [first, resume) of the row group.
struct LostRows {
  std::int64_t first = 0;
  std::int64_t resume = 0;
  Error error;
};

}  // namespace

// ---------------------------------------------------------------------------
// The reader.

struct ParquetReader::Impl {
  std::unique_ptr<File> file;
  FileMetaData metadata;
  Schema schema;
  std::vector<FieldPlan> plans;
  ReaderOptions options;
  std::uint64_t data_end = 0;  // column chunks lie before the footer

  // Per row group, per leaf column (decodable ones only).
  std::vector<std::vector<ChunkInfo>> chunks;

  // The row group being read.
  std::size_t row_group = 0;
  bool group_open = false;
  std::int64_t group_rows = 0;
  std::int64_t next_row = 0;         // first row of the next batch
  std::optional<LostRows> deferred;  // a failure past the next batch's first row
  PageBudget page_budget;                               // of every cursor below
  std::vector<std::unique_ptr<ColumnCursor>> cursors;  // per field, null for Other
  std::vector<Array> spare;                            // buffers of a returned batch

  Result<void> init();
  std::optional<Result<RecordBatch>> next();

 private:
  Result<void> open_group();
  void close_group();
  Result<RecordBatch> read_batch();
  std::optional<LostRows> read_columns(std::int64_t first, std::int64_t& end, RecordBatch& batch);
  LostRows lost_in(std::size_t field, const Error& error, std::int64_t first, std::int64_t end) const;
  Result<void> finish_column(std::size_t field, Array& a, std::size_t rows) const;
};

// Builds the schema tree and requires it to consume every element, reads the Arrow schema hints,
// maps each top-level field, and then locates the column chunks of every row group against
// data_end.
Result<void> ParquetReader::Impl::init() {
  std::size_t idx = 0, leaves = 0;
  auto root = build_node(metadata.schema, idx, 0, leaves);
  if (!root) return fail(root.error());
  if (idx != metadata.schema.size()) return fail("Parquet error: schema has elements outside its root");

  std::vector<arrow::Field> hints;
  for (const auto& kv : metadata.key_value_metadata) {
    if (kv.key == "ARROW:schema" && kv.value) {
      // An undecodable Arrow schema is ignored: the Parquet schema alone
      // still describes the data.
      if (auto h = arrow::decode_schema(*kv.value)) hints = std::move(*h);
      break;
    }
  }
  // Hints are used only when their count equals the number of top-level fields, and each one only
  // when its name matches the field at the same position.
  bool use_hints = hints.size() == root->children.size();
  for (std::size_t i = 0; i < root->children.size(); ++i) {
    const Node& n = root->children[i];
    const arrow::Field* hint = use_hints && hints[i].name == n.element->name ? &hints[i] : nullptr;
    FieldPlan plan;
    Field f;
    f.name = n.element->name;
    // Both optional and repeated fields count as nullable.
    f.nullable = n.element->repetition != Repetition::Required;
    f.type = map_field(n, hint, plan);
    schema.fields.push_back(std::move(f));
    plans.push_back(std::move(plan));
  }

  if (metadata.num_rows < 0) return fail("Parquet error: negative row count");
  for (std::size_t g = 0; g < metadata.row_groups.size(); ++g) {
    auto c = locate_chunks(metadata.row_groups[g], g, leaves, data_end);
    if (!c) return fail(c.error());
    chunks.push_back(std::move(*c));
  }
  return {};
}

// Row groups with zero rows are skipped without being opened. A failed open_group still closes the
// group, which advances row_group, so the next call goes on with the following group.
std::optional<Result<RecordBatch>> ParquetReader::Impl::next() {
  while (row_group < metadata.row_groups.size()) {
    if (!group_open) {
      if (metadata.row_groups[row_group].num_rows == 0) {
        ++row_group;
        continue;
      }
      if (auto r = open_group(); !r) {
        close_group();
        return Result<RecordBatch>(fail(r.error()));
      }
    }
    if (next_row >= group_rows) {
      close_group();
      continue;
    }
    if (deferred && next_row >= deferred->first) {
      // Moves to the deferred failure's resume row, but always at least one row forward, so every
      // call makes progress.
      next_row = std::max(deferred->resume, next_row + 1);
      Error e = std::move(deferred->error);
      deferred.reset();
      return Result<RecordBatch>(fail(std::move(e)));
    }
    return read_batch();
  }
  return std::nullopt;
}

// A cursor for every decodable field of the current row group; fails when
// a chunk cannot be read at all (the group is then given up).
Result<void> ParquetReader::Impl::open_group() {
  const RowGroup& rg = metadata.row_groups[row_group];
  cursors.clear();
  cursors.resize(plans.size());
  for (std::size_t f = 0; f < plans.size(); ++f) {
    if (!plans[f].leaf) continue;
    const LeafPlan& lp = *plans[f].leaf;
    // Columns of a row group are indexed by leaf column, which is why the plan's leaf number
    // selects the chunk.
    const ColumnChunk& cc = rg.columns[lp.column];
    // Chunks stored in another file, encrypted chunks, chunks without metadata and chunks whose
    // physical type differs from the schema fail the whole group.
    if (cc.file_path || cc.encrypted || !cc.meta_data) return fail("column chunk data is not in this file");
    if (cc.meta_data->type != lp.physical) return fail("column chunk type differs from the schema");
    cursors[f] = std::make_unique<ColumnCursor>(*file, chunks[row_group][lp.column], lp, page_budget);
  }
  group_open = true;
  group_rows = rg.num_rows;
  next_row = 0;
  deferred.reset();
  return {};
}

// Advancing row_group here is what lets both the end of a group and a failed open move on to the
// next group.
void ParquetReader::Impl::close_group() {
  cursors.clear();
  deferred.reset();
  group_open = false;
  ++row_group;
}

// The batch that starts at next_row: at most batch_size rows, ending before
// a deferred failure. When a column fails, the rows before its damaged page
// are read as a shorter batch and the failure is deferred to them; else the
// batch fails and the group goes on after the rows the failure gives up.
Result<RecordBatch> ParquetReader::Impl::read_batch() {
  const std::int64_t first = next_row;
  // With batch_size 1024, group_rows 1500 and next_row 1024, end becomes 1500; a deferred failure
  // can pull it back further.
  std::int64_t end = std::min(first + static_cast<std::int64_t>(options.batch_size), group_rows);
  if (deferred) end = std::min(end, deferred->first);
  // Null rows of a fixed-size list are padded to its size.
  for (const Field& f : schema.fields)
    if (f.type.kind == TypeKind::FixedSizeList && f.type.list_size > 0 &&
        static_cast<std::size_t>(f.type.list_size) <= kBatchValues)
      end = std::min(end, first + static_cast<std::int64_t>(kBatchValues / static_cast<std::size_t>(f.type.list_size)));
  RecordBatch batch;
  // Buffers from recycle are reused only when there is one array per field; otherwise fresh arrays
  // are made.
  if (spare.size() == plans.size()) {
    batch.columns = std::move(spare);
    spare.clear();
  } else {
    batch.columns.resize(plans.size());
  }
  // For example, first 0 and end 1024 with damage over rows 300 to 600: end becomes 300, the error
  // is deferred and rows 0 to 300 come back; the next call then returns the error and goes on at
  // row 600. Damage that starts at `first` fails this batch at once.
  for (;;) {
    auto lost = read_columns(first, end, batch);
    if (!lost) {
      next_row = end;
      return batch;
    }
    if (lost->first > first && lost->first < end) {
      end = lost->first;
      deferred = std::move(*lost);
      continue;
    }
    deferred.reset();
    next_row = std::max(lost->resume, first + 1);
    return fail(std::move(lost->error));
  }
}

// Reads rows [first, end) of every field into `batch`; the rows given up
// when a column fails. When the list values of the batch reach
// kBatchValues, or its byte-array bytes kBatchBytes, `end` moves back to
// the row edge where a column stopped, and the columns read before it are
// cut there.
std::optional<LostRows> ParquetReader::Impl::read_columns(std::int64_t first, std::int64_t& end, RecordBatch& batch) {
  // `n` only shrinks: a column that stops early at a row edge limits every column after it, and
  // the columns before it are truncated.
  auto n = static_cast<std::size_t>(end - first);
  std::size_t values = 0;  // list values of the columns read
  std::size_t bytes = 0;   // byte-array bytes of the columns read
  for (std::size_t f = 0; f < plans.size(); ++f) {
    if (!cursors[f]) continue;
    Array& a = batch.columns[f];
    ColumnCursor& c = *cursors[f];
    if (auto r = c.seek(first); !r) return lost_in(f, r.error(), first, end);
    // The remaining value and byte allowances are clamped at zero, so the subtraction cannot wrap
    // once an earlier column has gone past a limit.
    auto got = c.read_rows(n, a, kBatchValues - std::min(values, kBatchValues), kBatchBytes - std::min(bytes, kBatchBytes));
    if (!got) return lost_in(f, got.error(), first, end);
    if (*got < n) {
      n = *got;
      end = first + static_cast<std::int64_t>(n);
      for (std::size_t g = 0; g < f; ++g)
        if (cursors[g]) truncate(batch.columns[g], n, plans[g].leaf->width);
    }
    // A failed batch-wide check gives up exactly this batch's rows and points to no damaged page.
    if (auto r = finish_column(f, a, n); !r) return LostRows{first, end, r.error()};
    if (a.child) values += static_cast<std::size_t>(a.child->length);
    // Width 0 marks a byte-array leaf; for a list field the bytes are counted on its child array.
    if (plans[f].leaf->width == 0) bytes += (a.child ? *a.child : a).value_bytes();
  }
  batch.num_rows = end - first;
  // Fields that are not decoded get an empty array that carries only the row count.
  for (std::size_t f = 0; f < plans.size(); ++f) {
    if (cursors[f]) continue;
    batch.columns[f] = Array{};
    batch.columns[f].length = batch.num_rows;
  }
  return std::nullopt;
}

// What a failure of field `field` while reading [first, end) gives up: the
// rows of its damaged page when the data is at fault, else the batch.
LostRows ParquetReader::Impl::lost_in(std::size_t field, const Error& error, std::int64_t first,
                                      std::int64_t end) const {
  Error e = Error::context(fmt::format("Parquet error: cannot read column `{}`", schema.fields[field].name), error);
  const ColumnCursor& c = *cursors[field];
  // A failure the cursor does not record as page damage gives up the whole batch; recorded damage
  // gives up its rows up to the resume row, or up to the end of the group when there is none.
  if (!c.failed()) return LostRows{first, end, std::move(e)};
  const Damage& d = c.damage();
  return LostRows{d.first_row, d.resume ? d.resume->row : group_rows, std::move(e)};
}

// The batch-wide checks and fix-ups of one column after its rows are read.
Result<void> ParquetReader::Impl::finish_column(std::size_t field, Array& a, std::size_t rows) const {
  const DataType& type = schema.fields[field].type;
  a.kind = type.kind;
  // LargeList and FixedSizeList have no such limit here, but a List child above INT32_MAX values
  // cannot be addressed by 32-bit offsets.
  if (type.kind == TypeKind::FixedSizeList)
    return finish_fixed_size_list(a, rows, type.list_size, plans[field].leaf->width, schema.fields[field].name);
  if (type.kind == TypeKind::List && a.child && a.child->length > INT32_MAX)
    return fail("Parquet error: list values of one batch exceed 32-bit offsets");
  return {};
}

ParquetReader::ParquetReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ParquetReader::~ParquetReader() = default;

const Schema& ParquetReader::schema() const { return impl_->schema; }
const FileMetaData& ParquetReader::metadata() const { return impl_->metadata; }
std::int64_t ParquetReader::num_rows() const { return impl_->metadata.num_rows; }
std::optional<Result<RecordBatch>> ParquetReader::next_batch() { return impl_->next(); }
// Buffers are kept only when the column count matches; any earlier spare buffers are replaced.
void ParquetReader::recycle(RecordBatch&& batch) {
  if (batch.columns.size() == impl_->plans.size()) impl_->spare = std::move(batch.columns);
}

Result<std::unique_ptr<ParquetReader>> ParquetReader::open(const std::string& path, ReaderOptions options) {
  auto opened = File::open(path);
  if (!opened) return fail(std::move(opened).error());
  auto impl = std::make_unique<Impl>();
  impl->file = std::make_unique<File>(*std::move(opened));
  impl->options = options;
  // A batch size of zero is replaced with 1024, since zero-row batches would never move forward.
  if (impl->options.batch_size == 0) impl->options.batch_size = 1024;
  const File& file = *impl->file;
  std::uint64_t size = file.size();
  // The smallest accepted file holds the leading magic, the 4-byte footer length and the trailing
  // magic.
  if (size < 2 * kMagic.size() + 4)
    return fail(fmt::format("Parquet error: file size of {} bytes is too small for a Parquet file", size));
  std::uint8_t head[4], tail[kFooterTrailerSize];
  if (auto r = file.read_at(0, 4, head); !r) return fail(r.error());
  if (auto r = file.read_at(size - kFooterTrailerSize, kFooterTrailerSize, tail); !r) return fail(r.error());
  // The trailing magic is checked first, so a truncated file is reported as having a corrupt
  // footer.
  if (std::memcmp(tail + 4, kMagic.data(), 4) != 0)
    return fail("Parquet error: invalid Parquet file: corrupt footer (no trailing magic)");
  if (std::memcmp(head, kMagic.data(), 4) != 0)
    return fail("Parquet error: invalid Parquet file: no leading magic");
  std::uint32_t footer_len;
  std::memcpy(&footer_len, tail, 4);
  // The footer has to end at the trailer and still leave room for the leading magic before it.
  if (footer_len > size - kFooterTrailerSize - kMagic.size())
    return fail(fmt::format("Parquet error: footer length of {} bytes exceeds the file size of {} bytes", footer_len,
                            size));
  std::vector<std::uint8_t> footer(footer_len);
  if (auto r = file.read_at(size - kFooterTrailerSize - footer_len, footer_len, footer.data()); !r)
    return fail(r.error());
  auto md = decode_file_metadata(footer.data(), footer.size());
  if (!md) return fail(md.error());
  impl->metadata = std::move(*md);
  // The footer starts here, and every column chunk must lie before this offset.
  impl->data_end = size - kFooterTrailerSize - footer_len;
  if (auto r = impl->init(); !r) return fail(r.error());
  return std::unique_ptr<ParquetReader>(new ParquetReader(std::move(impl)));
}

}  // namespace platform::parquet

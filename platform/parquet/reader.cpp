#include "platform/parquet/reader.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/io/io.hpp"
#include "platform/parquet/arrow_schema.hpp"
#include "platform/parquet/codec.hpp"
#include "platform/parquet/encoding.hpp"
#include "platform/text/utf8.hpp"

namespace platform::parquet {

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

std::optional<std::size_t> Schema::find(std::string_view name) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == name) return i;
  return std::nullopt;
}

namespace {

// Most list values (and empty or null list rows) the list columns of one
// batch hold together: a batch ends early, at a row edge, rather than go
// past it, and a row that alone needs more is a batch error. 768-float rows
// fill 1024-row batches with a tenth of it.
constexpr std::size_t kBatchValues = std::size_t{1} << 23;
// Most bytes the byte-array (text) columns of one batch hold together, by
// the same rule: a batch ends early, at a row edge, rather than go past it,
// and a row that alone needs more is a batch error. Dictionary and prefix
// encodings repeat bytes, so a small page can produce far more.
constexpr std::size_t kBatchBytes = std::size_t{1} << 25;
constexpr std::size_t kHeaderWindow = 64 * 1024;
constexpr std::size_t kMaxHeaderSize = 16 * 1024 * 1024;
constexpr int kMaxSchemaDepth = 64;

// ---------------------------------------------------------------------------
// The file.

// The Parquet file, read at offsets within its size as it was at open.
class File {
 public:
  // Opens `path` for reading; fails with the operating system's error, a
  // directory with EISDIR.
  static Result<File> open(const std::string& path) {
    auto fd = io::open(path.c_str(), io::OpenMode::Read);
    if (!fd) return fail(std::move(fd).error());
    auto size = io::file_size(fd->get());
    if (!size) return fail(std::move(size).error());
    return File(*std::move(fd), *size);
  }

  std::uint64_t size() const { return size_; }

  // Exactly `n` bytes from `offset` into `dst`, or fails: past the size
  // seen at open, or where the file has since become shorter.
  Result<void> read_at(std::uint64_t offset, std::size_t n, std::uint8_t* dst) const {
    if (offset > size_ || n > size_ - offset) return fail("read past the end of the file");
    auto got = io::read_at(fd_.get(), offset, dst, n);
    if (!got) return fail(std::move(got).error());
    if (*got < n) return fail(Error::io(IoKind::UnexpectedEof, "unexpected end of file"));
    return {};
  }

 private:
  File(io::Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

  io::Fd fd_;
  std::uint64_t size_;
};

// ---------------------------------------------------------------------------
// Schema.

struct Node {
  const SchemaElement* element = nullptr;
  std::vector<Node> children;
  std::size_t leaf_begin = 0, leaf_end = 0;  // leaf columns below
};

Result<Node> build_node(const std::vector<SchemaElement>& elems, std::size_t& idx, int depth, std::size_t& leaves) {
  if (depth > kMaxSchemaDepth) return fail("Parquet error: schema nests too deeply");
  if (idx >= elems.size()) return fail("Parquet error: schema is truncated");
  Node n;
  n.element = &elems[idx++];
  n.leaf_begin = leaves;
  std::int32_t nc = n.element->num_children;
  if (nc < 0 || static_cast<std::size_t>(nc) > elems.size() - idx)
    return fail("Parquet error: schema element has an invalid number of children");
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

// How one decodable top-level field maps onto its single leaf column.
struct LeafPlan {
  std::size_t column = 0;
  PhysicalType physical = PhysicalType::Float;
  std::size_t width = 0;  // fixed value width; 0 for byte arrays
  int max_def = 0;
  int max_rep = 0;
  bool is_list = false;
  bool list_nullable = false;
  int list_def = 0;  // def level at which the list is present
  int slot_def = 0;  // def level at which an element slot exists
  TypeKind value_kind = TypeKind::Other;
};

struct FieldPlan {
  std::optional<LeafPlan> leaf;  // absent for Other
};

bool is_optional(const SchemaElement& e) { return e.repetition == Repetition::Optional; }
bool is_repeated(const SchemaElement& e) { return e.repetition == Repetition::Repeated; }

const arrow::Field* usable_hint(const arrow::Field* h) { return h && !h->dictionary ? h : nullptr; }

// Element type of a primitive node, the hint applied.
TypeKind primitive_kind(const SchemaElement& e, const arrow::Field* hint, std::size_t& width) {
  hint = usable_hint(hint);
  width = 0;
  if (!e.type) return TypeKind::Other;
  switch (*e.type) {
    case PhysicalType::ByteArray: {
      bool text = e.logical == LogicalKind::String || e.logical == LogicalKind::Enum ||
                  e.logical == LogicalKind::Json ||
                  (e.logical == LogicalKind::None && e.converted_type &&
                   (*e.converted_type == ConvertedType::Utf8 || *e.converted_type == ConvertedType::Enum ||
                    *e.converted_type == ConvertedType::Json));
      bool binary = !text && (e.logical == LogicalKind::None || e.logical == LogicalKind::Bson) &&
                    (!e.converted_type || *e.converted_type == ConvertedType::Bson);
      if (!text && !binary) return TypeKind::Other;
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
      if (e.logical != LogicalKind::None) return TypeKind::Other;
      width = 4;
      return TypeKind::Float32;
    case PhysicalType::Double:
      if (e.logical != LogicalKind::None) return TypeKind::Other;
      width = 8;
      return TypeKind::Float64;
    case PhysicalType::FixedLenByteArray:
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
  auto child_hint = [](const arrow::Field* h) -> const arrow::Field* {
    if (h && (h->type == arrow::TypeId::List || h->type == arrow::TypeId::LargeList ||
              h->type == arrow::TypeId::FixedSizeList) &&
        h->children.size() == 1)
      return &h->children[0];
    return nullptr;
  };

  LeafPlan leaf;
  leaf.column = node.leaf_begin;
  if (node.children.empty()) {
    std::size_t width = 0;
    if (is_repeated(e)) {
      // A repeated primitive: a list of required values.
      TypeKind k = primitive_kind(e, child_hint(hint), width);
      std::int32_t size;
      type.kind = list_kind(hint, size);
      type.list_size = size;
      type.child = make_type(k);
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
  if (!annotated_list || is_repeated(e) || node.children.size() != 1 || !is_repeated(*node.children[0].element))
    return type;  // structs, maps and unusual shapes
  const Node& rep = node.children[0];
  const Node* elem = nullptr;
  int list_def = is_optional(e) ? 1 : 0;
  int value_def;
  if (rep.children.empty()) {
    elem = &rep;  // two-level form: the repeated field is the element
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

// ---------------------------------------------------------------------------
// Reading one column chunk page by page.

// Levels decoded at a time: a page's levels are read through this window,
// whatever the page announces.
constexpr std::size_t kLevelWindow = 64 * 1024;
// Rows read at a time when a cursor skips ahead.
constexpr std::size_t kSkipRows = 1024;
// Most page headers one column chunk's cursor walks to check resume points
// after damaged pages (and its chunk before the first page, on its own).
constexpr std::size_t kMaxWalk = std::size_t{1} << 18;

// Sizes a scratch buffer whose old contents are not needed (growing it
// never copies them).
void scratch(Bytes& b, std::size_t n) {
  if (n > b.capacity()) {
    Bytes().swap(b);
    b.reserve(n + n / 8);
  }
  b.resize(n);
}

// Bytes of decompressed pages and decoded dictionaries that the column
// cursors of one reader hold at the same time: together no more than one
// page may be. A page or dictionary that would take the total past it
// fails, before its buffer is allocated.
class PageBudget {
 public:
  std::size_t room() const { return kMaxPageSize - held_; }
  void take(std::size_t n) { held_ += n; }
  void give(std::size_t n) { held_ -= n; }

 private:
  std::size_t held_ = 0;
};

// A page buffer larger than the page by more than this (or than the page
// itself) is given back rather than kept for reuse.
constexpr std::size_t kKeepSlack = std::size_t{1} << 20;

// Empties an array, keeping its buffers' capacity for reuse.
void reset(Array& a) {
  a.kind = TypeKind::Other;
  a.length = 0;
  a.null_count = 0;
  a.validity.clear();
  a.offsets.clear();
  a.data.clear();
  a.shared.reset();
  a.entries.clear();
  a.shared_bytes = 0;
}

// Makes a byte-array array refer to `shared` as well as to its own values,
// which keep their slots.
void refer_to(Array& a, const std::shared_ptr<const SharedByteArrays>& shared) {
  const auto base = static_cast<std::int64_t>(shared->size());
  a.entries.resize(static_cast<std::size_t>(a.length));
  for (std::int64_t i = 0; i < a.length; ++i) a.entries[static_cast<std::size_t>(i)] = base + i;
  a.shared = shared;
  a.shared_bytes = 0;
}

// Copies the shared entries a byte-array array refers to into its own
// values, slot by slot.
void materialize(Array& a) {
  if (!a.shared) return;
  std::vector<std::int64_t> offsets{0};
  offsets.reserve(static_cast<std::size_t>(a.length) + 1);
  Bytes data;
  data.reserve(a.value_bytes());
  for (std::int64_t i = 0; i < a.length; ++i) {
    std::string_view v = a.string_at(i);
    data.insert(data.end(), v.begin(), v.end());
    offsets.push_back(static_cast<std::int64_t>(data.size()));
  }
  a.offsets = std::move(offsets);
  a.data = std::move(data);
  a.shared.reset();
  a.entries.clear();
  a.shared_bytes = 0;
}

// Slots of a batch being assembled at one level (the top array or the list
// child): validity bytes are recorded for every slot and dropped at the end
// when there was no null.
struct SlotSink {
  Array* array;
  std::vector<std::uint8_t> valid;
  std::int64_t nulls = 0;
};

// Rows of a list column being assembled: one validity byte per row.
struct ListRows {
  std::size_t started = 0;  // rows whose first level was seen
  std::vector<std::uint8_t> valid;
  std::int64_t nulls = 0;
};

// A page to go on from after a damaged one: its header's offset and the
// first row that begins in it.
struct ResumePoint {
  std::uint64_t offset = 0;
  std::int64_t row = 0;
  bool from_index = false;  // placed by the chunk's offset index
};

// The rows a failed read gives up in one column: from `first_row` up to the
// resume point's row, or to the end of the row group when no page after the
// damage can be located.
struct Damage {
  std::int64_t first_row = 0;
  std::optional<ResumePoint> resume;
};

// Where a column chunk lies and what the reader knows about it.
struct ChunkInfo {
  std::uint64_t begin = 0, end = 0;
  Codec codec = Codec::Uncompressed;
  std::int64_t rows = 0;    // of the row group
  std::int64_t values = 0;  // levels of the chunk's data pages, by the footer
  std::optional<std::int64_t> offset_index_offset;
  std::optional<std::int32_t> offset_index_length;
};

// The data page being read, and what is known of its place in the chunk.
struct DataPage {
  std::uint64_t offset = 0;          // of its header
  std::uint64_t next = 0;            // of the next page's header; 0 until known
  std::int64_t rows_before = 0;      // rows begun in the chunk before it
  std::optional<std::int64_t> rows;  // rows begun in it, once known
  std::optional<bool> aligned;       // whether its first level begins a row
  bool rows_by_header_alone = false; // rows known from a v1 header's count only
  LevelDecoder reps, defs;
  std::size_t levels_left = 0;  // levels not yet in the window
  std::unique_ptr<ValueDecoder> values;
};

class ColumnCursor {
 public:
  ColumnCursor(const File& file, const ChunkInfo& chunk, const LeafPlan& plan, PageBudget& budget)
      : file_(file), chunk_(chunk), plan_(plan), budget_(budget), offset_(chunk.begin) {}
  ~ColumnCursor() { budget_.give(page_held_ + dictionary_held_); }
  ColumnCursor(const ColumnCursor&) = delete;
  ColumnCursor& operator=(const ColumnCursor&) = delete;

  // Reads `rows` rows into `out`, or fails; never reads past the chunk.
  // A list column stops early, before the first row whose levels would
  // take the array past `max_values` values, and a byte-array column
  // before the first row whose values would take it past `max_bytes`
  // bytes (at least one row, else it fails); returns the rows read. A fault of the data marks the cursor failed (damage() tells
  // which rows it gives up); a fault of the values read (text that is not
  // UTF-8, offsets past 32 bits) leaves it after the rows.
  Result<std::size_t> read_rows(std::size_t rows, Array& out, std::size_t max_values, std::size_t max_bytes);
  // Places the cursor at the start of `row`, going back to a page seen
  // before or forward over rows (and over damaged pages that end before
  // `row`); fails, marking the cursor failed, when damage covers `row`.
  Result<void> seek(std::int64_t row);

  bool failed() const { return failed_; }
  const Damage& damage() const { return damage_; }

 private:
  Array& prepare(Array& out) const;
  Result<std::size_t> read_levels(std::size_t rows, Array& out, SlotSink& sink);
  Result<std::size_t> read_flat(std::size_t rows, SlotSink& sink);
  Result<std::size_t> read_lists(std::size_t rows, Array& out, SlotSink& sink);
  Result<std::size_t> segment_end(std::size_t rows, ListRows& lr, std::size_t taken, bool& stop);
  std::size_t page_levels_to_row_start(std::size_t cap);
  Result<std::size_t> append_segment(std::size_t end, std::size_t row_starts, Array& out, SlotSink& sink,
                                     ListRows& lr, bool& stop);
  Result<void> skip_continuation();
  Result<void> discard_values(std::size_t n);
  Result<std::size_t> append_values(SlotSink& sink, std::size_t slots, std::size_t valid, const std::uint8_t* flags);
  Result<void> check_values(const Array& values);

  Result<bool> next_window();
  Result<bool> next_data_page();
  Result<const std::uint8_t*> read_page(PageHeader& h);
  Result<std::uint8_t*> page_buffer(std::size_t n, std::size_t beside = 0);
  Result<void> load_dictionary(const PageHeader& h, const std::uint8_t* raw);
  Result<void> setup_v1(const PageHeader& h, const std::uint8_t* raw);
  Result<void> setup_v2(const PageHeader& h, const std::uint8_t* raw);
  Result<void> enter_page(std::size_t levels, Encoding encoding, const std::uint8_t* data, std::size_t size);
  Result<void> chunk_ended();
  Result<void> check_indexed(std::int64_t rows);

  Result<void> fail_here(Error error);
  std::optional<ResumePoint> resume_after_damage();
  enum class Agreement { Contradicted, Unconfirmed, Confirmed };
  Agreement pages_agree(const ResumePoint& p);
  void walk_pages(std::uint64_t offset);
  bool peek_header(std::uint64_t offset, PageHeader& h, std::size_t& len);
  bool header_counts(const PageHeader& h, bool first, bool& data, std::int64_t& levels,
                     std::optional<std::int64_t>& rows) const;
  Result<void> check_chunk();
  std::optional<ResumePoint> next_in_offset_index(std::uint64_t offset);
  const std::vector<PageLocation>& offset_index();
  bool indexed_at(std::uint64_t offset, std::int64_t row);
  bool page_starts_row();
  void reposition(std::uint64_t offset, std::int64_t row, bool may_continue_row);
  Result<void> skip_to(std::int64_t row);

  const File& file_;
  ChunkInfo chunk_;
  LeafPlan plan_;
  PageBudget& budget_;
  std::size_t page_held_ = 0;        // of the budget: page_bytes_
  std::size_t dictionary_held_ = 0;  // of the budget: dictionary_

  // The pages.
  std::uint64_t offset_;  // of the next page header
  Bytes window_;
  Bytes raw_;
  Bytes page_bytes_;
  std::optional<Dictionary> dictionary_;
  // Per entry of a byte-array dictionary: 0 not looked at yet, 1 UTF-8
  // text, 2 not; each entry is checked once, however many rows take it.
  std::vector<std::uint8_t> entry_text_;
  bool seen_data_page_ = false;
  DataPage page_;
  std::int64_t rows_begun_ = 0;        // rows begun in the pages entered so far
  std::vector<ResumePoint> restarts_;  // pages seen that begin a row, in file order
  std::optional<std::vector<PageLocation>> offset_index_;
  // Page headers walked from a resume point to the end of the chunk.
  struct WalkedPage {
    std::uint64_t offset = 0;
    std::optional<std::int64_t> rows;  // rows the page holds, when its header tells
    bool data = false;                 // a data page
    // Of the pages from this one on: the rows they tell before the first
    // that does not, and whether all of them to the chunk's end tell them.
    std::int64_t told = 0;
    bool to_end = false;
  };
  std::vector<WalkedPage> walk_;
  std::size_t walked_ = 0;  // headers read by the walks
  bool index_placed_ = false;  // the rows read are numbered by the offset index
  bool chunk_checked_ = false;  // check_chunk has run
  bool chunk_bad_ = false;      // and found the chunk's pages at odds with it
  Bytes walk_buf_;

  // The window of levels.
  Bytes reps_, defs_;
  std::size_t n_levels_ = 0;
  std::size_t pos_ = 0;
  std::size_t defined_ = 0;                 // levels of the page equal to max_def
  std::optional<std::int64_t> header_rows_;  // rows a v2 page header announces
  std::optional<LevelCounts> rep_counts_;    // of a v2 page, counted before its values

  // The rows.
  std::int64_t row_ = 0;  // rows read
  bool failed_ = false;
  Damage damage_;
  std::optional<Error> error_;       // of the failure
  std::optional<Error> page_after_;  // of a damaged page just past the rows read
  bool continuation_ = false;  // the first levels may end a row begun in a damaged page

  std::size_t value_limit_ = kBatchValues;  // of the list values being read
  std::size_t byte_limit_ = kBatchBytes;    // of the byte-array values being read
  std::size_t last_bytes_ = 0;
  std::size_t last_slots_ = 0;
  std::vector<std::uint8_t> flags_;
  std::vector<std::size_t> row_starts_;
  Bytes peek_;
  std::vector<std::int64_t> tmp_offsets_;
  Bytes tmp_data_;
  std::vector<std::int64_t> tmp_entries_;
  Array skipped_;
};

// --- Pages -----------------------------------------------------------------

// Reads the header at offset_ (growing the window for a long header) and
// the page's bytes into raw_; moves offset_ past the page.
Result<const std::uint8_t*> ColumnCursor::read_page(PageHeader& h) {
  std::uint64_t remaining = chunk_.end - offset_;
  std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kHeaderWindow));
  std::size_t header_len = 0;
  for (;;) {
    scratch(window_, window);
    if (auto r = file_.read_at(offset_, window, window_.data()); !r) return fail(r.error());
    bool truncated = false;
    auto ph = decode_page_header(window_.data(), window, header_len, truncated);
    if (ph) {
      h = *ph;
      break;
    }
    if (truncated && window < remaining && window < kMaxHeaderSize) {
      window = static_cast<std::size_t>(std::min<std::uint64_t>({remaining, std::uint64_t{window} * 4, kMaxHeaderSize}));
      continue;
    }
    return fail(ph.error());
  }
  std::uint64_t body = offset_ + header_len;
  std::size_t csize = static_cast<std::size_t>(h.compressed_page_size);
  if (static_cast<std::uint64_t>(csize) > chunk_.end - body) return fail("page runs past the end of its column chunk");
  // The page's bytes: what the header window already holds, then the rest.
  scratch(raw_, csize);
  std::size_t have = std::min(csize, window - header_len);
  if (have) std::memcpy(raw_.data(), window_.data() + header_len, have);
  if (csize > have) {
    if (auto r = file_.read_at(body + have, csize - have, raw_.data() + have); !r) return fail(r.error());
  }
  offset_ = body + csize;
  return raw_.data();
}

// page_bytes_ sized for a decompressed page of `n` bytes, with `beside`
// more bytes to be allocated next to it (a dictionary decoded from it),
// all within the reader's budget. A buffer much larger than the page is
// given back first, so that the big page of one column does not stay held
// while other columns read theirs.
Result<std::uint8_t*> ColumnCursor::page_buffer(std::size_t n, std::size_t beside) {
  std::size_t cap = page_bytes_.capacity();
  if (n <= cap && cap - n <= std::max(n, kKeepSlack) && beside <= budget_.room()) {
    page_bytes_.resize(n);
    return page_bytes_.data();
  }
  Bytes().swap(page_bytes_);
  budget_.give(std::exchange(page_held_, 0));
  if (n == 0) return page_bytes_.data();
  auto fits = [&](std::size_t want) { return want <= budget_.room() && beside <= budget_.room() - want; };
  std::size_t want = n + n / 8;  // room for a somewhat larger page later
  if (!fits(want)) want = n;
  if (!fits(want)) return fail(fmt::format("pages held at once would exceed {} bytes", kMaxPageSize));
  page_bytes_.reserve(want);
  page_held_ = page_bytes_.capacity();
  budget_.take(page_held_);
  page_bytes_.resize(n);
  return page_bytes_.data();
}

// Enters the next data page of the chunk, loading a dictionary page on
// the way; false at the end of the chunk.
Result<bool> ColumnCursor::next_data_page() {
  if (!chunk_checked_) {
    if (auto r = check_chunk(); !r) {
      chunk_bad_ = true;
      return fail(r.error());
    }
  }
  for (;;) {
    page_ = DataPage{};
    page_.offset = offset_;
    page_.rows_before = rows_begun_;
    if (offset_ >= chunk_.end) {
      page_.aligned = true;  // every row begun is complete
      (void)page_buffer(0);  // the last page is used up
      return false;
    }
    PageHeader h;
    auto raw = read_page(h);
    if (!raw) return fail(raw.error());
    page_.next = offset_;
    switch (h.type) {
      case PageType::DictionaryPage:
        page_.next = 0;  // a chunk without its dictionary cannot go on
        if (auto r = load_dictionary(h, *raw); !r) return fail(r.error());
        continue;
      case PageType::DataPage:
        if (auto r = setup_v1(h, *raw); !r) return fail(r.error());
        break;
      case PageType::DataPageV2:
        if (auto r = setup_v2(h, *raw); !r) return fail(r.error());
        break;
      default:
        // No writer puts index pages (or pages of unknown kinds) in a
        // column chunk: such a page is a damaged one, whose rows are not
        // known.
        return fail("page of an unexpected kind in a column chunk");
    }
    seen_data_page_ = true;
    if (page_.levels_left > 0) return true;
  }
}

Result<void> ColumnCursor::load_dictionary(const PageHeader& h, const std::uint8_t* raw) {
  if (!h.dictionary_page) return fail("dictionary page without its header");
  if (dictionary_ || seen_data_page_) return fail("unexpected dictionary page");
  const auto& d = *h.dictionary_page;
  if (d.encoding != Encoding::Plain && d.encoding != Encoding::PlainDictionary)
    return fail("unsupported dictionary page encoding");
  if (d.num_values < 0) return fail("invalid dictionary size");
  std::size_t usize = static_cast<std::size_t>(h.uncompressed_page_size);
  std::size_t csize = static_cast<std::size_t>(h.compressed_page_size);
  if (!plausible_expansion(chunk_.codec, csize, usize)) return fail("implausible dictionary page size");
  std::size_t count = static_cast<std::size_t>(d.num_values);
  std::size_t decoded = dictionary_footprint(usize, count, plan_.width);
  auto buf = page_buffer(usize, decoded);
  if (!buf) return fail(buf.error());
  if (auto r = decompress(chunk_.codec, raw, csize, *buf, usize); !r)
    return fail(Error::context("failed to decompress a dictionary page", r.error()));
  auto dict = decode_dictionary(*buf, usize, count, plan_.width);
  if (!dict) return fail(dict.error());
  dictionary_ = std::move(*dict);
  entry_text_.clear();
  dictionary_held_ = decoded;
  budget_.take(decoded);
  return {};
}

// A v1 level section at `p`: its 4-byte length and hybrid stream, or the
// legacy bit-packed levels; moves `p` past it.
Result<LevelDecoder> take_v1_levels(Encoding enc, int max_level, std::size_t n, const std::uint8_t*& p,
                                    std::size_t& left) {
  std::size_t len;
  if (enc == Encoding::Rle) {
    if (left < 4) return fail("level stream ended early");
    std::uint32_t l;
    std::memcpy(&l, p, 4);
    if (l > left - 4) return fail("level stream runs past the end of its page");
    p += 4;
    left -= 4;
    len = l;
  } else if (enc == Encoding::BitPacked) {
    len = (n * static_cast<std::size_t>(bit_width_of(static_cast<std::uint64_t>(max_level))) + 7) / 8;
    if (len > left) return fail("level stream ended early");
  } else {
    return fail("unsupported level encoding");
  }
  auto d = LevelDecoder::make(enc, p, len, max_level, n);
  p += len;
  left -= len;
  return d;
}

Result<void> ColumnCursor::setup_v1(const PageHeader& h, const std::uint8_t* raw) {
  if (!h.data_page) return fail("data page without its header");
  const auto& d = *h.data_page;
  if (d.num_values < 0 || static_cast<std::size_t>(d.num_values) > kMaxPageValues)
    return fail("invalid page value count");
  std::size_t n = static_cast<std::size_t>(d.num_values);
  header_rows_.reset();
  rep_counts_.reset();
  if (!plan_.is_list) {
    page_.rows = static_cast<std::int64_t>(n);
    page_.rows_by_header_alone = true;
  }
  std::size_t usize = static_cast<std::size_t>(h.uncompressed_page_size);
  std::size_t csize = static_cast<std::size_t>(h.compressed_page_size);
  if (!plausible_expansion(chunk_.codec, csize, usize)) return fail("implausible page size");
  const std::uint8_t* p = raw;  // uncompressed pages are used in place
  if (chunk_.codec != Codec::Uncompressed) {
    auto buf = page_buffer(usize);
    if (!buf) return fail(buf.error());
    if (auto r = decompress(chunk_.codec, raw, csize, *buf, usize); !r)
      return fail(Error::context("failed to decompress a data page", r.error()));
    p = *buf;
  }
  std::size_t left = usize;
  if (plan_.max_rep > 0) {
    auto reps = take_v1_levels(d.repetition_level_encoding, plan_.max_rep, n, p, left);
    if (!reps) return fail(reps.error());
    page_.reps = *reps;
  }
  if (plan_.max_def > 0) {
    auto defs = take_v1_levels(d.definition_level_encoding, plan_.max_def, n, p, left);
    if (!defs) return fail(defs.error());
    page_.defs = *defs;
  }
  return enter_page(n, d.encoding, p, left);
}

Result<void> ColumnCursor::setup_v2(const PageHeader& h, const std::uint8_t* raw) {
  if (!h.data_page_v2) return fail("data page without its header");
  const auto& d = *h.data_page_v2;
  if (d.num_values < 0 || static_cast<std::size_t>(d.num_values) > kMaxPageValues)
    return fail("invalid page value count");
  std::size_t n = static_cast<std::size_t>(d.num_values);
  // A v2 header counts the page's rows: a count that its levels (one per
  // row in a flat column) contradict leaves the page's rows unknown, and
  // the page cannot be read.
  header_rows_ = d.num_rows;
  rep_counts_.reset();
  if (!plan_.is_list) {
    if (d.num_rows < 0 || static_cast<std::size_t>(d.num_rows) != n)
      return fail("page header's row count differs from its levels");
    page_.rows = d.num_rows;
  }
  std::size_t csize = static_cast<std::size_t>(h.compressed_page_size);
  std::size_t usize = static_cast<std::size_t>(h.uncompressed_page_size);
  if (d.repetition_levels_byte_length < 0 || d.definition_levels_byte_length < 0)
    return fail("invalid level section length");
  std::size_t rl = static_cast<std::size_t>(d.repetition_levels_byte_length);
  std::size_t dl = static_cast<std::size_t>(d.definition_levels_byte_length);
  if (rl > csize || dl > csize - rl || rl + dl > usize) return fail("level sections run past the end of their page");
  if (plan_.max_rep > 0) {
    auto reps = LevelDecoder::make(Encoding::Rle, raw, rl, plan_.max_rep, n);
    if (!reps) return fail(reps.error());
    page_.reps = *reps;
    // The levels stand before the values, uncompressed: the rows are
    // counted here, so that the page can be placed even when its values
    // turn out to be damaged.
    auto counts = page_.reps.count();
    if (!counts) return fail(counts.error());
    rep_counts_ = *counts;
    page_.aligned = n > 0 && counts->first == 0;
    if (d.num_rows < 0 || static_cast<std::size_t>(d.num_rows) != counts->zeros)
      return fail("page header's row count differs from its levels");
    page_.rows = d.num_rows;
  }
  if (plan_.max_def > 0) {
    auto defs = LevelDecoder::make(Encoding::Rle, raw + rl, dl, plan_.max_def, n);
    if (!defs) return fail(defs.error());
    page_.defs = *defs;
  }
  const std::uint8_t* values = raw + rl + dl;
  std::size_t vc = csize - rl - dl;
  std::size_t vu = usize - rl - dl;
  if (d.is_compressed && chunk_.codec != Codec::Uncompressed) {
    if (!plausible_expansion(chunk_.codec, vc, vu)) return fail("implausible page size");
    auto buf = page_buffer(vu);
    if (!buf) return fail(buf.error());
    if (auto r = decompress(chunk_.codec, values, vc, *buf, vu); !r)
      return fail(Error::context("failed to decompress a data page", r.error()));
    values = *buf;
    vc = vu;
  } else {
    (void)page_buffer(0);  // the values are used in place
  }
  return enter_page(n, d.encoding, values, vc);
}

// Walks the page's levels once without storing them (counting its rows and
// values, and checking every level), then makes its value decoder; the
// levels themselves are decoded window by window as rows are read.
Result<void> ColumnCursor::enter_page(std::size_t levels, Encoding encoding, const std::uint8_t* data,
                                      std::size_t size) {
  std::int64_t rows = static_cast<std::int64_t>(levels);
  bool aligned = true;
  if (plan_.max_rep > 0) {
    auto counts = rep_counts_ ? Result<LevelCounts>(*rep_counts_) : page_.reps.count();
    rep_counts_.reset();
    if (!counts) return fail(counts.error());
    rows = static_cast<std::int64_t>(counts->zeros);
    aligned = levels > 0 && counts->first == 0;
    // A v2 header and the levels must agree on the rows before either is
    // used to skip a damaged page.
    page_.rows = !header_rows_ || *header_rows_ == rows ? std::optional<std::int64_t>(rows) : std::nullopt;
  }
  page_.aligned = aligned;
  if (index_placed_) {
    if (auto r = check_indexed(rows); !r) return r;
  }
  defined_ = levels;
  if (plan_.max_def > 0) {
    auto counts = page_.defs.count();
    if (!counts) return fail(counts.error());
    defined_ = counts->at_max;
  }
  auto dec = make_value_decoder(encoding, data, size, plan_.width, defined_, dictionary_ ? &*dictionary_ : nullptr);
  if (!dec) return fail(dec.error());
  page_.values = std::move(*dec);
  page_.levels_left = levels;
  rows_begun_ += rows;
  if (levels > 0 && aligned && (restarts_.empty() || restarts_.back().offset < page_.offset))
    restarts_.push_back({page_.offset, page_.rows_before});
  return {};
}

// Makes the next window of levels current, entering the next data page
// when this one is used up; false at the end of the chunk.
Result<bool> ColumnCursor::next_window() {
  while (page_.levels_left == 0) {
    auto more = next_data_page();
    if (!more) return fail(more.error());
    if (!*more) return false;
  }
  std::size_t k = std::min(page_.levels_left, kLevelWindow);
  if (plan_.max_rep > 0) {
    scratch(reps_, k);
    if (auto r = page_.reps.read(reps_.data(), k); !r) return fail(r.error());
  }
  if (plan_.max_def > 0) {
    scratch(defs_, k);
    if (auto r = page_.defs.read(defs_.data(), k); !r) return fail(r.error());
  }
  page_.levels_left -= k;
  n_levels_ = k;
  pos_ = 0;
  return true;
}

// After a jump that the offset index placed, every page must be where the
// index lists it, with the rows the index gives it: the rows read from
// there on are numbered by the index.
Result<void> ColumnCursor::check_indexed(std::int64_t rows) {
  const auto& pages = offset_index();
  auto at = std::lower_bound(pages.begin(), pages.end(), page_.offset, [](const PageLocation& l, std::uint64_t off) {
    return static_cast<std::uint64_t>(l.offset) < off;
  });
  if (at == pages.end() || static_cast<std::uint64_t>(at->offset) != page_.offset ||
      at->first_row_index != page_.rows_before)
    return fail("page is not where the offset index places it");
  std::int64_t next = at + 1 == pages.end() ? chunk_.rows : (at + 1)->first_row_index;
  if (next - at->first_row_index != rows) return fail("page holds other rows than the offset index gives it");
  return {};
}

Result<void> ColumnCursor::chunk_ended() { return fail("column chunk ended before the row group's last row"); }

// --- Damage and seeking ----------------------------------------------------

// Marks the cursor failed at the current page and works out which rows the
// failure gives up; returns the error.
Result<void> ColumnCursor::fail_here(Error error) {
  failed_ = true;
  damage_.first_row = page_starts_row() ? page_.rows_before : std::max<std::int64_t>(0, page_.rows_before - 1);
  damage_.resume = chunk_bad_ ? std::nullopt : resume_after_damage();
  error_ = error;
  return fail(std::move(error));
}

// The page after the damaged one and its first row: from the offset index
// when the chunk has one, else from the damaged page's header and levels.
// A point is taken only when it agrees with everything known: with the
// damaged page's offset, size and row count, with the row the column has
// reached, with the offset index, and with the pages that actually follow
// (see pages_agree). Otherwise nothing locates the next page, and the rest
// of the row group is given up.
std::optional<ResumePoint> ColumnCursor::resume_after_damage() {
  std::optional<ResumePoint> known;
  if (page_.next != 0 && page_.rows) known = ResumePoint{page_.next, page_.rows_before + *page_.rows};
  std::optional<ResumePoint> p;
  const auto& pages = offset_index();
  if (!pages.empty()) {
    p = next_in_offset_index(page_.offset);
    if (!p) return std::nullopt;  // the index does not place the damaged page
    p->from_index = true;
    if (known && (p->offset != known->offset || p->row != known->row)) return std::nullopt;
    if (page_.next != 0 && p->offset != page_.next) return std::nullopt;
  } else {
    p = known;
  }
  if (!p || p->row <= std::max(row_, damage_.first_row) || p->row > chunk_.rows || p->offset <= page_.offset ||
      p->offset > chunk_.end || (p->offset == chunk_.end) != (p->row == chunk_.rows))
    return std::nullopt;
  Agreement agreement = pages_agree(*p);
  if (agreement == Agreement::Contradicted) return std::nullopt;
  // A v1 header alone counts a flat page's rows: without an offset index
  // to bear it out, only the pages after it can.
  if (!p->from_index && page_.rows_by_header_alone && agreement != Agreement::Confirmed) return std::nullopt;
  return p;
}

// What the page headers from `p` to the end of the chunk say of the point:
// the rows they tell must not take the column past the row group's last
// row (Contradicted otherwise), and they confirm it when they follow one
// another from its offset to the chunk's end, every one of them tells its
// rows, and they end exactly at the row group's last row. The walk stops,
// leaving the point unconfirmed, at a header that cannot be read (a later
// damaged page, dealt with when it is reached). A point that the offset
// index placed is checked against the index page by page as reading goes
// on (check_indexed).
ColumnCursor::Agreement ColumnCursor::pages_agree(const ResumePoint& p) {
  // The walk of an earlier resume point serves when it passed this one.
  auto at = std::lower_bound(walk_.begin(), walk_.end(), p.offset,
                             [](const WalkedPage& w, std::uint64_t off) { return w.offset < off; });
  if (at == walk_.end() || at->offset != p.offset) {
    walk_pages(p.offset);
    if (walk_.empty()) return Agreement::Unconfirmed;
    at = walk_.begin();
  }
  if (at->told > chunk_.rows - p.row) return Agreement::Contradicted;
  if (!at->to_end) return Agreement::Unconfirmed;
  return p.row + at->told == chunk_.rows ? Agreement::Confirmed : Agreement::Contradicted;
}

// The header of the page at `offset` of the chunk and its length; false
// when none can be read there.
bool ColumnCursor::peek_header(std::uint64_t offset, PageHeader& h, std::size_t& len) {
  std::uint64_t remaining = chunk_.end - offset;
  std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 256));
  for (;;) {
    scratch(walk_buf_, window);
    if (!file_.read_at(offset, window, walk_buf_.data())) return false;
    bool truncated = false;
    auto ph = decode_page_header(walk_buf_.data(), window, len, truncated);
    if (ph) {
      h = *ph;
      return true;
    }
    if (!truncated || window >= remaining || window >= kMaxHeaderSize) return false;
    window = static_cast<std::size_t>(std::min<std::uint64_t>({remaining, std::uint64_t{window} * 4, kMaxHeaderSize}));
  }
}

// What a page header says of the page's levels and rows: false for a page
// that reading would find damaged by its header alone (a data page header
// without its counts, a dictionary page after the first page, a page of
// another kind). A flat column has one row per level; a v1 list page's
// rows are in its levels (rows stays empty); a dictionary page holds none.
bool ColumnCursor::header_counts(const PageHeader& h, bool first, bool& data, std::int64_t& levels,
                                 std::optional<std::int64_t>& rows) const {
  data = false;
  levels = 0;
  rows = 0;
  switch (h.type) {
    case PageType::DataPage:
      if (!h.data_page || h.data_page->num_values < 0) return false;
      data = true;
      levels = h.data_page->num_values;
      if (plan_.is_list) rows.reset();
      else rows = levels;
      return true;
    case PageType::DataPageV2:
      if (!h.data_page_v2 || h.data_page_v2->num_values < 0 || h.data_page_v2->num_rows < 0) return false;
      data = true;
      levels = h.data_page_v2->num_values;
      rows = plan_.is_list ? h.data_page_v2->num_rows : h.data_page_v2->num_values;
      return true;
    case PageType::DictionaryPage:
      return first;
    default:
      return false;
  }
}

// Reads the page headers from `offset` on into walk_ (ending with an entry
// at the chunk's end when the headers reach it exactly), and what each
// entry's suffix tells. The walks of one cursor take at most kMaxWalk
// headers together, so that a file of many damaged pages costs no more.
void ColumnCursor::walk_pages(std::uint64_t offset) {
  walk_.clear();
  bool ended = false;
  while (walked_ < kMaxWalk) {
    if (offset == chunk_.end) {
      walk_.push_back({offset, 0, false, 0, true});
      ended = true;
      break;
    }
    PageHeader h;
    std::size_t len = 0;
    if (!peek_header(offset, h, len)) break;
    ++walked_;
    std::uint64_t body = offset + len;
    if (static_cast<std::uint64_t>(h.compressed_page_size) > chunk_.end - body) break;
    WalkedPage w{offset, 0, false, 0, false};
    std::int64_t levels;
    if (!header_counts(h, offset == chunk_.begin, w.data, levels, w.rows)) break;
    walk_.push_back(w);
    offset = body + static_cast<std::uint64_t>(h.compressed_page_size);
  }
  // From the back: the rows told up to the first page that does not tell
  // its rows, and whether every page to the chunk's end tells them.
  std::int64_t told = 0;
  bool to_end = ended;
  for (auto it = walk_.rbegin(); it != walk_.rend(); ++it) {
    if (it->data && !it->rows) {
      told = 0;
      to_end = false;
    } else if (it->rows) {
      told = std::min<std::int64_t>(told + *it->rows, INT64_MAX / 4);
    }
    it->told = told;
    it->to_end = to_end;
  }
}

// Before the chunk's first page is read, its page headers are walked once:
// the pages must follow one another to the chunk's end and hold the
// chunk's levels and (where their headers tell) at least the row group's
// rows. A chunk whose pages say otherwise cannot be numbered and is given
// up whole. A header that cannot be read ends the walk without a verdict:
// that page is a damaged one, dealt with when reading reaches it.
Result<void> ColumnCursor::check_chunk() {
  chunk_checked_ = true;
  std::uint64_t offset = chunk_.begin;
  std::int64_t levels = 0;
  std::optional<std::int64_t> rows = 0;
  auto bad = [] { return fail("column chunk's pages do not add up to its row group"); };
  for (std::size_t n = 0; n < kMaxWalk; ++n) {
    if (offset == chunk_.end) {
      // Pages of more rows than the row group are read only as far as it
      // goes; fewer cannot be numbered.
      if (levels != chunk_.values || (rows && *rows < chunk_.rows)) return bad();
      return {};
    }
    PageHeader h;
    std::size_t len = 0;
    if (!peek_header(offset, h, len)) return {};
    std::uint64_t body = offset + len;
    if (static_cast<std::uint64_t>(h.compressed_page_size) > chunk_.end - body) return bad();
    bool data;
    std::int64_t page_levels;
    std::optional<std::int64_t> page_rows;
    if (!header_counts(h, offset == chunk_.begin, data, page_levels, page_rows)) return {};
    levels += page_levels;
    if (rows && page_rows) *rows += *page_rows;
    else rows.reset();
    if (levels > chunk_.values) return bad();
    offset = body + static_cast<std::uint64_t>(h.compressed_page_size);
  }
  return {};
}

// Whether the current page is known to begin a row. A list page that does
// not (or whose first level is not known) may hold the end of the row begun
// before it. Pages listed in an offset index begin rows.
bool ColumnCursor::page_starts_row() {
  return !plan_.is_list || page_.aligned.value_or(false) || indexed_at(page_.offset, page_.rows_before);
}

// Whether the offset index lists a page at `offset` whose first row is `row`.
bool ColumnCursor::indexed_at(std::uint64_t offset, std::int64_t row) {
  const auto& pages = offset_index();
  return std::any_of(pages.begin(), pages.end(), [&](const PageLocation& p) {
    return p.offset >= 0 && static_cast<std::uint64_t>(p.offset) == offset && p.first_row_index == row;
  });
}

// The chunk's offset index, read on first use; empty when the chunk has
// none or it cannot be read.
const std::vector<PageLocation>& ColumnCursor::offset_index() {
  if (!offset_index_) {
    offset_index_.emplace();
    auto at = chunk_.offset_index_offset;
    auto len = chunk_.offset_index_length;
    if (!at || !len || *at < 0 || *len <= 0 || static_cast<std::uint64_t>(*at) > file_.size() ||
        static_cast<std::uint64_t>(*len) > file_.size() - static_cast<std::uint64_t>(*at))
      return *offset_index_;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*len));
    if (!file_.read_at(static_cast<std::uint64_t>(*at), bytes.size(), bytes.data())) return *offset_index_;
    auto pages = decode_offset_index(bytes.data(), bytes.size());
    if (!pages) return *offset_index_;
    // An index whose pages are not in file order, one after the other from
    // row 0 on, contradicts itself and is not used.
    for (std::size_t i = 0; i < pages->size(); ++i) {
      const PageLocation& l = (*pages)[i];
      if (l.offset < 0 || l.first_row_index < 0) return *offset_index_;
      if (i > 0 && (l.offset <= (*pages)[i - 1].offset || l.first_row_index < (*pages)[i - 1].first_row_index))
        return *offset_index_;
    }
    offset_index_ = std::move(*pages);
  }
  return *offset_index_;
}

// The page after the one at `offset` as the offset index places it, when
// the index lists that page at the row the column has reached there and
// its size ends it where the next listed page (or the chunk) begins.
std::optional<ResumePoint> ColumnCursor::next_in_offset_index(std::uint64_t offset) {
  const auto& pages = offset_index();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (static_cast<std::uint64_t>(pages[i].offset) != offset) continue;
    if (pages[i].first_row_index != page_.rows_before || pages[i].compressed_page_size <= 0) return std::nullopt;
    std::uint64_t end = offset + static_cast<std::uint64_t>(pages[i].compressed_page_size);
    ResumePoint next = i + 1 == pages.size() ? ResumePoint{chunk_.end, chunk_.rows}  // the last page
                                             : ResumePoint{static_cast<std::uint64_t>(pages[i + 1].offset),
                                                           pages[i + 1].first_row_index};
    if (end != next.offset) return std::nullopt;
    return next;
  }
  return std::nullopt;
}

// Starts reading again at the page header at `offset`, whose first row
// begun is `row`.
void ColumnCursor::reposition(std::uint64_t offset, std::int64_t row, bool may_continue_row) {
  offset_ = offset;
  rows_begun_ = row;
  row_ = row;
  page_ = DataPage{};
  page_.offset = offset;
  page_.rows_before = row;
  n_levels_ = pos_ = 0;
  failed_ = false;
  error_.reset();
  continuation_ = may_continue_row && plan_.is_list;
}

Result<void> ColumnCursor::seek(std::int64_t row) {
  if (failed_ && damage_.resume && row >= damage_.resume->row) {
    index_placed_ = index_placed_ || damage_.resume->from_index;
    reposition(damage_.resume->offset, damage_.resume->row, true);
  } else if (failed_ || row < row_) {
    if (failed_ && row >= damage_.first_row) return fail(*error_);
    // Back to the last page seen that begins a row at or before `row`.
    auto it = std::upper_bound(restarts_.begin(), restarts_.end(), row,
                               [](std::int64_t r, const ResumePoint& p) { return r < p.row; });
    if (it == restarts_.begin()) return failed_ ? fail(*error_) : fail("no page to go back to");
    --it;
    reposition(it->offset, it->row, false);
  }
  return skip_to(row);
}

// Reads and drops rows up to `row`, jumping over damaged pages that end
// before it.
Result<void> ColumnCursor::skip_to(std::int64_t row) {
  while (row_ < row) {
    if (failed_) {
      if (!damage_.resume || damage_.resume->row > row) return fail(*error_);
      index_placed_ = index_placed_ || damage_.resume->from_index;
      reposition(damage_.resume->offset, damage_.resume->row, true);
      continue;
    }
    std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(row - row_, static_cast<std::int64_t>(kSkipRows)));
    SlotSink sink{&prepare(skipped_), {}, 0};
    value_limit_ = kBatchValues;
    byte_limit_ = kBatchBytes;
    (void)read_levels(k, skipped_, sink);  // a failure marks the cursor failed
  }
  return {};
}

// --- Rows --------------------------------------------------------------------

Result<std::size_t> ColumnCursor::read_rows(std::size_t rows, Array& out, std::size_t max_values,
                                            std::size_t max_bytes) {
  if (failed_) return fail(*error_);
  value_limit_ = plan_.is_list ? max_values : kBatchValues;
  byte_limit_ = max_bytes;
  Array& values = prepare(out);
  // Batches of a column tend to be alike: reserving what the last one took
  // saves the copies of growing the buffers step by step.
  values.data.reserve(last_bytes_);
  if (plan_.width == 0) values.offsets.reserve(last_slots_ + 1);
  SlotSink sink{&values, {}, 0};
  auto got = read_levels(rows, out, sink);
  if (!got) return got;
  last_bytes_ = values.data.size();
  last_slots_ = static_cast<std::size_t>(values.length);
  values.null_count = sink.nulls;
  if (sink.nulls > 0) values.validity = std::move(sink.valid);
  if (auto r = check_values(values); !r) return fail(r.error());
  return *got;
}

// Empties `out` (and its list child) for the rows to come; returns the
// array that receives the values.
Array& ColumnCursor::prepare(Array& out) const {
  reset(out);
  out.kind = plan_.is_list ? TypeKind::List : plan_.value_kind;
  Array* values = &out;
  if (plan_.is_list) {
    if (!out.child) out.child = std::make_unique<Array>();
    reset(*out.child);
    out.child->kind = plan_.value_kind;
    values = out.child.get();
  } else {
    out.child.reset();
  }
  if (plan_.width == 0) values->offsets.assign(1, 0);
  return *values;
}

// Reads `rows` rows' levels and values into `out` (the values into the
// sink's array), fewer when a list column reaches value_limit_; a failure
// marks the cursor failed.
Result<std::size_t> ColumnCursor::read_levels(std::size_t rows, Array& out, SlotSink& sink) {
  Result<std::size_t> r = plan_.is_list ? read_lists(rows, out, sink) : read_flat(rows, sink);
  if (!r) {
    (void)fail_here(r.error());
    return r;
  }
  row_ += static_cast<std::int64_t>(*r);
  // The rows are whole, but the page after them is damaged: the cursor
  // stops there.
  if (page_after_) (void)fail_here(*std::exchange(page_after_, std::nullopt));
  return r;
}

// Reads `rows` values (with their null markers) of a flat column, fewer
// when a byte-array column reaches byte_limit_.
Result<std::size_t> ColumnCursor::read_flat(std::size_t rows, SlotSink& sink) {
  std::size_t done = 0;
  while (done < rows) {
    if (pos_ == n_levels_) {
      auto more = next_window();
      if (!more) return fail(more.error());
      if (!*more) return fail(chunk_ended().error());
    }
    std::size_t k = std::min(rows - done, n_levels_ - pos_);
    Result<std::size_t> took = k;
    if (plan_.max_def == 0) {
      took = append_values(sink, k, k, nullptr);
    } else {
      flags_.resize(k);
      const std::uint8_t* d = defs_.data() + pos_;
      std::size_t valid = 0;
      for (std::size_t i = 0; i < k; ++i) {
        flags_[i] = d[i] == plan_.max_def;
        valid += flags_[i];
      }
      took = append_values(sink, k, valid, valid == k ? nullptr : flags_.data());
    }
    if (!took) return took;
    pos_ += *took;
    done += *took;
    if (*took < k) return done > 0 ? Result<std::size_t>(done) : fail("batch holds too many bytes");
  }
  return done;
}

// Reads `rows` lists of a list column (fewer at value_limit_): the levels
// up to the first row start past them, a window at a time.
Result<std::size_t> ColumnCursor::read_lists(std::size_t rows, Array& out, SlotSink& sink) {
  ListRows lr;
  std::size_t taken = 0;  // levels of the rows begun, before pos_
  lr.valid.reserve(rows);
  out.offsets.reserve(rows + 1);
  if (continuation_) {
    if (auto r = skip_continuation(); !r) return fail(r.error());
  }
  for (;;) {
    if (pos_ == n_levels_) {
      auto more = next_window();
      if (!more) {
        // With every row wanted begun, a damaged page known to begin a row
        // cannot hold the end of the last one: the rows are whole.
        if (lr.started < rows || !page_starts_row()) return fail(more.error());
        page_after_ = more.error();
        break;
      }
      if (!*more) {
        if (lr.started < rows) return fail(chunk_ended().error());
        break;
      }
    }
    if (lr.started == 0 && reps_[pos_] != 0) return fail("invalid repetition and definition levels");
    bool stop = false;
    auto end = segment_end(rows, lr, taken, stop);
    if (!end) return fail(end.error());
    end = append_segment(*end, row_starts_.size(), out, sink, lr, stop);
    if (!end) return fail(end.error());
    taken += *end - pos_;
    pos_ = *end;
    if (stop) break;
  }
  if (lr.started == 0 && rows > 0) return fail("batch holds too many bytes");
  out.offsets.push_back(sink.array->length);
  out.length = static_cast<std::int64_t>(lr.started);
  out.null_count = lr.nulls;
  if (lr.nulls > 0) out.validity = std::move(lr.valid);
  return lr.started;
}

// The end of the window's next segment: the first row start past the rows
// wanted, or before a row whose levels would take the rows begun (`taken`
// levels before pos_) past value_limit_ (`stop` set), else the window's
// end. The row starts before it are listed in row_starts_ and counted in
// lr.started. A first row that alone goes past the limit fails, before its
// values are read.
Result<std::size_t> ColumnCursor::segment_end(std::size_t rows, ListRows& lr, std::size_t taken, bool& stop) {
  row_starts_.clear();
  const std::uint8_t* reps = reps_.data();
  auto next_start = [&](std::size_t from) {
    return static_cast<const std::uint8_t*>(std::memchr(reps + from, 0, n_levels_ - from));
  };
  for (const std::uint8_t* z = next_start(pos_); z != nullptr;) {
    std::size_t k = static_cast<std::size_t>(z - reps);
    if (lr.started == rows) {
      stop = true;
      return k;
    }
    const std::uint8_t* after = next_start(k + 1);
    // The row's levels: to the next row start, or past the window; a row
    // that may run past the limit is measured in the page beyond.
    std::size_t before = taken + (k - pos_);
    std::size_t len = after ? static_cast<std::size_t>(after - z) : n_levels_ - k;
    if (!after && before + len + page_.levels_left > value_limit_ && before + len <= value_limit_)
      len += page_levels_to_row_start(value_limit_ - before - len + 1);
    if (before + len > value_limit_) {
      if (lr.started == 0) return fail("batch holds too many values");
      stop = true;
      return k;
    }
    ++lr.started;
    row_starts_.push_back(k);
    z = after;
  }
  return n_levels_;
}

// Levels of the page past the window before its next row start, counting
// no further than `cap`; the levels are read again when the window moves
// on (a fault among them is found then). Stretches without a row start are
// passed a run at a time, so a row of long runs costs no more than its runs.
std::size_t ColumnCursor::page_levels_to_row_start(std::size_t cap) {
  LevelDecoder reps = page_.reps;
  std::size_t counted = 0;
  while (reps.left() > 0 && counted < cap) {
    std::size_t k = std::min(reps.left(), kLevelWindow);
    LevelDecoder at = reps;
    auto walked = reps.skip(k);
    if (!walked) break;
    if (walked->zeros == 0) {
      counted += k;
      continue;
    }
    // The row start lies among these k levels.
    scratch(peek_, k);
    if (!at.read(peek_.data(), k)) break;
    const void* z = std::memchr(peek_.data(), 0, k);
    return counted + static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - peek_.data());
  }
  return counted;
}

// Appends the levels [pos_, end) of the window (holding `row_starts` row
// starts, listed in row_starts_) as rows and slots; returns the end of the
// levels taken. A byte-array column whose values would go past byte_limit_
// takes only the rows before the row they reach (`stop` set): their values
// are read again from where the segment began.
Result<std::size_t> ColumnCursor::append_segment(std::size_t end, std::size_t row_starts, Array& out,
                                                 SlotSink& sink, ListRows& lr, bool& stop) {
  const std::uint8_t* rep = reps_.data();
  const std::uint8_t* def = defs_.data();
  const int list_def = plan_.list_def, slot_def = plan_.slot_def, max_def = plan_.max_def;
  const std::int64_t slots_before = sink.array->length;
  const std::size_t own_before = sink.array->offsets.size();  // byte arrays: own values + 1
  const std::size_t shared_bytes_before = sink.array->shared_bytes;
  const std::size_t rows_before = out.offsets.size();
  std::size_t valid = 0, slots = 0;
  std::uint8_t lowest = 255;
  for (std::size_t k = pos_; k < end; ++k) lowest = std::min(lowest, def[k]);
  flags_.clear();
  if (end > pos_ && lowest == max_def) {
    // No nulls and no empty lists: every entry is a present value.
    for (std::size_t i = 0; i < row_starts; ++i) {
      out.offsets.push_back(slots_before + static_cast<std::int64_t>(row_starts_[i] - pos_));
      lr.valid.push_back(1);
    }
    slots = valid = end - pos_;
  } else {
    for (std::size_t i = pos_; i < end; ++i) {
      int d = def[i];
      if (rep[i] == 0) {
        out.offsets.push_back(slots_before + static_cast<std::int64_t>(slots));
        bool present = d >= list_def;
        lr.valid.push_back(present);
        lr.nulls += !present;
      } else if (d < slot_def) {
        return fail("invalid repetition and definition levels");
      }
      if (d >= slot_def) {
        bool v = d == max_def;
        flags_.push_back(v);
        valid += v;
        ++slots;
      }
    }
  }
  if (slots == 0) return end;
  const std::uint8_t* flags = valid == slots ? nullptr : flags_.data();
  std::unique_ptr<ValueDecoder> from = plan_.width == 0 ? page_.values->clone() : nullptr;
  auto got = append_values(sink, slots, valid, flags);
  if (!got) return fail(got.error());
  if (*got == slots) return end;
  // The first row the values reach but do not complete, and the rows
  // before it; a row begun in an earlier segment cannot be taken back.
  const std::int64_t reached = slots_before + static_cast<std::int64_t>(*got);
  std::size_t keep = static_cast<std::size_t>(
      std::upper_bound(out.offsets.begin(), out.offsets.end(), reached) - out.offsets.begin() - 1);
  if (keep < rows_before) return fail("batch holds too many bytes");
  std::size_t keep_slots_here = static_cast<std::size_t>(out.offsets[keep] - slots_before);
  std::size_t keep_levels = row_starts_[keep - rows_before];
  out.offsets.resize(keep);
  lr.valid.resize(keep);
  lr.nulls = static_cast<std::int64_t>(std::count(lr.valid.begin(), lr.valid.end(), 0));
  lr.started = keep;
  stop = true;
  // Back to the segment's first value, and its values read again up to
  // the kept rows' end.
  Array& a = *sink.array;
  a.offsets.resize(own_before);
  a.data.resize(static_cast<std::size_t>(a.offsets.back()));
  if (a.shared) a.entries.resize(static_cast<std::size_t>(slots_before));
  a.shared_bytes = shared_bytes_before;
  a.length = slots_before;
  if (sink.valid.size() > static_cast<std::size_t>(slots_before)) sink.valid.resize(static_cast<std::size_t>(slots_before));
  sink.nulls = static_cast<std::int64_t>(std::count(sink.valid.begin(), sink.valid.end(), 0));
  if (sink.nulls == 0) sink.valid.clear();
  page_.values = std::move(from);
  std::size_t keep_valid = flags ? static_cast<std::size_t>(std::count(flags, flags + keep_slots_here, 1))
                                 : keep_slots_here;
  got = append_values(sink, keep_slots_here, keep_valid, flags);
  if (!got) return fail(got.error());
  if (*got != keep_slots_here) return fail("batch holds too many bytes");
  return keep_levels;
}

// After a jump past a damaged page: drops the leading levels that end a
// row begun in that page, and their values.
Result<void> ColumnCursor::skip_continuation() {
  continuation_ = false;
  for (;;) {
    if (pos_ == n_levels_) {
      auto more = next_window();
      if (!more) return fail(more.error());
      if (!*more) return {};
    }
    std::size_t valid = 0;
    while (pos_ < n_levels_ && reps_[pos_] != 0) valid += defs_[pos_++] == plan_.max_def;
    if (auto r = discard_values(valid); !r) return r;
    if (pos_ < n_levels_) return {};
  }
}

Result<void> ColumnCursor::discard_values(std::size_t n) {
  while (n > 0) {
    std::size_t k = std::min(n, kSkipRows);
    tmp_offsets_.assign(1, 0);
    tmp_data_.clear();
    if (plan_.width > 0) {
      scratch(tmp_data_, k * plan_.width);
      if (auto r = page_.values->read_fixed(k, tmp_data_.data()); !r) return r;
    } else if (page_.values->shared()) {
      tmp_entries_.clear();
      std::size_t bytes = 0;
      auto got = page_.values->read_entries(k, tmp_entries_, bytes, kBatchBytes);
      if (!got) return fail(got.error());
      if (*got == 0) return fail("batch holds too many bytes");
      k = *got;
    } else {
      auto got = page_.values->read_binary(k, tmp_offsets_, tmp_data_, kBatchBytes);
      if (!got) return fail(got.error());
      if (*got == 0) return fail("batch holds too many bytes");
      k = *got;
    }
    n -= k;
  }
  return {};
}

// Appends `slots` values (of which `valid` are non-null, marked by
// `flags`, or all when flags is null) to the sink's array; returns the
// slots appended: for byte arrays, only those before the first value that
// would take the array past byte_limit_ bytes.
Result<std::size_t> ColumnCursor::append_values(SlotSink& sink, std::size_t slots, std::size_t valid,
                                                const std::uint8_t* flags) {
  Array& a = *sink.array;
  if (static_cast<std::size_t>(a.length) + slots > value_limit_) return fail("batch holds too many values");
  ValueDecoder& values = *page_.values;
  if (plan_.width > 0) {
    std::size_t w = plan_.width;
    std::size_t base = a.data.size();
    a.data.resize(base + slots * w);
    std::uint8_t* dst = a.data.data() + base;
    if (auto r = values.read_fixed(valid, dst); !r) return fail(r.error());
    if (valid == 0) {
      std::memset(dst, 0, slots * w);
    } else if (valid < slots) {
      // Spread the packed values out to their slots, from the back.
      std::size_t vi = valid;
      for (std::size_t s = slots; s-- > 0;) {
        if (flags[s]) {
          --vi;
          if (vi != s) std::memmove(dst + s * w, dst + vi * w, w);
        } else {
          std::memset(dst + s * w, 0, w);
        }
      }
    }
  } else {
    // Values of a dictionary of byte arrays are taken as its entries, not
    // copied: an entry costs once, however many rows take it.
    const std::shared_ptr<const SharedByteArrays>* shared = values.shared();
    if (shared && a.shared != *shared) {
      materialize(a);
      refer_to(a, *shared);
    }
    std::size_t got_values = 0;
    if (shared) {
      tmp_entries_.clear();
      std::size_t bytes = a.value_bytes();
      auto got = values.read_entries(valid, valid == slots ? a.entries : tmp_entries_, bytes, byte_limit_);
      if (!got) return fail(got.error());
      got_values = *got;
      if (valid == slots) a.shared_bytes = bytes - a.data.size();
    } else if (valid == slots) {
      const std::size_t own = a.offsets.size() - 1;
      auto got = values.read_binary(valid, a.offsets, a.data, byte_limit_ - std::min(byte_limit_, a.shared_bytes));
      if (!got) return fail(got.error());
      got_values = *got;
      if (a.shared) {
        const auto base = static_cast<std::int64_t>(a.shared->size() + own);
        for (std::size_t j = 0; j < got_values; ++j) a.entries.push_back(base + static_cast<std::int64_t>(j));
      }
    } else {
      tmp_offsets_.assign(1, 0);
      tmp_data_.clear();
      auto got = values.read_binary(valid, tmp_offsets_, tmp_data_, byte_limit_ - std::min(byte_limit_, a.value_bytes()));
      if (!got) return fail(got.error());
      got_values = *got;
    }
    if (valid == slots) {
      slots = valid = got_values;
    } else {
      if (got_values < valid) {
        // The slots before the first value left out.
        std::size_t seen = 0, s = 0;
        for (; s < slots && !(flags[s] && seen == got_values); ++s) seen += flags[s];
        slots = s;
        valid = got_values;
      }
      std::size_t vi = 0;
      for (std::size_t s = 0; s < slots; ++s) {
        if (flags[s] && shared) {
          const std::int64_t k = tmp_entries_[vi++];
          a.entries.push_back(k);
          a.shared_bytes += static_cast<std::size_t>((*shared)->offsets[static_cast<std::size_t>(k) + 1] -
                                                     (*shared)->offsets[static_cast<std::size_t>(k)]);
          continue;
        }
        if (flags[s]) {
          a.data.insert(a.data.end(), tmp_data_.begin() + tmp_offsets_[vi], tmp_data_.begin() + tmp_offsets_[vi + 1]);
          ++vi;
        }
        if (a.shared) a.entries.push_back(static_cast<std::int64_t>(a.shared->size() + a.offsets.size() - 1));
        a.offsets.push_back(static_cast<std::int64_t>(a.data.size()));
      }
    }
  }
  // Validity bytes are recorded only from the first null on.
  if (valid < slots && sink.nulls == 0) sink.valid.assign(static_cast<std::size_t>(a.length), 1);
  if (sink.nulls > 0 || valid < slots) {
    if (flags) {
      sink.valid.insert(sink.valid.end(), flags, flags + slots);
    } else {
      sink.valid.insert(sink.valid.end(), slots, 1);
    }
  }
  a.length += static_cast<std::int64_t>(slots);
  sink.nulls += static_cast<std::int64_t>(slots - valid);
  return slots;
}

// Text must be UTF-8, and strings must fit 32-bit offsets. The entries of
// a dictionary are checked once each, when a row first takes them.
Result<void> ColumnCursor::check_values(const Array& values) {
  if (values.kind == TypeKind::Utf8 || values.kind == TypeKind::LargeUtf8 || values.kind == TypeKind::Utf8View) {
    const char* data = reinterpret_cast<const char*>(values.data.data());
    for (std::size_t i = 0; i + 1 < values.offsets.size(); ++i) {
      auto b = values.offsets[i], e = values.offsets[i + 1];
      if (!text::utf8::valid(data + b, static_cast<std::size_t>(e - b))) return fail("invalid UTF-8 in a string column");
    }
    if (values.shared) {
      const SharedByteArrays& shared = *values.shared;
      if (entry_text_.size() != shared.size()) entry_text_.assign(shared.size(), 0);
      for (std::int64_t k : values.entries) {
        if (static_cast<std::size_t>(k) >= shared.size()) continue;  // an own value, checked above
        std::uint8_t& state = entry_text_[static_cast<std::size_t>(k)];
        if (state == 0) {
          std::string_view v = shared.at(static_cast<std::size_t>(k));
          state = text::utf8::valid(v.data(), v.size()) ? 1 : 2;
        }
        if (state == 2) return fail("invalid UTF-8 in a string column");
      }
    }
  }
  if ((values.kind == TypeKind::Utf8 || values.kind == TypeKind::Binary) && values.value_bytes() > INT32_MAX)
    return fail("string data of one batch exceeds 32-bit offsets");
  return {};
}

// --- Fixed-size lists ------------------------------------------------------

// Checks that every row of a fixed-size list column holds the list size
// and gives null rows (read as empty) that many zero values.
Result<void> finish_fixed_size_list(Array& a, std::size_t rows, std::int64_t size, std::size_t width,
                                    const std::string& name) {
  bool pad = false;
  for (std::size_t i = 0; i < rows; ++i) {
    std::int64_t len = a.offsets[i + 1] - a.offsets[i];
    if (len == size) continue;
    if (len == 0 && !a.is_valid(static_cast<std::int64_t>(i))) {
      pad = true;
      continue;
    }
    return fail(fmt::format("Parquet error: column `{}` has a list of {} values where {} are required", name, len,
                            size));
  }
  if (!pad) return {};
  if (static_cast<std::uint64_t>(size) * rows > kBatchValues)
    return fail("Parquet error: fixed-size lists of one batch hold too many values");
  Array& c = *a.child;
  materialize(c);
  std::size_t n = static_cast<std::size_t>(size);
  Bytes data(rows * n * width, 0);
  std::vector<std::uint8_t> valid(rows * n, 0);
  std::vector<std::int64_t> offs{0};
  Bytes bytes;
  for (std::size_t i = 0; i < rows; ++i) {
    std::size_t b = static_cast<std::size_t>(a.offsets[i]);
    std::size_t len = static_cast<std::size_t>(a.offsets[i + 1] - a.offsets[i]);
    std::size_t dst = i * n;
    if (width > 0 && len) std::memcpy(data.data() + dst * width, c.data.data() + b * width, len * width);
    for (std::size_t k = 0; k < len; ++k) valid[dst + k] = c.is_valid(static_cast<std::int64_t>(b + k));
    if (width > 0) continue;
    // Byte-array elements: offsets rebuilt with empty padding.
    for (std::size_t k = 0; k < n; ++k) {
      if (k < len) bytes.insert(bytes.end(), c.data.begin() + c.offsets[b + k], c.data.begin() + c.offsets[b + k + 1]);
      offs.push_back(static_cast<std::int64_t>(bytes.size()));
    }
  }
  if (width == 0) {
    c.offsets = std::move(offs);
    data = std::move(bytes);
  }
  c.data = std::move(data);
  c.length = static_cast<std::int64_t>(rows) * size;
  c.null_count = static_cast<std::int64_t>(std::count(valid.begin(), valid.end(), 0));
  c.validity = c.null_count ? std::move(valid) : std::vector<std::uint8_t>{};
  for (std::size_t i = 0; i <= rows; ++i) a.offsets[i] = static_cast<std::int64_t>(i) * size;
  return {};
}

// --- Cutting a batch short ------------------------------------------------

// Keeps the validity of the first `rows` slots.
void keep_validity(Array& a, std::size_t rows) {
  if (a.validity.empty()) return;
  a.validity.resize(rows);
  a.null_count = static_cast<std::int64_t>(std::count(a.validity.begin(), a.validity.end(), 0));
  if (a.null_count == 0) a.validity.clear();
}

// Keeps the first `rows` slots of a flat array (or a list's values) whose
// values are `width` bytes each (0: byte arrays, with offsets).
void keep_slots(Array& a, std::size_t rows, std::size_t width) {
  if (a.shared) {
    // The own values stand in slot order: those of the kept slots come
    // first.
    a.entries.resize(rows);
    const std::size_t base = a.shared->size();
    std::size_t own = 0, shared_bytes = 0;
    for (std::int64_t k : a.entries) {
      auto e = static_cast<std::size_t>(k);
      if (e >= base) own = std::max(own, e - base + 1);
      else shared_bytes += a.shared->at(e).size();
    }
    a.offsets.resize(own + 1);
    a.data.resize(static_cast<std::size_t>(a.offsets.back()));
    a.shared_bytes = shared_bytes;
  } else if (a.offsets.empty()) {
    a.data.resize(rows * width);
  } else {
    a.offsets.resize(rows + 1);
    a.data.resize(static_cast<std::size_t>(a.offsets.back()));
  }
  a.length = static_cast<std::int64_t>(rows);
  keep_validity(a, rows);
}

// Keeps the first `rows` rows of a batch column whose leaf values are
// `width` bytes each.
void truncate(Array& a, std::size_t rows, std::size_t width) {
  if (!a.child) return keep_slots(a, rows, width);
  a.offsets.resize(rows + 1);
  keep_slots(*a.child, static_cast<std::size_t>(a.offsets.back()), width);
  a.length = static_cast<std::int64_t>(rows);
  keep_validity(a, rows);
}

// --- The footer's chunks ---------------------------------------------------

// Where every leaf column's chunk of row group `g` lies, checked against
// the data section of the file (which ends at `data_end`).
Result<std::vector<ChunkInfo>> locate_chunks(const RowGroup& rg, std::size_t g, std::size_t leaves,
                                             std::uint64_t data_end) {
  if (rg.num_rows < 0) return fail(fmt::format("Parquet error: row group {} has a negative row count", g));
  if (rg.columns.size() != leaves)
    return fail(fmt::format("Parquet error: row group {} has {} columns, the schema {}", g, rg.columns.size(), leaves));
  std::vector<ChunkInfo> chunks(leaves);
  bool described = false;
  for (std::size_t c = 0; c < leaves; ++c) {
    const ColumnChunk& cc = rg.columns[c];
    if (!cc.meta_data) continue;
    described = true;
    const ColumnMetaData& m = *cc.meta_data;
    std::int64_t begin = m.data_page_offset;
    if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && *m.dictionary_page_offset < begin)
      begin = *m.dictionary_page_offset;
    if (begin < static_cast<std::int64_t>(kMagic.size()) || m.total_compressed_size < 0 ||
        static_cast<std::uint64_t>(begin) > data_end ||
        static_cast<std::uint64_t>(m.total_compressed_size) > data_end - static_cast<std::uint64_t>(begin))
      return fail(fmt::format("Parquet error: column chunk {} of row group {} lies outside the file", c, g));
    // Every row has at least one level entry in every column, and one page
    // (a dozen bytes at least) holds at most kMaxPageValues entries: a row
    // count beyond either is a forged or corrupt footer.
    std::uint64_t max_entries =
        (static_cast<std::uint64_t>(m.total_compressed_size) / 8 + 1) * static_cast<std::uint64_t>(kMaxPageValues);
    if (m.num_values < 0 || rg.num_rows > m.num_values || static_cast<std::uint64_t>(m.num_values) > max_entries)
      return fail(fmt::format("Parquet error: row group {} claims more rows than column chunk {} holds", g, c));
    ChunkInfo& info = chunks[c];
    info.begin = static_cast<std::uint64_t>(begin);
    info.end = static_cast<std::uint64_t>(begin + m.total_compressed_size);
    info.codec = m.codec;
    info.rows = rg.num_rows;
    info.values = m.num_values;
    info.offset_index_offset = cc.offset_index_offset;
    info.offset_index_length = cc.offset_index_length;
  }
  if (rg.num_rows > 0 && !described)
    return fail(fmt::format("Parquet error: row group {} has rows but no column metadata", g));
  return chunks;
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
  bool use_hints = hints.size() == root->children.size();
  for (std::size_t i = 0; i < root->children.size(); ++i) {
    const Node& n = root->children[i];
    const arrow::Field* hint = use_hints && hints[i].name == n.element->name ? &hints[i] : nullptr;
    FieldPlan plan;
    Field f;
    f.name = n.element->name;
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
    const ColumnChunk& cc = rg.columns[lp.column];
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
  std::int64_t end = std::min(first + static_cast<std::int64_t>(options.batch_size), group_rows);
  if (deferred) end = std::min(end, deferred->first);
  // Null rows of a fixed-size list are padded to its size.
  for (const Field& f : schema.fields)
    if (f.type.kind == TypeKind::FixedSizeList && f.type.list_size > 0 &&
        static_cast<std::size_t>(f.type.list_size) <= kBatchValues)
      end = std::min(end, first + static_cast<std::int64_t>(kBatchValues / static_cast<std::size_t>(f.type.list_size)));
  RecordBatch batch;
  if (spare.size() == plans.size()) {
    batch.columns = std::move(spare);
    spare.clear();
  } else {
    batch.columns.resize(plans.size());
  }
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
  auto n = static_cast<std::size_t>(end - first);
  std::size_t values = 0;  // list values of the columns read
  std::size_t bytes = 0;   // byte-array bytes of the columns read
  for (std::size_t f = 0; f < plans.size(); ++f) {
    if (!cursors[f]) continue;
    Array& a = batch.columns[f];
    ColumnCursor& c = *cursors[f];
    if (auto r = c.seek(first); !r) return lost_in(f, r.error(), first, end);
    auto got = c.read_rows(n, a, kBatchValues - std::min(values, kBatchValues), kBatchBytes - std::min(bytes, kBatchBytes));
    if (!got) return lost_in(f, got.error(), first, end);
    if (*got < n) {
      n = *got;
      end = first + static_cast<std::int64_t>(n);
      for (std::size_t g = 0; g < f; ++g)
        if (cursors[g]) truncate(batch.columns[g], n, plans[g].leaf->width);
    }
    if (auto r = finish_column(f, a, n); !r) return LostRows{first, end, r.error()};
    if (a.child) values += static_cast<std::size_t>(a.child->length);
    if (plans[f].leaf->width == 0) bytes += (a.child ? *a.child : a).value_bytes();
  }
  batch.num_rows = end - first;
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
  if (!c.failed()) return LostRows{first, end, std::move(e)};
  const Damage& d = c.damage();
  return LostRows{d.first_row, d.resume ? d.resume->row : group_rows, std::move(e)};
}

// The batch-wide checks and fix-ups of one column after its rows are read.
Result<void> ParquetReader::Impl::finish_column(std::size_t field, Array& a, std::size_t rows) const {
  const DataType& type = schema.fields[field].type;
  a.kind = type.kind;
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
void ParquetReader::recycle(RecordBatch&& batch) {
  if (batch.columns.size() == impl_->plans.size()) impl_->spare = std::move(batch.columns);
}

Result<std::unique_ptr<ParquetReader>> ParquetReader::open(const std::string& path, ReaderOptions options) {
  auto opened = File::open(path);
  if (!opened) return fail(std::move(opened).error());
  auto impl = std::make_unique<Impl>();
  impl->file = std::make_unique<File>(*std::move(opened));
  impl->options = options;
  if (impl->options.batch_size == 0) impl->options.batch_size = 1024;
  const File& file = *impl->file;
  std::uint64_t size = file.size();
  if (size < 2 * kMagic.size() + 4)
    return fail(fmt::format("Parquet error: file size of {} bytes is too small for a Parquet file", size));
  std::uint8_t head[4], tail[kFooterTrailerSize];
  if (auto r = file.read_at(0, 4, head); !r) return fail(r.error());
  if (auto r = file.read_at(size - kFooterTrailerSize, kFooterTrailerSize, tail); !r) return fail(r.error());
  if (std::memcmp(tail + 4, kMagic.data(), 4) != 0)
    return fail("Parquet error: invalid Parquet file: corrupt footer (no trailing magic)");
  if (std::memcmp(head, kMagic.data(), 4) != 0)
    return fail("Parquet error: invalid Parquet file: no leading magic");
  std::uint32_t footer_len;
  std::memcpy(&footer_len, tail, 4);
  if (footer_len > size - kFooterTrailerSize - kMagic.size())
    return fail(fmt::format("Parquet error: footer length of {} bytes exceeds the file size of {} bytes", footer_len,
                            size));
  std::vector<std::uint8_t> footer(footer_len);
  if (auto r = file.read_at(size - kFooterTrailerSize - footer_len, footer_len, footer.data()); !r)
    return fail(r.error());
  auto md = decode_file_metadata(footer.data(), footer.size());
  if (!md) return fail(md.error());
  impl->metadata = std::move(*md);
  impl->data_end = size - kFooterTrailerSize - footer_len;
  if (auto r = impl->init(); !r) return fail(r.error());
  return std::unique_ptr<ParquetReader>(new ParquetReader(std::move(impl)));
}

}  // namespace platform::parquet

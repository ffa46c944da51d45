#include "platform/parquet/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "platform/parquet/arrow_schema.hpp"
#include "platform/parquet/codec.hpp"
#include "platform/parquet/encoding.hpp"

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

constexpr std::size_t kMaxBatchSlots = std::size_t{1} << 26;
constexpr std::size_t kHeaderWindow = 64 * 1024;
constexpr std::size_t kMaxHeaderSize = 16 * 1024 * 1024;
constexpr int kMaxSchemaDepth = 64;

// ---------------------------------------------------------------------------
// The file.

class File {
 public:
  File(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::uint64_t size() const { return size_; }

  Result<void> read_at(std::uint64_t offset, std::size_t n, std::uint8_t* dst) const {
    if (offset > size_ || n > size_ - offset) return fail("read past the end of the file");
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, dst + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno));
      }
      if (r == 0) return fail(Error::io(IoKind::UnexpectedEof, "unexpected end of file"));
      done += static_cast<std::size_t>(r);
    }
    return {};
  }

 private:
  int fd_;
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

bool valid_utf8(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reading one column chunk page by page.

// Sizes a scratch buffer whose old contents are not needed (growing it
// never copies them).
void scratch(Bytes& b, std::size_t n) {
  if (n > b.capacity()) {
    Bytes().swap(b);
    b.reserve(n + n / 8);
  }
  b.resize(n);
}

// Slots of a batch being assembled at one level (the top array or the list
// child): validity bytes are recorded for every slot and dropped at the end
// when there was no null.
struct SlotSink {
  Array* array;
  std::vector<std::uint8_t> valid;
  std::int64_t nulls = 0;
};

class ColumnCursor {
 public:
  ColumnCursor(const File& file, std::uint64_t begin, std::uint64_t end, Codec codec, const LeafPlan& plan)
      : file_(file), offset_(begin), end_(end), codec_(codec), plan_(plan) {}

  Result<void> read_rows(std::size_t rows, Array& out);

 private:
  Result<bool> next_data_page();
  Result<void> load_dictionary(const PageHeader& h, const std::uint8_t* raw);
  Result<void> setup_v1(const PageHeader& h, const std::uint8_t* raw);
  Result<void> setup_v2(const PageHeader& h, const std::uint8_t* raw);
  Result<void> setup_values(Encoding enc, const std::uint8_t* data, std::size_t size);
  Result<void> append_values(SlotSink& sink, std::size_t slots, std::size_t valid, const std::uint8_t* flags);

  const File& file_;
  std::uint64_t offset_;
  std::uint64_t end_;
  Codec codec_;
  LeafPlan plan_;

  Bytes window_;
  Bytes raw_;
  Bytes page_;
  std::optional<Dictionary> dictionary_;
  bool seen_data_page_ = false;

  Bytes defs_, reps_;
  std::size_t n_levels_ = 0;
  std::size_t defined_ = 0;  // levels of the page equal to max_def
  std::size_t pos_ = 0;
  std::unique_ptr<ValueDecoder> values_;

  std::size_t last_bytes_ = 0;
  std::size_t last_slots_ = 0;
  std::vector<std::uint8_t> flags_;
  std::vector<std::size_t> row_starts_;
  std::vector<std::int64_t> tmp_offsets_;
  Bytes tmp_data_;
};

Result<bool> ColumnCursor::next_data_page() {
  values_.reset();
  n_levels_ = pos_ = 0;
  for (;;) {
    if (offset_ >= end_) return false;
    std::uint64_t remaining = end_ - offset_;
    std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kHeaderWindow));
    PageHeader h;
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
    if (static_cast<std::uint64_t>(csize) > end_ - body) return fail("page runs past the end of its column chunk");
    // The page's bytes: what the header window already holds, then the rest.
    scratch(raw_, csize);
    std::size_t have = std::min(csize, window - header_len);
    if (have) std::memcpy(raw_.data(), window_.data() + header_len, have);
    if (csize > have) {
      if (auto r = file_.read_at(body + have, csize - have, raw_.data() + have); !r) return fail(r.error());
    }
    offset_ = body + csize;
    switch (h.type) {
      case PageType::DictionaryPage:
        if (auto r = load_dictionary(h, raw_.data()); !r) return fail(r.error());
        continue;
      case PageType::DataPage:
        if (auto r = setup_v1(h, raw_.data()); !r) return fail(r.error());
        break;
      case PageType::DataPageV2:
        if (auto r = setup_v2(h, raw_.data()); !r) return fail(r.error());
        break;
      default:
        continue;  // index pages and unknown kinds carry no values
    }
    seen_data_page_ = true;
    if (n_levels_ > 0) return true;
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
  if (!plausible_expansion(codec_, csize, usize)) return fail("implausible dictionary page size");
  scratch(page_, usize);
  if (auto r = decompress(codec_, raw, csize, page_.data(), usize); !r)
    return fail(Error::context("failed to decompress a dictionary page", r.error()));
  auto dict = decode_dictionary(page_.data(), usize, static_cast<std::size_t>(d.num_values), plan_.width);
  if (!dict) return fail(dict.error());
  dictionary_ = std::move(*dict);
  return {};
}

Result<void> ColumnCursor::setup_values(Encoding enc, const std::uint8_t* data, std::size_t size) {
  std::size_t count = plan_.max_def > 0 ? defined_ : n_levels_;
  auto dec = make_value_decoder(enc, data, size, plan_.width, count, dictionary_ ? &*dictionary_ : nullptr);
  if (!dec) return fail(dec.error());
  values_ = std::move(*dec);
  return {};
}

Result<void> ColumnCursor::setup_v1(const PageHeader& h, const std::uint8_t* raw) {
  if (!h.data_page) return fail("data page without its header");
  const auto& d = *h.data_page;
  if (d.num_values < 0 || static_cast<std::size_t>(d.num_values) > kMaxPageValues)
    return fail("invalid page value count");
  std::size_t usize = static_cast<std::size_t>(h.uncompressed_page_size);
  std::size_t csize = static_cast<std::size_t>(h.compressed_page_size);
  if (!plausible_expansion(codec_, csize, usize)) return fail("implausible page size");
  const std::uint8_t* p = raw;  // uncompressed pages are used in place
  if (codec_ != Codec::Uncompressed) {
    scratch(page_, usize);
    if (auto r = decompress(codec_, raw, csize, page_.data(), usize); !r)
      return fail(Error::context("failed to decompress a data page", r.error()));
    p = page_.data();
  }
  std::size_t n = static_cast<std::size_t>(d.num_values);
  std::size_t left = usize;
  auto levels = [&](Encoding enc, int max_level, Bytes& out) -> Result<void> {
    scratch(out, n);
    std::size_t len;
    const std::uint8_t* src;
    if (enc == Encoding::Rle) {
      if (left < 4) return fail("level stream ended early");
      std::uint32_t l;
      std::memcpy(&l, p, 4);
      if (l > left - 4) return fail("level stream runs past the end of its page");
      src = p + 4;
      len = l;
      p += 4 + l;
      left -= 4 + l;
    } else if (enc == Encoding::BitPacked) {
      len = (n * static_cast<std::size_t>(bit_width_of(static_cast<std::uint64_t>(max_level))) + 7) / 8;
      if (len > left) return fail("level stream ended early");
      src = p;
      p += len;
      left -= len;
    } else {
      return fail("unsupported level encoding");
    }
    return decode_levels(enc, src, len, max_level, n, out.data(), &out == &defs_ ? &defined_ : nullptr);
  };
  if (plan_.max_rep > 0)
    if (auto r = levels(d.repetition_level_encoding, plan_.max_rep, reps_); !r) return r;
  if (plan_.max_def > 0)
    if (auto r = levels(d.definition_level_encoding, plan_.max_def, defs_); !r) return r;
  n_levels_ = n;
  return setup_values(d.encoding, p, left);
}

Result<void> ColumnCursor::setup_v2(const PageHeader& h, const std::uint8_t* raw) {
  if (!h.data_page_v2) return fail("data page without its header");
  const auto& d = *h.data_page_v2;
  if (d.num_values < 0 || static_cast<std::size_t>(d.num_values) > kMaxPageValues)
    return fail("invalid page value count");
  std::size_t csize = static_cast<std::size_t>(h.compressed_page_size);
  std::size_t usize = static_cast<std::size_t>(h.uncompressed_page_size);
  if (d.repetition_levels_byte_length < 0 || d.definition_levels_byte_length < 0)
    return fail("invalid level section length");
  std::size_t rl = static_cast<std::size_t>(d.repetition_levels_byte_length);
  std::size_t dl = static_cast<std::size_t>(d.definition_levels_byte_length);
  if (rl > csize || dl > csize - rl || rl + dl > usize) return fail("level sections run past the end of their page");
  std::size_t n = static_cast<std::size_t>(d.num_values);
  if (plan_.max_rep > 0) {
    scratch(reps_, n);
    if (auto r = decode_levels(Encoding::Rle, raw, rl, plan_.max_rep, n, reps_.data()); !r) return r;
  }
  if (plan_.max_def > 0) {
    scratch(defs_, n);
    if (auto r = decode_levels(Encoding::Rle, raw + rl, dl, plan_.max_def, n, defs_.data(), &defined_); !r) return r;
  }
  const std::uint8_t* values = raw + rl + dl;
  std::size_t vc = csize - rl - dl;
  std::size_t vu = usize - rl - dl;
  if (d.is_compressed && codec_ != Codec::Uncompressed) {
    if (!plausible_expansion(codec_, vc, vu)) return fail("implausible page size");
    scratch(page_, vu);
    if (auto r = decompress(codec_, values, vc, page_.data(), vu); !r)
      return fail(Error::context("failed to decompress a data page", r.error()));
    values = page_.data();
    vc = vu;
  }
  n_levels_ = n;
  return setup_values(d.encoding, values, vc);
}

// Appends `slots` values (of which `valid` are non-null, marked by
// `flags`, or all when flags is null) to the sink's array.
Result<void> ColumnCursor::append_values(SlotSink& sink, std::size_t slots, std::size_t valid,
                                         const std::uint8_t* flags) {
  Array& a = *sink.array;
  if (static_cast<std::size_t>(a.length) + slots > kMaxBatchSlots) return fail("batch holds too many values");
  if (plan_.width > 0) {
    std::size_t w = plan_.width;
    std::size_t base = a.data.size();
    a.data.resize(base + slots * w);
    std::uint8_t* dst = a.data.data() + base;
    if (auto r = values_->read_fixed(valid, dst); !r) return r;
    if (valid < slots) {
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
    if (valid == slots) {
      if (auto r = values_->read_binary(valid, a.offsets, a.data); !r) return r;
    } else {
      tmp_offsets_.assign(1, 0);
      tmp_data_.clear();
      if (auto r = values_->read_binary(valid, tmp_offsets_, tmp_data_); !r) return r;
      std::size_t vi = 0;
      for (std::size_t s = 0; s < slots; ++s) {
        if (flags[s]) {
          a.data.insert(a.data.end(), tmp_data_.begin() + tmp_offsets_[vi], tmp_data_.begin() + tmp_offsets_[vi + 1]);
          ++vi;
        }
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
  return {};
}

// Empties an array, keeping its buffers' capacity for reuse.
void reset(Array& a) {
  a.kind = TypeKind::Other;
  a.length = 0;
  a.null_count = 0;
  a.validity.clear();
  a.offsets.clear();
  a.data.clear();
}

Result<void> ColumnCursor::read_rows(std::size_t rows, Array& out) {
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
  // Batches of a column tend to be alike: reserving what the last one took
  // saves the copies of growing the buffers step by step.
  values->data.reserve(last_bytes_);
  if (plan_.width == 0) values->offsets.reserve(last_slots_ + 1);
  SlotSink sink{values, {}, 0};

  if (!plan_.is_list) {
    std::size_t done = 0;
    while (done < rows) {
      if (pos_ == n_levels_) {
        auto more = next_data_page();
        if (!more) return fail(more.error());
        if (!*more) return fail("column chunk ended before the row group's last row");
      }
      std::size_t k = std::min(rows - done, n_levels_ - pos_);
      if (plan_.max_def == 0) {
        if (auto r = append_values(sink, k, k, nullptr); !r) return r;
      } else {
        flags_.resize(k);
        const std::uint8_t* d = defs_.data() + pos_;
        std::size_t valid = 0;
        for (std::size_t i = 0; i < k; ++i) {
          flags_[i] = d[i] == plan_.max_def;
          valid += flags_[i];
        }
        if (auto r = append_values(sink, k, valid, valid == k ? nullptr : flags_.data()); !r) return r;
      }
      pos_ += k;
      done += k;
    }
  } else {
    std::vector<std::uint8_t> row_valid;
    row_valid.reserve(rows);
    out.offsets.reserve(rows + 1);
    std::int64_t row_nulls = 0;
    std::size_t started = 0;
    for (;;) {
      if (pos_ == n_levels_) {
        auto more = next_data_page();
        if (!more) return fail(more.error());
        if (!*more) {
          if (started < rows) return fail("column chunk ended before the row group's last row");
          break;
        }
      }
      const std::uint8_t* rep = reps_.data();
      const std::uint8_t* def = defs_.data();
      std::size_t i = pos_;
      bool stop = false;
      std::size_t valid = 0;
      std::int64_t slots_before = values->length;
      std::size_t seg_slots = 0;
      const int list_def = plan_.list_def, slot_def = plan_.slot_def, max_def = plan_.max_def;
      // The segment: up to the first row start past the rows wanted.
      if (started == 0 && rep[pos_] != 0) return fail("invalid repetition and definition levels");
      std::size_t end = pos_;
      row_starts_.clear();
      for (;;) {
        const void* z = std::memchr(rep + end, 0, n_levels_ - end);
        if (z == nullptr) {
          end = n_levels_;
          break;
        }
        std::size_t k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - rep);
        if (started == rows) {
          end = k;
          stop = true;
          break;
        }
        ++started;
        row_starts_.push_back(k);
        end = k + 1;
      }
      std::uint8_t lowest = 255;
      for (std::size_t k = pos_; k < end; ++k) lowest = std::min(lowest, def[k]);
      if (end > pos_ && lowest == max_def) {
        // No nulls and no empty lists: every entry is a present value.
        for (std::size_t k : row_starts_) {
          out.offsets.push_back(slots_before + static_cast<std::int64_t>(k - pos_));
          row_valid.push_back(1);
        }
        seg_slots = valid = end - pos_;
        flags_.clear();
        i = end;
      } else {
        flags_.clear();
        for (; i < end; ++i) {
          int d = def[i];
          if (rep[i] == 0) {
            out.offsets.push_back(slots_before + static_cast<std::int64_t>(seg_slots));
            bool present = d >= list_def;
            row_valid.push_back(present);
            row_nulls += !present;
          } else if (d < slot_def) {
            return fail("invalid repetition and definition levels");
          }
          if (d >= slot_def) {
            bool v = d == max_def;
            flags_.push_back(v);
            valid += v;
            ++seg_slots;
          }
        }
      }
      if (seg_slots > 0) {
        if (auto r = append_values(sink, seg_slots, valid, valid == seg_slots ? nullptr : flags_.data()); !r) return r;
      }
      pos_ = i;
      if (stop) break;
    }
    out.offsets.push_back(values->length);
    out.length = static_cast<std::int64_t>(rows);
    out.null_count = row_nulls;
    if (row_nulls > 0) out.validity = std::move(row_valid);
  }

  // Close the value level.
  last_bytes_ = values->data.size();
  last_slots_ = static_cast<std::size_t>(values->length);
  values->null_count = sink.nulls;
  if (sink.nulls > 0) values->validity = std::move(sink.valid);
  if (values->kind == TypeKind::Utf8 || values->kind == TypeKind::LargeUtf8 || values->kind == TypeKind::Utf8View) {
    for (std::int64_t i = 0; i < values->length; ++i) {
      auto b = values->offsets[static_cast<std::size_t>(i)], e = values->offsets[static_cast<std::size_t>(i) + 1];
      if (!valid_utf8(values->data.data() + b, static_cast<std::size_t>(e - b)))
        return fail("invalid UTF-8 in a string column");
    }
  }
  if ((values->kind == TypeKind::Utf8 || values->kind == TypeKind::Binary) && values->data.size() > INT32_MAX)
    return fail("string data of one batch exceeds 32-bit offsets");
  return {};
}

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

  struct ChunkRange {
    std::uint64_t begin = 0, end = 0;
    Codec codec = Codec::Uncompressed;
  };
  // Per row group, per leaf column (decodable ones only).
  std::vector<std::vector<ChunkRange>> ranges;

  std::size_t row_group = 0;
  bool group_open = false;
  std::int64_t rows_left = 0;
  std::vector<std::unique_ptr<ColumnCursor>> cursors;  // per field, null for Other
  std::vector<Array> spare;                            // buffers of a returned batch

  Result<void> init();
  void close_group() {
    cursors.clear();
    group_open = false;
    ++row_group;
  }
  std::optional<Result<RecordBatch>> next();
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
    const RowGroup& rg = metadata.row_groups[g];
    if (rg.num_rows < 0) return fail(fmt::format("Parquet error: row group {} has a negative row count", g));
    if (rg.columns.size() != leaves)
      return fail(fmt::format("Parquet error: row group {} has {} columns, the schema {}", g, rg.columns.size(), leaves));
    std::vector<ChunkRange> r(leaves);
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
      r[c] = {static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(begin + m.total_compressed_size), m.codec};
    }
    if (rg.num_rows > 0 && !described)
      return fail(fmt::format("Parquet error: row group {} has rows but no column metadata", g));
    ranges.push_back(std::move(r));
  }
  return {};
}

std::optional<Result<RecordBatch>> ParquetReader::Impl::next() {
  while (row_group < metadata.row_groups.size()) {
    const RowGroup& rg = metadata.row_groups[row_group];
    if (!group_open) {
      rows_left = rg.num_rows;
      if (rows_left == 0) {
        ++row_group;
        continue;
      }
      cursors.clear();
      cursors.resize(plans.size());
      for (std::size_t f = 0; f < plans.size(); ++f) {
        if (!plans[f].leaf) continue;
        const LeafPlan& lp = *plans[f].leaf;
        const ColumnChunk& cc = rg.columns[lp.column];
        if (cc.file_path || cc.encrypted || !cc.meta_data) {
          close_group();
          return Result<RecordBatch>(fail("column chunk data is not in this file"));
        }
        if (cc.meta_data->type != lp.physical) {
          close_group();
          return Result<RecordBatch>(fail("column chunk type differs from the schema"));
        }
        const ChunkRange& r = ranges[row_group][lp.column];
        cursors[f] = std::make_unique<ColumnCursor>(*file, r.begin, r.end, r.codec, lp);
      }
      group_open = true;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(rows_left, static_cast<std::int64_t>(options.batch_size)));
    RecordBatch batch;
    batch.num_rows = static_cast<std::int64_t>(n);
    if (spare.size() == plans.size()) {
      batch.columns = std::move(spare);
      spare.clear();
    } else {
      batch.columns.resize(plans.size());
    }
    for (std::size_t f = 0; f < plans.size(); ++f) {
      Array& a = batch.columns[f];
      const DataType& type = schema.fields[f].type;
      if (!cursors[f]) {
        a = Array{};
        a.length = batch.num_rows;
        continue;
      }
      if (auto r = cursors[f]->read_rows(n, a); !r) {
        close_group();
        return Result<RecordBatch>(fail(Error::context(
            fmt::format("Parquet error: cannot read column `{}`", schema.fields[f].name), r.error())));
      }
      a.kind = type.kind;
      if (type.kind == TypeKind::FixedSizeList) {
        // Every row must hold the list size; null rows become zeros.
        std::int64_t size = type.list_size;
        bool pad = false;
        for (std::size_t i = 0; i < n; ++i) {
          std::int64_t len = a.offsets[i + 1] - a.offsets[i];
          if (len == size) continue;
          if (len == 0 && !a.is_valid(static_cast<std::int64_t>(i))) {
            pad = true;
            continue;
          }
          close_group();
          return Result<RecordBatch>(fail(fmt::format(
              "Parquet error: column `{}` has a list of {} values where {} are required", schema.fields[f].name, len, size)));
        }
        if (pad && static_cast<std::uint64_t>(size) * n > kMaxBatchSlots) {
          close_group();
          return Result<RecordBatch>(fail("Parquet error: fixed-size lists of one batch hold too many values"));
        }
        if (pad) {
          Array& c = *a.child;
          std::size_t w = plans[f].leaf->width;
          Bytes data(n * static_cast<std::size_t>(size) * w, 0);
          std::vector<std::uint8_t> valid(n * static_cast<std::size_t>(size), 0);
          for (std::size_t i = 0; i < n; ++i) {
            std::size_t b = static_cast<std::size_t>(a.offsets[i]);
            std::size_t len = static_cast<std::size_t>(a.offsets[i + 1] - a.offsets[i]);
            std::size_t dst = i * static_cast<std::size_t>(size);
            if (w > 0 && len) std::memcpy(data.data() + dst * w, c.data.data() + b * w, len * w);
            for (std::size_t k = 0; k < len; ++k) valid[dst + k] = c.is_valid(static_cast<std::int64_t>(b + k));
          }
          if (w == 0) {
            // Byte-array elements: rebuild offsets with empty padding.
            std::vector<std::int64_t> offs{0};
            Bytes bytes;
            for (std::size_t i = 0; i < n; ++i) {
              std::size_t b = static_cast<std::size_t>(a.offsets[i]);
              std::size_t len = static_cast<std::size_t>(a.offsets[i + 1] - a.offsets[i]);
              for (std::size_t k = 0; k < static_cast<std::size_t>(size); ++k) {
                if (k < len) {
                  auto s = c.offsets[b + k], e = c.offsets[b + k + 1];
                  bytes.insert(bytes.end(), c.data.begin() + s, c.data.begin() + e);
                }
                offs.push_back(static_cast<std::int64_t>(bytes.size()));
              }
            }
            c.offsets = std::move(offs);
            data = std::move(bytes);
          }
          c.data = std::move(data);
          c.length = static_cast<std::int64_t>(n) * size;
          c.null_count = static_cast<std::int64_t>(std::count(valid.begin(), valid.end(), 0));
          c.validity = c.null_count ? std::move(valid) : std::vector<std::uint8_t>{};
          for (std::size_t i = 0; i <= n; ++i) a.offsets[i] = static_cast<std::int64_t>(i) * size;
        }
      } else if (type.kind == TypeKind::List && a.child && a.child->length > INT32_MAX) {
        close_group();
        return Result<RecordBatch>(fail("Parquet error: list values of one batch exceed 32-bit offsets"));
      }
    }
    rows_left -= static_cast<std::int64_t>(n);
    if (rows_left == 0) close_group();
    return Result<RecordBatch>(std::move(batch));
  }
  return std::nullopt;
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::from_errno(e));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(Error::from_errno(EISDIR));
  }
  auto impl = std::make_unique<Impl>();
  impl->file = std::make_unique<File>(fd, static_cast<std::uint64_t>(st.st_size));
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

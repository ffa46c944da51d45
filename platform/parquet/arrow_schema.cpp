/*
 * Decodes the base64 Arrow schema value into a list of Field trees. base64_decode produces the raw
 * IPC message, decode_schema skips its length prefix, and Flat reads the flatbuffer from there.
 * Flat's bounds checks set a sticky failure flag instead of throwing. Message, Schema and each
 * Field table are reached through vtable lookups. read_field recurses into children under a depth
 * limit and a field budget shared across the whole walk.
 */
#include "platform/parquet/arrow_schema.hpp"

#include <cstring>

namespace platform::parquet::arrow {

Result<std::string> base64_decode(std::string_view text) {
  // Accepts both the standard and the URL-safe alphabets.
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value_of(c);
    if (v < 0) return fail("invalid base64 in the Arrow schema");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Each character adds 6 bits, and a byte is emitted whenever 8 are pending. Bits above those
    // still needed are shifted out of acc and masked away.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits: 2 characters leave 4, 3 leave 2 and 4 leave 0. A lone final character leaves 6
  // and makes no byte, so it is rejected.
  if (bits >= 6) return fail("invalid base64 length in the Arrow schema");
  return out;
}

namespace {

// A bounds-checked view of one flatbuffer.
class Flat {
 public:
  Flat(const std::uint8_t* data, std::size_t size) : d_(data), n_(size) {}
  bool ok() const { return ok_; }

  std::uint32_t u32(std::size_t pos) {
    if (!in(pos, 4)) return 0;
    std::uint32_t v;
    std::memcpy(&v, d_ + pos, 4);
    return v;
  }
  std::int32_t i32(std::size_t pos) { return static_cast<std::int32_t>(u32(pos)); }
  std::uint16_t u16(std::size_t pos) {
    if (!in(pos, 2)) return 0;
    std::uint16_t v;
    std::memcpy(&v, d_ + pos, 2);
    return v;
  }
  std::uint8_t u8(std::size_t pos) {
    if (!in(pos, 1)) return 0;
    return d_[pos];
  }

  // Position of field `index` of the table at `table`, or 0 when absent.
  std::size_t field(std::size_t table, int index) {
    // A table starts with a signed offset back to its vtable. The vtable holds its own size, the
    // table size, then one 16-bit field offset per index, hence slot 4 + 2 * index. A slot past
    // vt_size or holding 0 means the field is absent.
    std::int64_t vt = static_cast<std::int64_t>(table) - i32(table);
    if (!ok_ || vt < 0 || static_cast<std::size_t>(vt) >= n_) return fail();
    std::size_t vtable = static_cast<std::size_t>(vt);
    std::uint16_t vt_size = u16(vtable);
    std::size_t slot = 4 + 2 * static_cast<std::size_t>(index);
    if (!ok_ || slot + 2 > vt_size) return 0;
    std::uint16_t off = u16(vtable + slot);
    if (off == 0) return 0;
    if (!in(table + off, 1)) return fail();
    return table + off;
  }
  // Follows the unsigned offset stored at `pos`.
  std::size_t deref(std::size_t pos) {
    // Summed in 64 bits so that a large stored offset cannot wrap.
    std::uint64_t target = static_cast<std::uint64_t>(pos) + u32(pos);
    if (!ok_ || target >= n_) return fail();
    return static_cast<std::size_t>(target);
  }
  std::string_view string(std::size_t pos) {
    std::uint32_t len = u32(pos);
    if (!in(pos + 4, len)) return {};
    return {reinterpret_cast<const char*>(d_ + pos + 4), len};
  }

 private:
  bool in(std::size_t pos, std::size_t len) {
    // Written as len <= n_ - pos to avoid overflow; once ok_ is false every later read returns 0.
    if (ok_ && pos <= n_ && len <= n_ - pos) return true;
    ok_ = false;
    return false;
  }
  std::size_t fail() {
    ok_ = false;
    return 0;
  }
  const std::uint8_t* d_;
  std::size_t n_;
  bool ok_ = true;
};

constexpr int kMaxDepth = 64;
// Tables may be shared within a flatbuffer; a budget on the fields visited
// keeps a forged buffer from making the walk exponential.
constexpr int kMaxFields = 1 << 16;

bool read_field(Flat& f, std::size_t table, Field& out, int depth, int& budget) {
  // budget is shared by reference across the whole recursion.
  if (depth > kMaxDepth || --budget < 0) return false;
  if (std::size_t p = f.field(table, 0)) out.name = std::string(f.string(f.deref(p)));
  if (std::size_t p = f.field(table, 2)) out.type = static_cast<TypeId>(f.u8(p));
  if (std::size_t p = f.field(table, 3)) {
    std::size_t type_table = f.deref(p);
    if (!f.ok()) return false;
    if (out.type == TypeId::FloatingPoint) {
      std::size_t q = f.field(type_table, 0);
      // An absent precision field means the flatbuffer default, taken here as Half.
      out.precision = q ? static_cast<Precision>(static_cast<std::int16_t>(f.u16(q))) : Precision::Half;
    } else if (out.type == TypeId::FixedSizeList) {
      std::size_t q = f.field(type_table, 0);
      out.list_size = q ? f.i32(q) : 0;
    }
  }
  if (f.field(table, 4)) out.dictionary = true;
  if (std::size_t p = f.field(table, 5)) {
    std::size_t vec = f.deref(p);
    std::uint32_t count = f.u32(vec);
    // Counts above 1,048,576 are rejected before looping.
    if (!f.ok() || count > 1u << 20) return false;
    for (std::uint32_t i = 0; i < count && f.ok(); ++i) {
      std::size_t elem = vec + 4 + 4 * static_cast<std::size_t>(i);
      std::size_t child = f.deref(elem);
      if (!f.ok()) return false;
      Field c;
      if (!read_field(f, child, c, depth + 1, budget)) return false;
      out.children.push_back(std::move(c));
    }
  }
  return f.ok();
}

}  // namespace

Result<std::vector<Field>> decode_schema(std::string_view value) {
  auto raw = base64_decode(value);
  if (!raw) return fail(raw.error());
  const auto* d = reinterpret_cast<const std::uint8_t*>(raw->data());
  std::size_t n = raw->size();
  // Encapsulated IPC message: [0xFFFFFFFF] length, then the flatbuffer.
  std::size_t start = 4;
  // With the 0xFFFFFFFF continuation marker the flatbuffer starts after 8 bytes; otherwise it
  // starts after the 4-byte length.
  if (n >= 4 && std::memcmp(d, "\xff\xff\xff\xff", 4) == 0) start = 8;
  if (n < start + 4) return fail("Arrow schema message is too short");
  Flat f(d + start, n - start);
  std::size_t message = f.deref(0);
  std::size_t header_type = f.field(message, 1);
  // The union type stored at Message field 1 must be 1 for the header to be read as a Schema.
  if (!f.ok() || header_type == 0 || f.u8(header_type) != 1)
    return fail("Arrow schema message does not hold a schema");
  std::size_t header = f.field(message, 2);
  if (!f.ok() || header == 0) return fail("Arrow schema message does not hold a schema");
  std::size_t schema = f.deref(header);
  std::vector<Field> fields;
  int budget = kMaxFields;
  if (std::size_t p = f.field(schema, 1)) {
    std::size_t vec = f.deref(p);
    std::uint32_t count = f.u32(vec);
    if (!f.ok() || count > 1u << 20) return fail("invalid Arrow schema");
    for (std::uint32_t i = 0; i < count; ++i) {
      std::size_t child = f.deref(vec + 4 + 4 * static_cast<std::size_t>(i));
      Field field;
      if (!f.ok() || !read_field(f, child, field, 0, budget)) return fail("invalid Arrow schema");
      fields.push_back(std::move(field));
    }
  }
  if (!f.ok()) return fail("invalid Arrow schema");
  return fields;
}

}  // namespace platform::parquet::arrow

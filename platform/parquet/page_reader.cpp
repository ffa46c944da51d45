#include "platform/parquet/page_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace platform::parquet {

// Reads the header at offset_ (growing the window for a long header) and
// the page's bytes into raw_; moves offset_ past the page.
Result<const std::uint8_t*> PageReader::read_page(PageHeader& h) {
  auto got = read_page_header(file_, offset_, chunk_.end, kHeaderWindow, window_);
  if (!got) return fail(got.error());
  h = got->header;
  const std::size_t header_len = got->length, window = got->window;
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
Result<std::uint8_t*> PageReader::page_buffer(std::size_t n, std::size_t beside) {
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
Result<bool> PageReader::next_data_page() {
  if (auto r = locator_.check_chunk(); !r) return fail(r.error());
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
      case PageType::IndexPage:
        // An index page holds no rows: passed over where the chunk's page
        // headers add up with it holding none, else a damaged page.
        if (locator_.passes_index_pages()) continue;
        return fail("page of an unexpected kind in a column chunk");
      default:
        // No writer puts pages of unknown kinds in a column chunk: such a
        // page is a damaged one, whose rows are not known.
        return fail("page of an unexpected kind in a column chunk");
    }
    seen_data_page_ = true;
    if (page_.levels_left > 0) return true;
  }
}

Result<void> PageReader::load_dictionary(const PageHeader& h, const std::uint8_t* raw) {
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
  dictionary_held_ = decoded;
  budget_.take(decoded);
  return {};
}

namespace {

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

}  // namespace

Result<void> PageReader::setup_v1(const PageHeader& h, const std::uint8_t* raw) {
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

Result<void> PageReader::setup_v2(const PageHeader& h, const std::uint8_t* raw) {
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
Result<void> PageReader::enter_page(std::size_t levels, Encoding encoding, const std::uint8_t* data,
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
  if (auto r = locator_.check_indexed(page_, rows); !r) return r;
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
  if (levels > 0 && aligned) locator_.note_row_start(page_);
  return {};
}

Result<std::size_t> PageReader::next_levels(Bytes& reps, Bytes& defs) {
  while (page_.levels_left == 0) {
    auto more = next_data_page();
    if (!more) return fail(more.error());
    if (!*more) return 0;
  }
  std::size_t k = std::min(page_.levels_left, kLevelWindow);
  if (plan_.max_rep > 0) {
    scratch(reps, k);
    if (auto r = page_.reps.read(reps.data(), k); !r) return fail(r.error());
  }
  if (plan_.max_def > 0) {
    scratch(defs, k);
    if (auto r = page_.defs.read(defs.data(), k); !r) return fail(r.error());
  }
  page_.levels_left -= k;
  return k;
}

void PageReader::restart_at(std::uint64_t offset, std::int64_t row) {
  offset_ = offset;
  rows_begun_ = row;
  page_ = DataPage{};
  page_.offset = offset;
  page_.rows_before = row;
}

}  // namespace platform::parquet

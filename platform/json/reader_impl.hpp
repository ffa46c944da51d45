// Template bodies of the JSON reader (included by reader.hpp only): the
// walks that depend on the caller's types (records, lists, nullable values,
// enumerations). They step through the document with the tokenizer's
// operations, which are compiled once in tokenizer.cpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::json {

// ---------------------------------------------------------------------------
// Value readers by type.

template <>
struct ValueReader<float> {
  // Each specialization below maps one caller type to one reader operation. The reader `R` is a
  // template parameter, so the same table serves every `BasicReader` input.
  template <class R>
  static bool read(R& r, float& out) { return r.read_f32(out); }
};
template <>
struct ValueReader<double> {
  template <class R>
  static bool read(R& r, double& out) { return r.read_f64(out); }
};
template <>
struct ValueReader<std::uint64_t> {
  template <class R>
  static bool read(R& r, std::uint64_t& out) { return r.read_u64(out); }
};
template <>
struct ValueReader<bool> {
  template <class R>
  static bool read(R& r, bool& out) { return r.read_bool(out); }
};
template <>
struct ValueReader<std::string> {
  template <class R>
  static bool read(R& r, std::string& out) { return r.read_string(out); }
};
template <>
struct ValueReader<std::vector<float>> {
  // This full specialization for `float` lists is more specialized than the general
  // `std::vector<T>` one below, so `float` lists go through `read_f32_seq` instead of
  // element-by-element `read_seq`.
  template <class R>
  static bool read(R& r, std::vector<float>& out) { return r.read_f32_seq(out); }
};
template <class T>
struct ValueReader<std::vector<T>> {
  template <class R>
  static bool read(R& r, std::vector<T>& out) {
    // Each element is read through `rr.read(e)`, which dispatches back into `ValueReader<T>`.
    // Nested shapes such as `std::vector<std::optional<T>>` therefore recurse through this table.
    return r.read_seq(out, [](R& rr, T& e) { return rr.read(e); });
  }
};
template <class T>
struct ValueReader<std::optional<T>> {
  template <class R>
  static bool read(R& r, std::optional<T>& out) { return r.read_optional(out); }
};
template <class T>
struct ValueReader<std::unique_ptr<T>> {
  template <class R>
  static bool read(R& r, std::unique_ptr<T>& out) { return r.read_boxed(out); }
};
template <class T>
struct ValueReader<T, std::enable_if_t<JsonRecord<T>>> {
  template <class R>
  static bool read(R& r, T& out) { return r.read_record(out); }
};
template <class E>
struct ValueReader<E, std::enable_if_t<JsonEnum<E>>> {
  template <class R>
  static bool read(R& r, E& out) { return r.read_enum(out); }
};

// ---------------------------------------------------------------------------
// Lists and nullable values.

template <class In>
template <class T, class F>
bool BasicReader<In>::read_seq(std::vector<T>& out, F&& read_element) {
  // `ws()` skips whitespace and peeks without consuming. The depth check in `enter()` runs before
  // the `[` is consumed.
  int c = ws();
  if (c == detail::kEof) return fail_peek(detail::Code::EofWhileParsingValue);
  if (c != '[') return peek_invalid_type("a sequence");
  if (!enter()) return false;
  in_.bump();
  // Clearing first means a list read into a non-empty vector holds only the elements of this
  // document.
  out.clear();
  bool first = true;
  bool ok = true;
  for (;;) {
    // A negative result is an error and zero means the list ended. `first` is passed in so the
    // separator rules can treat the first element differently.
    int r = seq_next(first);
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    // Each element starts value-initialized. A failed read stops before `push_back`, so `out`
    // keeps only the elements completed before it.
    T element{};
    if (!read_element(*this, element)) {
      ok = false;
      break;
    }
    out.push_back(std::move(element));
  }
  // `leave()` runs on both the success and the failure path, pairing with `enter()`. Only after
  // that does `finish_seq` decide the result from `ok`.
  leave();
  return finish_seq(ok);
}

template <class In>
template <class T>
bool BasicReader<In>::read_optional(std::optional<T>& out) {
  // Without a caller function, the value goes through the usual `read` dispatch by type.
  return read_optional(out, [](BasicReader& r, T& value) { return r.read(value); });
}

template <class In>
template <class T, class F>
bool BasicReader<In>::read_optional(std::optional<T>& out, F&& read_value) {
  // Only the `n` is peeked; `parse_ident("ull")` demands the rest, so `nul` or `nx` fails. Any
  // other character, EOF included, is left to the value's own reader to report.
  if (ws() == 'n') {
    in_.bump();
    if (!parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  // `emplace()` value-initializes the contained `T`. If `read_value` then fails, `out` is left
  // engaged with a partly read value.
  out.emplace();
  return read_value(*this, *out);
}

template <class In>
template <class T>
bool BasicReader<In>::read_boxed(std::unique_ptr<T>& out) {
  if (ws() == 'n') {
    in_.bump();
    if (!parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  // Mirrors `read_optional`, but a non-null value gets a freshly allocated `T`. This is how
  // recursive records such as `Node::left` are read.
  out = std::make_unique<T>();
  return read(*out);
}

// ---------------------------------------------------------------------------
// Records.

template <class In>
template <class T, class F>
bool BasicReader<In>::read_field(const F& field, T& out) {
  using M = typename F::member_type;
  // A field declared without its own reader carries the `TypeReader` tag and is read by its
  // member's type. Otherwise the field's function (as set by `read_with`) gets the member through
  // the pointer to member.
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field.reader)>, detail::TypeReader>) {
    return ValueReader<M>::read(*this, out.*(field.member));
  } else {
    return field.reader(*this, out.*(field.member));
  }
}

template <class In>
template <class T, class F>
void BasicReader<In>::apply_default(const F& field, T& out) {
  using M = typename F::member_type;
  // With the `NoDefault` tag the member is value-initialized, so an absent `nodes` becomes empty
  // and an absent `mean` becomes `nullopt`. Otherwise the declared value is copied, e.g. `decay`
  // gets `1.0f`.
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field.default_value)>, detail::NoDefault>) {
    out.*(field.member) = M{};
  } else {
    out.*(field.member) = field.default_value;
  }
}

// The object form: for each key, find its field, refuse a second one,
// read the value (an unknown key's value is skipped); then give absent
// fields their defaults, or fail on the first required one.
template <class In>
template <class T, class Rec>
bool BasicReader<In>::visit_record_map(const Rec& rec, T& out) {
  // One bit per declared field marks keys already read; a record with no fields still gets one
  // bit.
  std::bitset<Rec::size == 0 ? 1 : Rec::size> seen;
  std::size_t longest = 0;
  for (std::string_view name : rec.names) longest = std::max(longest, name.size());
  bool first = true;
  for (;;) {
    std::string_view key;
    // The bound passed is one more than the longest declared name. For `Pair`, `values` has 6
    // characters, so the bound is 7.
    int r = map_next_key(first, key, longest + 1);
    if (r < 0) return false;
    if (r == 0) break;
    const std::size_t index = field_index(rec, key);
    // `field_index` returns `Rec::size` when no name matches. That key's value is skipped whatever
    // its nesting, but it still counts toward the depth limit.
    if (index == Rec::size) {
      if (!parse_object_colon() || !skip_value()) return false;
      continue;
    }
    // The duplicate is reported before the colon is parsed, so the position points just past the
    // repeated key.
    if (seen[index]) return fail_custom("duplicate field `" + std::string(rec.names[index]) + "`");
    seen[index] = true;
    if (!parse_object_colon()) return false;
    // `for_each_field` visits every field with its own type. Fields other than `index` return
    // true, so the result is false only when the matching read fails.
    const bool read = for_each_field(rec, [&](const auto& field, std::size_t i) {
      return i != index || read_field(field, out);
    });
    if (!read) return false;
  }
  // Runs after the closing brace, so a missing field is reported at the end of the object. Fields
  // are checked in declaration order: with `bias` and `flag` both absent, `bias` is the one named.
  return for_each_field(rec, [&](const auto& field, std::size_t i) {
    if (seen[i]) return true;
    if (field.presence == Presence::Required) return fail_custom("missing field `" + std::string(field.name) + "`");
    apply_default(field, out);
    return true;
  });
}

// The array form: the fields by position. An array that ends early gives
// the defaulted fields from there on their defaults, and fails at the
// first other one.
template <class In>
template <class T, class Rec>
bool BasicReader<In>::visit_record_seq(const Rec& rec, T& out) {
  // Once `seq_next` reports the end, `ended` stays set and later fields are not read. Trace for
  // Model `[1, [], "Linear", true]`: the end is seen at index 4 (`mean`), and all remaining fields
  // are defaulted. For `[1, [], "Linear"]`, index 3 (`flag`) is required, giving `invalid length
  // 3`.
  bool first = true;
  bool ended = false;
  return for_each_field(rec, [&](const auto& field, std::size_t i) {
    if (!ended) {
      int r = seq_next(first);
      if (r < 0) return false;
      ended = r == 0;
    }
    if (!ended) return read_field(field, out);
    // Only `Defaulted` fields may be omitted here; `Optional` ones may not. A short `Node` array
    // therefore fails. Elements beyond the last field are left for `finish_seq`.
    if (field.presence == Presence::Defaulted) {
      apply_default(field, out);
      return true;
    }
    return fail_custom(detail::invalid_length(i, rec.name, Rec::size));
  });
}

template <class In>
template <class T, class Rec>
bool BasicReader<In>::read_record(T& out, const Rec& rec) {
  // A record accepts either form, chosen by its first character. Anything else is an invalid type
  // named `struct <name>`.
  int c = ws();
  if (c == detail::kEof) return fail_peek(detail::Code::EofWhileParsingValue);
  if (c == '[') {
    if (!enter()) return false;
    in_.bump();
    bool ok = visit_record_seq(rec, out);
    leave();
    return finish_seq(ok);
  }
  if (c == '{') {
    if (!enter()) return false;
    in_.bump();
    bool ok = visit_record_map(rec, out);
    leave();
    return finish_map(ok);
  }
  return peek_invalid_type(std::string("struct ") + std::string(rec.name));
}

// ---------------------------------------------------------------------------
// Enumerations.

template <class In>
template <class E>
bool BasicReader<In>::read_enum(E& out) {
  // `json_enum` is found by argument-dependent lookup on `std::type_identity<E>`. `N` is the
  // number of declared variants.
  const auto en = json_enum(std::type_identity<E>{});
  constexpr std::size_t N = std::tuple_size_v<decltype(en.variants)>;
  // Reads a variant name (a JSON string) and looks it up.
  auto read_name = [&]() -> bool {
    int c = ws();
    if (c == detail::kEof) return fail_peek(detail::Code::EofWhileParsingValue);
    if (c != '"') return peek_invalid_type("variant identifier");
    in_.bump();
    if (!parse_quoted_str()) return false;
    // `parse_quoted_str` leaves the decoded text in `scratch_`. Names are compared exactly, so
    // `rbf` does not match `Rbf`.
    for (const auto& v : en.variants) {
      if (v.name == scratch_) {
        out = v.value;
        return true;
      }
    }
    // The variant names are gathered only on failure, for the error message.
    std::array<std::string_view, N> names;
    for (std::size_t i = 0; i < N; ++i) names[i] = en.variants[i].name;
    return fail_text_here(detail::unknown_variant(quoted_scratch(), names.data(), N));
  };
  int c = ws();
  if (c == '"') return read_name();
  // The `{"Name": null}` form is accepted only when the declaration allows it. `leave()` comes
  // before the closing-brace check; a second key after the `null` fails with `ExpectedSomeValue`.
  if (c == '{' && en.accept_unit_object) {
    if (!enter()) return false;
    in_.bump();
    if (!read_name() || !parse_object_colon()) return false;
    int d = ws();
    if (d == detail::kEof) return fail_peek(detail::Code::EofWhileParsingValue);
    if (d != 'n') return peek_invalid_type("unit");
    in_.bump();
    if (!parse_ident("ull")) return false;
    leave();
    d = ws();
    if (d == '}') {
      in_.bump();
      return true;
    }
    if (d == detail::kEof) return fail_here(detail::Code::EofWhileParsingObject);
    return fail_here(detail::Code::ExpectedSomeValue);
  }
  if (c == detail::kEof) return fail_peek(detail::Code::EofWhileParsingValue);
  return fail_peek(detail::Code::ExpectedSomeValue);
}

}  // namespace platform::json

// One input record: an identifier and its embedding.
//
// JSON form (JSON Lines input): an object with the required keys `id` (a
// string) and `embedding` (an array of numbers, each converted to f32), or
// an array of exactly two elements, the id then the embedding. Other keys
// are skipped; a repeated key fails with "duplicate field `...`". Errors
// name "struct InputEmbedding" and "struct InputEmbedding with 2 elements".
//
// The record owns its text and vector; the id is kept exactly as read (not
// trimmed, may be empty, need not be unique) and the embedding may have any
// length, including 0. A plain value.
#pragma once

#include <string>
#include <vector>

#include "platform/json/reader.hpp"

namespace quorvane_marrowgate::scan {

struct InputEmbedding {
  std::string id;
  std::vector<float> embedding;

  bool operator==(const InputEmbedding&) const = default;

  static auto json_record() {
    namespace json = platform::json;
    return json::record<InputEmbedding>("InputEmbedding", json::required("id", &InputEmbedding::id),
                                        json::required("embedding", &InputEmbedding::embedding));
  }
};

}  // namespace quorvane_marrowgate::scan

// The input readers: JSON Lines (dataset/jsonl.hpp) and Parquet
// (dataset/parquet.hpp). Log target: "quorvane_marrowgate_core::dataset".
#pragma once

#if __has_include("core/src/dataset/jsonl.hpp")
#include "core/src/dataset/jsonl.hpp"
#endif
#if __has_include("core/src/dataset/parquet.hpp")
#include "core/src/dataset/parquet.hpp"
#endif

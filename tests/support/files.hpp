// Small file helpers shared by the test programs.
#pragma once

#include <filesystem>
#include <string>

namespace qmg_test {

// The whole content of the file at `path`, byte for byte; empty when the
// file cannot be opened.
std::string read_file(const std::filesystem::path& path);

}  // namespace qmg_test

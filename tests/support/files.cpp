#include "tests/support/files.hpp"

#include <fstream>
#include <sstream>

namespace qmg_test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qmg_test

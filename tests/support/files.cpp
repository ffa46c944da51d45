/*
 * Gives tests whole-file reads and writes, plus temporary folders and files whose names come from
 * one pattern under TMPDIR or /tmp. Both temporary types build that pattern with name_pattern and
 * let mkdtemp or mkstemps fill in the six X's, so two objects with the same tag still get distinct
 * names. Their destructors pass an error_code to every filesystem call, so cleanup failures are
 * reported there instead of thrown.
 */
#include "tests/support/files.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace qmg_test {

namespace fs = std::filesystem;

namespace {

// TMPDIR when set and not empty, else /tmp.
std::string temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
}

// The mkdtemp / mkstemps pattern "<root>/qmg-<tag>-XXXXXX<suffix>", with its
// terminating NUL.
std::vector<char> name_pattern(std::string_view tag, std::string_view suffix) {
  std::string pattern = temp_root() + "/qmg-" + std::string(tag) + "-XXXXXX" + std::string(suffix);
  std::vector<char> buf(pattern.begin(), pattern.end());
  // mkdtemp and mkstemps rewrite the X's in place, so they need a writable buffer that ends in
  // NUL.
  buf.push_back('\0');
  return buf;
}

}  // namespace

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A stream that failed to open also fails here, so this one check covers both opening and
  // writing.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

TempDir::TempDir(std::string_view tag) {
  std::vector<char> buf = name_pattern(tag, "");
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // Gives the owner's rights back to every entry so remove_all can enter folders a test locked.
  // Symlinks are skipped so that no change follows one to its target.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

TempFile::TempFile(std::string_view bytes, std::string_view tag, std::string_view suffix) {
  std::vector<char> buf = name_pattern(tag, suffix);
  const int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error(std::string("mkstemps: ") + std::strerror(errno));
  ::close(fd);
  path_ = buf.data();
  write_file(path_, bytes);
}

TempFile::TempFile(std::span<const std::uint8_t> bytes, std::string_view tag, std::string_view suffix)
    : TempFile(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), tag, suffix) {}

TempFile::~TempFile() {
  std::error_code ec;
  fs::remove(path_, ec);
}

}  // namespace qmg_test

// Files and folders for the test programs: reading and writing whole files,
// and temporary folders and files removed with the object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qmg_test {

// The whole content of the file at `path`, byte for byte; empty when the
// file cannot be opened.
std::string read_file(const std::filesystem::path& path);

// Replaces the file at `path` by `bytes`, creating its parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// A fresh empty folder "qmg-<tag>-XXXXXX" under TMPDIR (or /tmp), removed
// with everything in it when the object goes, after giving the owner back
// every permission a test took away. Throws when it cannot be created.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A fresh file "qmg-<tag>-XXXXXX<suffix>" under TMPDIR (or /tmp) holding
// `bytes`, removed when the object goes. Throws when it cannot be created.
class TempFile {
 public:
  explicit TempFile(std::string_view bytes = {}, std::string_view tag = "file", std::string_view suffix = "");
  explicit TempFile(std::span<const std::uint8_t> bytes, std::string_view tag = "file", std::string_view suffix = "");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qmg_test

// Process state a test changes for a while: environment variables and the
// working directory, put back when the object goes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.hpp"

namespace qmg_test {

// Sets or unsets environment variables and puts back what each was before
// its first change when destroyed (or at restore()).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name` to `value` at once.
  ScopedEnv(const std::string& name, const std::string& value) { set(name, value); }
  ~ScopedEnv() { restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  // Puts every changed variable back, newest change first.
  void restore();

 private:
  void save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh temporary folder that is the working directory for the life of
// the object; the previous one is entered again before the folder goes.
class TempCwd {
 public:
  explicit TempCwd(std::string_view tag = "cwd");
  ~TempCwd();
  TempCwd(const TempCwd&) = delete;
  TempCwd& operator=(const TempCwd&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  std::filesystem::path old_;
  TempDir dir_;
};

// One fresh root folder holding `work`, the working directory, and `tmp`,
// which TMPDIR names, for the life of the object: a place where a command
// writes its reports and stages its temporary files.
class TempWorkspace {
 public:
  explicit TempWorkspace(std::string_view tag = "workspace");
  ~TempWorkspace();
  TempWorkspace(const TempWorkspace&) = delete;
  TempWorkspace& operator=(const TempWorkspace&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path work() const { return root_ / "work"; }
  std::filesystem::path staging() const { return root_ / "tmp"; }
  // Whether nothing is left in the staging folder.
  bool staging_empty() const { return std::filesystem::is_empty(staging()); }

 private:
  TempDir root_;
  ScopedEnv env_;
  std::filesystem::path old_cwd_;
};

}  // namespace qmg_test

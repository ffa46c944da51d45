/*
 * Implements the guards that change environment variables and the working directory for a while
 * and put them back as the objects go.
 */
#include "tests/support/scoped.hpp"

#include <cstdlib>

namespace qmg_test {

namespace fs = std::filesystem;

void ScopedEnv::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::restore() {
  // Every change saved a value, so walking newest first ends on the value from before the first
  // change. For example, setting X=a on an unset X and then X=b saves (X, none) and (X, a);
  // restore sets X to a, then unsets it.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  saved_.clear();
}

void ScopedEnv::save(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
}

TempCwd::TempCwd(std::string_view tag) : old_(fs::current_path()), dir_(tag) { fs::current_path(dir_.path()); }

TempCwd::~TempCwd() {
  std::error_code ec;
  fs::current_path(old_, ec);
}

TempWorkspace::TempWorkspace(std::string_view tag) : root_(tag) {
  fs::create_directory(work());
  fs::create_directory(staging());
  old_cwd_ = fs::current_path();
  fs::current_path(work());
  env_.set("TMPDIR", staging().string());
}

TempWorkspace::~TempWorkspace() {
  std::error_code ec;
  fs::current_path(old_cwd_, ec);
}

}  // namespace qmg_test

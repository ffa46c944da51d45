// logging::init installs the process-wide logger once; this program holds
// the only test that calls it.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "auditor/src/logging/logging.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped.hpp"

namespace quorvane_marrowgate::logging {
namespace {

namespace fs = std::filesystem;

TEST(LoggingInitTest, InstallsOnceWithInitialFilterAndDebugFile) {
  auto [handle, writer] = init();
  ASSERT_NE(platform::log::dispatcher(), nullptr);
  EXPECT_TRUE(platform::log::enabled(platform::log::Level::Debug, "quorvane_marrowgate_core::dataset"));
  EXPECT_FALSE(platform::log::enabled(platform::log::Level::Info, "example_lib::client"));
  EXPECT_TRUE(platform::log::enabled(platform::log::Level::Warn, "example_lib::client"));

  ASSERT_TRUE(handle.reload("off").has_value());
  EXPECT_FALSE(platform::log::enabled(platform::log::Level::Error, "quorvane_marrowgate"));

  // The debug file, enabled through the returned writer, gets events.
  std::string text;
  {
    const qmg_test::TempCwd cwd("init");
    ASSERT_TRUE(writer.enable().has_value());
    platform::log::info("quorvane_marrowgate::main", "hello {}", 1);
    text = qmg_test::read_file(DebugFileWriter::kFileName);
  }
  EXPECT_NE(text.find("\"fields\":{\"message\":\"hello 1\"},\"target\":\"quorvane_marrowgate::main\"}\n"),
            std::string::npos)
      << text;

  // A second installation is an internal invariant failure.
  EXPECT_EXIT(init(), ::testing::ExitedWithCode(101), "^failed to set global default subscriber\n$");
}

}  // namespace
}  // namespace quorvane_marrowgate::logging

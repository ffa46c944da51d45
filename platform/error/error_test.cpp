/*
 * Checks that context keeps its own message over a chained cause, that OS errors carry the system
 * text, the kind and the number, and that reports render byte for byte. The report cases cover a
 * plain error, one cause, numbered causes, multi-line messages and a two-digit index.
 */
#include "platform/error/error.hpp"

#include <fcntl.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace platform {
namespace {

// top carries no IoKind of its own; only its cause has one.
TEST(ErrorTest, ContextKeepsOwnMessageAndChainsCause) {
  Error lower = Error::from_errno(ENOENT);
  Error top = Error::context("Failed to open file", lower);
  EXPECT_EQ(top.message(), "Failed to open file");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), "No such file or directory (os error 2)");
  EXPECT_EQ(top.cause()->io_kind(), IoKind::NotFound);
  EXPECT_EQ(top.cause()->os_error(), 2);
  EXPECT_EQ(top.io_kind(), std::nullopt);
  EXPECT_EQ(top.cause_count(), 1u);
}

TEST(ErrorTest, OsErrorFromRealCall) {
  // The reset means errno must be set by the failed open, not left over from earlier.
  errno = 0;
  ASSERT_EQ(::open("/nonexistent/dir/file", O_RDONLY), -1);
  Error e = Error::last_os_error();
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(io_kind_from_errno(EACCES), IoKind::PermissionDenied);
  EXPECT_EQ(Error::from_errno(EACCES).message(), "Permission denied (os error 13)");
}

// name becomes the test instance's name through the lambda at the end of the instantiation.
struct ReportCase {
  const char* name;
  Error error;
  const char* expected;
};

class ReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportTest, RendersExactly) { EXPECT_EQ(render_top_level_report(GetParam().error), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportTest,
    ::testing::Values(
        ReportCase{"plain", Error("--model is required for scan"), "Error: --model is required for scan\n"},
        ReportCase{"one_cause",
                   Error::context("Failed to create or open debug file.", Error::from_errno(EACCES)),
                   "Error: Failed to create or open debug file.\n\nCaused by:\n    Permission denied (os error 13)\n"},
        ReportCase{"two_causes", Error::context("a", Error::context("b", Error("c"))),
                   "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
        ReportCase{"multiline_single", Error::context("top", Error("line1\nline2")),
                   "Error: top\n\nCaused by:\n    line1\n    line2\n"},
        ReportCase{"multiline_numbered", Error::context("top", Error::context("x\ny", Error("z"))),
                   "Error: top\n\nCaused by:\n    0: x\n       y\n    1: z\n"},
        ReportCase{"eleven_causes",
                   [] {
                     // Wrapping from c9 down to c0 puts c0 nearest top and c10 at the bottom. That
                     // gives eleven causes, and index 10 fills the five-wide field as "   10: ".
                     Error e("c10");
                     for (int i = 9; i >= 0; --i) e = Error::context(fmt::format("c{}", i), e);
                     return Error::context("top", e);
                   }(),
                   "Error: top\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n    5: c5\n"
                   "    6: c6\n    7: c7\n    8: c8\n    9: c9\n   10: c10\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform

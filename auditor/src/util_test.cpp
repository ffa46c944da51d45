/*
 * Table tests for JSON string escaping and for lossy UTF-8 decoding, plus death tests for the
 * failed-allocation path. g_throw is a volatile function pointer set inside each child process, so
 * the same noexcept function, destructor, thread or OpenMP region can throw a bad_alloc, a type
 * derived from it, or an unrelated error. Each child must end with status 1 and exactly the report
 * on stderr. An unrelated error must still reach SIGABRT through the replaced handler.
 */
#include "auditor/src/util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>

namespace quorvane_marrowgate::util {
namespace {

// DEL (0x7f), "/" and multibyte UTF-8 pass through unchanged; only quote, backslash and bytes
// below 0x20 are escaped.
TEST(JsonStringTest, EscapesOnlyWhatJsonNeeds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"tab\there", R"("tab\there")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\x1f", R"("\u001f")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(LossyTextTest, ReplacesInvalidSequences) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"data/store.jsonl", "data/store.jsonl"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xffz", "a" + r + "z"},
      {"\xe2\x82", r},               // truncated three-byte sequence: one replacement
      {"\xe2\x82x", r + "x"},
      {"\xc0\x80", r + r},           // overlong: each byte on its own
      {"\xed\xa0\x80", r + r + r},   // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string_lossy(c.in), c.out);
}

// Reached through a pointer, so that the compiler cannot see the throw in
// the noexcept places below.
void throw_bad_alloc() { throw std::bad_alloc(); }
void throw_bad_array_new_length() { throw std::bad_array_new_length(); }
void throw_runtime_error() { throw std::runtime_error("not an allocation"); }
// volatile makes every call reread the pointer, so each case's assignment takes effect.
void (*volatile g_throw)() = throw_bad_alloc;

void call_in_noexcept() noexcept { g_throw(); }

struct ThrowsOnDestruction {
  ~ThrowsOnDestruction() { g_throw(); }
};

void in_thread() { std::thread([] { g_throw(); }).join(); }
void in_openmp_region() {
#pragma omp parallel num_threads(2)
  { g_throw(); }
}

// Wherever a failed allocation reaches std::terminate, the run ends with
// status 1 and the top-level report; anything else still aborts.
TEST(FailedAllocationDeathTest, EndsTheRunWithStatusOne) {
  // The "threadsafe" style re-executes the test binary for each death test, which suits children
  // that start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* where;
    void (*thrower)();
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"thread", throw_bad_alloc, in_thread},
      {"OpenMP region", throw_bad_alloc, in_openmp_region},
      {"noexcept function", throw_bad_alloc, call_in_noexcept},
      {"destructor", throw_bad_alloc, [] { ThrowsOnDestruction t; }},
      {"derived type", throw_bad_array_new_length, in_thread},
  };
  for (const Case& c : cases) {
    // The handler is installed inside the child, so the parent test process keeps its own
    // terminate handler. The anchored pattern requires stderr to be nothing but the report.
    EXPECT_EXIT(
        {
          install_failed_allocation_handler();
          g_throw = c.thrower;
          c.run();
        },
        testing::ExitedWithCode(1), "^Error: memory allocation failed\n$")
        << c.where;
  }
  // A non-allocation error must pass through to the replaced handler: the process dies by SIGABRT,
  // and its message still appears on stderr.
  EXPECT_EXIT(
      {
        install_failed_allocation_handler();
        g_throw = throw_runtime_error;
        in_thread();
      },
      testing::KilledBySignal(SIGABRT), "not an allocation");
}

TEST(FailedAllocationDeathTest, ExitWritesTheReport) {
  EXPECT_EXIT(exit_on_failed_allocation(), testing::ExitedWithCode(1), "^Error: memory allocation failed\n$");
}

}  // namespace
}  // namespace quorvane_marrowgate::util

// The built program and the CUDA libraries: it needs none of them to start,
// falls back to the CPU silently when the driver cannot set up a device,
// and gives the same report when it screens on a CUDA device.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/process.hpp"
#include "tests/support/files.hpp"

namespace {

using qmg_test::read_file;

using ::testing::HasSubstr;

const std::filesystem::path kSource = QMG_SOURCE_DIR;

// The JSON report written into `dir`, without its scan time stamp.
std::string report_without_time(const std::filesystem::path& dir) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().starts_with("quorvane_pii_audit_")) text = read_file(entry.path());
  return std::regex_replace(text, std::regex("\"timestamp\":\"[^\"]*\""), "\"timestamp\":\"\"");
}

// A scan of the example data in `dir` with the given extra environment,
// screening with the example model or with the one at `svm`.
e2e::Outcome demo_scan(const std::filesystem::path& dir, std::map<std::string, std::optional<std::string>> env,
                       const std::filesystem::path& svm = kSource / "examples/demo-svm.json",
                       const std::filesystem::path& input = kSource / "examples/embeddings.jsonl") {
  env["HOME"] = dir.string();
  return e2e::run({"scan", "-m", "demo", "jsonl-file", "-p", input.string(), "-s", svm.string(), "-f",
                   (kSource / "examples/demo-forest.json.gz").string()},
                  {.cwd = dir, .env = std::move(env)});
}

// A small RBF screening model whose support vectors are the first `n_sv`
// example embeddings (labels alternating), and the first `rows` example
// records as input; both written into `dir`. The fake device runs the
// distance kernel one host thread per GPU thread, so it is kept small.
std::pair<std::filesystem::path, std::filesystem::path> small_case(const std::filesystem::path& dir, int n_sv,
                                                                   int rows) {
  std::ifstream in(kSource / "examples/embeddings.jsonl");
  std::string line, input, vectors, labels, alphas;
  const std::regex embedding("\"embedding\": *(\\[[^\\]]*\\])");
  for (int i = 0; i < std::max(n_sv, rows) && std::getline(in, line); ++i) {
    if (i < rows) input += line + "\n";
    std::smatch m;
    if (i < n_sv && std::regex_search(line, m, embedding)) {
      const std::string sep = vectors.empty() ? "" : ",";
      vectors += sep + m[1].str();
      labels += sep + (i % 2 == 0 ? "1" : "-1");
      alphas += sep + "0.5";
    }
  }
  const auto svm = dir / "small-svm.json";
  const auto data = dir / "small.jsonl";
  std::ofstream(svm) << "{\"bias\": 0.0, \"support_vectors\": [" << vectors << "], \"support_labels\": [" << labels
                     << "], \"alphas\": [" << alphas << "], \"c\": 1.0, \"kernel_type\": \"Rbf\", \"gamma\": 2.0}";
  std::ofstream(data) << input;
  return {svm, data};
}

// Links `target` into `dir` under the three library names the program
// opens.
void link_libraries(const std::filesystem::path& dir, const std::filesystem::path& target, bool all_three) {
  std::filesystem::create_symlink(target, dir / "libcuda.so.1");
  if (all_three) {
    std::filesystem::create_symlink(target, dir / "libcublas.so.13");
    std::filesystem::create_symlink(target, dir / "libcurand.so.10");
  }
}

std::optional<std::filesystem::path> stub_driver() {
  for (const char* root : {static_cast<const char*>(std::getenv("CUDA_PATH")),
                           static_cast<const char*>(std::getenv("CUDA_HOME")), "/usr/local/cuda"}) {
    if (root == nullptr) continue;
    for (const char* sub : {"lib64/stubs/libcuda.so", "lib/stubs/libcuda.so"}) {
      const auto p = std::filesystem::path(root) / sub;
      if (std::filesystem::exists(p)) return p;
    }
  }
  return std::nullopt;
}

TEST(CudaProgram, NoLinkTimeDependencyOnCudaLibraries) {
  const e2e::Outcome readelf = qmg_test::run_shell("readelf -d '" + std::string(QMG_PROGRAM) + "' 2>/dev/null");
  const std::string& out = readelf.out;
  if (readelf.status != 0 || out.empty()) GTEST_SKIP() << "readelf is not available";
  EXPECT_THAT(out, HasSubstr("(NEEDED)"));
  for (const char* lib : {"libcuda", "libcudart", "libcublas", "libcurand"})
    EXPECT_THAT(out, ::testing::Not(HasSubstr(std::string("[") + lib))) << lib;
}

TEST(CudaProgram, DriverThatCannotSetUpADeviceChangesNothing) {
  const auto stub = stub_driver();
  if (!stub) GTEST_SKIP() << "no CUDA toolkit stub driver on this machine";
  const qmg_test::TempDir plain_dir("e2e-cuda-plain");
  const auto& plain = plain_dir.path();
  const qmg_test::TempDir stubbed_dir("e2e-cuda-stub");
  const auto& stubbed = stubbed_dir.path();
  const qmg_test::TempDir libs_dir("e2e-cuda-stub-libs");
  const auto& libs = libs_dir.path();
  link_libraries(libs, *stub, false);
  const e2e::Outcome a = demo_scan(plain, {});
  const e2e::Outcome b = demo_scan(stubbed, {{"LD_LIBRARY_PATH", libs.string()}});
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(b.err, "");
  EXPECT_EQ(report_without_time(plain), report_without_time(stubbed));
}

TEST(CudaProgram, ScreeningOnACudaDeviceGivesTheSameReport) {
  const char* bin = std::getenv("QMG_BINARY_DIR");
  const auto fake = bin != nullptr ? std::filesystem::path(bin) / "platform" / "libqmg_fake_cuda.so"
                                   : std::filesystem::path();
  if (bin == nullptr || !std::filesystem::exists(fake))
    GTEST_SKIP() << "the fake CUDA libraries were not built (no CUDA toolkit at build time)";
  const qmg_test::TempDir plain_dir("e2e-cuda-cpu");
  const auto& plain = plain_dir.path();
  const qmg_test::TempDir on_device_dir("e2e-cuda-fake");
  const auto& on_device = on_device_dir.path();
  const qmg_test::TempDir libs_dir("e2e-cuda-fake-libs");
  const auto& libs = libs_dir.path();
  link_libraries(libs, fake, true);
  const auto mark = on_device / "fake-cuda-calls.txt";
  const auto [svm, input] = small_case(libs, 12, 40);
  const e2e::Outcome a = demo_scan(plain, {}, svm, input);
  const e2e::Outcome b = demo_scan(on_device, {{"LD_LIBRARY_PATH", libs.string()}, {"QMG_FAKE_CUDA_MARK", mark.string()}},
                                   svm, input);
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.err, "");
  // The fake driver was initialised and ran the kernels.
  EXPECT_THAT(read_file(mark), HasSubstr("cuInit\ncuLaunchKernel\n"));
  const std::string report = report_without_time(plain);
  EXPECT_THAT(report, HasSubstr("\"total_embeddings\":40"));
  // Some records are flagged and some are not, so screening decided something.
  EXPECT_THAT(report, ::testing::Not(HasSubstr("\"total_pii_embeddings\":0,")));
  EXPECT_THAT(report, ::testing::Not(HasSubstr("\"total_pii_embeddings\":40,")));
  EXPECT_EQ(report, report_without_time(on_device));
}

}  // namespace

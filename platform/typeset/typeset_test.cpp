/*
 * Runs compile_pdf against the real helper and engine, so Node.js, the engine package and the
 * tools pdftotext, pdfinfo and pdffonts must be present. Successful jobs are written to a
 * temporary folder and read back with those tools, while refused jobs are judged by their rendered
 * diagnostics. The helper script is also run by hand away from its package. find_in_path and
 * find_helper_script are checked on their own, and tiny_png builds the one image the jobs embed.
 */
#include "platform/typeset/typeset.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped.hpp"

namespace platform::typeset {
namespace {

namespace fs = std::filesystem;

// A 2 x 2 red RGBA PNG, encoded here.
std::string tiny_png() {
  // Appends v most significant byte first; 2 becomes the bytes 00 00 00 02.
  auto be32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  // A chunk is the data length, then type and data, then a CRC-32 computed over type and data
  // only, as the PNG format lays it out.
  auto chunk = [&](std::string& out, const std::string& type, const std::string& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = type + data;
    out += body;
    be32(out, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  std::string header;
  be32(header, 2);
  be32(header, 2);
  header += std::string("\x08\x06\x00\x00\x00", 5);
  std::string raw;
  for (int y = 0; y < 2; ++y) raw += std::string("\x00\xff\x00\x00\xff\xff\x00\x00\xff", 9);
  // compressBound gives room for the worst case; compress lowers packed_size to the bytes it
  // wrote, and the resize drops the rest.
  std::string packed(compressBound(raw.size()), '\0');
  uLongf packed_size = packed.size();
  ::compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(packed_size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

using qmg_test::run_shell;
using qmg_test::ScopedEnv;
using qmg_test::TempDir;
using qmg_test::write_file;

TEST(CompilePdf, ProducesPdfWithTheFileAndNoCreationDate) {
  // The markup uses the embedded image by its job path, raw text that needs a monospace face, and
  // a request for DejaVu Sans that has to fall back to an engine font.
  Job job{"= Hello\n#image(\"logo.png\", height: 20pt) Text with `raw` and #text(font: \"DejaVu Sans\")[fallback].\n",
          {{"logo.png", tiny_png()}}};
  TempDir scratch;
  // TMPDIR puts the helper's private folder inside scratch, so the emptiness check after the call
  // shows whether that folder was removed.
  ScopedEnv tmpdir("TMPDIR", scratch.path().string());
  auto result = compile_pdf(job);
  // The helper's private folder is removed when it ends.
  EXPECT_TRUE(fs::is_empty(scratch.path()));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->has_value()) << result->error().rendered;
  const std::string& pdf = **result;
  EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);

  TempDir dir;
  write_file(dir.path() / "out.pdf", pdf);
  const std::string file = (dir.path() / "out.pdf").string();
  EXPECT_NE(run_shell("pdftotext -q '" + file + "' -").out.find("Hello"), std::string::npos);
  const std::string info = run_shell("pdfinfo '" + file + "' 2>/dev/null").out;
  EXPECT_NE(info.find("Pages:"), std::string::npos);
  EXPECT_EQ(info.find("CreationDate"), std::string::npos) << info;
  // Checked in the raw bytes as well, under both spellings of the key.
  EXPECT_EQ(pdf.find("CreationDate"), std::string::npos);
  EXPECT_EQ(pdf.find("CreateDate"), std::string::npos);
  // Only the engine's own fonts: the system's DejaVu Sans is not offered.
  const std::string fonts = run_shell("pdffonts '" + file + "' 2>/dev/null").out;
  // DejaVuSansMono comes from the raw text. "DejaVuSans " and "+DejaVuSans" at a line end each
  // match only the plain face, with or without a subset prefix, and never the Mono one.
  EXPECT_NE(fonts.find("DejaVuSansMono"), std::string::npos) << fonts;
  EXPECT_EQ(fonts.find("DejaVuSans "), std::string::npos) << fonts;
  EXPECT_EQ(fonts.find("+DejaVuSans\n"), std::string::npos) << fonts;
}

TEST(CompilePdf, SyntaxErrorGivesCompileDiagnostics) {
  auto result = compile_pdf(Job{"before `unclosed raw\n", {}});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().stage, Stage::Compile);
  const std::string& text = result->error().rendered;
  // The range starts at column 8 because "before " takes seven columns and the unclosed backtick
  // is the eighth.
  EXPECT_EQ(text.rfind("[Diagnostic { severity: Error, path: \"main.typ\", range: 1:8-", 0), 0u) << text;
  EXPECT_NE(text.find("unclosed raw text"), std::string::npos) << text;
  EXPECT_EQ(text.back(), ']');
}

TEST(CompilePdf, OnlyTheJobsFilesAreVisible) {
  struct Case {
    std::string markup;
    std::string expected;
  };
  // Three cases: a file the job lacks, an absolute path looked up below the document root with its
  // leading slash dropped, and a path that leaves the root through "..".
  const Case cases[] = {
      {"#image(\"other.png\")", "file not found (searched at other.png)"},
      {"#read(\"/etc/hostname\")", "file not found (searched at etc/hostname)"},
      {"#read(\"../x\")", "access denied"},
  };
  for (const auto& c : cases) {
    auto result = compile_pdf(Job{c.markup, {{"logo.png", tiny_png()}}});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_FALSE(result->has_value()) << c.markup;
    EXPECT_NE(result->error().rendered.find(c.expected), std::string::npos) << result->error().rendered;
    // The helper's scratch folder name never shows in what the engine reports.
    EXPECT_EQ(result->error().rendered.find("qmg-typeset-"), std::string::npos) << result->error().rendered;
  }
}

TEST(CompilePdf, LargeInputsPassThroughThePipe) {
  // Several megabytes of an unused file and a long main source: both pipe
  // directions stay busy at once.
  std::string filler(6 << 20, 'x');
  std::string markup;
  for (int i = 0; i < 2000; ++i) markup += "Line " + std::to_string(i) + " of filler text.\n\n";
  auto result = compile_pdf(Job{markup, {{"unused.bin", filler}, {"logo.png", tiny_png()}}});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->has_value()) << result->error().rendered;
  EXPECT_GT((*result)->size(), 10000u);
}

TEST(CompilePdf, MissingNodeIsAClearError) {
  TempDir empty;
  // PATH set to an empty folder leaves find_in_path no node to find, so compile_pdf fails before
  // it starts anything.
  ScopedEnv path("PATH", empty.path().string());
  auto result = compile_pdf(Job{"x", {}});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("Node.js was not found"), std::string::npos) << result.error().message();
  EXPECT_NE(result.error().message().find("install Node.js"), std::string::npos);
}

TEST(HelperScript, WithoutItsPackageSaysWhatToInstall) {
  // The helper on its own, away from its node_modules folder.
  auto script = find_helper_script();
  ASSERT_TRUE(script.has_value()) << script.error().message();
  TempDir dir;
  fs::copy_file(*script, dir.path() / "compile.js");
  fs::create_directories(dir.path() / "tmp");
  // The script gets main.typ with size 1, matching the one byte printf writes to its input. 2>&1
  // merges its message into the captured output, and the echo shows its exit status, where 4 is
  // the package-missing status.
  const std::string command = "printf x | TMPDIR='" + (dir.path() / "tmp").string() + "' node '" +
                              (dir.path() / "compile.js").string() + "' main.typ 1 2>&1; echo \"status=$?\"";
  const std::string out = run_shell(command).out;
  EXPECT_NE(out.find("the typesetting engine package is not installed in " + dir.path().string()), std::string::npos) << out;
  EXPECT_NE(out.find("npm ci"), std::string::npos) << out;
  EXPECT_NE(out.find("status=4"), std::string::npos) << out;
  // Its scratch folder is gone again.
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
}

TEST(FindInPath, FindsExecutableRegularFilesInOrder) {
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  // The same name appears three times: as a folder, as a file without the execute bit and, in b,
  // as an executable file.
  fs::create_directories(dir.path() / "c" / "tool");  // a folder, not a program
  write_file(dir.path() / "a" / "tool", "#!/bin/sh\n");  // not executable
  write_file(dir.path() / "b" / "tool", "#!/bin/sh\n");
  ::chmod((dir.path() / "b" / "tool").c_str(), 0755);
  const std::string a = (dir.path() / "a").string();
  const std::string b = (dir.path() / "b").string();
  const std::string c = (dir.path() / "c").string();

  // The search passes over the entries in c and a and reaches b.
  EXPECT_EQ(find_in_path("tool", c + ":" + a + ":" + b), dir.path() / "b" / "tool");
  EXPECT_EQ(find_in_path("tool", c + ":" + a), std::nullopt);
  // An empty PATH is one empty entry, looked up in the current folder; the result is empty as long
  // as that folder holds no executable named tool.
  EXPECT_EQ(find_in_path("tool", ""), std::nullopt);
  EXPECT_EQ(find_in_path("missing", b), std::nullopt);
}

TEST(FindHelperScript, FindsTheScriptOfTheSourceTree) {
  auto script = find_helper_script();
  ASSERT_TRUE(script.has_value()) << script.error().message();
  EXPECT_EQ(script->filename(), "compile.js");
  EXPECT_TRUE(fs::is_regular_file(*script));
}

}  // namespace
}  // namespace platform::typeset

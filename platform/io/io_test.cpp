/*
 * Exercises the descriptor layer against the real system: the tests make files under a TempDir,
 * pipes or FIFOs, call the header's functions and compare error texts and IoKinds with the exact
 * strings the operating system gives. Parameterized suites cover the open modes, ranges for
 * positioned reads, and calls interrupted by signals, and each case prints by its name. The
 * interrupt suite installs a SIGUSR1 handler without SA_RESTART. A second thread signals the test
 * thread while it sits blocked in read or write_all, then unblocks it.
 */
#include "platform/io/io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/files.hpp"
#include "tests/support/scoped.hpp"

namespace platform::io {
namespace {

namespace fs = std::filesystem;

using qmg_test::TempDir;
using qmg_test::read_file;
using qmg_test::write_file;

// fcntl(F_GETFD) fails with EBADF on a number that is not open, so this tells whether a close
// really happened.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

struct Pipe {
  Fd read;
  Fd write;
};

// EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions that return
// void.
Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// ---------------------------------------------------------------------------
// Opening

struct OpenCase {
  const char* name;
  OpenMode mode;
  bool exists;                  // the file holds "old" beforehand
  const char* error;            // nullptr: the open succeeds
  std::optional<IoKind> kind;   // the error's kind
  const char* content_after;    // the file's content after the open
};

// gtest calls this to print a parameter, so failures show the case name instead of raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenTest, OpensAsTheModeSays) {
  const OpenCase& c = GetParam();
  TempDir dir;
  const fs::path path = (dir / "f");
  if (c.exists) write_file(path, "old");
  // With umask 022, a created file's 0666 becomes the 0644 checked below; the old mask is restored
  // right after the open.
  const mode_t mask = ::umask(022);
  auto fd = open(path.c_str(), c.mode);
  ::umask(mask);
  if (c.error != nullptr) {
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message(), c.error);
    EXPECT_EQ(fd.error().io_kind(), c.kind);
  } else {
    ASSERT_TRUE(fd) << fd.error().message();
    // Every descriptor that open() returns must carry FD_CLOEXEC.
    EXPECT_TRUE(fd->get() >= 0 && (::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC));
    const int access = ::fcntl(fd->get(), F_GETFL) & O_ACCMODE;
    EXPECT_EQ(access, c.mode == OpenMode::Read ? O_RDONLY : O_WRONLY);
    if (!c.exists) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 under the umask
    }
  }
  // A null content means the file must not exist afterwards, as in read_missing, where a failed
  // open must not create it.
  if (c.content_after != nullptr) EXPECT_EQ(read_file(path), c.content_after);
  else EXPECT_FALSE(fs::exists(path));
}

// truncate_existing shows CreateTruncate emptying the file; exclusive_existing shows a failed open
// leaving "old" in place.
INSTANTIATE_TEST_SUITE_P(
    Modes, OpenTest,
    ::testing::Values(
        OpenCase{"read_existing", OpenMode::Read, true, nullptr, std::nullopt, "old"},
        OpenCase{"read_missing", OpenMode::Read, false, "No such file or directory (os error 2)", IoKind::NotFound,
                 nullptr},
        OpenCase{"truncate_existing", OpenMode::CreateTruncate, true, nullptr, std::nullopt, ""},
        OpenCase{"truncate_missing", OpenMode::CreateTruncate, false, nullptr, std::nullopt, ""},
        OpenCase{"exclusive_missing", OpenMode::CreateExclusive, false, nullptr, std::nullopt, ""},
        OpenCase{"exclusive_existing", OpenMode::CreateExclusive, true, "File exists (os error 17)",
                 IoKind::AlreadyExists, "old"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenTest, DirectoryOpensForReadingButDoesNotRead) {
  TempDir dir;
  // open(2) takes a directory read-only, so EISDIR shows up only at read(2); opening it for
  // writing fails at once.
  auto fd = open((dir / ".").c_str(), OpenMode::Read);
  ASSERT_TRUE(fd) << fd.error().message();
  char buffer[8];
  auto got = read(fd->get(), buffer, sizeof buffer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(got.error().io_kind(), IoKind::IsADirectory);
  auto for_writing = open((dir / ".").c_str(), OpenMode::CreateTruncate);
  ASSERT_FALSE(for_writing);
  EXPECT_EQ(for_writing.error().message(), "Is a directory (os error 21)");
}

TEST(FileSizeTest, GivesTheSizeAndRefusesADirectory) {
  TempDir dir;
  write_file(dir / "f", "12345");
  auto fd = open((dir / "f").c_str(), OpenMode::Read);
  ASSERT_TRUE(fd) << fd.error().message();
  auto size = file_size(fd->get());
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, 5u);

  auto folder = open((dir / ".").c_str(), OpenMode::Read);
  ASSERT_TRUE(folder) << folder.error().message();
  auto refused = file_size(folder->get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(refused.error().io_kind(), IoKind::IsADirectory);

  // fstat fails on -1 with EBADF, which comes back as the system's error.
  auto closed = file_size(-1);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "Bad file descriptor (os error 9)");
}

// ---------------------------------------------------------------------------
// Ownership

TEST(FdTest, ClosesOnceWhereverOwnershipEnds) {
  auto p = make_pipe();
  const int n = p.read.get();
  // A move keeps the same number and empties the source, so two owners never hold one descriptor.
  Fd moved(std::move(p.read));
  EXPECT_FALSE(p.read);
  EXPECT_EQ(moved.get(), n);
  Fd assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved);
  EXPECT_TRUE(is_open(n));
  { Fd last(std::move(assigned)); }
  // Leaving the scope of the last owner is what closed it.
  EXPECT_FALSE(is_open(n));

  const int w = p.write.get();
  EXPECT_TRUE(p.write.close());
  EXPECT_FALSE(p.write);
  EXPECT_FALSE(is_open(w));
  // Closing an empty Fd succeeds rather than failing with EBADF.
  EXPECT_TRUE(p.write.close());  // empty: nothing to close
}

TEST(FdTest, CloseReportsTheSystemError) {
  auto p = make_pipe();
  const int n = p.read.get();
  p.read.reset();
  // Adopting a closed number makes close(2) fail with EBADF; the Fd must still end empty so that
  // its destructor does not try again.
  Fd stale(n);  // a number no longer open
  auto closed = stale.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "Bad file descriptor (os error 9)");
  EXPECT_FALSE(stale);
}

// ---------------------------------------------------------------------------
// Reading

TEST(ReadTest, SequentialReadsEndWithZero) {
  TempDir dir;
  write_file((dir / "f"), "0123456789");
  auto fd = open((dir / "f").c_str(), OpenMode::Read);
  ASSERT_TRUE(fd);
  std::string seen;
  std::vector<std::size_t> counts;
  char buffer[4];
  for (;;) {
    auto got = read(fd->get(), buffer, sizeof buffer);
    ASSERT_TRUE(got) << got.error().message();
    counts.push_back(*got);
    if (*got == 0) break;
    seen.append(buffer, *got);
  }
  EXPECT_EQ(seen, "0123456789");
  // The 10-byte file through a 4-byte buffer gives 4, 4, then the remaining 2, and 0 marks the
  // end.
  EXPECT_EQ(counts, (std::vector<std::size_t>{4, 4, 2, 0}));
}

struct ReadAtCase {
  std::uint64_t offset;
  std::size_t size;
  const char* expected;  // what comes back; shorter than size only at the end
};

class ReadAtTest : public ::testing::TestWithParam<ReadAtCase> {};

TEST_P(ReadAtTest, ReadsAllOrUpToTheEnd) {
  const ReadAtCase& c = GetParam();
  TempDir dir;
  write_file((dir / "f"), "0123456789");
  auto fd = open((dir / "f").c_str(), OpenMode::Read);
  ASSERT_TRUE(fd);
  std::string buffer(c.size, '\0');
  auto got = read_at(fd->get(), c.offset, buffer.data(), c.size);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(buffer.substr(0, *got), c.expected);
  // The file offset stays where it was.
  EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 0);
}

// Against the 10-byte file: {3,4} gives "3456"; {8,5} stops after "89" where the file ends; {10,4}
// and {20,4} get 0 at or past the end; {4,0} makes no call at all.
INSTANTIATE_TEST_SUITE_P(Ranges, ReadAtTest,
                         ::testing::Values(ReadAtCase{0, 10, "0123456789"}, ReadAtCase{3, 4, "3456"},
                                           ReadAtCase{8, 5, "89"}, ReadAtCase{10, 4, ""}, ReadAtCase{20, 4, ""},
                                           ReadAtCase{4, 0, ""}));

// pread needs a file it can seek, so a pipe fails with ESPIPE.
TEST(ReadTest, PositionedReadOfAPipeFails) {
  auto p = make_pipe();
  char buffer[4];
  auto got = read_at(p.read.get(), 0, buffer, sizeof buffer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Illegal seek (os error 29)");
  EXPECT_EQ(got.error().os_error(), ESPIPE);
}

// ---------------------------------------------------------------------------
// Waiting for input

TEST(WaitTest, OnlyPipesSocketsAndDevicesCanWait) {
  TempDir dir;
  write_file(dir.path() / "f", "x");
  auto file = open((dir.path() / "f").c_str(), OpenMode::Read);
  auto folder = open(dir.path().c_str(), OpenMode::Read);
  // /dev/null is a character device, so it counts as able to wait even though its reads never do.
  auto device = open("/dev/null", OpenMode::Read);
  ASSERT_TRUE(file && folder && device);
  EXPECT_FALSE(reads_can_wait(file->get()));
  EXPECT_FALSE(reads_can_wait(folder->get()));
  EXPECT_TRUE(reads_can_wait(device->get()));
  EXPECT_TRUE(reads_can_wait(make_pipe().read.get()));
  // fstat fails on -1, which gives false rather than an error.
  EXPECT_FALSE(reads_can_wait(-1));
}

TEST(WaitTest, PipeIsReadyWithDataOrAtItsEnd) {
  auto p = make_pipe();
  const auto t0 = std::chrono::steady_clock::now();
  // Nothing is written yet, so the 30 ms poll times out; the 25 ms lower bound leaves room for
  // timer granularity.
  auto idle = wait_readable(p.read.get(), 30);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
  ASSERT_TRUE(write_all(p.write.get(), "x"));
  auto data = wait_readable(p.read.get(), 1000);
  ASSERT_TRUE(data);
  EXPECT_TRUE(*data);
  char c;
  ASSERT_EQ(read(p.read.get(), &c, 1).value_or(0), 1u);
  // Closing the only write end makes the pipe ready again: poll sees the hang-up and the read
  // returns 0.
  p.write.reset();
  auto end = wait_readable(p.read.get(), 1000);
  ASSERT_TRUE(end);
  EXPECT_TRUE(*end);
  EXPECT_EQ(read(p.read.get(), &c, 1).value_or(9), 0u);
}

// ---------------------------------------------------------------------------
// Writing

TEST(WriteTest, WritesEverythingToAFile) {
  TempDir dir;
  auto fd = open((dir / "f").c_str(), OpenMode::CreateTruncate);
  ASSERT_TRUE(fd);
  // 3 × 65536 + 17 = 196625 bytes, enough that write_all may need several writes; the empty string
  // afterwards succeeds without any write.
  const std::string big(3 * 65536 + 17, 'x');
  ASSERT_TRUE(write_all(fd->get(), "head:"));
  ASSERT_TRUE(write_all(fd->get(), big));
  ASSERT_TRUE(write_all(fd->get(), ""));
  ASSERT_TRUE(fd->close());
  EXPECT_EQ(read_file((dir / "f")), "head:" + big);
}

TEST(WriteTest, WriteToAClosedPipeIsBrokenPipe) {
  // With SIGPIPE ignored, a write to a pipe with no reader returns EPIPE instead of ending the
  // process; the old disposition returns before the checks.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  auto p = make_pipe();
  p.read.reset();
  auto wrote = write_all(p.write.get(), "x");
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().message(), "Broken pipe (os error 32)");
  EXPECT_EQ(wrote.error().io_kind(), IoKind::BrokenPipe);
}

TEST(WriteTest, ReadOnlyDescriptorDoesNotWrite) {
  TempDir dir;
  write_file((dir / "f"), "old");
  auto fd = open((dir / "f").c_str(), OpenMode::Read);
  ASSERT_TRUE(fd);
  // A read-only descriptor rejects write(2) with EBADF.
  auto wrote = write(fd->get(), "new");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().message(), "Bad file descriptor (os error 9)");
}

// ---------------------------------------------------------------------------
// Temporary files without a name

std::size_t entries_in(const fs::path& dir) {
  // Counts every entry, hidden ones included, which is how the tests spot a leftover file.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(UnnamedTempFileTest, LeavesNothingInTheTemporaryFolder) {
  const TempDir tmp("io-unnamed");
  qmg_test::ScopedEnv env("TMPDIR", tmp.path().string());
  auto file = unnamed_temp_file();
  ASSERT_TRUE(file) << file.error().message();
  // No entry right after creation: whichever path unnamed_temp_file took, no name is left in the
  // folder.
  EXPECT_EQ(entries_in(tmp.path()), 0u);
  ASSERT_TRUE(write_all(file->get(), "staged"));
  char back[6] = {};
  auto got = read_at(file->get(), 0, back, sizeof back);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(back, *got), "staged");
  // It lives on the temporary folder's file system.
  struct stat of_file {}, of_dir {};
  ASSERT_EQ(::fstat(file->get(), &of_file), 0);
  ASSERT_EQ(::stat(tmp.path().c_str(), &of_dir), 0);
  // An equal st_dev shows the file was made on the temporary folder's file system, and an st_nlink
  // of 0 shows that no name leads to it.
  EXPECT_EQ(of_file.st_dev, of_dir.st_dev);
  EXPECT_EQ(of_file.st_mode & 0777, 0600u);
  EXPECT_EQ(of_file.st_nlink, 0u);
  EXPECT_EQ(entries_in(tmp.path()), 0u);
}

TEST(UnnamedTempFileTest, FailsWithTheSystemErrorWhereNoFileCanBeMade) {
  const TempDir tmp("io-unnamed-bad");
  write_file(tmp.path() / "plain", "");
  struct Case {
    fs::path dir;
    const char* error;
  };
  // A missing folder gives ENOENT and a plain file gives ENOTDIR; neither is among the errnos that
  // send unnamed_temp_file to mkostemp, so each comes back as it is.
  for (const Case& c : {Case{tmp.path() / "missing", "No such file or directory (os error 2)"},
                        Case{tmp.path() / "plain", "Not a directory (os error 20)"}}) {
    qmg_test::ScopedEnv env("TMPDIR", c.dir.string());
    auto file = unnamed_temp_file();
    ASSERT_FALSE(file) << c.dir;
    EXPECT_EQ(file.error().message(), c.error);
  }
}

// ---------------------------------------------------------------------------
// Replacing a file

std::string content_of_fd(int fd) {
  std::string out;
  char buf[4096];
  // Reads by offset from 0 with read_at, so the descriptor's own offset neither matters nor moves;
  // the loop stops at the end or on an error.
  for (std::uint64_t at = 0;;) {
    auto n = read_at(fd, at, buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
    at += *n;
  }
  return out;
}

TEST(ReplacementTest, CommitReplacesTheFileThatReadersStillSeeWhole) {
  const TempDir tmp("io-replace");
  const std::string path = (tmp.path() / "report.json").string();
  write_file(path, "old report");
  // 0604 is not what the umask would give, so seeing it after the commit proves the old file's
  // bits were copied.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  // Opened before the replacement, so this descriptor keeps the old file after the rename.
  auto reader = open(path.c_str(), OpenMode::Read);
  ASSERT_TRUE(reader);
  auto file = Replacement::create(path);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(write_all(file->fd(), "new"));
  // Until it is committed the old file is there, and the new one beside it.
  EXPECT_EQ(read_file(path), "old report");
  // report.json and the hidden new file beside it.
  EXPECT_EQ(entries_in(tmp.path()), 2u);
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_file(path), "new");
  // The reader still sees all of the old content after the rename.
  EXPECT_EQ(content_of_fd(reader->get()), "old report");
  EXPECT_EQ(entries_in(tmp.path()), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST(ReplacementTest, NewFileTakesTheUmaskAndAnUncommittedOneLeavesNothing) {
  const TempDir tmp("io-replace-new");
  const std::string path = (tmp.path() / "report.pdf").string();
  const mode_t old_mask = ::umask(022);
  {
    // This scope ends without commit(), so the destructor must delete the hidden file and leave
    // the folder empty.
    auto file = Replacement::create(path);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(write_all(file->fd(), "half"));
  }
  EXPECT_EQ(entries_in(tmp.path()), 0u);
  auto file = Replacement::create(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->commit());
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 0666 under umask 022: a new path gets what open(2) would have given.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 0);
  // An existing file that goes uncommitted stays as it was.
  write_file(path, "kept");
  { ASSERT_TRUE(Replacement::create(path)); }
  // The existing file was opened for writing but not truncated, and the hidden file was removed,
  // so "kept" survives with one entry.
  EXPECT_EQ(read_file(path), "kept");
  EXPECT_EQ(entries_in(tmp.path()), 1u);
}

// What is not a regular file is written in place, as before: through a
// symbolic link (which stays a link), into a FIFO's reader.
TEST(ReplacementTest, LinksAndFifosAreWrittenInPlace) {
  const TempDir tmp("io-replace-inplace");
  const fs::path target = tmp.path() / "target";
  write_file(target, "old and longer");
  const fs::path link = tmp.path() / "link";
  // lstat sees the link itself, which is not a regular file, so the write goes through the link to
  // its target.
  fs::create_symlink(target, link);
  {
    auto file = Replacement::create(link.string());
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(write_all(file->fd(), "new"));
    ASSERT_TRUE(file->commit());
  }
  EXPECT_TRUE(fs::is_symlink(link));
  // "old and longer" became "new", so the target was truncated as CreateTruncate does, not
  // overwritten only in part.
  EXPECT_EQ(read_file(target), "new");

  const fs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader must hold the FIFO open, or opening it for writing would block; O_NONBLOCK lets this
  // open return with no writer yet.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Fd reader_fd(reader);
  {
    auto file = Replacement::create(fifo.string());
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(write_all(file->fd(), "piped"));
    ASSERT_TRUE(file->commit());
  }
  char buf[8] = {};
  EXPECT_EQ(::read(reader, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "piped");
  // Three entries, target, link and fifo, and no hidden file left.
  EXPECT_EQ(entries_in(tmp.path()), 3u);
}

TEST(ReplacementTest, FailsAsWritingInPlaceWould) {
  const TempDir tmp("io-replace-fail");
  fs::create_directory(tmp.path() / "dir");
  struct Case {
    fs::path path;
    const char* error;
  };
  // A directory is not regular, so create opens it as CreateTruncate would and gets EISDIR. A path
  // under missing folders fails lstat with ENOENT, then fails to make a new file with that same
  // errno.
  for (const Case& c : {Case{tmp.path() / "dir", "Is a directory (os error 21)"},
                        Case{tmp.path() / "no" / "such" / "report.pdf", "No such file or directory (os error 2)"}}) {
    auto file = Replacement::create(c.path.string());
    ASSERT_FALSE(file) << c.path;
    EXPECT_EQ(file.error().message(), c.error);
  }
  // Only "dir" remains: no failed attempt left a file behind.
  EXPECT_EQ(entries_in(tmp.path()), 1u);
}

// ---------------------------------------------------------------------------
// Opening a FIFO for reading without waiting in open(2)

// No writer: the open returns at once, a read gives the end of the input,
// and a wait for data waits until the writer comes and writes; the reads
// then block as usual.
TEST(OpenWithoutWaitingTest, FifoOpensAtOnceAndWaitsForItsWriterInPolls) {
  const TempDir tmp("io-open-fifo");
  const fs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto opened = open(fifo.c_str(), OpenMode::ReadWithoutWaiting);
  ASSERT_TRUE(opened) << opened.error().message();
  const int fd = opened->get();
  // The O_NONBLOCK used for the open has been cleared again.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  auto ready = wait_readable(fd, 50);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);  // no writer yet: nothing to read, not even an end
  // The writer opens after 50 ms, writes "x", then writes "y" 100 ms later, so the test sees both
  // the wait for a writer and a read that blocks.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    ASSERT_EQ(::write(w, "x", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::write(w, "y", 1), 1);
    ::close(w);
  });
  bool came = false;
  // Up to 100 waits of 50 ms each, the shape of a reader that can check between waits whether to
  // stop.
  for (int i = 0; i < 100 && !came; ++i) {
    auto r = wait_readable(fd, 50);
    ASSERT_TRUE(r);
    came = *r;
  }
  EXPECT_TRUE(came);
  // Read byte by byte until the writer closes and read returns 0.
  std::string got;
  char c = 0;
  while (::read(fd, &c, 1) == 1) got.push_back(c);  // blocks for the "y"
  writer.join();
  EXPECT_EQ(got, "xy");
}

TEST(OpenWithoutWaitingTest, OtherFilesOpenAsForReading) {
  const TempDir tmp("io-open-plain");
  write_file(tmp.path() / "plain", "text");
  auto opened = open((tmp.path() / "plain").c_str(), OpenMode::ReadWithoutWaiting);
  ASSERT_TRUE(opened);
  EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
  char buf[8] = {};
  EXPECT_EQ(::read(opened->get(), buf, sizeof buf), 4);
  auto missing = open((tmp.path() / "missing").c_str(), OpenMode::ReadWithoutWaiting);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().io_kind(), IoKind::NotFound);
}

// ---------------------------------------------------------------------------
// Interrupted calls: a handler installed without SA_RESTART makes a blocked
// read or write return EINTR; the calls must carry on as if nothing
// happened. A second thread signals the blocked one for a while, then lets
// the call finish.

std::atomic<int> signals_caught{0};
// Only an atomic counter is touched, because this runs as a signal handler.
void count_signal(int) { signals_caught.fetch_add(1, std::memory_order_relaxed); }

struct InterruptCase {
  const char* name;
  // Runs first, on the test thread, before any signal.
  void (*prepare)(Pipe&);
  // Runs on the test thread and blocks until `release` has run.
  std::function<void(Pipe&)> blocked;
  // Runs on the signalling thread once the signals have been sent.
  std::function<void(Pipe&)> release;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class InterruptTest : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptTest, CallsCarryOnAfterASignal) {
  struct sigaction count {}, old {};
  count.sa_handler = count_signal;
  sigemptyset(&count.sa_mask);
  // Without SA_RESTART, the kernel returns EINTR from the blocked call instead of restarting it,
  // which is the path under test.
  count.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(::sigaction(SIGUSR1, &count, &old), 0);
  signals_caught = 0;
  Pipe p = make_pipe();
  if (GetParam().prepare != nullptr) GetParam().prepare(p);
  // The test thread's id, so that pthread_kill sends each signal to the thread that blocks.
  const pthread_t blocked_thread = ::pthread_self();
  std::thread signaller([&] {
    // Twenty signals 1 ms apart, then release unblocks the call, which must still return its
    // normal result.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::pthread_kill(blocked_thread, SIGUSR1);
    }
    GetParam().release(p);
  });
  GetParam().blocked(p);
  signaller.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  // At least one handler ran, so the signals really arrived during the test.
  EXPECT_GT(signals_caught.load(), 0);
}

// 256 KiB, so that write_all blocks on the full pipe and keeps waiting until the release drains
// it.
constexpr std::size_t kPayload = 256 * 1024;

// Fills the pipe so that the next blocking write waits for a reader.
void fill(Pipe& p) {
  // Non-blocking only while filling, so the loop stops when the pipe is full instead of hanging;
  // the old flags come back so that write_all blocks.
  const int flags = ::fcntl(p.write.get(), F_GETFL);
  ::fcntl(p.write.get(), F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, 'f');
  while (::write(p.write.get(), chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(p.write.get(), F_SETFL, flags);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, InterruptTest,
    ::testing::Values(
        InterruptCase{"read", nullptr,
                      [](Pipe& p) {
                        char c = 0;
                        auto got = read(p.read.get(), &c, 1);
                        ASSERT_TRUE(got) << got.error().message();
                        EXPECT_EQ(*got, 1u);
                        EXPECT_EQ(c, 'x');
                      },
                      [](Pipe& p) { ASSERT_EQ(::write(p.write.get(), "x", 1), 1); }},
        InterruptCase{"write_all", fill,
                      [](Pipe& p) {
                        auto wrote = write_all(p.write.get(), std::string(kPayload, 'w'));
                        // Closing the write end gives the draining thread its end of input, which
                        // ends its loop.
                        p.write.reset();  // the reader's end of file
                        ASSERT_TRUE(wrote) << wrote.error().message();
                      },
                      [](Pipe& p) {
                        // Everything written arrives once: the fill, then
                        // the payload whole.
                        std::string got;
                        char buffer[65536];
                        ssize_t n;
                        while ((n = ::read(p.read.get(), buffer, sizeof buffer)) > 0) {
                          got.append(buffer, static_cast<std::size_t>(n));
                        }
                        ASSERT_EQ(n, 0) << std::strerror(errno);
                        ASSERT_GE(got.size(), kPayload);
                        // The last kPayload bytes are all 'w', and the first byte that is not 'f'
                        // sits exactly where they begin, so no byte was lost or written twice
                        // across the interrupted writes.
                        EXPECT_EQ(got.substr(got.size() - kPayload), std::string(kPayload, 'w'));
                        EXPECT_EQ(got.find_first_not_of('f'), got.size() - kPayload);
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::io

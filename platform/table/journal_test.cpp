// The journal written in place on a host file: the same bytes as the plain writer's, a
// process killed at any moment leaves a journal that reads as a clean prefix, and a growth
// the system refuses is an error of the write, not a fault.
#include "platform/table/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/table/storage.h"
#include "platform/table/test_io.h"

// A namespace of its own: the test sources are built as one unit.
namespace tavmira::platform::table::journal_inplace_test {
namespace {

namespace fs = std::filesystem;

class Dir {
 public:
  explicit Dir(const char* name)
      : path_((fs::temp_directory_path() /
               (std::string("tavmira_journal_") + name + "_" + std::to_string(::getpid())))
                  .string()) {
    fs::remove_all(path_);
  }
  ~Dir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string File(const FileDesc& fd) const { return path_ + "/" + fd.Name(); }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Record i of a run: its number, then filler of a length that covers the cases of the
// chunking (short ones, ones that end a few bytes before a block's end, ones longer than a
// block).
std::string Record(int i) {
  static const size_t lens[] = {0,
                                1,
                                100,
                                kJournalBlockSize - 2 * kJournalHeaderSize - 3,
                                kJournalBlockSize + 5,
                                3 * kJournalBlockSize,
                                40,
                                7};
  std::string r = std::to_string(i) + ":";
  r.append(lens[static_cast<size_t>(i) % std::size(lens)], static_cast<char>('a' + i % 26));
  return r;
}

struct Read {
  std::vector<std::string> recs;
  std::vector<std::string> drops;
  Error end;
};

Read ReadJournal(const std::string& path) {
  Read out;
  auto r = OpenFileReader(path);
  EXPECT_TRUE(r);
  if (!r) return out;
  JournalReader jr(
      r->get(), [&](const Error& e) { out.drops.push_back(e.Error_()); }, true, true);
  for (;;) {
    auto rec = jr.Next();
    if (!rec) {
      out.end = rec.error();
      break;
    }
    out.recs.emplace_back(*rec);
  }
  return out;
}

TEST(JournalInPlace, BytesMatchThePlainWriterAndTheFileIsCutBack) {
  Dir d("bytes");
  auto st = OpenFileStorage(d.path(), false);
  ASSERT_TRUE(st);
  FileDesc fd(TypeJournal, 3);
  auto w = (*st)->Create(fd);
  ASSERT_TRUE(w);
  std::string plain;
  StrWriter pw(&plain);
  JournalWriter a(w->get()), b(&pw);
  // Past several growths of the file's room (its first step is 64 KiB).
  for (int i = 0; i < 200; i++) {
    for (JournalWriter* j : {&a, &b}) {
      j->Next();
      std::string r = Record(i);
      j->Write(std::string_view(r).substr(0, r.size() / 3));
      j->Write(std::string_view(r).substr(r.size() / 3));
      ASSERT_TRUE(j->Flush());
    }
    if (i % 50 == 0) {
      ASSERT_TRUE((*w)->Sync());
    }
  }
  ASSERT_TRUE(a.WriteRecord("last"));
  ASSERT_TRUE(b.WriteRecord("last"));
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(Slurp(d.File(fd)), plain);
  auto got = ReadJournal(d.File(fd));
  ASSERT_EQ(got.recs.size(), 201u);
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(got.recs[static_cast<size_t>(i)], Record(i));
  }
  EXPECT_TRUE(got.drops.empty());
  EXPECT_TRUE(got.end.Is(ErrEOF));
  ASSERT_TRUE((*st)->Close());
}

// The child writes records as fast as it can, telling each one written through a pipe; it is
// killed at a random moment. Read strictly, the journal must hold records 0..n-1 exactly,
// n at least the count the child told, with nothing dropped: a chunk cut short shows as
// zeroed room or an unfinished last record, never as a corruption.
TEST(JournalInPlace, AWriterKilledAtAnyMomentLeavesACleanPrefix) {
  Dir d("kill");
  std::mt19937 rnd(11);
  for (int trial = 0; trial < 12; trial++) {
    fs::remove_all(d.path());
    FileDesc fd(TypeJournal, 5);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      auto st = OpenFileStorage(d.path(), false);
      if (!st) ::_exit(2);
      auto w = (*st)->Create(fd);
      if (!w) ::_exit(3);
      JournalWriter j(w->get());
      for (int i = 0;; i++) {
        if (!j.WriteRecord(Record(i))) ::_exit(4);
        if (::write(p[1], "x", 1) != 1) ::_exit(5);
      }
    }
    ::close(p[1]);
    // Let it write a while (into the room's growth for some trials), then kill it.
    int told = 0;
    int want = 1 + static_cast<int>(rnd() % 400);
    char c;
    while (told < want && ::read(p[0], &c, 1) == 1) told++;
    std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 300));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (::read(p[0], &c, 1) == 1) told++;
    ::close(p[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

    auto got = ReadJournal(d.File(fd));
    EXPECT_TRUE(got.drops.empty()) << (got.drops.empty() ? "" : got.drops.front());
    ASSERT_TRUE(got.end.Is(ErrEOF)) << got.end.Error_();
    ASSERT_GE(static_cast<int>(got.recs.size()), told);
    for (size_t i = 0; i < got.recs.size(); i++) {
      ASSERT_EQ(got.recs[i], Record(static_cast<int>(i))) << "trial " << trial;
    }
  }
}

// A file size limit stands in for a full disk: the growth fails, the write says so, and what
// was written before stays readable.
TEST(JournalInPlace, ARefusedGrowthIsAnErrorOfTheWrite) {
  Dir d("limit");
  FileDesc fd(TypeJournal, 7);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto st = OpenFileStorage(d.path(), false);
    if (!st) ::_exit(2);
    auto w = (*st)->Create(fd);
    if (!w) ::_exit(3);
    rlimit lim{256 << 10, 256 << 10};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(4);
    JournalWriter j(w->get());
    std::string r(10000, 'r');
    int ok = 0;
    while (ok < 100 && j.WriteRecord(r)) ok++;
    if (ok == 100) ::_exit(5);  // the limit was never met
    if (!(*w)->Close()) ::_exit(6);
    auto got = ReadJournal(d.File(fd));
    if (static_cast<int>(got.recs.size()) != ok || !got.drops.empty()) ::_exit(7);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the writer died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tavmira::platform::table::journal_inplace_test

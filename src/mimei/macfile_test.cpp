// Content files, references, archives and current files.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "api/adapters.h"
#include "mimei/center_fixture_test.h"
#include "pub/format.h"

namespace tavmira::mimei::testing {
namespace {

// Big fixtures (a 1 GiB stream, a 2 GiB sparse entry) only with TAVMIRA_BIG_FIXTURES=1;
// otherwise a quarter of a gibibyte shows the same faults.
int64_t BigSize(int64_t full) {
  const char* e = std::getenv("TAVMIRA_BIG_FIXTURES");
  // Only the exact text "1" selects full. Anything else gives 1 << 28, or 268435456 bytes,
  // whatever size was asked for.
  return e && std::string(e) == "1" ? full : (int64_t(1) << 28);
}

// The helper returns a value, so it cannot use a fatal ASSERT; a failed open is recorded against
// the test and comes back as null.
std::unique_ptr<pub::OsFile> OpenRead(const std::string& path) {
  auto f = pub::OsFile::Open(path, O_RDONLY);
  EXPECT_TRUE(f) << path;
  return f ? std::move(*f) : nullptr;
}

void WriteFile(const std::string& path, const std::string& data) {
  // A bare name such as "src.bin" has an empty parent path, which cannot be created as a
  // directory, so the current directory stands in for it.
  fs::create_directories(fs::path(path).parent_path().empty() ? "." : fs::path(path).parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // data is complete for whoever opens the path next. An existing file is overwritten.
  std::ofstream(path, std::ios::binary) << data;
}

// Adds views of the two places a reference is recorded, "toref" + referrer (a sorted set scoring
// ids by count) and "byref" + id (a set of referrers), and of the content files under mac/. The
// tests check these directly, so a change to key names or layout must be made here too.
class MacTest : public CenterTest {
 protected:
  // The data goes through a real file because the store call reads from an open file. src.bin is
  // rewritten on each call, and a failed store yields an empty id.
  std::string Store(const std::string& referrer, const std::string& data) {
    WriteFile("src.bin", data);
    auto f = OpenRead("src.bin");
    auto id = center->Stream2MacFileStore(referrer, *f);
    EXPECT_TRUE(id) << Text(id.error());
    return id ? *id : "";
  }
  int64_t Count(const std::string& r, const std::string& x) {
    auto s = bus->SysDB().ZScore("toref" + r, x);
    // An id without a score counts as 0, so callers can compare against 0 for "not held".
    return s ? *s : 0;
  }
  bool By(const std::string& x, const std::string& r) {
    return *bus->SysDB().SIsMember("byref" + x, r) == 1;
  }
  bool Has(const std::string& x) { return fs::exists(fs::path("mac") / x); }
  // Lists the unfinished copies, which sit in mac/ under a ".beside-" prefix until they are
  // complete. An empty result means that no store left debris.
  std::vector<std::string> Beside() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator("mac"))
      if (e.path().filename().string().starts_with(".beside-")) out.push_back(e.path());
    return out;
  }
};

TEST_F(MacTest, StoringCountsOneReferencePerStore) {
  std::string r = Make(Uid("a"), "holder", 1);
  std::string id = Store(r, "hello");
  // The second store of the same bytes must find the first file and give the same id, while still
  // adding a reference: the count reaches 2, but the reverse set keeps a single entry for r.
  EXPECT_EQ(Store(r, "hello"), id);
  EXPECT_EQ(id, pub::CreateID("hello", 0));
  EXPECT_EQ(Count(r, id), 2);
  EXPECT_EQ(*bus->SysDB().SMembers("byref" + id), std::vector<std::string>{r});
  EXPECT_EQ(tests::ReadFile("mac/" + id), "hello");

  // Empty content is valid: it has an id of its own and a file of length zero.
  std::string empty = Store("", "");
  EXPECT_EQ(empty, pub::CreateID("", 0));
  EXPECT_EQ(fs::file_size(fs::path("mac") / empty), 0u);
  EXPECT_TRUE(Beside().empty());

  auto d = center->Data2MacFile("bytes");
  ASSERT_TRUE(d);
  EXPECT_EQ(tests::ReadFile("mac/" + *d), "bytes");
}

TEST_F(MacTest, ReferenceCases) {
  std::string R = Make(Uid("a"), "R", 1), S = Make(Uid("a"), "S", 1);
  // An id of 26 characters, one short of the usual 27, is skipped and not counted, so the call
  // succeeds with 0. An empty referrer likewise records nothing.
  EXPECT_EQ(*center->AddRef(R, {std::string(26, 'A')}), 0);
  EXPECT_EQ(*center->AddRef("", {pub::CreateID("x", 0)}), 0);

  // One row is one DelRef call. The result in want is not the number of references dropped: R gets
  // 1 even where it held none, and an empty referrer gets 0 even where the call deletes an unheld
  // file.
  struct Case {
    std::string what;
    int rRefs, sRefs;    // references held before the call
    std::string caller;  // "R", "S" or "" (empty referrer)
    int64_t want;
    int rAfter, sAfter;
    bool fileStays;
  } cases[] = {
      {"last reference goes", 1, 0, "R", 1, 0, 0, false},
      {"one of two goes", 2, 0, "R", 1, 1, 0, true},
      {"never held, other holds", 0, 1, "R", 1, 0, 1, true},
      {"empty referrer, no holder", 0, 0, "", 0, 0, 0, false},
      {"empty referrer, a holder", 0, 1, "", 0, 0, 1, true},
  };
  // No row leaves a referrer with more than one reference, so the two DelRef calls with an empty
  // list at the end of a round drop whatever is left. The exact counts checked after the loop
  // depend on that.
  for (const auto& c : cases) {
    // The row's name is part of the content, so the rows work on different ids and cannot affect
    // each other's files.
    std::string X = *center->Data2MacFile("content " + c.what);
    for (int i = 0; i < c.rRefs; i++) ASSERT_EQ(*center->AddRef(R, {X}), 1);
    for (int i = 0; i < c.sRefs; i++) ASSERT_EQ(*center->AddRef(S, {X}), 1);
    std::string caller = c.caller == "R" ? R : c.caller == "S" ? S : "";
    auto n = center->DelRef(caller, {X});
    ASSERT_TRUE(n) << c.what;
    EXPECT_EQ(*n, c.want) << c.what;
    EXPECT_EQ(Count(R, X), c.rAfter) << c.what;
    EXPECT_EQ(Count(S, X), c.sAfter) << c.what;
    EXPECT_EQ(By(X, R), c.rAfter > 0) << c.what;
    EXPECT_EQ(By(X, S), c.sAfter > 0) << c.what;
    EXPECT_EQ(Has(X), c.fileStays) << c.what;
    (void)center->DelRef(S, {});
    (void)center->DelRef(R, {});
  }

  // No ids: one reference to everything the referrer holds.
  std::string A = *center->Data2MacFile("A"), B = *center->Data2MacFile("B");
  // Duplicates in the list count separately: A ends at 2 and B at 1, for a result of 3. The DelRef
  // below handles two distinct ids and returns 2, leaving A at 1 and B at 0, so only B's file
  // goes.
  ASSERT_EQ(*center->AddRef(R, {A, A, B}), 3);
  EXPECT_EQ(*center->DelRef(R, {}), 2);
  EXPECT_EQ(Count(R, A), 1);
  EXPECT_FALSE(Has(B));
  EXPECT_TRUE(Has(A));
  auto refs = center->GetRef(R);
  EXPECT_EQ(*refs, (api::RefCounts{{A, 1}}));

  // An object id among the references is never removed as a file.
  ASSERT_EQ(*center->AddRef(R, {S}), 1);
  // create_directories returns false when the directory is already there, hence the second test.
  // Either way something must exist under S's name before the last reference to it is dropped.
  ASSERT_TRUE(fs::create_directories(fs::path("mac") / S) || fs::exists(fs::path("mac") / S));
  EXPECT_EQ(*center->DelRef(R, {S}), 1);
  EXPECT_TRUE(fs::exists(fs::path("mac") / S));
}

TEST_F(MacTest, RandomRunKeepsTheInvariant) {
  // The fixed seed makes the run repeatable, so a failing step number can be reproduced.
  std::mt19937 rng(7);
  std::vector<std::string> referrers, contents;
  for (int i = 0; i < 3; i++) referrers.push_back(Make(Uid("a"), "r" + std::to_string(i), 1));
  for (int i = 0; i < 4; i++) contents.push_back("data " + std::to_string(i));
  // The model keeps only positive counts, since the holders lambda counts an entry as a holder
  // whatever its value. The set of files is tracked apart, because a reference can exist without a
  // file.
  std::map<std::string, std::map<std::string, int64_t>> model;  // referrer -> id -> count
  std::set<std::string> files;
  auto holders = [&](const std::string& x) {
    int n = 0;
    for (auto& [r, m] : model) n += m.count(x);
    return n;
  };
  for (int step = 0; step < 300; step++) {
    int op = rng() % 3;
    const std::string& r = referrers[rng() % referrers.size()];
    const std::string& data = contents[rng() % contents.size()];
    std::string x = pub::CreateID(data, 0);
    if (op == 0) {
      bool anon = rng() % 4 == 0;
      ASSERT_EQ(Store(anon ? "" : r, data), x);
      files.insert(x);
      if (!anon) model[r][x]++;
    } else if (op == 1) {
      ASSERT_EQ(*center->AddRef(r, {x}), 1);
      // Adding a reference creates no file, so the files set is left alone: x may be held here
      // while its content was never stored or has been deleted.
      model[r][x]++;
    } else {
      bool anon = rng() % 4 == 0;
      ASSERT_EQ(*center->DelRef(anon ? "" : r, {x}), anon ? 0 : 1);
      // Dropping a reference that r never held takes a fresh entry from 0 to -1; erasing it at
      // once keeps r from looking like a holder.
      if (!anon && --model[r][x] <= 0) model[r].erase(x);
      // This applies to the anonymous call too: a DelRef without a referrer still removes a file
      // that nobody holds.
      if (holders(x) == 0) files.erase(x);
    }
    for (const auto& rr : referrers)
      for (const auto& d : contents) {
        std::string id = pub::CreateID(d, 0);
        // The count test comes first because indexing alone would insert a zero entry, which would
        // then be taken for a holder.
        int64_t want = model[rr].count(id) ? model[rr][id] : 0;
        ASSERT_EQ(Count(rr, id), want) << "step " << step;
        ASSERT_EQ(By(id, rr), want > 0) << "step " << step;
        ASSERT_EQ(Has(id), files.count(id) > 0) << "step " << step;
      }
  }
}

TEST_F(MacTest, VersionReferencesAndWebCalls) {
  std::string alice = Uid("alice"), reader = Uid("reader");
  std::string mid = Make(alice, "obj", 1);
  std::string content = *center->Data2MacFile("v1");
  // A version's references are kept under the object id with the version appended, so version 1 of
  // mid is the referrer mid + "1".
  ASSERT_TRUE(center->cloneCurRef2Ver(mid, "1", content));
  EXPECT_EQ(Count(mid + "1", content), 1);
  EXPECT_TRUE(By(content, mid + "1"));
  std::string inner = *center->Data2MacFile("inner");
  ASSERT_EQ(*center->AddRef(mid, {inner}), 1);
  // The clone also carries over what the object itself currently references, so inner, added to
  // mid just above, must turn up under mid + "2".
  ASSERT_TRUE(center->cloneCurRef2Ver(mid, "2", content));
  EXPECT_EQ(Count(mid + "2", inner), 1);
  EXPECT_TRUE(By(inner, mid + "2"));

  // With this right alone the reader can list references, but adding and deleting are both
  // refused. The owner's session is allowed to add below.
  Grant(mid, reader, 0x04);
  std::string sid = bus->Login(reader);
  auto add = center->MFAddRef(sid, mid, {content});
  ASSERT_FALSE(add);
  EXPECT_TRUE(pub::ErrPermissionDenied->Is(add.error()));
  EXPECT_TRUE(pub::ErrPermissionDenied->Is(center->MFDelRef(sid, mid, {content}).error()));
  auto got = center->MFGetRef(sid, mid);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[inner], 1);
  EXPECT_EQ(*center->MFAddRef(bus->Login(alice), mid, {content}), 1);
  EXPECT_TRUE(pub::ErrSidNotSafe->Is(center->MFGetRef("nosuchsid", mid).error()));
  EXPECT_FALSE(center->MFGetRef(sid, mid + "x"));
}

TEST_F(MacTest, NamesFromOutsideReachNoPath) {
  // The names cover a climbing path, an empty and a short name, the right length with wrong
  // characters, and a valid id with a suffix that is not accepted.
  for (std::string bad :
       std::vector<std::string>{"../../etc/passwd", "", "abc", std::string(27, '.'),
                                std::string(27, '/'), pub::CreateID("x", 0) + ".tx"}) {
    EXPECT_EQ(center->OpenMacFilePath(bad), "") << bad;
    auto f = center->OpenFileByMac(bad);
    ASSERT_FALSE(f) << bad;
    EXPECT_EQ(Text(f.error()), "invalid file name") << bad;
    auto c = center->OpenCurMFile(bad, kORdWr | kOCreate, 0600);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(Text(c.error()), "invalid file name") << bad;
    // A truncating open is checked separately because it writes to a file beside the target and
    // not in place, so its name check must hold as well.
    auto t = center->OpenCurMFile(bad, kORdWr | kOCreate | kOTrunc, 0600);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(Text(t.error()), "invalid file name") << bad;
  }
  std::string id = pub::CreateID("x", 0);
  // The ".db" suffix is the accepted exception: a valid id followed by it maps to a path inside
  // mac/.
  EXPECT_EQ(center->OpenMacFilePath(id + ".db"), "mac/" + id + ".db");
}

TEST_F(MacTest, AStoreFoundByOneTaskIsNotDeletedByAnother) {
  std::string r = Make(Uid("a"), "racer", 1);
  const std::string data = "contended";
  std::string x = pub::CreateID(data, 0);
  WriteFile("race.bin", data);
  std::atomic<bool> done{false};
  // The sweeper attacks the gap between a store finding x already present and recording its
  // reference. If the two were not one step for DelRef, the file could vanish after the store had
  // reported success.
  std::thread sweeper([&] {
    while (!done) (void)center->DelRef("", {x});  // deletes x whenever nobody holds it
  });
  for (int i = 0; i < 60; i++) {
    auto f = OpenRead("race.bin");
    auto id = center->Stream2MacFileStore(r, *f);
    ASSERT_TRUE(id);
    ASSERT_TRUE(Has(x)) << "a referenced content file was deleted, round " << i;
    // Giving the reference back leaves x unheld again, so the next round starts with the file open
    // to deletion.
    ASSERT_EQ(*center->DelRef(r, {x}), 1);
  }
  // The flag must be set before the join, as the sweeper loops until it sees it.
  done = true;
  sweeper.join();
}

// ---- current files ----

TEST_F(MacTest, TruncatingOpensReplaceTheCurrentFileOnlyAtASuccessfulClose) {
  Start();
  std::string mid = Make(Uid("a"), "cur", 1);
  auto write = [&](pub::File& f, const std::string& s) {
    auto w =
        f.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    ASSERT_FALSE(w.err);
  };
  {
    auto f = center->CreateMFile(mid);
    ASSERT_TRUE(f);
    write(**f, "old content");
    ASSERT_TRUE((*f)->Close());
  }
  EXPECT_EQ(tests::ReadFile("mid/" + mid), "old content");
  auto first = center->GetLastUpdateTime(mid);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->IsZero());
  {
    auto f = center->OpenCurMFile(mid, kORdWr | kOCreate | kOTrunc, 0600);
    ASSERT_TRUE(f);
    write(**f, "half");
    // Until Close, the new bytes are not visible under the object's name; readers still get the
    // previous content in full.
    EXPECT_EQ(tests::ReadFile("mid/" + mid), "old content");
    // dropped without Close
  }
  EXPECT_EQ(tests::ReadFile("mid/" + mid), "old content");
  {
    auto f = center->OpenCurMFile(mid, kOWrOnly | kOTrunc, 0600);
    ASSERT_TRUE(f);
    write(**f, "new");
    ASSERT_TRUE((*f)->Close());
    // The first Close has already put the new file in place, so a second one on the same handle
    // must report an error.
    EXPECT_FALSE((*f)->Close());
  }
  EXPECT_EQ(tests::ReadFile("mid/" + mid), "new");
  for (auto& e : fs::directory_iterator("mid"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".beside-")) << e.path();
  // In place without truncation; a read-only open records nothing.
  {
    auto f = center->OpenCurMFile(mid, kORdWr, 0);
    ASSERT_TRUE(f);
    // Without truncation the write lands on the existing bytes: one "N" at the start turns "new"
    // into "New" and leaves the rest.
    write(**f, "N");
    ASSERT_TRUE((*f)->Close());
  }
  EXPECT_EQ(tests::ReadFile("mid/" + mid), "New");
  // Truncation without the create flag needs an existing current file, so opening an object that
  // never had one fails.
  auto missing = center->OpenCurMFile(Make(Uid("a"), "none", 1), kORdWr | kOTrunc, 0);
  EXPECT_FALSE(missing);
}

// ---- archives ----

class ArchiveTest : public MacTest {
 protected:
  // Stores an archive without a referrer, so nothing holds it; it stays on disk because no DelRef
  // is called on it.
  std::string StoreFile(const std::string& path) {
    auto f = OpenRead(path);
    auto id = center->Stream2MacFileStore("", *f);
    EXPECT_TRUE(id) << Text(id.error());
    return id ? *id : "";
  }
};

TEST_F(ArchiveTest, TarAndZipGiveTheirEntriesInOrder) {
  if (tests::FindTool("tar").empty() || tests::FindTool("zip").empty())
    GTEST_SKIP() << "GNU tar and zip are needed for the fixtures";
  WriteFile("src/a/x", "xx");
  WriteFile("src/a/y", "yyy");
  // Without --no-recursion, tar would add x and y once through a/ and again by name. The a/ entry
  // itself is included to show that directories do not appear in the result.
  ASSERT_TRUE(tests::RunCommand("cd src && tar --no-recursion -cf ../t.tar a/ a/x a/y").ok());
  ASSERT_TRUE(tests::RunCommand("cd src && zip -q ../z.zip a/ a/x a/y").ok());
  // The link is packed ahead of its target. It is expected to come out as empty content and not as
  // a copy of x, hence the id of "" first in the check below.
  ASSERT_TRUE(tests::RunCommand("cd src && ln -s x a/link && tar -cf ../l.tar a/link a/x").ok());
  std::string tar = StoreFile("t.tar"), zip = StoreFile("z.zip"), links = StoreFile("l.tar");
  std::vector<std::string> names{"a/x", "a/y"};
  std::vector<std::string> ids{pub::CreateID("xx", 0), pub::CreateID("yyy", 0)};
  // An empty kind and a lone dot are both read as tar, and a leading dot before the type makes no
  // difference.
  for (auto [id, kind] : std::vector<std::pair<std::string, std::string>>{
           {tar, ""}, {tar, "."}, {tar, "tar"}, {tar, ".tar"}, {zip, "zip"}, {zip, ".zip"}}) {
    auto [u, err] = center->Archive2MacFiles(Uid("u"), id, kind);
    ASSERT_FALSE(err) << kind << ": " << Text(err);
    EXPECT_EQ(u.names, names) << kind;
    EXPECT_EQ(u.ids, ids) << kind;
  }
  for (const auto& id : ids) EXPECT_TRUE(Has(id));
  auto [l, lerr] = center->Archive2MacFiles(Uid("u"), links, "tar");
  ASSERT_FALSE(lerr) << Text(lerr);
  EXPECT_EQ(l.ids, (std::vector<std::string>{pub::CreateID("", 0), ids[0]}));

  EXPECT_EQ(Text(center->Archive2MacFiles(Uid("u"), tar, "rar").second), "bad type rar");
  // A zip read as tar fails part-way with what it had; a missing archive fails at once.
  EXPECT_TRUE(center->Archive2MacFiles(Uid("u"), zip, "tar").second);
  EXPECT_TRUE(center->Archive2MacFiles(Uid("u"), pub::CreateID("nothing", 0), "tar").second);
  EXPECT_EQ(Text(center->Archive2MacFiles(Uid("u"), "../t.tar", "tar").second),
            "invalid file name");
  EXPECT_TRUE(Beside().empty());
}

// This is the peak of the process so far, not its current use, and it never goes down; on Linux
// the unit is KiB.
long MaxRssKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

TEST_F(ArchiveTest, ABigSparseEntryIsStreamedNotHeld) {
  if (tests::FindTool("tar").empty()) GTEST_SKIP() << "GNU tar is needed for the fixture";
  int64_t size = BigSize(int64_t(2) << 30);
  {
    int fd = ::open("sparse.bin", O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    // Writing only the two ends leaves a hole between them, and the last four bytes fix the length
    // at exactly size.
    ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
    ::close(fd);
  }
  ASSERT_TRUE(tests::RunCommand("tar -S -cf sparse.tar sparse.bin").ok());
  // Shows that tar really stored the hole as a hole; a full-size archive would not exercise the
  // expansion of a sparse entry.
  EXPECT_LT(fs::file_size("sparse.tar"), uint64_t(1) << 20);
  std::string want = *pub::GetFileMacID("sparse.bin");
  fs::remove("sparse.bin");
  std::string tar = StoreFile("sparse.tar");
  // Taken after the archive is stored, so the difference covers the unpacking alone. The limit is
  // 64 MiB, against an entry of at least 256 MiB.
  long before = MaxRssKiB();
  auto [u, err] = center->Archive2MacFiles(Uid("u"), tar, "tar");
  ASSERT_FALSE(err) << Text(err);
  EXPECT_LT(MaxRssKiB() - before, 64 * 1024);
  ASSERT_EQ(u.ids, std::vector<std::string>{want});
  EXPECT_EQ(int64_t(fs::file_size(fs::path("mac") / want)), size);
}

// ---- a copy killed half-way ----

TEST_F(MacTest, AKilledStoreLeavesNothingOrAllUnderTheId) {
  int64_t size = BigSize(int64_t(1) << 30);
  {
    int fd = ::open("big.bin", O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "1", 1, size / 2), 1);
    // The single byte in the middle ends the file at size / 2 + 1, so it is extended here to its
    // full length.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  std::string want = *pub::GetFileMacID("big.bin");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child avoids the OpenRead helper, since a test failure recorded in its own memory would
    // not reach the parent. It leaves through _exit so that it runs none of the parent's teardown;
    // the exit code is all it reports.
    auto f = pub::OsFile::Open("big.bin", O_RDONLY);
    if (!f) ::_exit(2);
    auto id = center->Stream2MacFileStore("", **f);
    ::_exit(id ? 0 : 1);
  }
  // Kill it once its copy is under way.
  bool copying = false;
  // Polls for up to 20000 rounds with a pause of a millisecond, about 20 seconds at the least, so
  // a child that never starts copying cannot hang the test.
  for (int i = 0; i < 20000 && !copying; i++) {
    for (const auto& b : Beside()) {
      std::error_code ec;
      if (fs::file_size(b, ec) > (uint64_t(1) << 20)) copying = true;
    }
    if (!copying) {
      int st;
      // WNOHANG returns 0 while the child still runs. Once it has been reaped, pid becomes -1, and
      // the check before the kill matters: signalling -1 would reach every process the user may
      // signal.
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      ::usleep(1000);
    }
  }
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(copying) << "the child ended before it was seen copying";
  std::error_code ec;
  auto have = fs::file_size(fs::path("mac") / want, ec);
  // Either there is no file under the id or it has its full length; a partial file there would
  // pass for finished content.
  EXPECT_TRUE(ec || int64_t(have) == size) << have;
  Restart();  // start-up clears what the killed copy left beside
  EXPECT_TRUE(Beside().empty());
  // The interrupted attempt must not block a later one: the same source stores normally and gets
  // the id computed before the fork.
  auto f = OpenRead("big.bin");
  auto id = center->Stream2MacFileStore("", *f);
  ASSERT_TRUE(id) << Text(id.error());
  EXPECT_EQ(*id, want);
  EXPECT_EQ(int64_t(fs::file_size(fs::path("mac") / want)), size);
}

}  // namespace
}  // namespace tavmira::mimei::testing

// Tests of the bytes under the tables: checksums, varints, file storage and its lock, error
// records and journals.
#include "platform/table/storage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/table/coding.h"
#include "platform/table/crc32c.h"
#include "platform/table/errors.h"
#include "platform/table/journal.h"
#include "platform/table/test_io.h"

namespace tavmira::platform::table {
namespace {

// Checks checksums, varints, the storage directory, mapped tables, error records and journals
// against known values or a second way of getting the same answer. Storage tests work on the real
// file system: TempDir clears what an earlier run left under the name and process id,
// OpenFileStorage creates the directory, and the test removes it at its end. Journal tests stay in
// memory: a JournalWriter appends to a string, which the journal form of ReadAll replays into
// records, drop reasons and the final error. Random data comes from fixed seeds, so a failure
// repeats with the same bytes.
std::string TempDir(const char* name) {
  auto p = std::filesystem::temp_directory_path() /
           (std::string("tavmira_table_") + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  return p.string();
}

TEST(Crc32c, KnownValuesAndMask) {
  EXPECT_EQ(crc32c::Value("123456789"), 0xe3069283u);
  EXPECT_EQ(crc32c::Value(std::string(32, '\0')), 0x8a9136aau);
  EXPECT_EQ(crc32c::Value(std::string(32, '\xff')), 0x62a8ab43u);
  uint32_t c = crc32c::Value("foo");
  EXPECT_NE(crc32c::Mask(c), c);
  EXPECT_EQ(crc32c::Unmask(crc32c::Mask(c)), c);
  std::string s = "hello world, a somewhat longer text";
  // A CRC carried on from the first 7 bytes must equal the CRC of the whole text, which is what
  // lets callers checksum data piece by piece.
  EXPECT_EQ(crc32c::Extend(crc32c::Value(s.substr(0, 7)), s.data() + 7, s.size() - 7),
            crc32c::Value(s));
}

// The end is exclusive and compared with !=, so step must land on it exactly. Bytes(31, -1, -1)
// gives 31 down to 0; Bytes(0, 256, 1) gives every byte value once, because the counter is an int
// and is narrowed only when stored.
std::string Bytes(int from, int to, int step) {
  std::string s;
  for (int i = from; i != to; i += step) s.push_back(static_cast<char>(i));
  return s;
}

// Both the instruction path (when the CPU has it) and the table path against known values.
TEST(Crc32c, KnownVectorsBothPaths) {
  std::string kb;
  // Four runs of 256 bytes and "xyz" make 1027 bytes, a length that leaves a tail of 3 after any
  // word-sized steps.
  for (int r = 0; r < 4; r++) kb += Bytes(0, 256, 1);
  kb += "xyz";
  const std::pair<std::string, uint32_t> cases[] = {
      {"", 0},
      {"a", 0xc1d04330u},
      {"123456789", 0xe3069283u},
      {std::string(32, '\0'), 0x8a9136aau},
      {std::string(32, '\xff'), 0x62a8ab43u},
      {Bytes(0, 32, 1), 0x46dd794eu},
      {Bytes(31, -1, -1), 0x113fdb5cu},
      {"The quick brown fox jumps over the lazy dog", 0x22620404u},
      {kb, 0x1b222f45u},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(crc32c::Value(in), want) << in.size();
    EXPECT_EQ(crc32c::ExtendPortable(0, in.data(), in.size()), want) << in.size();
  }
}

TEST(Crc32c, HardwareMatchesSoftwareAtAnyLengthAndAlignment) {
  if (!crc32c::Accelerated()) GTEST_SKIP() << "this CPU has no crc32 instruction";
  std::mt19937 r(7);
  // The 16 spare bytes keep the largest read inside the buffer: offset 15 plus length 4096 ends at
  // 4111 of 4112.
  std::string buf(4096 + 16, '\0');
  for (auto& ch : buf) ch = static_cast<char>(r());
  for (size_t off = 0; off < 16; off++) {
    for (size_t n = 0; n < 300; n++) {
      const char* p = buf.data() + off;
      ASSERT_EQ(crc32c::Extend(0, p, n), crc32c::ExtendPortable(0, p, n)) << off << " " << n;
      // A running CRC carried in from a prefix, split at an odd place.
      uint32_t seed = static_cast<uint32_t>(r());
      ASSERT_EQ(crc32c::Extend(seed, p, n), crc32c::ExtendPortable(seed, p, n));
      // For n = 100 the split is 33 and 67 bytes, so the second part starts at another alignment
      // than the first. For n below 3 the prefix is empty.
      size_t cut = n / 3;
      ASSERT_EQ(crc32c::Extend(crc32c::Extend(0, p, cut), p + cut, n - cut),
                crc32c::ExtendPortable(0, p, n));
    }
    // Around the lengths where side-by-side runs start and end.
    for (size_t n : {383u, 384u, 385u, 1000u, 1535u, 1536u, 1537u, 1727u, 1728u, 3071u, 3072u,
                     3073u, 4095u, 4096u}) {
      const char* p = buf.data() + off;
      ASSERT_EQ(crc32c::Extend(0, p, n), crc32c::ExtendPortable(0, p, n)) << off << " " << n;
      uint32_t seed = static_cast<uint32_t>(r());
      ASSERT_EQ(crc32c::Extend(seed, p, n), crc32c::ExtendPortable(seed, p, n)) << off << " " << n;
    }
  }
}

TEST(Varint, RoundTripAndErrors) {
  // 127 is the last value that fits one byte, 128 the first that needs two, and ~0 takes the full
  // ten.
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 1ull << 32, ~0ull}) {
    std::string b;
    PutVarint(&b, v);
    EXPECT_EQ(static_cast<int>(b.size()), VarintLength(v));
    std::string_view in = b;
    uint64_t got;
    ASSERT_EQ(GetVarint(&in, &got), VarintStatus::Ok);
    EXPECT_EQ(got, v);
    EXPECT_TRUE(in.empty());
    // Without its last byte an encoding holds only bytes that announce another one, or nothing at
    // all for one-byte values. Both must give Short, not a value.
    std::string_view cut = std::string_view(b).substr(0, b.size() - 1);
    EXPECT_EQ(GetVarint(&cut, &got), VarintStatus::Short);
  }
  // Ten bytes that all announce a further one are already too long for 64 bits, so this is
  // Overflow and not Short.
  std::string over(10, '\x80');
  std::string_view o = over;
  uint64_t x;
  EXPECT_EQ(GetVarint(&o, &x), VarintStatus::Overflow);
  // Nine bytes of 7 bits fill 63 bits, leaving one bit for the tenth byte. There 1 is the largest
  // legal value, and 2 would stand for bit 64.
  std::string big(9, '\xff');
  big.push_back('\x02');
  std::string_view bg = big;
  EXPECT_EQ(GetVarint(&bg, &x), VarintStatus::Overflow);
}

TEST(Storage, NamesLockCurrentList) {
  auto dir = TempDir("storage");
  auto st = OpenFileStorage(dir, false);
  ASSERT_TRUE(st);
  auto& s = *st;
  auto lock = s->Lock();
  ASSERT_TRUE(lock);
  // Opening the same directory twice is allowed; only Lock is exclusive. Both holders live in this
  // process, so the lock must also hold between two storages of one process.
  auto st2 = OpenFileStorage(dir, false);
  ASSERT_TRUE(st2);
  auto lock2 = (*st2)->Lock();
  ASSERT_FALSE(lock2);
  EXPECT_TRUE(lock2.error().Is(ErrLocked));

  auto meta = s->GetMeta();
  ASSERT_FALSE(meta);
  EXPECT_TRUE(IsNotExist(meta.error()));

  FileDesc m(TypeManifest, 3);
  EXPECT_EQ(m.Name(), "MANIFEST-000003");
  EXPECT_EQ(FileDesc(TypeJournal, 12).Name(), "000012.log");
  // Numbers are padded to six digits but not cut to them, so a seven-digit number keeps all its
  // digits.
  EXPECT_EQ(FileDesc(TypeTable, 1234567).Name(), "1234567.ldb");
  auto w = s->Create(m);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("x"));
  ASSERT_TRUE((*w)->Close());
  ASSERT_TRUE(s->SetMeta(m));
  auto got = s->GetMeta();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, m);
  // CURRENT naming a missing manifest is a not-exist error carrying that file.
  ASSERT_TRUE(s->Remove(m));
  got = s->GetMeta();
  ASSERT_FALSE(got);
  auto* ne = AsTyped<ErrNotExist>(got.error());
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(ne->Fd, m);

  // The returned writer is destroyed at once, which leaves an empty file; List needs only its
  // name.
  ASSERT_TRUE(s->Create(FileDesc(TypeTable, 5)));
  ASSERT_TRUE(s->Create(FileDesc(TypeJournal, 6)));
  auto list = s->List(TypeTable | TypeJournal);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  auto tables = s->List(TypeTable);
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0], FileDesc(TypeTable, 5));
  auto r = s->Open(FileDesc(TypeTable, 99));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  (*lock)->Unlock();
  // The first Locker object is still alive here, so it is the Unlock call itself that must have
  // freed the directory for the second storage.
  EXPECT_TRUE((*st2)->Lock());
  std::filesystem::remove_all(dir);
}

// Tables are read through a mapping, other files with pread: both answer reads alike,
// including short reads at the end, reads past it and an empty table.
TEST(Storage, TableReadsMatchPlainReads) {
  auto dir = TempDir("storage_map");
  auto st = OpenFileStorage(dir, false);
  ASSERT_TRUE(st);
  auto& s = *st;
  // 70000 is not a multiple of the 4096-byte page (17 pages and 368 bytes), so the file ends
  // inside its last page.
  std::string data(70000, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  // The empty table is a case of its own because mmap refuses a length of zero.
  for (auto [num, body] : {std::pair<int64_t, std::string>{7, data}, {8, ""}}) {
    SCOPED_TRACE(num);
    auto w = s->Create(FileDesc(TypeTable, num));
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write(body));
    ASSERT_TRUE((*w)->Close());
    auto mapped = s->Open(FileDesc(TypeTable, num));
    ASSERT_TRUE(mapped);
    auto plain = OpenFileReader(dir + "/" + FileDesc(TypeTable, num).Name());
    ASSERT_TRUE(plain);
    EXPECT_EQ(*(*mapped)->Size(), body.size());
    std::vector<std::pair<uint64_t, size_t>> reads = {
        {0, 10}, {0, body.size()}, {body.size(), 5}, {body.size() + 100, 5}, {0, 0}};
    // Asks for 10 bytes where 3 are left, for a short read. The size is unsigned, so on an empty
    // body the subtraction would wrap; the loop below has the same guard against a modulo by zero.
    if (!body.empty()) reads.push_back({body.size() - 3, 10});
    for (int i = 0; i < 200 && !body.empty(); i++)
      reads.push_back({rng() % body.size(), rng() % 5000});
    for (auto [off, n] : reads) {
      // The buffers start with different letters, so a reader that reports bytes it did not store
      // shows up as a difference.
      std::string a(n, 'a'), b(n, 'b');
      auto ra = (*mapped)->ReadAt(a.data(), n, off);
      auto rb = (*plain)->ReadAt(b.data(), n, off);
      ASSERT_TRUE(ra && rb);
      ASSERT_EQ(*ra, *rb) << off << "+" << n;
      EXPECT_EQ(a.substr(0, *ra), b.substr(0, *rb));
    }
    // Sequential reads go on from where the last one ended.
    std::string seq, chunk(4096, '\0');
    // This loop must give the body from its first byte although many ReadAt calls came before it,
    // so positioned reads may not move the sequential position.
    for (;;) {
      auto r = (*mapped)->Read(chunk.data(), chunk.size());
      ASSERT_TRUE(r);
      if (*r == 0) break;
      seq += chunk.substr(0, *r);
    }
    EXPECT_EQ(seq, body);
    ASSERT_TRUE((*mapped)->Close());
    // A closed reader must refuse to read a table that has bytes. For the empty table either
    // answer is accepted.
    EXPECT_FALSE((*mapped)->ReadAt(chunk.data(), 1, 0) && !body.empty());
  }
  std::filesystem::remove_all(dir);
}

// The resident KiB of the process's mapping that starts at p, from /proc/self/smaps; -1 when
// no mapping starts there.
long MappingRssKiB(const void* p) {
  std::ifstream in("/proc/self/smaps");
  // Each mapping in smaps opens with a line "start-end ..." in plain hex, so p must be the first
  // byte of the mapping; an address inside it finds nothing.
  std::string line, start = fmt::format("{:x}-", reinterpret_cast<uintptr_t>(p));
  bool found = false;
  while (std::getline(in, line)) {
    if (!found) {
      found = line.starts_with(start);
      continue;
    }
    // The fields follow their mapping's header line, so the first Rss line after the match belongs
    // to it. atol skips the padding and stops before the unit.
    if (line.starts_with("Rss:")) return std::atol(line.c_str() + 4);
  }
  return -1;
}

// Touches every page of the view and gives its bytes.
std::string ReadAll(std::string_view v) { return std::string(v); }

TEST(Storage, ReleasedTablePagesLeaveTheProcessAndReadBackTheSame) {
  auto dir = TempDir("storage_release");
  auto st = OpenFileStorage(dir, false);
  ASSERT_TRUE(st);
  auto& s = *st;
  // 4 MiB is 4096 KiB, so the bound of 4000 below leaves a little slack, and the bound of 64 after
  // the release allows for a few pages.
  std::string data(4 << 20, '\0');
  std::mt19937 rng(11);
  for (auto& c : data) c = static_cast<char>(rng());
  auto w = s->Create(FileDesc(TypeTable, 9));
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(data));
  ASSERT_TRUE((*w)->Close());
  auto r = s->Open(FileDesc(TypeTable, 9));
  ASSERT_TRUE(r);
  std::string_view m = (*r)->Mapped();
  ASSERT_EQ(m.size(), data.size()) << "tables of the host are mapped";

  // The full read must come before the release, as pages become resident only when touched.
  ASSERT_EQ(ReadAll(m), data);
  EXPECT_GE(MappingRssKiB(m.data()), 4000) << "a full read makes the whole table resident";
  EXPECT_GE(ReleaseMappedTables(), 1u);
  EXPECT_LT(MappingRssKiB(m.data()), 64) << "the released pages are no longer the process's";
  // The same bytes again, through the view and through reads, after the release.
  EXPECT_EQ(ReadAll(m), data);
  std::string back(data.size(), '\0');
  auto n = (*r)->ReadAt(back.data(), back.size(), 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(back, data);
  ASSERT_TRUE((*r)->Close());
  std::filesystem::remove_all(dir);
}

TEST(Storage, ReleasesWhileTablesAreReadOpenedAndClosedLoseNoByte) {
  auto dir = TempDir("storage_release_race");
  auto st = OpenFileStorage(dir, false);
  ASSERT_TRUE(st);
  auto& s = *st;
  std::vector<std::string> bodies;
  std::mt19937 rng(13);
  for (int64_t num = 1; num <= 4; num++) {
    std::string body(256 << 10, '\0');
    for (auto& c : body) c = static_cast<char>(rng());
    auto w = s->Create(FileDesc(TypeTable, num));
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write(body));
    ASSERT_TRUE((*w)->Close());
    bodies.push_back(std::move(body));
  }
  std::atomic<bool> stop{false};
  // Readers go on until stop is set and 8 passes are done in total, so the test reads something
  // even if all the releases finish before the threads start. Failures are counted here and
  // checked after the join.
  std::atomic<int> wrong{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++)
    readers.emplace_back([&, t] {
      // Each pass opens the table, reads it whole and closes it, so that mappings come and
      // go while others are released.
      while (!stop || reads.load() < 8) {
        auto r = s->Open(FileDesc(TypeTable, t + 1));
        if (!r) {
          wrong++;
          return;
        }
        // The view is valid only while the reader is open, so the comparison is done before Close.
        if (ReadAll((*r)->Mapped()) != bodies[t]) wrong++;
        (void)(*r)->Close();
        reads++;
      }
    });
  for (int i = 0; i < 200; i++) ReleaseMappedTables();
  stop = true;
  // The threads use the storage, the bodies and the counters by reference, so they must end before
  // the counts are checked and the directory is removed.
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  std::filesystem::remove_all(dir);
}

TEST(Errors, CorruptionCarriesFile) {
  Error inner = Error::New("bad thing");
  Error e = NewErrCorrupted(FileDesc(), inner);
  EXPECT_TRUE(IsCorrupted(e));
  EXPECT_EQ(e.Error_(), "bad thing");
  // Type and number equal those of a default FileDesc; only its zero flag differs. That flag, not
  // number 0, decides whether the text names a file.
  Error f = SetCorruptedFd(e, FileDesc(TypeManifest, 0));
  EXPECT_EQ(f.Error_(), "bad thing [file=MANIFEST-000000]");
  EXPECT_FALSE(IsCorrupted(inner));
}

// Runs the reader until Next fails, so endErr is always set, to ErrEOF on a clean end. Reasons are
// appended to drops without clearing it, so a caller that reuses the vector sees those of earlier
// calls too.
std::vector<std::string> ReadAll(const std::string& data, bool strict, bool checksum,
                                 std::vector<std::string>* drops, Error* endErr) {
  StrReader r(&data);
  JournalReader jr(
      &r,
      [&](const Error& e) {
        // A journal corruption is wrapped in an ErrCorrupted, so the short reason is two levels
        // down. Any other error is noted by its full text.
        auto* c = AsCorrupted(e);
        auto* j = c ? AsJournalCorrupted(c->Err) : nullptr;
        drops->push_back(j ? j->Reason : e.Error_());
      },
      strict, checksum);
  std::vector<std::string> out;
  for (;;) {
    auto rec = jr.Next();
    if (!rec) {
      *endErr = rec.error();
      break;
    }
    out.emplace_back(*rec);
  }
  return out;
}

TEST(Journal, RoundTripAcrossBlocks) {
  std::string file;
  StrWriter w(&file);
  JournalWriter jw(&w);
  // With 7 header bytes per chunk, the first two records take 7 and 12 bytes. The long one
  // therefore starts at offset 19 and is split into chunks of block size - 26, block size - 7 and
  // 50 bytes.
  std::vector<std::string> recs = {"", "small", std::string(kJournalBlockSize * 2 + 17, 'x'),
                                   std::string(kJournalBlockSize - 7 - 7 - 5, 'y'), "z"};
  for (auto& r : recs) {
    // Next starts a record and the two writes together fill it. For the empty record both writes
    // are empty, so Next alone must bring it into being.
    jw.Next();
    jw.Write(r.substr(0, r.size() / 2));
    jw.Write(r.substr(r.size() / 2));
  }
  ASSERT_TRUE(jw.Flush());
  std::vector<std::string> drops;
  Error end;
  auto got = ReadAll(file, true, true, &drops, &end);
  EXPECT_EQ(got, recs);
  EXPECT_TRUE(end.Is(ErrEOF));
  EXPECT_TRUE(drops.empty());
}

TEST(Journal, CorruptionStrictAndDropped) {
  std::string file;
  StrWriter w(&file);
  JournalWriter jw(&w);
  ASSERT_TRUE(jw.WriteRecord("first"));
  ASSERT_TRUE(jw.WriteRecord("second"));
  ASSERT_TRUE(jw.WriteRecord(std::string(kJournalBlockSize, 'b')));  // spans into block 2
  ASSERT_TRUE(jw.WriteRecord("after"));
  std::string bad = file;
  // Skips "first" with its header (12 bytes) and the header of "second" (7), then 2 letters: byte
  // 21 is the 'c', which the flipped low bit turns into 'b'.
  bad[7 + 5 + 7 + 2] ^= 1;  // a data byte of "second"

  std::vector<std::string> drops;
  Error end;
  // Without checksums the flipped byte goes unnoticed.
  auto got = ReadAll(bad, false, false, &drops, &end);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], "sebond");

  // With checksums the rest of block 1 is dropped; the continuation chunk of the long
  // record is an orphan; "after" survives.
  got = ReadAll(bad, false, true, &drops, &end);
  EXPECT_EQ(got, std::vector<std::string>({"first", "after"}));
  // drops was not cleared after the pass without checksums, so a count of two also shows that pass
  // dropped nothing.
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0], "checksum mismatch");
  EXPECT_EQ(drops[1], "orphan chunk");

  drops.clear();
  got = ReadAll(bad, true, true, &drops, &end);
  // In strict mode the first corruption ends the reading and comes back as the final error instead
  // of going to the drop callback.
  EXPECT_EQ(got, std::vector<std::string>({"first"}));
  EXPECT_TRUE(IsCorrupted(end));
  EXPECT_TRUE(drops.empty());

  // A journal cut inside a record ends cleanly (the writer stopped there).
  std::string cut = file.substr(0, file.size() - 3);
  // The cut leaves "after" with its header and 2 of its 5 bytes. Even strict reading takes that as
  // the end of the file and returns the three whole records before it.
  got = ReadAll(cut, true, true, &drops, &end);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_TRUE(end.Is(ErrEOF));
}

// A writer into a string whose armed write stores only its first keep bytes and fails.
class CutWriter : public Writer {
 public:
  explicit CutWriter(std::string* s) : s_(s) {}
  Status Write(std::string_view d) override {
    if (!armed) {
      s_->append(d);
      return {};
    }
    // Disarms itself, so exactly one write fails and later ones reach the string again, behind
    // whatever part was kept.
    armed = false;
    s_->append(d.substr(0, std::min(keep, d.size())));
    return pub::FailText("injected write failure");
  }
  Status Sync() override { return {}; }
  Status Close() override { return {}; }
  bool armed = false;
  size_t keep = 0;

 private:
  std::string* s_;
};

// A record whose write failed with part of it on the file is never followed by records the
// writer acknowledges and the reader cannot find: every record acknowledged reads back, and
// the failed one at most where it was written.
TEST(Journal, WritesAfterAFailedWriteAreReadBackOrRefused) {
  // A body also has 3 digits in front. The sizes give many records per block, records that nearly
  // fill one and so start at shifting offsets, and records over several blocks.
  const size_t sizes[] = {10, kJournalBlockSize - 40, 3 * kJournalBlockSize};
  // The failed write leaves nothing, part of a 7-byte header, 20 bytes (header and body of the
  // smallest record) or more than a block. A write shorter than the limit is stored whole and
  // still reported as failed.
  const size_t keeps[] = {0, 5, 20, kJournalBlockSize + 3};
  for (size_t size : sizes) {
    for (size_t keep : keeps) {
      SCOPED_TRACE(fmt::format("size {} keep {}", size, keep));
      std::string file;
      CutWriter w(&file);
      JournalWriter jw(&w);
      // Records by their numbers: the bodies are long.
      std::vector<std::string> acked, recs;
      for (int i = 0; i < 40; i++) {
        // The number makes each body unique, and its three digits are enough to name the record in
        // acked and got.
        recs.push_back(fmt::format("{:03}", i) + std::string(size, static_cast<char>('a' + i)));
        w.armed = i == 3;
        w.keep = keep;
        if (jw.WriteRecord(recs.back())) acked.push_back(recs.back().substr(0, 3));
      }
      std::vector<std::string> drops;
      Error end;
      std::vector<std::string> got;
      for (auto& r : ReadAll(file, false, true, &drops, &end)) {
        auto at = std::find(recs.begin(), recs.end(), r);
        got.push_back(at == recs.end() ? "bad" : r.substr(0, 3));
      }
      // The failed record may have reached the file whole, and is then allowed, but only in its
      // own place after 000 to 002. Anywhere else it stays in got and breaks the comparison.
      if (got.size() > 3 && got[3] == "003") got.erase(got.begin() + 3);
      EXPECT_EQ(got, acked);
      // The remains of the failed write must not surface as a corruption either, even with
      // checksums on.
      EXPECT_EQ(drops, std::vector<std::string>{});
      // A new file starts clean.
      std::string next;
      StrWriter w2(&next);
      (void)jw.Reset(&w2);
      // Reset must also clear the effect of the failure: a writer that refused records on the old
      // file has to accept them on the new one.
      ASSERT_TRUE(jw.WriteRecord("again"));
      EXPECT_EQ(ReadAll(next, true, true, &drops, &end), std::vector<std::string>{"again"});
    }
  }
}

}  // namespace
}  // namespace tavmira::platform::table

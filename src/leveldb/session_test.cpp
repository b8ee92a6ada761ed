#include "leveldb/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "leveldb/compaction.h"
#include "leveldb/storage_test_helper.h"

namespace tavmira::leveldb {
namespace {

namespace fs = std::filesystem;

struct Dir {
  std::string path;
  std::unique_ptr<ptable::Storage> stor;
  explicit Dir(const char* name) {
    path = (fs::temp_directory_path() /
            (std::string("tavmira_session_") + name + "_" + std::to_string(::getpid())))
               .string();
    fs::remove_all(path);
    Reopen();
  }
  ~Dir() {
    stor.reset();
    fs::remove_all(path);
  }
  void Reopen() {
    stor.reset();
    stor = std::move(*ptable::OpenFileStorage(path, false));
  }
  bool Has(const std::string& name) const { return fs::exists(path + "/" + name); }
  std::string Log() const {
    std::ifstream f(path + "/LOG");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

std::unique_ptr<session> Open(Dir& d, const opt::Options* o = nullptr) {
  auto s = session::newSession(d.stor.get(), o);
  EXPECT_TRUE(s) << s.error().Error_();
  return s ? std::move(*s) : nullptr;
}

// A table of the given user keys, each at sequence seq.
tFilePtr MakeTable(session* s, std::vector<std::string> ukeys, uint64_t seq,
                   keyType kt = keyTypeVal) {
  auto w = s->tops->create();
  EXPECT_TRUE(w);
  for (auto& k : ukeys) EXPECT_TRUE((*w)->append(makeInternalKeyExt(k, seq, 0, kt), "v-" + k));
  auto t = (*w)->finish();
  EXPECT_TRUE(t);
  return *t;
}

// A new database whose first commit adds one table of the key "aaa" at level (with the
// sequence number seq when it is not 0); *fd is the table's file.
void CreateWithOneTable(Dir& d, int level, uint64_t seq, bool trivial, ptable::FileDesc* fd) {
  auto s = Open(d);
  ASSERT_FALSE(s->recover());
  ASSERT_TRUE(s->create());
  auto t = MakeTable(s.get(), {"aaa"}, 1);
  *fd = t->fd;
  sessionRecord r;
  r.addTableFile(level, *t);
  if (seq != 0) r.setSeqNum(seq);
  ASSERT_TRUE(s->commit(&r, trivial));
}

bool WaitGone(const Dir& d, const std::string& name) {
  for (int i = 0; i < 200; i++) {
    if (!d.Has(name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Session, CreateRecoverAndManifestNumbers) {
  Dir d("create");
  {
    auto s = Open(d);
    auto st = s->recover();
    ASSERT_FALSE(st);
    EXPECT_TRUE(ptable::IsNotExist(st.error()));
    ASSERT_TRUE(s->create());
    EXPECT_TRUE(d.Has("MANIFEST-000000"));
    EXPECT_EQ(s->nextFileNum(), 1);
    auto t = MakeTable(s.get(), {"aaa", "bbb"}, 5);
    sessionRecord r;
    r.addTableFile(0, *t);
    r.setJournalNum(7);
    r.setSeqNum(9);
    ASSERT_TRUE(s->commit(&r, true));
    EXPECT_EQ(s->tLen(0), 1);
    s->close();
    s->release();
  }
  {
    auto s = Open(d);
    ASSERT_TRUE(s->recover());
    EXPECT_EQ(s->tLen(0), 1);
    EXPECT_EQ(s->stJournalNum, 7);
    EXPECT_EQ(s->stSeqNum, 9u);
    EXPECT_EQ(s->manifestFd, ptable::FileDesc(ptable::TypeManifest, 0));
    EXPECT_FALSE(s->manifestDamaged());
    int64_t next = s->nextFileNum();
    sessionRecord r;
    r.setJournalNum(8);
    ASSERT_TRUE(s->commit(&r, false));
    // The first commit starts a new manifest and drops the one read.
    EXPECT_TRUE(d.Has(fmt::format("MANIFEST-{:06d}", next)));
    EXPECT_FALSE(d.Has("MANIFEST-000000"));
    EXPECT_EQ(s->tLen(0), 1);
  }
  {
    auto s = Open(d);
    ASSERT_TRUE(s->recover());
    EXPECT_EQ(s->tLen(0), 1);
    EXPECT_EQ(s->stJournalNum, 8);
  }
}

TEST(Session, LockedTwice) {
  Dir d("lock");
  auto s = Open(d);
  auto other = ptable::OpenFileStorage(d.path, false);
  auto s2 = session::newSession(other->get(), nullptr);
  ASSERT_FALSE(s2);
  EXPECT_TRUE(s2.error().Is(ptable::ErrLocked));
  EXPECT_FALSE(session::newSession(nullptr, nullptr));
}

class NamedCmp : public ptable::Comparer {
 public:
  int Compare(std::string_view a, std::string_view b) const override {
    return ptable::BytewiseComparer()->Compare(a, b);
  }
  std::string_view Name() const override { return "test.Other"; }
  bool Separator(std::string*, std::string_view, std::string_view) const override { return false; }
  bool Successor(std::string*, std::string_view) const override { return false; }
};

void WriteManifest(Dir& d, int64_t num, const std::vector<std::string>& recs) {
  ptable::FileDesc fd(ptable::TypeManifest, num);
  auto w = d.stor->Create(fd);
  ptable::JournalWriter jw(w->get());
  for (auto& r : recs) ASSERT_TRUE(jw.WriteRecord(r));
  ASSERT_TRUE((*w)->Close());
  ASSERT_TRUE(d.stor->SetMeta(fd));
}

TEST(Session, RecoverErrors) {
  Dir d("errors");
  sessionRecord base;
  base.setComparer("leveldb.BytewiseComparator");
  base.setNextFileNum(5);
  base.setJournalNum(2);
  sessionRecord seq;
  seq.setSeqNum(3);
  // No sequence number.
  WriteManifest(d, 1, {base.encode()});
  {
    auto s = Open(d);
    auto st = s->recover();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Error_(),
              "leveldb: manifest corrupted (field 'seq-num'): missing [file=MANIFEST-000001]");
  }
  // Another comparer.
  WriteManifest(d, 2, {base.encode(), seq.encode()});
  {
    opt::Options o;
    o.Comparer = std::make_shared<NamedCmp>();
    auto s = Open(d, &o);
    auto st = s->recover();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Error_(),
              "leveldb: manifest corrupted (field 'comparer'): mismatch: want 'test.Other', got "
              "'leveldb.BytewiseComparator' [file=MANIFEST-000002]");
  }
  // A damaged record between good ones: skipped by default, an error when strict.
  sessionRecord add;
  add.addTable(1, 4, 100, internalKey(makeInternalKeyExt("aaa", 1, 0, keyTypeVal)),
               internalKey(makeInternalKeyExt("bbb", 1, 0, keyTypeVal)));
  std::string bad = std::string("\x07\x01\x04\x7f", 4);
  WriteManifest(d, 3, {base.encode(), bad, seq.encode(), add.encode()});
  {
    auto s = Open(d);
    ASSERT_TRUE(s->recover());
    EXPECT_TRUE(s->manifestDamaged());
    EXPECT_EQ(s->tLen(1), 1);
    EXPECT_EQ(s->stSeqNum, 3u);
    EXPECT_NE(d.Log().find("manifest error: leveldb: manifest corrupted (field 'add-table.imin'): "
                           "short read [file=MANIFEST-000003] (skipped)"),
              std::string::npos);
  }
  {
    opt::Options o;
    o.Strict = opt::StrictManifest;
    auto s = Open(d, &o);
    auto st = s->recover();
    ASSERT_FALSE(st);
    EXPECT_TRUE(ptable::IsCorrupted(st.error()));
  }
  // Files of the database but no CURRENT.
  ASSERT_TRUE(d.stor->Remove(ptable::FileDesc(ptable::TypeManifest, 3)));
  fs::remove(d.path + "/CURRENT");
  ASSERT_TRUE(d.stor->Create(ptable::FileDesc(ptable::TypeJournal, 9)));
  {
    auto s = Open(d);
    auto st = s->recover();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Error_(), "file missing [file=MANIFEST-000000]");
  }
}

// Table sizes come from the manifest, and damage there can claim any size below 2^63: the
// sums that recovery, picking and size estimates make of them stop at the largest value.
TEST(Session, ClaimedTableSizesSumWithoutOverflow) {
  const int64_t big = int64_t(1) << 62, max = INT64_MAX;
  struct Case {
    int64_t a, b, gp;  // two tables at level 1, one at level 2 under both
  } cases[] = {{big, big, 1}, {max, 1, max}, {max, max, max}, {big, big - 1, big}};
  int n = 0;
  for (auto [a, b, gp] : cases) {
    SCOPED_TRACE(n);
    Dir d(("sizes" + std::to_string(n++)).c_str());
    sessionRecord rec;
    rec.setComparer("leveldb.BytewiseComparator");
    rec.setNextFileNum(10);
    rec.setJournalNum(2);
    rec.setSeqNum(3);
    auto ik = [](const char* k) { return internalKey(makeInternalKeyExt(k, 1, 0, keyTypeVal)); };
    rec.addTable(1, 4, a, ik("aaa"), ik("bbb"));
    rec.addTable(1, 5, b, ik("ccc"), ik("ddd"));
    rec.addTable(2, 6, gp, ik("aaa"), ik("ddd"));
    WriteManifest(d, 1, {rec.encode()});
    auto s = Open(d);
    ASSERT_TRUE(s->recover());
    auto v = s->currentVersion();
    int64_t want = a > max - b ? max : a + b;
    EXPECT_EQ(v->levels[1].size(), want);
    EXPECT_EQ(v->cLevel, 1);
    auto past = v->offsetOf(makeInternalKeyExt("zzz", 1, 0, keyTypeVal));
    ASSERT_TRUE(past) << past.error().Error_();
    EXPECT_EQ(*past, max);
    v->release();
    // Level 1 is over its size: picked from its first table, with the one beside it
    // looked at for an expansion and the level below as the parent.
    auto c = s->pickCompaction();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->sourceLevel, 1);
    EXPECT_EQ(c->levels[1].Len(), 1);
    EXPECT_FALSE(c->shouldStopBefore(makeInternalKeyExt("aaa", 1, 0, keyTypeVal)));
    c->release();
    auto r = s->getCompactionRange(1, std::nullopt, std::nullopt, false);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->levels[0].Len(), 1);  // the first table reaches the source limit alone
    r->release();
  }
}

// A storage whose manifest writes fail once when armed: the failing write stores its first
// keep bytes (all of them and then the sync fails, when keep is negative).
class ManifestFault : public PassStorage {
 public:
  using PassStorage::PassStorage;
  Status SetMeta(ptable::FileDesc fd) override {
    auto st = s_->SetMeta(fd);
    // CURRENT replaced, and then the directory's sync fails.
    if (st && metaFails > 0) {
      metaFails--;
      return pub::FailText("injected directory sync failure");
    }
    return st;
  }
  Result<std::unique_ptr<ptable::Writer>> Create(ptable::FileDesc fd) override {
    auto w = s_->Create(fd);
    if (!w || fd.Type != ptable::TypeManifest) return w;
    return std::unique_ptr<ptable::Writer>(new writer(std::move(*w), this));
  }

  bool armed = false;
  int64_t keep = 0;
  int metaFails = 0;  // the next SetMeta calls that replace CURRENT and then fail

 private:
  struct writer : ptable::Writer {
    writer(std::unique_ptr<ptable::Writer> w, ManifestFault* f) : w_(std::move(w)), f_(f) {}
    Status Write(std::string_view b) override {
      if (!f_->armed || f_->keep < 0) return w_->Write(b);
      f_->armed = false;
      (void)w_->Write(b.substr(0, std::min<size_t>(b.size(), static_cast<size_t>(f_->keep))));
      return pub::FailText("injected write failure");
    }
    Status Sync() override {
      if (f_->armed && f_->keep < 0) {
        f_->armed = false;
        return pub::FailText("injected sync failure");
      }
      return w_->Sync();
    }
    Status Close() override { return w_->Close(); }
    std::unique_ptr<ptable::Writer> w_;
    ManifestFault* f_;
  };
};

// A manifest append that fails (nothing, part or all of its record on the disk) leaves every
// later commit readable at the next opening, also past the file's first 32 KiB block, and a
// table deleted afterwards still goes from the disk.
TEST(Session, CommitsAfterAFailedManifestWriteAreRecovered) {
  const int64_t cases[] = {0, 5, 20, -1};
  for (int64_t keep : cases) {
    SCOPED_TRACE(keep);
    Dir d(("mfail" + std::to_string(keep + 1)).c_str());
    ManifestFault fault(d.stor.get());
    auto s = session::newSession(&fault, nullptr);
    ASSERT_TRUE(s);
    ASSERT_FALSE((*s)->recover());
    ASSERT_TRUE((*s)->create());
    auto t = MakeTable(s->get(), {"aaa", "bbb"}, 1);
    sessionRecord r;
    r.addTableFile(1, *t);
    r.setSeqNum(1);
    ASSERT_TRUE((*s)->commit(&r, false));
    fault.armed = true;
    fault.keep = keep;
    sessionRecord failed;
    failed.setSeqNum(2);
    EXPECT_FALSE((*s)->commit(&failed, false));
    auto t2 = MakeTable(s->get(), {"ccc", "ddd"}, 3);
    sessionRecord r2;
    r2.addTableFile(2, *t2);
    ASSERT_TRUE((*s)->commit(&r2, false));
    EXPECT_EQ(r2.addedTables.size(), 1u);  // the caller's record as it gave it
    // Records of a kilobyte each fill more than one block of the file.
    for (uint64_t q = 4; q < 60; q++) {
      sessionRecord rq;
      rq.setSeqNum(q);
      rq.addCompPtr(3, internalKey(makeInternalKeyExt(std::string(1000, 'p'), q, 0, keyTypeVal)));
      ASSERT_TRUE((*s)->commit(&rq, false));
    }
    sessionRecord del;
    del.delTable(1, t->fd.Num);
    ASSERT_TRUE((*s)->commit(&del, false));
    EXPECT_TRUE(WaitGone(d, t->fd.Name()));
    (*s)->close();
    (*s)->release();
    d.Reopen();
    auto back = Open(d);
    ASSERT_TRUE(back->recover());
    EXPECT_FALSE(back->manifestDamaged());
    EXPECT_EQ(back->tLen(1), 0);
    EXPECT_EQ(back->tLen(2), 1);
    EXPECT_EQ(back->stSeqNum, 59u);
  }
}

// A switch of manifests whose CURRENT update fails after CURRENT was replaced leaves an
// openable database, whether the engine stops there or a later switch succeeds; the later
// switch leaves one manifest.
TEST(Session, FailedCurrentUpdateKeepsTheManifestItMayName) {
  for (bool laterSwitch : {false, true}) {
    SCOPED_TRACE(laterSwitch);
    Dir d(laterSwitch ? "metafail1" : "metafail0");
    ptable::FileDesc t1fd;
    ASSERT_NO_FATAL_FAILURE(CreateWithOneTable(d, 1, 1, false, &t1fd));
    d.Reopen();
    {
      ManifestFault fault(d.stor.get());
      auto s = session::newSession(&fault, nullptr);
      ASSERT_TRUE(s);
      ASSERT_TRUE((*s)->recover());
      // The first commit after an opening starts a new manifest.
      fault.metaFails = 1;
      sessionRecord r;
      r.setSeqNum(2);
      EXPECT_FALSE((*s)->commit(&r, false));
      if (laterSwitch) {
        sessionRecord r2;
        r2.setSeqNum(3);
        ASSERT_TRUE((*s)->commit(&r2, false));
        auto ms = d.stor->List(ptable::TypeManifest);
        ASSERT_TRUE(ms);
        EXPECT_EQ(ms->size(), 1u);
      }
      // Gone without a clean close: nothing more reaches the manifest.
      (*s)->release();
    }
    d.Reopen();
    auto back = Open(d);
    auto st = back->recover();
    ASSERT_TRUE(st) << st.error().Error_();
    EXPECT_EQ(back->tLen(1), 1);
    EXPECT_GE(back->stSeqNum, laterSwitch ? 3u : 1u);
  }
}

TEST(Session, TableRemovedAfterLastVersionReleased) {
  Dir d("refs");
  auto s = Open(d);
  ASSERT_FALSE(s->recover());
  ASSERT_TRUE(s->create());
  auto t1 = MakeTable(s.get(), {"aaa", "ccc"}, 1);
  auto t2 = MakeTable(s.get(), {"ddd", "fff"}, 2);
  sessionRecord r;
  r.addTableFile(0, *t1);
  r.addTableFile(0, *t2);
  ASSERT_TRUE(s->commit(&r, true));
  std::string n1 = t1->fd.Name();
  // A reader holds the version that lists t1.
  auto held = s->currentVersion();
  sessionRecord del;
  del.delTable(0, t1->fd.Num);
  ASSERT_TRUE(s->commit(&del, true));
  EXPECT_EQ(s->tLen(0), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(d.Has(n1));
  {
    // Still readable through the held version.
    auto got = held->get(nullptr, makeInternalKeyExt("aaa", 10, keyMaxSubSeq, keyTypeSeek), nullptr,
                         false);
    EXPECT_FALSE(got.err) << got.err.Error_();
    EXPECT_EQ(got.value, "v-aaa");
  }
  held->release();
  EXPECT_TRUE(WaitGone(d, n1));
  EXPECT_TRUE(d.Has(t2->fd.Name()));
  // A table deleted while nothing else holds it goes at once.
  sessionRecord del2;
  del2.delTable(0, t2->fd.Num);
  ASSERT_TRUE(s->commit(&del2, true));
  EXPECT_TRUE(WaitGone(d, t2->fd.Name()));
}

TEST(Version, PointLookupsAcrossLevels) {
  Dir d("get");
  auto s = Open(d);
  ASSERT_FALSE(s->recover());
  ASSERT_TRUE(s->create());
  auto l0a = MakeTable(s.get(), {"kkk"}, 10);
  auto l0b = MakeTable(s.get(), {"kkk"}, 12);
  auto l1 = MakeTable(s.get(), {"ddd", "mmm"}, 5, keyTypeDel);
  auto l2 = MakeTable(s.get(), {"ddd", "eee", "mmm"}, 2);
  sessionRecord r;
  r.addTableFile(0, *l0a);
  r.addTableFile(0, *l0b);
  r.addTableFile(1, *l1);
  r.addTableFile(2, *l2);
  ASSERT_TRUE(s->commit(&r, false));
  auto v = s->currentVersion();
  auto get = [&](const char* k, uint64_t seq) {
    return v->get(nullptr, makeInternalKeyExt(k, seq, keyMaxSubSeq, keyTypeSeek), nullptr, false);
  };
  auto g = get("kkk", 100);
  EXPECT_FALSE(g.err);
  EXPECT_EQ(g.value, "v-kkk");
  // The delete at level 1 hides the put at level 2.
  EXPECT_TRUE(get("ddd", 100).err.Is(ErrEngineNotFound));
  EXPECT_EQ(get("eee", 100).value, "v-eee");
  EXPECT_TRUE(get("zzz", 100).err.Is(ErrEngineNotFound));
  EXPECT_TRUE(get("ddd", 3).err.Is(ErrEngineNotFound) == false);
  // Level 0 is newest first, ordered by number.
  EXPECT_EQ(v->levels[0][0]->fd.Num, l0b->fd.Num);
  // Lookups that consult two tables charge the first one's budget.
  int32_t before = v->levels[1][0]->seekLeft.load();
  get("eee", 100);
  EXPECT_EQ(v->levels[1][0]->seekLeft.load(), before - 1);
  auto off = v->offsetOf(makeInternalKeyExt("zzz", keyMaxSeq, keyMaxSubSeq, keyTypeSeek));
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, l0a->size + l0b->size + l1->size + l2->size);
  auto its = v->getIterators(nullptr, nullptr);
  EXPECT_EQ(its.size(), 4u);
  v->release();
}

TEST(TableSets, SeekBudgetAndOverlaps) {
  auto ik = [](const char* u) { return internalKey(makeInternalKeyExt(u, 1, 0, keyTypeVal)); };
  EXPECT_EQ(newTableFile({}, 1638399, ik("a"), ik("b"))->seekLeft.load(), 100);
  EXPECT_EQ(newTableFile({}, 1638400, ik("a"), ik("b"))->seekLeft.load(), 100);
  EXPECT_EQ(newTableFile({}, 3276800, ik("a"), ik("b"))->seekLeft.load(), 200);
  EXPECT_EQ(newTableFile({}, 32 << 20, ik("a"), ik("b"))->seekLeft.load(), 2048);

  iComparer icmp(
      std::shared_ptr<const ptable::Comparer>(std::shared_ptr<void>(), ptable::BytewiseComparer()));
  auto t = [&](int n, const char* a, const char* b) {
    return newTableFile(ptable::FileDesc(ptable::TypeTable, n), 10, ik(a), ik(b));
  };
  tFiles empty;
  EXPECT_FALSE(empty.overlaps(&icmp, std::nullopt, std::nullopt, false));
  EXPECT_TRUE(empty.getOverlaps(tFiles(), &icmp, "a", "z", true).empty());
  tFiles l0({t(1, "ccc", "fff"), t(2, "eee", "kkk")});
  EXPECT_TRUE(l0.overlaps(&icmp, std::nullopt, std::nullopt, true));
  auto got = l0.getOverlaps(tFiles(), &icmp, "ccc", "ddd", true);
  ASSERT_EQ(got.Len(), 2);
  tFiles sorted({t(1, "aaa", "ccc"), t(2, "ddd", "fff"), t(3, "ggg", "kkk")});
  auto ids = [](const tFiles& f) {
    std::vector<int64_t> v;
    for (auto& x : f) v.push_back(x->fd.Num);
    return v;
  };
  EXPECT_EQ(ids(sorted.getOverlaps(tFiles(), &icmp, "ccc", "ccc", false)), std::vector<int64_t>{1});
  EXPECT_EQ(ids(sorted.getOverlaps(tFiles(), &icmp, "ddd", "ddd", false)), std::vector<int64_t>{2});
  EXPECT_EQ(ids(sorted.getOverlaps(tFiles(), &icmp, "eee", "hhh", false)),
            (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(sorted.overlaps(&icmp, "bbb", "bbb", false));
  EXPECT_FALSE(sorted.overlaps(&icmp, "ccd", "ccz", false));
  auto [mn, mx] = sorted.getRange(&icmp);
  EXPECT_EQ(mn.ukey(), "aaa");
  EXPECT_EQ(mx.ukey(), "kkk");
}

TEST(Compaction, PickingAndLimits) {
  Dir d("pick");
  opt::Options o;
  o.CompactionL0Trigger = 2;
  auto s = Open(d, &o);
  ASSERT_FALSE(s->recover());
  ASSERT_TRUE(s->create());
  {
    auto c = s->pickCompaction();
    EXPECT_EQ(c, nullptr);
  }
  auto x = MakeTable(s.get(), {"xxx", "yyy"}, 3);
  auto a = MakeTable(s.get(), {"aaa", "ccc"}, 1);
  auto b = MakeTable(s.get(), {"bbb", "eee"}, 2);
  auto p = MakeTable(s.get(), {"ddd", "fff"}, 1);
  sessionRecord r;
  r.addTableFile(0, *a);
  r.addTableFile(0, *b);
  r.addTableFile(0, *x);
  r.addTableFile(1, *p);
  ASSERT_TRUE(s->commit(&r, false));
  // A pointer beyond b picks x, which overlaps nothing: a move.
  s->setCompPtr(0, b->imax);
  auto c = s->pickCompaction();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->typ, level0Compaction);
  EXPECT_EQ(c->sourceLevel, 0);
  ASSERT_EQ(c->levels[0].Len(), 1);
  EXPECT_EQ(c->levels[0][0]->fd.Num, x->fd.Num);
  EXPECT_TRUE(c->trivial());
  c->release();
  // A pointer beyond every table starts over at the first (b, the newest), which pulls in a
  // through the overlap and the parent table p.
  s->setCompPtr(0, x->imax);
  c = s->pickCompaction();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->levels[0].Len(), 2);
  EXPECT_EQ(c->levels[1].Len(), 1);
  EXPECT_FALSE(c->trivial());
  EXPECT_TRUE(c->baseLevelForKey("ccc"));
  EXPECT_FALSE(c->shouldStopBefore(makeInternalKeyExt("aaa", 1, 0, keyTypeVal)));
  auto it = c->newIterator();
  int n = 0;
  std::string last;
  for (bool ok = it->First(); ok; ok = it->Next()) {
    n++;
    auto pk = parseInternalKeyExt(it->Key());
    ASSERT_TRUE(pk);
    EXPECT_LE(last, std::string(pk->ukey));
    last = pk->ukey;
  }
  EXPECT_EQ(n, 6);
  c->release();
  c.reset();

  EXPECT_EQ(s->getCompactionRange(5, std::nullopt, std::nullopt, false), nullptr);
  EXPECT_EQ(s->getCompactionRange(1, "zzz", "zzz", false), nullptr);
  auto rc = s->getCompactionRange(0, "ddd", "ddd", false);
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(rc->levels[0].Len(), 2);  // b, then a through b
}

TEST(Compaction, RangeLimitAndTrivialMove) {
  Dir d("limit");
  opt::Options o;
  o.Compression = opt::NoCompression;
  o.CompactionTableSize = 1000;  // source limit of level 2: 1000 bytes
  auto s = Open(d, &o);
  ASSERT_FALSE(s->recover());
  ASSERT_TRUE(s->create());
  std::string big(500, 'v');
  auto mk = [&](std::vector<std::string> keys) {
    auto w = s->tops->create();
    for (auto& k : keys) EXPECT_TRUE((*w)->append(makeInternalKeyExt(k, 1, 0, keyTypeVal), big));
    return *(*w)->finish();
  };
  auto t1 = mk({"a1", "a2"});
  auto t2 = mk({"b1", "b2"});
  auto t3 = mk({"c1", "c2"});
  sessionRecord r;
  r.addTableFile(2, *t1);
  r.addTableFile(2, *t2);
  r.addTableFile(2, *t3);
  ASSERT_TRUE(s->commit(&r, false));
  auto c = s->getCompactionRange(2, std::nullopt, std::nullopt, false);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->levels[0].Len(), 1);  // each table alone reaches the limit
  EXPECT_NE(d.Log().find("table@compaction limiting F·3 -> F·1"), std::string::npos);
  EXPECT_TRUE(c->trivial());
  c.reset();
  c = s->getCompactionRange(2, std::nullopt, std::nullopt, true);
  EXPECT_EQ(c->levels[0].Len(), 3);
  EXPECT_FALSE(c->trivial());
}

TEST(Session, FileNumbers) {
  Dir d("nums");
  auto s = Open(d);
  s->setNextFileNum(10);
  EXPECT_EQ(s->allocFileNum(), 10);
  s->reuseFileNum(7);
  EXPECT_EQ(s->nextFileNum(), 11);
  s->reuseFileNum(10);
  EXPECT_EQ(s->nextFileNum(), 10);
  s->markFileNum(5);
  EXPECT_EQ(s->nextFileNum(), 10);
  s->markFileNum(20);
  EXPECT_EQ(s->nextFileNum(), 21);
  // Numbers a damaged manifest may give its tables, removed later: nothing is taken back.
  for (int64_t n : {maxFileNum, INT64_MAX, int64_t(-1)}) {
    s->reuseFileNum(n);
    EXPECT_EQ(s->nextFileNum(), 21) << n;
  }
}

TEST(Session, FlushMemdbGoesToLevelZero) {
  Dir d("flush");
  auto s = Open(d);
  ASSERT_FALSE(s->recover());
  ASSERT_TRUE(s->create());
  ptable::MemDB mem(s->icmp.get(), 1 << 16);
  for (int i = 0; i < 100; i++)
    ASSERT_TRUE(mem.Put(makeInternalKeyExt(fmt::format("key{:03d}", i), 1, 0, keyTypeVal), "x"));
  sessionRecord r;
  auto level = s->flushMemdb(&r, &mem, 0);
  ASSERT_TRUE(level);
  EXPECT_EQ(*level, 0);
  ASSERT_EQ(r.addedTables.size(), 1u);
  EXPECT_EQ(r.addedTables[0].level, 0);
  ASSERT_TRUE(s->commit(&r, true));
  auto v = s->currentVersion();
  auto g =
      v->get(nullptr, makeInternalKeyExt("key050", 5, keyMaxSubSeq, keyTypeSeek), nullptr, false);
  EXPECT_EQ(g.value, "x");
  v->release();
}

TEST(TableOps, FilteredFindOfAbsentKeyReadsNoDataBlock) {
  Dir d("filter");
  opt::Options o;
  o.Filter = ptable::NewBloomFilter(10);
  o.DisableBlockCache = true;
  auto s = Open(d, &o);
  ASSERT_FALSE(s->recover());
  ASSERT_TRUE(s->create());
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; i++) keys.push_back(fmt::format("key{:05d}", i * 2));
  auto t = MakeTable(s.get(), keys, 3);
  auto hit =
      s->tops->find(*t, makeInternalKeyExt("key00100", 9, keyMaxSubSeq, keyTypeSeek), nullptr);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->second, "v-key00100");
  uint64_t before = s->stor->reads();
  int absentReads = 0;
  for (int i = 0; i < 100; i++) {
    uint64_t r0 = s->stor->reads();
    auto miss = s->tops->find(
        *t, makeInternalKeyExt(fmt::format("key{:05d}", i * 2 + 1), 9, keyMaxSubSeq, keyTypeSeek),
        nullptr);
    if (s->stor->reads() != r0) absentReads++;
    if (miss) {
      auto pk = parseInternalKeyExt(miss->first);
      EXPECT_NE(pk->ukey, fmt::format("key{:05d}", i * 2 + 1));
    }
  }
  EXPECT_LE(absentReads, 5);  // false positives of the filter only
  (void)before;
  // A present key does read its block.
  uint64_t r1 = s->stor->reads();
  ASSERT_TRUE(
      s->tops->find(*t, makeInternalKeyExt("key00200", 9, keyMaxSubSeq, keyTypeSeek), nullptr));
  EXPECT_GT(s->stor->reads(), r1);
  // After closing, opening a table fails with "leveldb: closed".
  s->tops->close();
  auto h = s->tops->open(*t);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Is(ErrEngineClosed));
}

}  // namespace
}  // namespace tavmira::leveldb

namespace tavmira::leveldb {
namespace {

// Passes everything through but can refuse to create manifests.
class FailingStorage : public PassStorage {
 public:
  using PassStorage::PassStorage;
  bool failManifest = false;
  Result<std::unique_ptr<ptable::Writer>> Create(ptable::FileDesc fd) override {
    if (failManifest && fd.Type == ptable::TypeManifest) return pub::FailText("disk full");
    return s_->Create(fd);
  }
};

TEST(Session, FailedCommitIsAbandonedAndRemovalGoesOn) {
  Dir d("abandon");
  ptable::FileDesc t1fd;
  ASSERT_NO_FATAL_FAILURE(CreateWithOneTable(d, 0, 0, true, &t1fd));
  FailingStorage fst(d.stor.get());
  auto made = session::newSession(&fst, nullptr);
  ASSERT_TRUE(made);
  auto& ss = *made;
  ASSERT_TRUE(ss->recover());
  fst.failManifest = true;
  sessionRecord r;
  r.delTable(0, t1fd.Num);
  auto st = ss->commit(&r, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(ss->tLen(0), 1);
  EXPECT_NE(d.Log().find("commit@abandon useless vid D"), std::string::npos);
  fst.failManifest = false;
  // The first commit that lands (as journal recovery's does) adds; later deletions remove.
  auto t2 = MakeTable(ss.get(), {"bbb"}, 2);
  sessionRecord add;
  add.addTableFile(0, *t2);
  ASSERT_TRUE(ss->commit(&add, true));
  EXPECT_EQ(ss->tLen(0), 2);
  sessionRecord again;
  again.delTable(0, t1fd.Num);
  ASSERT_TRUE(ss->commit(&again, true));
  EXPECT_EQ(ss->tLen(0), 1);
  EXPECT_TRUE(WaitGone(d, t1fd.Name()));
  EXPECT_TRUE(d.Has(t2->fd.Name()));
}

TEST(Session, DeletionInTheFirstCommitAfterOpeningDoesNotStop) {
  Dir d("firstdel");
  ptable::FileDesc t1fd;
  ASSERT_NO_FATAL_FAILURE(CreateWithOneTable(d, 0, 0, true, &t1fd));
  auto s = Open(d);
  ASSERT_TRUE(s->recover());
  sessionRecord r;
  r.delTable(0, t1fd.Num);
  ASSERT_TRUE(s->commit(&r, true));
  EXPECT_EQ(s->tLen(0), 0);
  sessionRecord more;
  more.setSeqNum(5);
  ASSERT_TRUE(s->commit(&more, true));
}

}  // namespace
}  // namespace tavmira::leveldb

namespace tavmira::leveldb {
namespace {

TEST(Version, StagingKeepsReaddedAndCutsEmptyLevels) {
  Dir d("staging");
  auto s = Open(d);
  ASSERT_FALSE(s->recover());
  ASSERT_TRUE(s->create());
  auto a = MakeTable(s.get(), {"aaa"}, 1);
  auto b = MakeTable(s.get(), {"bbb"}, 1);
  sessionRecord r;
  r.addTableFile(1, *a);
  r.addTableFile(3, *b);
  ASSERT_TRUE(s->commit(&r, false));
  auto v = s->currentVersion();
  EXPECT_EQ(v->levels.size(), 4u);
  sessionRecord back;
  back.delTable(1, a->fd.Num);
  back.addTableFile(1, *a);
  auto v2 = v->spawn(back, false);
  EXPECT_EQ(v2->tLen(1), 1);
  sessionRecord cut;
  cut.delTable(3, b->fd.Num);
  auto v3 = v->spawn(cut, false);
  EXPECT_EQ(v3->levels.size(), 2u);
  EXPECT_EQ(v3->cLevel, 1);  // level 0 is empty
  EXPECT_GT(v3->cScore, 0);
  v->release();
  s->sendAbandon(v2->id);
  s->sendAbandon(v3->id);
}

}  // namespace
}  // namespace tavmira::leveldb

// The test bench of the tree manager: a fake object center over a temporary directory and a
// manager on a clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mimei/mmfs/mmfs.h"
#include "pub/id.h"
#include "pub/json.h"
#include "pub/timefmt.h"
#include "tests/common/helpers.h"

namespace tavmira::mimei::mmfs::fixture {

namespace fs = std::filesystem;

// Lets the tree manager run without a real object center. FakeCenter keeps references, cache and
// records in maps, and content, current and temporary files in mac, mid and temp of a temporary
// directory, where a test can inspect them directly. Fixture joins it to a manager whose clock
// returns the field now, so time moves only when a test changes that field. The helpers write and
// read through tree handles, as a caller would, and the center's public counters and hooks let a
// test make saves fail or stand in for other nodes.
inline std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A current file whose truncating open writes beside and replaces at Close, as the center's.
class BesideFile final : public pub::File {
 public:
  BesideFile(std::unique_ptr<pub::OsFile> f, std::string beside, std::string final)
      : f_(std::move(f)), beside_(std::move(beside)), final_(std::move(final)) {}
  ~BesideFile() override {
    // f_ is still set only if Close was not called; the half-written file then goes away and the
    // current one stays as it was.
    if (f_) fs::remove(beside_);
  }
  pub::IoResult Read(std::span<uint8_t> b) override { return f_->Read(b); }
  Result<std::vector<FileStat>> Readdir(int n) override { return f_->Readdir(n); }
  Status Close() override {
    auto st = f_->Close();
    // Reset before the rename, so the destructor does not remove a file that has moved. The other
    // methods use f_ unchecked and must not be called after Close.
    f_.reset();
    if (!st) return st;
    fs::rename(beside_, final_);
    return {};
  }
  pub::IoResult ReadAt(std::span<uint8_t> b, int64_t o) override { return f_->ReadAt(b, o); }
  Result<int64_t> Seek(int64_t o, int w) override { return f_->Seek(o, w); }
  Result<FileStat> Stat() override { return f_->Stat(); }
  Status Truncate(int64_t s) override { return f_->Truncate(s); }
  pub::IoResult Write(std::span<const uint8_t> d) override { return f_->Write(d); }

 private:
  std::unique_ptr<pub::OsFile> f_;
  std::string beside_, final_;
};

// The object center as the manager sees it, over a temporary directory.
class FakeCenter final : public Bus {
 public:
  explicit FakeCenter(std::string dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ + "/mac");
    fs::create_directories(dir_ + "/mid");
    fs::create_directories(dir_ + "/temp");
  }
  // Counts repeat: adding the same id twice from one source gives 2. The result is the number of
  // ids passed in, not a count after adding.
  Result<int64_t> AddRef(const std::string& from, const std::vector<std::string>& ids) override {
    std::lock_guard lk(mu);
    for (auto& id : ids) ++refs[from][id];
    return int64_t(ids.size());
  }
  Result<int64_t> DelRef(const std::string& from, const std::vector<std::string>& ids) override {
    std::lock_guard lk(mu);
    for (auto& id : ids)
      if (id.size() >= 27 && --refs[from][id] <= 0) refs[from].erase(id);
    return int64_t(ids.size());
  }
  Result<std::map<std::string, int64_t>> GetRef(const std::string& from) override {
    std::lock_guard lk(mu);
    return refs[from];
  }
  std::any CacheGet(const std::string& key) override {
    std::lock_guard lk(mu);
    // A miss gives an empty any, which the caller has to test before casting.
    auto it = cache.find(key);
    return it == cache.end() ? std::any() : it->second;
  }
  // The lifetime is ignored: an entry stays until Delete or the next put, however far the test
  // moves its clock.
  Status CachePut(const std::string& key, std::any v, std::chrono::nanoseconds) override {
    std::lock_guard lk(mu);
    cache[key] = std::move(v);
    return {};
  }
  Status Delete(const std::string& key) override {
    std::lock_guard lk(mu);
    cache.erase(key);
    return {};
  }
  std::pair<std::string, Error> CreateMiMei(const std::string& author, const std::string&,
                                            const std::string& ext, const std::string& mark,
                                            uint8_t idType, uint64_t, bool) override {
    std::lock_guard lk(mu);
    // The number of records so far goes into the id, so two calls with equal arguments still give
    // different ids.
    std::string id = pub::CreateID(author + ext + mark + std::to_string(infos.size()), idType);
    auto info = std::make_shared<mmpub::MiMeiInfo>();
    info->Author = author;
    info->Ext = ext;
    info->Mark = mark;
    infos[id] = info;
    return {id, Error()};
  }
  std::string GetSystemID() override { return pub::CreateID("system", 0); }
  std::string GetMirror(const std::string& mid) override {
    std::lock_guard lk(mu);
    auto it = mirrors.find(mid);
    return it == mirrors.end() ? std::string() : it->second;
  }
  Status RunNodeScript(const std::string& node, const NodeWork& work) override {
    // Without a hook each node counts as unreachable. Tests set nodes to play the remote side; it
    // is read without the lock, so it should be set before work starts.
    if (!nodes) return pub::FailText("node cannot connect");
    return nodes(node, work);
  }
  std::string GetTempPath(const std::vector<std::string>& parts) override {
    std::string p = dir_ + "/temp";
    for (auto& s : parts)
      if (!s.empty()) p += "/" + s;
    return p;
  }
  Result<std::unique_ptr<pub::File>> OpenCurMFile(const std::string& mid, int flags,
                                                  unsigned perm) override {
    // Each truncating open uses up one planned failure: with failSaves at 2 the next two fail and
    // the third goes through. Other opens are not affected.
    if (failSaves > 0 && (flags & kOTrunc)) {
      --failSaves;
      return pub::Fail(Error::New("open " + mid + ": disk full"));
    }
    std::string final = dir_ + "/mid/" + mid;
    if (flags & kOTrunc) {
      // Counts truncating opens that got past the planned failures, before it is known whether the
      // file opens or is ever closed.
      ++saves;
      auto f = pub::OsFile::Open(final + ".beside", flags, perm);
      if (!f) return pub::Fail(f.error());
      return std::unique_ptr<pub::File>(
          std::make_unique<BesideFile>(std::move(*f), final + ".beside", final));
    }
    // Without truncation the current file is opened in place, so writes show at once and not first
    // at Close.
    auto f = pub::OsFile::Open(final, flags, perm);
    if (!f) return pub::Fail(f.error());
    return std::unique_ptr<pub::File>(std::move(*f));
  }
  Result<std::unique_ptr<pub::File>> OpenFileByMac(const std::string& id) override {
    auto f = pub::OsFile::Open(OpenMacFilePath(id), kORdOnly);
    if (!f) return pub::Fail(f.error());
    return std::unique_ptr<pub::File>(std::move(*f));
  }
  // Only builds the path; whether the file exists shows when it is opened.
  std::string OpenMacFilePath(const std::string& id) override { return dir_ + "/mac/" + id; }
  Result<std::shared_ptr<const mmpub::MiMeiInfo>> ReadMiMeiInfo(const std::string& mid) override {
    std::lock_guard lk(mu);
    auto it = infos.find(mid);
    if (it == infos.end()) return pub::Fail(mmpub::ErrNoMiMei->Format(mid));
    return std::shared_ptr<const mmpub::MiMeiInfo>(it->second);
  }
  Result<std::string> Stream2MacFileStore(const std::string& from, pub::File& r) override {
    std::string data;
    uint8_t buf[4096];
    while (true) {
      auto n = r.Read(buf);
      // Appended before the error is checked, so bytes delivered together with ErrEOF are part of
      // the content.
      data.append(reinterpret_cast<char*>(buf), n.n);
      if (n.err == pub::ErrEOF) break;
      if (n.err) return pub::Fail(n.err);
    }
    // The id depends on the content alone: storing equal data again finds the file present and
    // leaves it, but adds one more reference.
    std::string id = pub::CreateID(data, 0);
    if (!fs::exists(OpenMacFilePath(id))) std::ofstream(OpenMacFilePath(id)) << data;
    (void)AddRef(from, {id});
    return id;
  }

  // A missing current file reads as "", just like an empty one.
  std::string Cur(const std::string& mid) { return ReadFile(dir_ + "/mid/" + mid); }
  std::string NewTreeID() {
    return CreateMiMei(GetSystemID(), "", "mmtree", "x", 1, 0, false).first;
  }

  std::string dir_;
  std::mutex mu;  // guards refs, cache, infos
  std::map<std::string, std::map<std::string, int64_t>> refs;
  std::map<std::string, std::any> cache;
  std::map<std::string, std::shared_ptr<mmpub::MiMeiInfo>> infos;
  std::map<std::string, std::string> mirrors;
  std::function<Status(const std::string&, const NodeWork&)> nodes;
  // Atomic because OpenCurMFile uses both counters without taking mu.
  std::atomic<int> failSaves{0};
  std::atomic<int> saves{0};
};

inline Time At(int64_t unix, int32_t nsec = 0, int32_t offset = 0) {
  Time t;
  t.Unix = unix;
  t.Nsec = nsec;
  t.Offset = offset;
  return t;
}

// The order of the members matters: the center needs the directory, the manager and treeID need
// the center, and destruction in reverse takes the manager down before the center it points to.
struct Fixture : ::testing::Test {
  tests::TempDir dir{"mmfs"};
  FakeCenter center{dir.Path()};
  std::unique_ptr<MMFSMangaer> mgr = std::make_unique<MMFSMangaer>(&center);
  Time now = At(1700000000);
  std::string treeID = center.NewTreeID();

  void SetUp() override {
    // Reads now at each call and not once, so a test moves time by assigning the field.
    mgr->SetClock([this] { return now; });
  }
  TreePtr Tree() {
    auto t = mgr->LoadMTreeFSByID(treeID);
    EXPECT_TRUE(t) << t.error().String();
    return *t;
  }
  // A tree whose root is a directory.
  TreePtr DirTree() {
    auto t = Tree();
    // The root is changed under the tree's lock, like any other node access.
    std::lock_guard lk(t->Lock());
    t->Root()->initMTreeNode("root", now, FileStat::ModeDir, Dir);
    return t;
  }
  void WriteFile(const TreePtr& t, const std::string& full, const std::string& left,
                 const std::string& data, int flags = kOWrOnly | kOCreate | kOTrunc) {
    // A failed assertion in this helper ends only the helper; the calling test goes on unless it
    // checks for the failure.
    auto f = t->OpenFileForFind(full, left, flags, 0666);
    ASSERT_TRUE(f) << f.error().String();
    auto w = (*f)->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    ASSERT_FALSE(w.err);
    // Close is part of the write: it puts the new size into the node and queues the copy for
    // storing. The content may therefore reach mac only later.
    ASSERT_TRUE((*f)->Close());
  }
  std::string ReadNode(const TreePtr& t, const std::string& name) {
    auto f = t->OpenFile(name, kORdOnly, 0);
    EXPECT_TRUE(f) << f.error().String();
    if (!f) return "";
    std::string out;
    uint8_t buf[256];
    while (true) {
      auto r = (*f)->Read(buf);
      out.append(reinterpret_cast<char*>(buf), r.n);
      // Any error ends the loop, not just the end of file, so a failed read returns the part that
      // came before it.
      if (r.err) break;
    }
    (void)(*f)->Close();
    return out;
  }
  std::map<std::string, int64_t> NodeCounts(const TreePtr& t) {
    std::map<std::string, int64_t> c;
    std::lock_guard lk(t->Lock());
    // Counts references from the tree's own nodes, to be compared with what the center holds in
    // refs for the tree.
    t->Root()->countFileRef(c);
    return c;
  }
};

}  // namespace tavmira::mimei::mmfs::fixture

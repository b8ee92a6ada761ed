// File systems of another node: a second object center in this process publishes its file
// calls over Hprose on 127.0.0.1, and this node reaches its root, its trees and its files
// through a stub of that service.
#include "mimei/mmfs/remote.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "api/remote.h"
#include "mimei/center_fixture_test.h"
#include "mimei/mmfs/mmfs.h"
#include "platform/hprose/hprose.h"

namespace tavmira::mimei::testing {
namespace {

namespace hp = platform::hprose;

std::shared_ptr<api::FileInfo> Info(const pub::FileStat& st) {
  auto fi = std::make_shared<api::FileInfo>();
  fi->FName = st.Name;
  fi->FSize = st.Size;
  fi->FMode = st.Mode;
  fi->FIsDir = st.IsDir();
  fi->FModTime = st.ModTime;
  return fi;
}

// The other node: its own databases, center and WebDAV root ("webdav", the default), and the
// file calls of its web API as the server passes them on.
struct OtherNode {
  std::unique_ptr<mmdb::MMDbMangaer> mgr = std::make_unique<mmdb::MMDbMangaer>();
  std::unique_ptr<FakeBus> bus;
  std::shared_ptr<pub::cache::MemoryCache> cache = std::make_shared<pub::cache::MemoryCache>();
  std::unique_ptr<MiMeiCenter> center = std::make_unique<MiMeiCenter>();
  api::WebApiStub stub;
  std::shared_ptr<hp::Service> svc = std::make_shared<hp::Service>();
  std::unique_ptr<hp::Server> server;
  std::atomic<int> sizeCalls{0};

  OtherNode() {
    EXPECT_TRUE(mgr->init("dbB", "level"));
    bus = std::make_unique<FakeBus>(mgr.get());
    bus->systemID = pub::CreateID("the other node", 0);
    EXPECT_TRUE(center->init(bus.get(), cache, "midB", "macB"));
    EXPECT_TRUE(center->InitDav("webdav"));
    Fill();
    for (const auto& e : api::StubEntries()) {
      if (!e.isset(stub)) continue;
      auto c = e.get(stub);
      // The stub's callable gathers its trailing arguments itself; the service must not.
      c->variadic = false;
      svc->Add(e.name, c);
    }
    auto s = hp::Server::Start(svc);
    EXPECT_TRUE(s) << s.error().String();
    if (s) server = std::move(*s);
  }
  ~OtherNode() {
    if (server) server->Stop();
    center.reset();
    if (mgr) (void)mgr->Close();
  }

  void Fill() {
    auto* c = center.get();
    auto* b = bus.get();
    auto& f = stub.MiMeiStub.MFileStub;
    auto uidOf = [b](const std::string& sid) { return b->GetUidFromSession(sid); };
    f.MFOpenByPath = [=](std::string sid, std::string mid, std::string p,
                         int64_t flags) -> Result<std::string> {
      auto u = uidOf(sid);
      if (!u) return pub::Fail(u.error());
      return c->MFOpenByPath(*u, mid, p, flags);
    };
    f.MFOpenMacFile = [=](std::string sid, std::string mid, std::string id) -> Result<std::string> {
      auto u = uidOf(sid);
      if (!u) return pub::Fail(u.error());
      return c->MFOpenMacFile(*u, mid, id);
    };
    f.MFOpenTempFile = [=](std::string sid) -> Result<std::string> {
      auto u = uidOf(sid);
      if (!u) return pub::Fail(u.error());
      return c->MFOpenTempFile(*u);
    };
    f.MFClose = [=](std::string fsid) { return c->MFClose(fsid); };
    f.MFFind = [=](std::string sid, std::string mid,
                   std::string p) -> Result<std::shared_ptr<api::FindResult>> {
      auto r = c->MFFind(sid, mid, p);
      if (!r) return pub::Fail(r.error());
      return std::make_shared<api::FindResult>(*r);
    };
    f.MFTruncate = [=](std::string fsid, int64_t n) { return c->MFTruncate(fsid, n); };
    f.MFSetData = [=](std::string fsid, pv::Bytes d, int64_t off) {
      return c->MFSetData(fsid, d, off);
    };
    f.MFGetData = [=](std::string fsid, int64_t start, int64_t n) {
      return c->MFGetData(fsid, start, n);
    };
    f.MFGetSize = [=, this](std::string fsid) {
      ++sizeCalls;
      return c->MFGetSize(fsid);
    };
    f.MFStat = [=](std::string fsid) { return c->MFStat(fsid); };
    f.MFReaddir = [=](std::string fsid,
                      int64_t n) -> Result<std::vector<std::shared_ptr<api::FileInfo>>> {
      auto [list, err] = c->MFReaddir(fsid, n);
      if (err) return pub::Fail(err);
      std::vector<std::shared_ptr<api::FileInfo>> out;
      for (auto& fi : list) out.push_back(std::make_shared<api::FileInfo>(fi));
      return out;
    };
    f.MFAddRef = [=](std::string sid, std::string mid, api::Texts ids) {
      return c->MFAddRef(sid, mid, ids);
    };
    f.MFDelRef = [=](std::string sid, std::string mid, api::Texts ids) {
      return c->MFDelRef(sid, mid, ids);
    };
    f.MFGetRef = [=](std::string sid, std::string mid) { return c->MFGetRef(sid, mid); };
    f.MFTemp2MacFile = [=](std::string fsid, std::string ref) {
      return c->MFTemp2MacFile(fsid, ref);
    };
    auto& o = stub.MiMeiStub.OSFileStub;
    o.MFOSFSMkDir = [=](std::string sid, std::string mid, std::string p, uint32_t perm) {
      return c->MFOSFSMkdir(sid, mid, p, perm);
    };
    o.MFOSFSRemoveAll = [=](std::string sid, std::string mid, std::string p) {
      return c->MFOSFSRemoveAll(sid, mid, p);
    };
    o.MFOSFSStat = [=](std::string sid, std::string mid,
                       std::string p) -> Result<std::shared_ptr<api::FileInfo>> {
      auto st = c->MFOSFSStat(sid, mid, p);
      if (!st) return pub::Fail(st.error());
      return Info(*st);
    };
    o.MFOSFSRename = [=](std::string sid, std::string mid, std::string a, std::string d,
                         std::string n) { return c->MFOSFSRename(sid, mid, a, d, n); };
    stub.MiMeiStub.MMOpen = [=](std::string sid, std::string mid,
                                std::string ver) -> Result<std::string> {
      auto u = uidOf(sid);
      if (!u) return pub::Fail(u.error());
      return c->OpenMM(*u, mid, ver);
    };
    stub.VarActStub.GetVar = [=](std::string sid, std::string name,
                                 api::Texts args) -> Result<pv::Value> {
      if (name != "mfile") return pub::Fail(pub::ErrToBeContinued);
      if (args.size() < 2) return pub::Fail(pub::ErrArgsCount->Format(int64_t(args.size())));
      auto u = uidOf(sid);
      if (!u) return pub::Fail(u.error());
      return c->GetMFileVar(*u, args);
    };
  }
  std::string ID() { return bus->GetSystemID(); }
  std::string Root() { return center->MMFS().GetDavRootMid(); }
  void Grant(const std::string& mid, const std::string& uid, int64_t score) {
    ASSERT_TRUE(bus->SysDB().ZAdd(mmpub::MM2UserKey(mid), {{score, uid}}));
  }
  // A tree object of this node with a directory root and one file docs\b.txt, saved.
  std::string MakeTree(const std::string& data) {
    auto [c, err] =
        center->CreateMiMei(ID(), "", "mmtree", "{{auto}}", 1, mmpub::kDefaultRights, false);
    EXPECT_FALSE(err);
    {
      auto t = center->MMFS().LoadMTreeFSByID(c.id);
      EXPECT_TRUE(t);
      {
        std::lock_guard lk((*t)->Lock());
        (*t)->Root()->initMTreeNode("tree", pv::Time::Now(), pub::FileStat::ModeDir, mmfs::Dir);
        (*t)->SaveRootCfg();
      }
      EXPECT_TRUE((*t)->Mkdir("", "docs", 0777));
    }
    auto sid = center->MFOpenByPath(ID(), c.id, "docs/b.txt", kORdWr | kOCreate);
    EXPECT_TRUE(sid) << sid.error().String();
    EXPECT_TRUE(center->MFSetData(*sid, B(data), 0));
    EXPECT_TRUE(center->MFClose(*sid));
    center->MMFS().RunQueuedVerifyTasks();
    center->MMFS().PollSaves(true);
    return c.id;
  }
  // The content of a path of one of its objects, read by its owner.
  std::string Read(const std::string& mid, const std::string& path) {
    auto sid = center->MFOpenByPath(ID(), mid, path, kORdOnly);
    if (!sid) return "open: " + sid.error().String();
    auto d = center->MFGetData(*sid, 0, 0);
    (void)center->MFClose(*sid);
    return d ? S(*d) : "read: " + d.error().String();
  }
};

class RemoteTest : public CenterTest {
 protected:
  void SetUp() override {
    CenterTest::SetUp();
    ASSERT_TRUE(center->InitDav("davA"));
    other = std::make_unique<OtherNode>();
    ASSERT_TRUE(other->server);
    // This node is logged into the other one as its own id, with a role on its objects.
    std::string self = bus->GetSystemID();
    other->Grant(other->Root(), self, 0x06);
    other->bus->services.insert(self);  // temporary files there
    auto st = api::GetStub("127.0.0.1:" + std::to_string(other->server->Port()));
    ASSERT_TRUE(st) << st.error().String();
    handle = std::make_shared<api::WebApiHandler>();
    handle->client = st->first;
    handle->WebApiStub = st->second;
    handle->Sid = other->bus->Login(self);
    handle->Uid = self;
    bus->nodes = [this](const std::string& node,
                        const std::function<Status(const mmfs::RemoteNode&)>& work) -> Status {
      ++runs;
      if (node != other->ID()) return pub::FailText("node cannot connect");
      return work(mmfs::RemoteNode{other->ID(), handle});
    };
    fs::create_directories("webdav/docs");
    std::ofstream("webdav/docs/a.txt") << hundred;
  }
  void TearDown() override {
    if (handle) handle->Close();
    other.reset();
    CenterTest::TearDown();
  }
  std::string Path(const std::string& object, const std::string& rest) {
    return "\\" + other->ID() + "\\" + object + "\\" + rest;
  }

  std::unique_ptr<OtherNode> other;
  std::shared_ptr<api::WebApiHandler> handle;
  std::atomic<int> runs{0};
  std::string hundred = std::string(70, 'a') + std::string(30, 'z');
};

TEST_F(RemoteTest, LookupsIntoTheOtherNodesRootAndTrees) {
  auto& m = center->MMFS();
  auto r = m.FindMTreeNode(Path("myhome", "docs\\a.txt"));
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(r->FS->GetFSID(), other->Root());
  EXPECT_TRUE(std::dynamic_pointer_cast<mmfs::RFS>(r->FS));
  EXPECT_EQ(r->FullName, "docs\\a.txt");
  EXPECT_EQ(r->Left, "");
  EXPECT_EQ(r->FS->GetPath("docs\\a.txt"), "RFS GetPath tbd");
  auto st = r->FS->Stat("docs\\a.txt");
  ASSERT_TRUE(st) << st.error().String();
  EXPECT_EQ(st->Size, 100);
  auto part = m.FindMTreeNode(Path("myhome", "docs\\zz\\y"));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->FullName, "docs");
  EXPECT_EQ(part->Left, "zz\\y");
  // The root by its empty name and by "myhome" is one cached record.
  auto a = m.LoadRemoteFS(other->ID(), "");
  auto b = m.LoadRemoteFS(other->ID(), "myhome");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, r->FS);
  // Directories, renames and removal there.
  ASSERT_TRUE(r->FS->Mkdir("docs", "new\\deeper", 0755));
  EXPECT_TRUE(fs::is_directory("webdav/docs/new/deeper"));
  ASSERT_TRUE(r->FS->Rename("docs\\a.txt", "docs\\new", "moved.txt"));
  EXPECT_EQ(tests::ReadFile("webdav/docs/new/moved.txt"), hundred);
  ASSERT_TRUE(r->FS->Rename("docs\\new\\moved.txt", "docs", "a.txt"));
  ASSERT_TRUE(r->FS->RemoveAll("docs\\new"));
  EXPECT_FALSE(fs::exists("webdav/docs/new"));

  // A tree of the other node, by its id: a tree record whose owner is that node.
  std::string tree = other->MakeTree("tree file");
  other->Grant(tree, bus->GetSystemID(), 0x06);
  auto t = m.FindMTreeNode(Path(tree, "docs\\b.txt"));
  ASSERT_TRUE(t) << t.error().String();
  auto tfs = std::dynamic_pointer_cast<mmfs::MTreeFS>(t->FS);
  ASSERT_TRUE(tfs);
  EXPECT_EQ(tfs->MTreeID(), tree);
  EXPECT_EQ(tfs->OwnerID(), other->ID());
  EXPECT_EQ(t->Left, "");
  auto f = tfs->OpenFileForFind(t->FullName, t->Left, kORdOnly, 0);
  ASSERT_TRUE(f) << f.error().String();
  uint8_t buf[64];
  auto rd = (*f)->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), rd.n), "tree file");
  (void)(*f)->Close();
  // Kept apart from this node's trees of the same id.
  EXPECT_FALSE(m.GetMTreeFSFromCache(tree));

  // A setting file there: the lookup continues in that node's tree, not in one of this node.
  std::ofstream("webdav/Sub.mmfs") << "";
  auto there = other->center->MMFS().FindMTreeNode("\\mynode\\myhome\\Sub\\x");
  ASSERT_TRUE(there) << there.error().String();
  other->Grant(there->FS->GetFSID(), bus->GetSystemID(), 0x06);
  other->center->MMFS().PollSaves(true);  // the new tree's root is stored there
  auto sub = m.FindMTreeNode(Path("myhome", "Sub\\x"));
  ASSERT_TRUE(sub) << sub.error().String();
  auto subTree = std::dynamic_pointer_cast<mmfs::MTreeFS>(sub->FS);
  ASSERT_TRUE(subTree);
  EXPECT_EQ(subTree->OwnerID(), other->ID());
  EXPECT_EQ(subTree->MTreeID(), there->FS->GetFSID());
  EXPECT_EQ(sub->Left, "x");

  // Objects that are no file system, and nodes that cannot be reached.
  EXPECT_FALSE(m.LoadRemoteFS(other->ID(), pub::CreateID("a database", 2)));
  EXPECT_FALSE(m.FindMTreeNode(Path(pub::CreateID("no record there", 1), "x")));
  EXPECT_FALSE(m.FindMTreeNode("\\" + pub::CreateID("unknown node", 0) + "\\myhome\\x"));
}

TEST_F(RemoteTest, ReadsAndSeeksOfAFileThere) {
  auto r = center->MMFS().FindMTreeNode(Path("myhome", "docs\\a.txt"));
  ASSERT_TRUE(r) << r.error().String();
  auto f = r->FS->OpenFileForFind(r->FullName, r->Left, kORdWr, 0);
  ASSERT_TRUE(f) << f.error().String();
  // 30 bytes before the end: 30 bytes and the end of the file, then nothing.
  ASSERT_EQ((*f)->Seek(70, 0).value_or(-1), 70);
  uint8_t buf[100];
  auto rd = (*f)->Read(buf);
  EXPECT_EQ(rd.n, 30u);
  EXPECT_TRUE(rd.err.Is(pub::ErrEOF));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 30), std::string(30, 'z'));
  auto again = (*f)->Read(buf);
  EXPECT_EQ(again.n, 0u);
  EXPECT_TRUE(again.err.Is(pub::ErrEOF));
  auto at = (*f)->ReadAt(std::span<uint8_t>(buf, 5), 68);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), at.n), "aazzz");
  // The size is asked once; writes past the end do not move it.
  EXPECT_EQ((*f)->Seek(0, 2).value_or(-1), 100);
  EXPECT_EQ((*f)->Seek(0, 2).value_or(-1), 100);
  EXPECT_EQ(other->sizeCalls.load(), 1);
  EXPECT_EQ((*f)->Seek(200, 0).value_or(-1), 200);
  auto w = (*f)->Write(B("!"));
  EXPECT_FALSE(w.err) << w.err.String();
  EXPECT_EQ(w.n, 1u);
  EXPECT_EQ((*f)->Seek(-1, 2).value_or(-1), 99);
  EXPECT_EQ(other->sizeCalls.load(), 1);
  EXPECT_FALSE((*f)->Seek(0, 7));
  auto st = (*f)->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Name, "a.txt");
  EXPECT_TRUE((*f)->Close());
  // A call that fails for another reason is an error, not the end of the file.
  mmfs::RFile bogus(handle, "no-such-session", -1);
  auto bad = bogus.Read(buf);
  EXPECT_EQ(bad.n, 0u);
  ASSERT_TRUE(bad.err);
  EXPECT_FALSE(bad.err.Is(pub::ErrEOF));
  EXPECT_NE(bad.err.String().find("Permission denied"), std::string::npos) << bad.err.String();
}

// The other node lists a folder from its start at every call; batches read here still move
// on and end, as a WebDAV listing reads them.
TEST_F(RemoteTest, AFolderThereIsReadInBatchesToItsEnd) {
  for (int i = 0; i < 4; ++i) std::ofstream("webdav/docs/f" + std::to_string(i)) << i;
  auto r = center->MMFS().FindMTreeNode(Path("myhome", "docs"));
  ASSERT_TRUE(r) << r.error().String();
  std::set<std::string> whole;
  for (int batch : {2, 0, -1}) {
    SCOPED_TRACE(batch);
    auto d = r->FS->OpenFileForFind(r->FullName, r->Left, kORdOnly, 0);
    ASSERT_TRUE(d) << d.error().String();
    std::vector<std::string> names;
    for (int calls = 0; calls < 10; ++calls) {
      auto list = (*d)->Readdir(batch);
      if (!list) {
        EXPECT_TRUE(list.error().Is(pub::ErrEOF)) << list.error().String();
        EXPECT_GT(batch, 0);
        break;
      }
      if (batch > 0) {
        EXPECT_LE(list->size(), size_t(batch));
      }
      for (const auto& e : *list) names.push_back(e.Name);
      if (batch <= 0) {
        // All of them at once; the next call has none left.
        auto rest = (*d)->Readdir(batch);
        ASSERT_TRUE(rest);
        EXPECT_TRUE(rest->empty());
        break;
      }
    }
    std::set<std::string> seen(names.begin(), names.end());
    EXPECT_EQ(seen.size(), names.size()) << "an entry came twice";
    EXPECT_EQ(seen, (std::set<std::string>{"a.txt", "f0", "f1", "f2", "f3"}));
    EXPECT_TRUE((*d)->Close());
  }
}

// A tree the other node has just mounted is stored there only after three quiet seconds;
// this node, reading it at once, gets the tree that node serves.
TEST_F(RemoteTest, ATreeJustMountedThereIsReadBeforeItsSave) {
  std::ofstream("webdav/Fresh.mmfs") << "";
  auto there = other->center->MMFS().FindMTreeNode("\\mynode\\myhome\\Fresh\\x");
  ASSERT_TRUE(there) << there.error().String();
  std::string tree = there->FS->GetFSID();
  other->Grant(tree, bus->GetSystemID(), 0x06);
  auto t = center->MMFS().LoadRemoteMTreeFS(other->ID(), tree);
  ASSERT_TRUE(t) << t.error().String();
  std::lock_guard lk((*t)->Lock());
  EXPECT_EQ((*t)->Root()->Stat().Name, "Fresh");
  EXPECT_TRUE((*t)->Root()->Stat().IsDir());
}

TEST_F(RemoteTest, AFileWrittenIntoATreeThereIsStoredByThisNodesVerifier) {
  std::string tree = other->MakeTree("first");
  other->Grant(tree, bus->GetSystemID(), 0x06);
  auto& m = center->MMFS();
  auto r = m.FindMTreeNode(Path(tree, "docs\\new.txt"));
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(r->Left, "new.txt");
  std::string data = "written here, stored there";
  {
    auto f = r->FS->OpenFileForFind(r->FullName, r->Left, kORdWr | kOCreate, 0666);
    ASSERT_TRUE(f) << f.error().String();
    ASSERT_FALSE((*f)->Write(B(data)).err);
    ASSERT_TRUE((*f)->Close());
  }
  // Nothing reaches the other node before this node's verifier and saver ran.
  std::string content = pub::CreateID(data, 0);
  EXPECT_FALSE(other->center->MFIsExist(content));
  m.RunQueuedVerifyTasks();
  EXPECT_TRUE(other->center->MFIsExist(content));
  m.PollSaves(true);
  EXPECT_EQ(other->Read(tree, "docs/new.txt"), data);
  EXPECT_EQ(other->Read(tree, "docs/b.txt"), "first");
  // The reference of the tree to the new content is counted there.
  auto refs = other->center->GetRef(tree);
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->count(content), 1u);
}

TEST_F(RemoteTest, UploadsInPiecesAndRefusedAnswers) {
  std::string tree = other->MakeTree("x");
  other->Grant(tree, bus->GetSystemID(), 0x06);
  auto t = center->MMFS().LoadRemoteMTreeFS(other->ID(), tree);
  ASSERT_TRUE(t) << t.error().String();
  auto* host = (*t)->host();
  // Stream2MacFileStore over more than one piece.
  std::string big(100000, 'q');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
  std::ofstream("big.bin") << big;
  auto in = pub::OsFile::Open("big.bin", kORdOnly);
  ASSERT_TRUE(in);
  auto id = host->Stream2MacFileStore(tree, **in);
  ASSERT_TRUE(id) << id.error().String();
  EXPECT_EQ(*id, pub::CreateID(big, 0));
  auto stored = other->center->GetMacFileData(*id, 0, 0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(S(*stored), big);
  // Content opens lazily: a missing id fails at the first read, and again at the next.
  auto lazy = host->OpenFileByMac(pub::CreateID("not there", 0));
  ASSERT_TRUE(lazy);
  uint8_t buf[8];
  EXPECT_TRUE((*lazy)->Read(buf).err);
  EXPECT_TRUE((*lazy)->Read(buf).err);
  EXPECT_TRUE((*lazy)->Close());
  auto good = host->OpenFileByMac(*id);
  ASSERT_TRUE(good);
  auto rd = (*good)->Read(buf);
  EXPECT_EQ(rd.n, 8u);
  EXPECT_TRUE((*good)->Close());
  // A tree whose user there lacks the rights fails to load.
  std::string closed = other->MakeTree("closed");
  EXPECT_FALSE(center->MMFS().LoadRemoteMTreeFS(other->ID(), closed));
  EXPECT_FALSE(center->MMFS().LoadRemoteMTreeFS(other->ID(), "short"));
}

}  // namespace
}  // namespace tavmira::mimei::testing

// The manager of this node's trees: loading by id and by setting file, creation, caching with
// one live record per tree, the verify worker and the saver.
#include <cstdlib>
#include <filesystem>

#include "log/log.h"
#include "mimei/mmfs/mmfs.h"
#include "pub/json.h"
#include "pub/store.h"

namespace tavmira::mimei::mmfs {

// Trees are looked up cheapest first: in the bus cache, then among the weak records in live_, and
// last by building an MTreeFS that reads its root. A load by path first turns the setting file
// into a tree id, creating the tree object if the file names none. Changed trees gather in saving_
// until PollSaves writes them, while verify tasks wait in chVerify_ for the worker. Locks are
// taken in the order loadMu_, a tree's lock, saveMu_.
log::Logger& Log();

namespace {

struct SettingFile {
  std::string MTreeID, OwnerID;
};

// A missing or empty file is success with out left untouched; the caller sees the empty MTreeID
// and makes a new tree. Broken JSON is an error instead, so it does not pass for a new file.
Status ReadSetting(const std::string& path, SettingFile& out) {
  bool missing = false;
  auto text = pub::ReadWholeFile(path, missing);
  if (!text) return pub::Fail(text.error());
  if (missing || text->empty()) return {};
  auto v = pub::ParseJson(*text);
  if (!v) return pub::Fail(v.error());
  using K = platform::value::Kind;
  if (v->kind() != K::Map) return pub::Fail(Error::New("setting file " + path + ": not an object"));
  for (auto& [k, val] : v->AsMap()) {
    if (k.kind() != K::Text || val.kind() != K::Text) continue;
    if (k.AsText() == "MTreeID") out.MTreeID = val.AsText();
    if (k.AsText() == "OwnerID") out.OwnerID = val.AsText();
  }
  return {};
}

Status WriteSetting(const std::string& path, const SettingFile& s) {
  std::string text = "{\"MTreeID\":" + pub::JsonQuote(s.MTreeID) +
                     ",\"OwnerID\":" + pub::JsonQuote(s.OwnerID) + "}\n";
  auto f = pub::OsFile::Open(path, kORdWr | kOCreate | kOTrunc, 0666);
  if (!f) return pub::Fail(f.error());
  auto w = (*f)->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (w.err) return pub::Fail(w.err);
  return (*f)->Close();
}
}  // namespace

MMFSMangaer::MMFSMangaer(Bus* bus, size_t verifyQueue) : bus_(bus), chVerify_(verifyQueue) {}

MMFSMangaer::~MMFSMangaer() {
  // Destroying the callback first waits out a run of it on another thread, so it cannot touch the
  // two threads during teardown. A stop request on a thread never started does nothing.
  onStop_.reset();
  verifier_.request_stop();
  saver_.request_stop();
  WaitMMFSVerify();
}

// ---- loading ----

TreePtr MMFSMangaer::liveRecord(const std::string& id) {
  auto it = live_.find(id);
  if (it == live_.end()) return nullptr;
  if (auto t = it->second.lock()) return t;
  // The last owner has dropped the tree, so the stale entry makes room for a fresh load.
  live_.erase(it);
  return nullptr;
}

Result<TreePtr> MMFSMangaer::LoadMTreeFSByID(const std::string& id) {
  if (id.size() != 27) return pub::Fail(NotExistErr("LoadMTreeFS", id));
  if (auto t = GetMTreeFSFromCache(id)) return t;
  std::lock_guard lk(loadMu_);
  // Looked up again under loadMu_: another thread may have loaded the id meanwhile, or the cache
  // entry may have expired while an open file still holds the tree. A second MTreeFS would give
  // one stored tree two roots that overwrite each other.
  if (auto t = liveRecord(id)) {
    setMTreeFS2Cache("", t);
    return t;
  }
  auto info = bus_->ReadMiMeiInfo(id);
  if (!info) return pub::Fail(info.error());
  auto t = initMTreeFSByID(id, (*info)->Author);
  if (!t) return t;
  live_[id] = *t;
  setMTreeFS2Cache("", *t);
  return t;
}

Result<TreePtr> MMFSMangaer::initMTreeFSByID(const std::string& id, const std::string& owner) {
  Log().Debug("initMTreeFSByID %s", id);
  auto t = std::make_shared<MTreeFS>(this, id, owner);
  std::error_code ec;
  std::filesystem::create_directories(GetTempPath({id}), ec);
  if (auto st = t->loadRootCfg(); !st) {
    Log().Error("LoadRootCfg err = [%s]", st.error().String());
    return pub::Fail(st.error());
  }
  return t;
}

Result<TreePtr> MMFSMangaer::LoadMMFSByFile(const std::string& path) {
  if (auto t = GetMTreeFSFromCacheByPath(path)) return t;
  auto t = initMTreeFSByFileName(path);
  if (!t) return t;
  setMTreeFS2Cache(path, *t);
  (void)(*t)->clearMTreeCahce();
  return t;
}

Result<TreePtr> MMFSMangaer::initMTreeFSByFileName(const std::string& path) {
  SettingFile s;
  if (auto st = ReadSetting(path, s); !st) {
    // An unreadable setting file is kept as it is: no new tree replaces what it names.
    Log().Error("read cfg [%s] fail, err=%v", path, st.error().String());
    return pub::Fail(st.error());
  }
  if (s.MTreeID.empty()) {
    MTreeFS blank(this, "", s.OwnerID);
    if (auto st = CreateMTree(blank); !st) {
      Log().Error("readCfgFromFile  fail [%s]", st.error().String());
      return pub::Fail(st.error());
    }
    s.MTreeID = blank.MTreeID();
    s.OwnerID = blank.OwnerID();
    // The new id is stored before the tree is loaded, so that if a later step fails, the next load
    // finds this tree instead of creating another.
    if (auto st = WriteSetting(path, s); !st) {
      Log().Error("readCfgFromFile  fail [%s]", st.error().String());
      return pub::Fail(st.error());
    }
  }
  if (s.MTreeID.size() != 27) return pub::Fail(NotExistErr("LoadMTreeFS", s.MTreeID));
  if (auto t = GetMTreeFSFromCache(s.MTreeID)) return t;
  std::lock_guard lk(loadMu_);
  if (auto t = liveRecord(s.MTreeID)) return t;
  auto t = std::make_shared<MTreeFS>(this, s.MTreeID, s.OwnerID);
  std::error_code ec;
  std::filesystem::create_directories(GetTempPath({s.MTreeID}), ec);
  if (auto st = t->loadRootCfg(); !st) {
    Log().Error("initMTreeFSByFileName LoadRootCfg err = [%s]", st.error().String());
    return pub::Fail(st.error());
  }
  {
    std::lock_guard tl(t->Lock());
    auto root = t->Root();
    // An empty MacID is taken as a root not yet set up. "docs.mmfs" (9 characters) is cut to
    // "docs" and dated by the setting file, or by Now() if that cannot be read; "docs.cfg" gives
    // an unnamed root dated Now().
    if (root->MacID.empty()) {
      std::string name = std::filesystem::path(path).filename().string();
      Time mt = Now();
      if (name.ends_with(".mmfs")) {
        name.resize(name.size() - 5);
        if (auto st = pub::StatPath(path)) mt = st->ModTime;
      } else {
        name.clear();
      }
      root->initMTreeNode(name, mt, FileStat::ModeDir, Dir);
      t->SaveRootCfg();
    }
  }
  live_[s.MTreeID] = t;
  return t;
}

Status MMFSMangaer::CreateMTree(MTreeFS& tree) {
  std::string owner = tree.OwnerID().empty() ? bus_->GetSystemID() : tree.OwnerID();
  auto [id, err] = bus_->CreateMiMei(owner, "", "mmtree", "{{auto}}", 1, kDefaultRight, false);
  // Set before the error is looked at, because the id also comes with ErrMiMeiExists: an existing
  // object counts as success and the tree adopts it.
  tree.SetIDs(id, owner);
  if (err && !mmpub::ErrMiMeiExists->Is(err)) return pub::Fail(err);
  return {};
}

void MMFSMangaer::setMTreeFS2Cache(const std::string& path, const TreePtr& tree) {
  if (!tree) {
    Log().Critical("fs==nil");
    std::abort();
  }
  (void)bus_->CachePut("mmfs" + tree->MTreeID(), tree, kCacheLife);
  if (!path.empty()) (void)bus_->CachePut("mmps2fs" + path, tree->MTreeID(), kCacheLife);
}

TreePtr MMFSMangaer::GetMTreeFSFromCache(const std::string& id) {
  std::any v = bus_->CacheGet("mmfs" + id);
  if (auto p = std::any_cast<TreePtr>(&v)) return *p;
  return nullptr;
}

// The path gives an id and the id gives the tree. If only the path entry is left in the cache, the
// result is null and the caller loads anew.
TreePtr MMFSMangaer::GetMTreeFSFromCacheByPath(const std::string& path) {
  std::any v = bus_->CacheGet("mmps2fs" + path);
  if (auto p = std::any_cast<std::string>(&v)) return GetMTreeFSFromCache(*p);
  return nullptr;
}

Status MMFSMangaer::ClearMMFSCache(const std::string& id) {
  Log().Debug("ClearMMFSCache mid=%s", id);
  return bus_->Delete("mmfs" + id);
}

Status MMFSMangaer::RewriteTreeFile(const std::string& id, const std::function<Status()>& change) {
  // Held over change so that no load reads the file half way and no save slips in.
  std::lock_guard lk(loadMu_);
  TreePtr t = liveRecord(id);
  // No loaded tree means nothing to reload, and loadMu_ still keeps a load from starting until
  // change returns. It is not recursive, so change must not load trees itself.
  if (!t) return change();
  std::lock_guard tl(t->Lock());
  if (auto st = change(); !st) return st;
  if (auto st = t->reloadRootCfg(); !st) {
    Log().Error("RewriteTreeFile reload %s err=%s", id, st.error().String());
    return st;
  }
  return {};
}

Result<FSPtr> MMFSMangaer::InitFS(uint8_t type, const std::string& id) {
  switch (type) {
    case MMFSID: {
      auto t = LoadMTreeFSByID(id);
      if (!t) {
        Log().Error("err=%s", t.error().String());
        return pub::Fail(t.error());
      }
      return FSPtr(*t);
    }
    case 8: {
      auto t = LoadMMFSByFile(id);
      if (!t) return pub::Fail(t.error());
      return FSPtr(*t);
    }
    case OSFSID: {
      std::string path = bus_->GetMirror(id);
      if (!path.empty()) return FSPtr(std::make_shared<class OSFS>(this, path, id));
      Log().Error("MMFSMangaer.InitFS GetMirror empty");
      return pub::Fail(Error::New("MMFSMangaer.InitFS GetMirror empty"));
    }
    // Unlike a failed load, this retired type and unknown ones end the process.
    case MMFS:
      Log().Critical("已废弃，只使用mmfsid了");
      std::abort();
    default:
      Log().Critical("InitFS type %d", int(type));
      std::abort();
  }
}

// ---- verify worker and saver ----

void MMFSMangaer::AddVerifyTask(VerifyTask task) { chVerify_.Send(std::move(task)); }

void MMFSMangaer::AddSaveTask(TreePtr tree) {
  std::lock_guard lk(saveMu_);
  // A tree reported repeatedly between two passes is held once, and the strong pointer keeps it
  // alive until it is saved, even after the cache lets it go.
  saving_.insert(std::move(tree));
}

void MMFSMangaer::PollSaves(bool force) {
  // The set is taken out whole so that no tree lock is taken under saveMu_ (a change notice
  // takes them the other way round); trees still pending go back in.
  std::set<TreePtr> trees;
  {
    std::lock_guard lk(saveMu_);
    trees.swap(saving_);
  }
  for (auto& t : trees) {
    // False means a save is still pending: a tree changed 1 s ago is inside its quiet period of 3
    // s, so an unforced pass puts it back for a later one.
    if (t->pollSave(force)) continue;
    std::lock_guard lk(saveMu_);
    saving_.insert(t);
  }
}

void MMFSMangaer::RunQueuedVerifyTasks() {
  while (auto t = chVerify_.TryRecv()) {
    Log().Info("StartMMFSVerify task=%v", t->PathName);
    if (auto st = t->MMFS->RunVerifyTask(*t); !st)
      Log().Error("StartMMFSVerify err=%s", st.error().String());
  }
}

Status MMFSMangaer::StartMMFSVerify(std::stop_token stop) {
  Log().Info("StartMMFSVerify");
  verifier_ = std::jthread([this](std::stop_token self) {
    while (!self.stop_requested()) {
      auto t = chVerify_.Recv(self);
      if (!t) continue;
      Log().Info("StartMMFSVerify task=%v", t->PathName);
      if (auto st = t->MMFS->RunVerifyTask(*t); !st)
        Log().Error("StartMMFSVerify err=%s", st.error().String());
    }
    Log().Info("StartMMFSVerify stopped");
    RunQueuedVerifyTasks();  // what was queued before the stop still reaches its tree
    // Comes after the queued tasks because verifying may leave new saves pending; force skips the
    // quiet period.
    PollSaves(true);
    Log().Info("StartMMFSVerify worker ended");
  });
  saver_ = std::jthread([this](std::stop_token self) {
    std::mutex m;  // guards nothing: the wait needs one
    std::condition_variable_any cv;
    while (!self.stop_requested()) {
      std::unique_lock lk(m);
      // The predicate never holds, so the wait lasts the full 100 ms unless a stop request ends it
      // early.
      cv.wait_for(lk, self, std::chrono::milliseconds(100), [] { return false; });
      lk.unlock();
      PollSaves(false);
    }
  });
  // Registered last: if stop was already requested, the callback runs right here and needs both
  // threads in place. It does not join them, so the thread requesting the stop is not held up.
  onStop_.emplace(stop, [this] {
    saver_.request_stop();
    verifier_.request_stop();
  });
  return {};
}

void MMFSMangaer::WaitMMFSVerify() {
  // Without a stop request these joins block until one comes. The forced pass afterwards catches
  // saves noted after the worker's own last pass.
  if (saver_.joinable()) saver_.join();
  if (verifier_.joinable()) verifier_.join();
  PollSaves(true);
}

}  // namespace tavmira::mimei::mmfs

// The object center: start-up, object records and creation, opening objects, session lookups
// and the server variable "mid".
#include <chrono>
#include <filesystem>
#include <thread>

#include "api/adapters.h"
#include "mimei/internal.h"
#include "mimei/mimei.h"
#include "mimei/mmfs/mmfs.h"
#include "pub/format.h"
#include "pub/id.h"
#include "pub/tools.h"

namespace tavmira::mimei {

namespace fs = std::filesystem;

// Created on first use, so it can be called from any point of start-up; the static keeps the
// logger alive.
log::Logger& Log() {
  static std::shared_ptr<log::Logger> l = log::GetPackageLogger("[mm]");
  return *l;
}

// Accepts a 27-character id, or that id followed by .db, which makes 30 characters.
bool IsStoreName(std::string_view name) {
  if (mmpub::IsMID(name)) return true;
  return name.size() == 30 && name.substr(27) == ".db" && mmpub::IsMID(name.substr(0, 27));
}

// The center as the host of its file-system manager.
class MiMeiCenter::FSHost final : public mmfs::Bus {
 public:
  // Holds a plain pointer to the center, which owns this host, so the host must not outlive it.
  explicit FSHost(MiMeiCenter* c) : c_(c) {}
  std::string GetMirror(const std::string& mid) override { return c_->GetMirror(mid); }
  Status RunNodeScript(const std::string& node, const mmfs::NodeWork& work) override {
    if (node.size() != 27) return pub::FailText("RunNodeScript node:" + node);
    return c_->bus_->RunNodeScript(node, work);
  }
  Result<int64_t> AddRef(const std::string& from, const std::vector<std::string>& ids) override {
    return c_->AddRef(from, ids);
  }
  Result<int64_t> DelRef(const std::string& from, const std::vector<std::string>& ids) override {
    return c_->DelRef(from, ids);
  }
  Result<std::map<std::string, int64_t>> GetRef(const std::string& from) override {
    return c_->GetRef(from);
  }
  std::any CacheGet(const std::string& key) override { return c_->cache_->CacheGet(key); }
  Status CachePut(const std::string& key, std::any v, std::chrono::nanoseconds life) override {
    return c_->cache_->CachePut(key, std::move(v), life);
  }
  Status Delete(const std::string& key) override { return c_->cache_->Delete(key); }
  std::pair<std::string, pub::Error> CreateMiMei(const std::string& author,
                                                 const std::string& appType, const std::string& ext,
                                                 const std::string& mark, uint8_t idType,
                                                 uint64_t right, bool setMarkIndex) override {
    // The id is passed on even with an error: for an object that already exists, CreateMiMei
    // returns its id beside ErrMiMeiExists.
    auto [c, err] = c_->CreateMiMei(author, appType, ext, mark, idType, right, setMarkIndex);
    return {c.id, err};
  }
  std::string GetSystemID() override { return c_->GetSystemID(); }
  std::string GetTempPath(const std::vector<std::string>& parts) override {
    return c_->GetTempPath(parts);
  }
  Result<std::unique_ptr<pub::File>> OpenCurMFile(const std::string& mid, int flags,
                                                  unsigned perm) override {
    return c_->OpenCurMFile(mid, flags, perm);
  }
  Result<std::unique_ptr<pub::File>> OpenFileByMac(const std::string& id) override {
    return c_->OpenFileByMac(id);
  }
  std::string OpenMacFilePath(const std::string& id) override { return c_->OpenMacFilePath(id); }
  Result<std::shared_ptr<const mmpub::MiMeiInfo>> ReadMiMeiInfo(const std::string& mid) override {
    return c_->ReadMiMeiInfo(mid);
  }
  Result<std::string> Stream2MacFileStore(const std::string& from, pub::File& r) override {
    return c_->Stream2MacFileStore(from, r);
  }

 private:
  MiMeiCenter* c_;
};

// The default for a bus without remote nodes: the work is not called and the caller gets an error.
Status Bus::RunNodeScript(const std::string& node,
                          const std::function<Status(const mmfs::RemoteNode&)>&) {
  Log().Error("runNodeScript err=%v", "node cannot connect");
  return pub::FailText("node cannot connect: " + node);
}

MiMeiCenter::MiMeiCenter() = default;

// The writer thread is stopped and joined while the members still exist. mmfs_ goes next, because
// it holds a raw pointer to fsHost_ and reaches the cache and stores through it.
MiMeiCenter::~MiMeiCenter() {
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
  mmfs_.reset();
}

namespace {
Status MkdirAll(const std::string& dir) {
  std::error_code ec;
  // A directory that already exists is no error here, so start-up can repeat this on every run.
  fs::create_directories(dir, ec);
  if (ec) return pub::Fail(pub::Errorf("mkdir %s: %s", dir, ec.message()));
  Log().Debug("MiMeiCenter.Init MkdirAll %s", dir);
  return {};
}

// Files a killed copy left beside the content files.
void RemoveStaleBeside(const std::string& dir) {
  std::error_code ec;
  // Looks at the top level of dir only. A failed removal does not end the walk, as increment
  // writes ec anew; a directory that cannot be read ends it quietly.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.starts_with(kBesidePrefix)) fs::remove(it->path(), ec);
  }
}
}  // namespace

// Has to succeed before the other methods are used: they rely on the bus, cache, stores and
// file-system manager set here. The first failing step ends it with the earlier ones done.
Status MiMeiCenter::init(mimei::Bus* bus, std::shared_ptr<pub::cache::Cache> cache,
                         std::string midDir, std::string macDir) {
  bus_ = bus;
  cache_ = std::move(cache);
  pathTemp_ = "temp";
  if (auto s = MkdirAll(midDir); !s) return s;
  if (auto s = MkdirAll(macDir); !s) return s;
  if (auto s = MkdirAll((fs::path("db") / "backup").string()); !s) return s;
  if (auto s = mds_.Init(this, "filestore", macDir); !s) return s;
  // The master store of mds_ serves as the content store if there is one; otherwise a plain disk
  // store over macDir takes its place.
  if (mds_.MasterDS()) {
    macFileStore_ = mds_.MasterDS();
  } else {
    macFileStore_ = std::make_shared<mmpub::BaseDiskFileStore>(true);
    if (auto s = macFileStore_->SetPath(macDir); !s) return s;
  }
  midFileStore_ = std::make_shared<mmpub::BaseDiskFileStore>(true);
  if (auto s = midFileStore_->SetPath(midDir); !s) return s;
  // Must run before any copying or unpacking starts, since files in progress carry the same prefix
  // and would be removed too.
  RemoveStaleBeside(macFileStore_->String());
  RemoveStaleBeside(midFileStore_->String());
  chMMUpdateTimeKey_ = std::make_unique<pub::Chan<std::string>>(10);
  // The host is made first because the manager is given its raw pointer.
  fsHost_ = std::make_unique<FSHost>(this);
  mmfs_ = std::make_unique<mmfs::MMFSMangaer>(fsHost_.get(), 2048);
  return {};
}

// Needs a finished init, as mmfs_ is used unchecked.
Status MiMeiCenter::InitDav(const std::string& path) { return mmfs_->InitDav(path); }

Result<std::string> MiMeiCenter::preProcessMid(const std::string& mid) {
  if (mid == "myhome" || mid == "mmroot") {
    // The root object of the configured root path, which the fixed mark misses.
    std::string root = mmfs_ ? mmfs_->GetDavRootMid() : std::string();
    if (!root.empty()) return root;
  }
  return mmpub::PreProcessMid(*bus_, mid);
}

std::string MiMeiCenter::GetMirror(const std::string& midIn) {
  auto mid = preProcessMid(midIn);
  if (!mid) return "";
  // The mmdir prefix keeps this entry apart from the object record, which ReadMiMeiInfo caches
  // under the bare id. For any object but the configured root the loader yields an empty value,
  // which ends as an empty path.
  std::any v = cache_->CacheGet("mmdir" + *mid, [&]() -> std::pair<std::any, pub::cache::Duration> {
    if (!mmfs_ || *mid != mmfs_->GetDavRootMid()) return {std::any(), kLife15m};
    return {mmfs_->GetDavRootPath(), kLife15m};
  });
  if (auto* p = std::any_cast<std::string>(&v)) return *p;
  return "";
}

// Only builds the path; nothing is created on disk. Empty parts are skipped because appending one
// would leave a trailing separator.
std::string MiMeiCenter::GetTempPath(const std::vector<std::string>& names) {
  fs::path p = pathTemp_;
  for (const auto& n : names)
    if (!n.empty()) p /= n;
  return p.string();
}

// ---- creation ----

std::pair<MiMeiCenter::Created, pub::Error> MiMeiCenter::CreateMiMei(
    const std::string& author, const std::string& appType, const std::string& ext,
    const std::string& mark, uint8_t idType, uint64_t /*right: every new object gets the default*/,
    bool setMarkIndex) {
  // Held from the check for an existing record to the write, so two calls for the same id cannot
  // both find it free.
  std::lock_guard lk(lock_);
  auto id = mmpub::CreateMID(author, appType, ext, mark, idType);
  if (!id) return {{}, id.error()};
  // An automatic mark must give an unused id, so ids are drawn, with 1 ms between tries, until one
  // has no record. The check reads the database directly, not the cache.
  if (mark == "{{auto}}") {
    for (;;) {
      std::shared_ptr<MiMeiInfo> old;
      if (auto s = api::ObjHget(old, SysDB(), mmpub::kMMInfoKey, *id); !s) return {{}, s.error()};
      if (mmpub::IsEmptyInfo(old.get())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      id = mmpub::CreateMID(author, appType, ext, mark, idType);
      if (!id) return {{}, id.error()};
    }
  } else {
    auto old = ReadMiMeiInfo(*id);
    // Not found is the expected answer for a new object. Any other error stops here, since going
    // on could overwrite a record that merely failed to load.
    if (!old && !mmpub::ErrNoMiMei->Is(old.error())) {
      Log().Error("ReadMiMeiInfo %s", old.error().String());
      return {{}, old.error()};
    }
    if (old && !mmpub::IsEmptyInfo(old->get())) {
      // Copied because the record found is shared and const, while Created carries one of its own.
      auto copy = std::make_shared<MiMeiInfo>(**old);
      return {{*id, copy}, pub::Error(mmpub::ErrMiMeiExists->Format(*id))};
    }
  }
  auto info = std::make_shared<MiMeiInfo>();
  info->AppType = appType;
  info->Author = author;
  info->Ext = ext;
  info->Mark = mark;
  info->Create = LocalNow();
  info->Right = mmpub::kDefaultRights;
  // The record is written before the indexes, so an index entry made below already has a record to
  // point to.
  if (auto s = api::ObjHset(nullptr, SysDB(), mmpub::kMMInfoKey, *id, *info); !s)
    return {{}, s.error()};
  Log().Debug("CreateMiMei hset KeyHMMInfo %x", info->Right);
  // The creation time is the score, which keeps an author's objects ordered by age.
  if (auto s = api::ObjZadd(nullptr, SysDB(), "user2mm" + author, {{info->Create.Unix, *id}}); !s)
    return {{}, s.error()};
  if (setMarkIndex)
    if (auto s = info->SetMarkIndex(SysDB()); !s) return {{}, s.error()};
  (void)cache_->CachePut(*id, std::shared_ptr<const MiMeiInfo>(info), kLife30m);
  return {{*id, info}, pub::Error()};
}

Result<std::string> MiMeiCenter::MMCreate(const std::string& sid, const std::string& appType,
                                          const std::string& ext, const std::string& mark,
                                          uint8_t idType, uint64_t right) {
  Log().Info("MMCreate");
  auto ss = bus_->GetSessionStore(sid);
  if (!ss) {
    Log().Error("Create err:[%s]", ss.error().String());
    return pub::Fail(ss.error());
  }
  SessionUse use(*ss);
  std::string uid = TextOf(**ss, "userid");
  // The owner is taken from the session, not from the caller, so a session without a user cannot
  // create anything.
  if (uid.empty()) return pub::Fail(pub::ErrSidNotSafe);
  auto [c, err] = CreateMiMei(uid, appType, ext, mark, idType, right, false);
  // An existing object counts as success: a second call with the same type, extension and mark
  // returns the id of the first.
  if (err && !mmpub::ErrMiMeiExists->Is(err)) return pub::Fail(err);
  if (!c.id.empty()) {
    Log().Debug("set curmid %s", c.id);
    auto info = std::make_shared<MMInfo>();
    (void)InitMMInfo(uid, c.id, *info);
    (void)(*ss)->SetHandle("mminfo", info);
  }
  return c.id;
}

Result<std::shared_ptr<const MiMeiInfo>> MiMeiCenter::ReadMiMeiInfo(const std::string& mid) {
  if (mid.size() != 27) return pub::Fail(pub::Errorf("mid=%s", mid));
  // The loader can hand back only a value and a lifetime, so its error travels through this
  // variable. It stays empty when the cache answers without running the loader.
  pub::Error failed;
  std::any v = cache_->CacheGet(mid, [&]() -> std::pair<std::any, pub::cache::Duration> {
    Log().Debug("ReadMiMeiInfo mmpub.ReadMiMeiInfo");
    auto r = mmpub::ReadMiMeiInfoFromDb(mid, SysDB());
    if (!r) {
      failed = r.error();
      return {std::any(), kLife30m};
    }
    return {std::shared_ptr<const MiMeiInfo>(*r), kLife30m};
  });
  // The cast needs exactly this pointer type. CreateMiMei therefore casts to shared_ptr<const
  // MiMeiInfo> before CachePut; a shared_ptr<MiMeiInfo> would not be recognised here.
  if (auto* p = std::any_cast<std::shared_ptr<const MiMeiInfo>>(&v)) return *p;
  if (failed) return pub::Fail(failed);
  return pub::Fail(mmpub::ErrNoMiMei->Format(mid));
}

// Drops the entry under mmfs plus the id; the object record cached under the bare id stays.
Status MiMeiCenter::clearMiMeiCache(const std::string& mid) {
  if (mid.size() != 27) return pub::FailText("ClearMiMeiCache bad mid:" + mid);
  (void)cache_->Delete("mmfs" + mid);
  return {};
}

Result<std::vector<std::string>> MiMeiCenter::GetMarkByIndex(const std::string& author,
                                                             const std::string& appType,
                                                             const std::string& ext) {
  return mmpub::GetMarkByIndex(SysDB(), author, appType, ext);
}

// ---- opening ----

Result<std::string> MiMeiCenter::OpenMM(const std::string& uid, const std::string& mid,
                                        const std::string& ver) {
  Log().Info("MiMeiCenter.MFOpenByVer mid=%s, ver=%s", mid, ver);
  std::lock_guard lk(lock_);
  // The kind inside the id chooses the path: 1 is a file object, 2 a database. GetMid uses the
  // same numbers for its words file and db.
  uint8_t kind = pub::GetVerByID(mid);
  switch (kind) {
    case 1:
      return openByParam2(
          uid, mid, [&](const std::string& m) -> Result<std::shared_ptr<SessionFileDataer>> {
            Log().Debug("MFOpenByVer openByParam openByVer");
            auto op = getMFileOpener(m, ver);
            if (!op) return pub::Fail(op.error());
            if (ver.empty()) return pub::FailText("openByVer empty");
            // "cur" opens the working file for writing and creates it if needed; any other version
            // is opened read-only as fixed content. An empty version is refused above, although
            // getMFileOpener itself would treat it as current.
            bool cur = ver == "cur";
            return std::shared_ptr<SessionFileDataer>(std::make_shared<SessionData>(
                *op, cur ? (kORdWr | kOCreate) : kORdOnly, cur ? kFileTypeCur : kFileTypeMac));
          });
    case 2:
      return openMDB(uid, mid, ver);
    default:
      return pub::Fail(pub::Errorf("bad type %d", int64_t(kind)));
  }
}

Result<std::shared_ptr<mmpub::MiniFileOpener>> MiMeiCenter::getMFileOpener(const std::string& mid,
                                                                           const std::string& ver) {
  if (ver.empty() || ver == "cur")
    return std::shared_ptr<mmpub::MiniFileOpener>(
        std::make_shared<mmpub::FileStoreOpener>(midFileStore_, mid));
  return versionFileOpener(mid, ver);
}

Result<std::unique_ptr<pub::File>> MiMeiCenter::CreateMFile(const std::string& mid) {
  // With kOTrunc, an object that already has a current file loses that file's content.
  return OpenCurMFile(mid, kORdWr | kOCreate | kOTrunc, 0600);
}

Result<std::string> MiMeiCenter::openByParam2(const std::string& uid, const std::string& midIn,
                                              const MakeSessionFile& make) {
  std::string mid = midIn;
  if (!mid.empty()) {
    auto m = preProcessMid(mid);
    if (!m) {
      Log().Error("MFOpen err:[%s]", m.error().String());
      return pub::Fail(m.error());
    }
    // From here on the resolved id is used, so the alias mmroot and the id it stands for ask for
    // the same session.
    mid = *m;
  }
  auto info = std::make_shared<MMInfo>();
  if (auto s = InitMMInfo(uid, mid, *info); !s) return pub::Fail(s.error());
  std::string sid = bus_->SessionId(uid + mid);
  auto ss = bus_->GetSessionStore(sid);
  if (!ss) {
    Log().Error("MFOpen err:[%s]", ss.error().String());
    return pub::Fail(ss.error());
  }
  SessionUse use(*ss);
  // Made before anything is stored in the session, so a version that cannot be opened leaves the
  // session's values as they were.
  auto fd = make(mid);
  if (!fd) return pub::Fail(fd.error());
  (void)(*ss)->Set("userid", pv::Value(uid));
  (void)(*ss)->SetHandle("mminfo", info);
  (void)(*ss)->SetHandle("fileinfo", *fd);
  // Opens and closes the file once, so that it exists on disk by the time the session id is
  // returned, even if nothing is ever written.
  if ((*fd)->GetFlag() & kOCreate) {
    auto f = (*fd)->OpenFile((*fd)->GetFlag(), 0666);
    if (!f) return pub::Fail(f.error());
    if (auto s = (*f)->Close(); !s) return pub::Fail(s.error());
  }
  return sid;
}

// ---- session lookups ----

Result<std::shared_ptr<MMInfo>> MiMeiCenter::getMMInfoFromSession(const std::string& sid) {
  auto ss = bus_->GetSessionStore(sid);
  if (!ss) {
    Log().Error("ReadInfoFromSession err:[%s]", ss.error().String());
    return pub::Fail(ss.error());
  }
  SessionUse use(*ss);
  // The pointer may be null in a session that holds no object, so callers test it as well as the
  // result, as getUidFromMMSID does.
  return MMInfoOf(**ss);
}

Result<MiMeiCenter::DbSessionInfo> MiMeiCenter::getMDbInfoFromSession(const std::string& sid) {
  auto ss = bus_->GetSessionStore(sid);
  if (!ss) {
    Log().Error("ReadInfoFromSession err:[%s]", ss.error().String());
    return pub::Fail(ss.error());
  }
  SessionUse use(*ss);
  // All three values are read during one use of the session, which spares callers separate
  // lookups.
  DbSessionInfo out;
  out.info = MMInfoOf(**ss);
  out.dbID = TextOf(**ss, "dbID");
  out.ver = TextOf(**ss, "mmver");
  return out;
}

Result<std::string> MiMeiCenter::getUidFromMMSID(const std::string& sid) {
  // An empty session id gives an empty user, not an error, and so does a session without object
  // info; only a failed lookup is an error.
  if (sid.empty()) return std::string();
  auto info = getMMInfoFromSession(sid);
  if (!info) return pub::Fail(info.error());
  Log().Debug("getUidFromMMSID info=%v", *info ? (*info)->UId : std::string("<nil>"));
  return *info ? (*info)->UId : std::string();
}

// ---- package level ----

Result<pv::Value> GetMid(const std::string& uid, const std::vector<pv::Value>& args) {
  if (args.empty()) return pub::Fail(pub::ErrArgsCount->Format(int64_t(0)));
  auto text = [&](size_t i) -> std::string {
    // An argument that cannot be read as text is formatted with %v instead of being refused.
    auto t = args[i].ToText();
    return t ? *t : pub::Sprintf("%v", args[i]);
  };
  // Each argument is read where it stands: data, application type, name, kind.
  std::string appType = text(0), ext, mark;
  // Stays 0 when the fourth argument is missing or is an unknown word, and CreateMID receives that
  // 0. For example, the fourth argument "db" gives 2, which OpenMM later sends to openMDB.
  uint8_t idType = 0;
  if (args.size() >= 2) ext = text(1);
  if (args.size() >= 3) mark = text(2);
  if (args.size() >= 4) {
    std::string kind = text(3);
    if (kind == "db")
      idType = 2;
    else if (kind == "file")
      idType = 1;
    else if (kind == "tree")
      return pub::Fail(pub::ErrToBeContinued);
  }
  auto id = mmpub::CreateMID(uid, appType, ext, mark, idType);
  if (!id) return pub::Fail(id.error());
  return pv::Value(*id);
}

std::pair<std::vector<api::FileInfo>, pub::Error> Readdir(SessionFileDataer& fd, int count) {
  std::vector<api::FileInfo> out;
  auto f = fd.OpenFile(kORdOnly, 0400);
  if (!f) return {out, f.error()};
  // The outcome is checked only after the file is closed, so a failed listing does not leave it
  // open.
  auto list = (*f)->Readdir(count);
  (void)(*f)->Close();
  if (!list) return {out, list.error()};
  for (const auto& st : *list) {
    // An entry that cannot be converted is left out without an error, so the result can be shorter
    // than the directory listing.
    auto fi = mmpub::FileInfoOS2Api(Result<pub::FileStat>(st));
    if (fi) out.push_back(**fi);
  }
  return {out, pub::Error()};
}

}  // namespace tavmira::mimei

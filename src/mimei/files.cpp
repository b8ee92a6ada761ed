// File sessions: opening one file of an object for one user (a path in the WebDAV root or a
// tree, a content file, a temporary upload), the reading and writing calls on it, and closing.
//
// A session holds "userid", "mminfo" (rights fixed at open) and "fileinfo"; every call opens
// the session's file anew and closes it before it returns. Session ids are bearer secrets:
// logs show their first 6 characters only.
#include <algorithm>
#include <functional>

#include "api/adapters.h"
#include "mimei/internal.h"
#include "mimei/mimei.h"
#include "mimei/mmfs/mmfs.h"
#include "pub/format.h"
#include "pub/id.h"
#include "pub/json.h"
#include "pub/tools.h"

namespace tavmira::mimei {

namespace {
constexpr int64_t kMaxRead = int64_t(64) << 20;

std::string Short(std::string_view sid) { return std::string(sid.substr(0, 6)); }

// Closes an open file on every way out.
struct Closing {
  pub::File* f;
  ~Closing() {
    if (f) (void)f->Close();
  }
};

// A path inside a file system (a tree or a host directory) as a session's file; every use
// resolves it anew, so it follows mount points and setting files. A lookup that ends in
// another object's file system needs the user's own rights there, as WebDAV asks them; the
// session's own object is covered by the rights fixed at open.
class FSFileOpener final : public mmpub::MiniFileOpener {
 public:
  using RightOf = std::function<Result<uint8_t>(const std::string& mid)>;
  FSFileOpener(std::shared_ptr<mmfs::FS> fs, mmfs::FSIniter* initer, std::string name,
               std::string own, RightOf right)
      : fs_(std::move(fs)),
        initer_(initer),
        name_(std::move(name)),
        own_(std::move(own)),
        right_(std::move(right)) {}

  std::string GetFileNameOrID() const override { return name_; }
  std::string GetPath(std::string_view n) const override { return fs_->GetPath(std::string(n)); }
  Result<std::unique_ptr<pub::File>> OpenFile(int flags, unsigned perm) override {
    auto r = find("open", flags != kORdOnly);
    if (!r) return pub::Fail(r.error());
    return r->FS->OpenFileForFind(r->FullName, r->Left, flags, perm);
  }
  Status RemoveAll() override {
    auto r = find("RemoveAll", true);
    if (!r) return pub::Fail(r.error());
    if (r->NotFind()) return pub::Fail(mmfs::NotExistErr("RemoveAll", name_));
    return r->FS->RemoveAll(r->FullName);
  }
  Result<pub::FileStat> Stat() override {
    auto r = find("Stat", false);
    if (!r) return pub::Fail(r.error());
    if (r->NotFind()) return pub::Fail(mmfs::NotExistErr("Stat", name_));
    return r->FS->Stat(r->FullName);
  }

 private:
  Result<mmfs::FSResult> find(std::string_view op, bool write) {
    auto r = fs_->FindNode(*initer_, name_);
    if (!r) return pub::Fail(r.error());
    if (!r->FS) return pub::Fail(mmfs::NotExistErr(op, name_));
    std::string id = r->FS->GetFSID();
    if (id == own_) return r;
    auto right = right_(id);
    if (!right) return pub::Fail(right.error());
    if (*right & (write ? mmpub::kRightWrite : mmpub::kRightRead)) return r;
    Log().Error("FSFileOpener %s %s: no right %x on %s", std::string(op), name_, int64_t(*right),
                id);
    return pub::Fail(pub::ErrPermissionDenied);
  }

  std::shared_ptr<mmfs::FS> fs_;
  mmfs::FSIniter* initer_;
  std::string name_;
  std::string own_;
  RightOf right_;
};

// "/a//b/../c" or "\a\b" as the rooted backslash path "a\c", never above the root.
std::string CleanSessionPath(std::string_view p) {
  std::string s(p);
  for (auto& c : s)
    if (c == '\\') c = '/';
  std::string clean = mmfs::FromSlash(mmfs::SlashClean(s));
  return clean.substr(clean.find_first_not_of('\\') == std::string::npos
                          ? clean.size()
                          : clean.find_first_not_of('\\'));
}

// The position of a signed offset: p < 0 is size + p + 1 (-1 the end).
Result<int64_t> SeekSigned(pub::File& f, int64_t p) {
  if (p >= 0) return f.Seek(p, 0);
  return f.Seek(p + 1, 2);
}
}  // namespace

Result<pv::Bytes> getDataByFP(pub::File& f, int64_t start, int64_t count) {
  if (count < 1) {
    if (start < 0) {
      count = -start - 1;
    } else {
      auto size = f.Seek(0, 2);
      if (!size) return pub::Fail(size.error());
      count = *size - start;
    }
  }
  if (count <= 0) return pv::Bytes{};  // a start at or past the end
  if (count > kMaxRead)
    return pub::Fail(pub::Errorf("read of %d bytes is over the limit of %d", count, kMaxRead));
  auto pos = SeekSigned(f, start);
  if (!pos) return pub::Fail(pos.error());
  Log().Debug("getDataByFP count=%d", count);
  pv::Bytes buf(static_cast<size_t>(count));
  size_t got = 0;
  while (got < buf.size()) {
    auto r = f.Read(std::span<uint8_t>(buf).subspan(got));
    got += r.n;
    if (r.err == pub::ErrEOF) break;
    if (r.err) {
      buf.resize(got);
      return pub::Fail(r.err);
    }
    if (r.n == 0) break;
  }
  buf.resize(got);
  Log().Debug("getDataByFP read=%d", int64_t(got));
  return buf;
}

// ---- opening ----

Result<std::string> MiMeiCenter::MFOpenByPath(const std::string& uid, const std::string& mid,
                                              const std::string& path, int64_t flags) {
  Log().Info("MiMeiCenter.MFOpenByPath mid=%s, filename=%s", mid, path);
  std::string name = CleanSessionPath(path);
  // The open itself creates or truncates the file: that needs the write bit.
  if (flags & (kOCreate | kOTrunc)) {
    auto m = preProcessMid(mid);
    if (!m) return pub::Fail(m.error());
    if (auto s = checkUserMMRight(uid, *m, mmpub::kRightWrite); !s) return pub::Fail(s.error());
  }
  return openByParam2(uid, mid,
                      [&](const std::string& m) -> Result<std::shared_ptr<SessionFileDataer>> {
                        std::shared_ptr<mmfs::FS> fs;
                        int type = kFileTypeOSFS;
                        auto root = mmfs_->RootInfo();
                        if (root && m == root->GetFSID()) {
                          fs = root;
                        } else {
                          uint8_t kind = pub::GetVerByID(m);
                          if (kind != 1)
                            return pub::Fail(pub::Errorf("bad type %v id=%s", int64_t(kind), m));
                          auto t = mmfs_->LoadMTreeFSByID(m);
                          if (!t) return pub::Fail(t.error());
                          fs = *t;
                          type = kFileTypeMac;
                        }
                        auto op = std::make_shared<FSFileOpener>(
                            fs, mmfs_.get(), name, fs->GetFSID(),
                            [this, uid](const std::string& id) { return ReadMiMeiRight(uid, id); });
                        return std::shared_ptr<SessionFileDataer>(
                            std::make_shared<SessionData>(op, int(flags), type));
                      });
}

Result<std::string> MiMeiCenter::MFOpenMacFile(const std::string& uid, const std::string& mid,
                                               const std::string& fileid) {
  Log().Info("MiMeiCenter.MFOpenMacFile mid=%s, fileid=%s", mid, fileid);
  return openByParam2(
      uid, mid, [&](const std::string& m) -> Result<std::shared_ptr<SessionFileDataer>> {
        // Only content the object refers to: by itself, or by one of its versions (its id
        // followed by the version's number).
        if (!mmpub::IsMID(fileid) || m.empty()) return pub::Fail(pub::ErrPermissionDenied);
        auto refs = api::GoSmembers(SysDB(), "byref" + fileid);
        if (!refs) return pub::Fail(refs.error());
        bool referred = std::any_of(refs->begin(), refs->end(), [&](const std::string& r) {
          return r == m ||
                 (r.size() > m.size() && r.starts_with(m) && pub::IsNum(r.substr(m.size())));
        });
        if (!referred) return pub::Fail(pub::ErrPermissionDenied);
        auto op = std::make_shared<mmpub::FileStoreOpener>(macFileStore_, fileid);
        return std::shared_ptr<SessionFileDataer>(
            std::make_shared<SessionData>(op, kORdOnly, kFileTypeMac));
      });
}

Result<std::string> MiMeiCenter::MFOpenTempFile(const std::string& uid) {
  Log().Debug("MFOpenTempFile uid=%s", uid);
  return openByParam2(
      uid, "", [&](const std::string&) -> Result<std::shared_ptr<SessionFileDataer>> {
        auto store = std::make_shared<mmfs::TempFileStore>();
        if (auto s = store->SetPath(GetTempPath({})); !s) return pub::Fail(s.error());
        std::string name = store->GetRandTempFileName();
        Log().Debug("MFOpenTempFile filename=%s", name);
        auto op = std::make_shared<mmpub::FileStoreOpener>(store, name);
        return std::shared_ptr<SessionFileDataer>(
            std::make_shared<SessionData>(op, kORdWr | kOCreate | kOAppend, kFileTypeTemp));
      });
}

// ---- checking a call ----

Result<MiMeiCenter::FileSession> MiMeiCenter::GetMFileInfoFromSession(const std::string& sid) {
  auto ss = bus_->GetSessionStore(sid);
  if (!ss) {
    Log().Error("ReadInfoFromSession err:[%s]", ss.error().String());
    return pub::Fail(ss.error());
  }
  SessionUse use(*ss);
  return FileSession{MMInfoOf(**ss), FileDataOf(**ss)};
}

Result<std::shared_ptr<SessionFileDataer>> MiMeiCenter::getFileDataerAndCheck(
    const std::string& sid, bool write) {
  auto fs = GetMFileInfoFromSession(sid);
  if (!fs) return pub::Fail(fs.error());
  if (!fs->info || !fs->file) {
    Log().Debug("MiMeiCenter.getFileDataerAndCheck info==nil fsid=%s", Short(sid));
    return pub::Fail(pub::ErrPermissionDenied);
  }
  if (!fs->info->CheckRWRight(write)) {
    Log().Error("getFileDataerAndCheck fsid=%s CheckRWRight false r=%x", Short(sid),
                int64_t(fs->info->Right));
    return pub::Fail(pub::ErrPermissionDenied);
  }
  if (write && (fs->file->GetFlag() & 3) == kORdOnly) return pub::Fail(pub::ErrPermissionDenied);
  return fs->file;
}

void MiMeiCenter::SetSessionData(const std::string& sid, std::shared_ptr<SessionFileDataer> data) {
  auto ss = bus_->GetSessionStore(sid);
  if (!ss) return;
  SessionUse use(*ss);
  (void)(*ss)->SetHandle("fileinfo", std::move(data));
}

// ---- the calls on a session ----

Status MiMeiCenter::MFSetObject(const std::string& sid, const pv::Value& v) {
  auto fd = getFileDataerAndCheck(sid, true);
  if (!fd) return pub::Fail(fd.error());
  (*fd)->SetModify();
  auto text = pub::ToJson(v);
  if (!text) return pub::Fail(text.error());
  text->push_back('\n');
  auto f = (*fd)->OpenFile(kORdWr | kOCreate | kOTrunc, 0600);
  if (!f) return pub::Fail(f.error());
  Closing c{f->get()};
  auto w = (*f)->Write({reinterpret_cast<const uint8_t*>(text->data()), text->size()});
  if (w.err) return pub::Fail(w.err);
  c.f = nullptr;
  return (*f)->Close();
}

Status MiMeiCenter::MFGetObject(const std::string& sid, pv::Value& v) {
  auto fd = getFileDataerAndCheck(sid, false);
  if (!fd) return pub::Fail(fd.error());
  auto f = (*fd)->OpenFile(kORdOnly, 0);
  if (!f) {
    if (mmfs::IsNotExistErr(f.error())) return {};
    return pub::Fail(f.error());
  }
  Closing c{f->get()};
  auto data = getDataByFP(**f, 0, 0);
  if (!data) return pub::Fail(data.error());
  auto val =
      pub::ParseJson(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!val) return pub::Fail(val.error());
  v = std::move(*val);
  return {};
}

Result<int64_t> MiMeiCenter::MFSetData(const std::string& sid, std::span<const uint8_t> data,
                                       int64_t pos) {
  auto fd = getFileDataerAndCheck(sid, true);
  if (!fd) {
    Log().Error("MFSetData getInfoAndCheck err=%s", fd.error().String());
    return pub::Fail(fd.error());
  }
  (*fd)->SetModify();
  auto f = (*fd)->OpenFile(kORdWr | kOCreate, 0600);
  if (!f) {
    Log().Error("MFSetData OpenFile err=%s", f.error().String());
    return pub::Fail(f.error());
  }
  Closing c{f->get()};
  // A position before the start writes nothing.
  if (auto p = SeekSigned(**f, pos); !p) return pub::Fail(p.error());
  auto w = (*f)->Write(data);
  if (w.err) return pub::Fail(w.err);
  c.f = nullptr;
  if (auto s = (*f)->Close(); !s) return pub::Fail(s.error());
  return int64_t(w.n);
}

Result<pv::Bytes> MiMeiCenter::MFGetData(const std::string& sid, int64_t start, int64_t count) {
  Log().Debug("MFGetData fsid=%s, start=%d, count=%d", Short(sid), start, count);
  auto fd = getFileDataerAndCheck(sid, false);
  if (!fd) return pub::Fail(fd.error());
  auto f = (*fd)->OpenFile(kORdOnly, 0);
  if (!f) return pub::Fail(f.error());
  Closing c{f->get()};
  return getDataByFP(**f, start, count);
}

Status MiMeiCenter::MFTruncate(const std::string& sid, int64_t size) {
  auto fd = getFileDataerAndCheck(sid, true);
  if (!fd) return pub::Fail(fd.error());
  auto f = (*fd)->OpenFile(kOWrOnly | kOCreate, 0666);
  if (!f) return pub::Fail(f.error());
  Closing c{f->get()};
  (*fd)->SetModify();
  if (auto s = (*f)->Truncate(size); !s) return s;
  c.f = nullptr;
  return (*f)->Close();
}

Result<int64_t> MiMeiCenter::MFGetSize(const std::string& sid) {
  auto fd = getFileDataerAndCheck(sid, false);
  if (!fd) return pub::Fail(fd.error());
  auto st = (*fd)->Stat();
  if (!st) return pub::Fail(st.error());
  return st->Size;
}

Result<std::shared_ptr<api::FileInfo>> MiMeiCenter::MFStat(const std::string& sid) {
  auto fd = getFileDataerAndCheck(sid, false);
  if (!fd) return pub::Fail(fd.error());
  return mmpub::FileInfoOS2Api((*fd)->Stat());
}

Result<std::string> MiMeiCenter::MFGetMimeType(const std::string& sid) {
  auto data = MFGetData(sid, 0, 512);
  if (!data) return pub::Fail(data.error());
  return DetectContentType(*data);
}

Result<std::string> MiMeiCenter::MFTemp2MacFile(const std::string& sid,
                                                const std::string& referrer) {
  Log().Debug("Temp2MacFile");
  auto fs = GetMFileInfoFromSession(sid);
  if (!fs) return pub::Fail(fs.error());
  auto fd = getFileDataerAndCheck(sid, true);
  if (!fd) return pub::Fail(fd.error());
  // The referrer gains a reference: the user must be able to write it.
  if (!referrer.empty())
    if (auto s = checkUserMMRight(fs->info->UId, referrer, mmpub::kRightWrite); !s)
      return pub::Fail(s.error());
  (*fd)->SetModify();
  std::string id;
  {
    auto f = (*fd)->OpenFile(kORdOnly, 0);
    if (!f) return pub::Fail(f.error());
    Closing c{f->get()};
    auto r = Stream2MacFileStore(referrer, **f);
    if (!r) return pub::Fail(r.error());
    id = *r;
  }
  if (auto s = (*fd)->RemoveAll(); !s) Log().Error("Temp2MacFile RemoveAll %s", s.error().String());
  SetSessionData(sid, std::make_shared<SessionData>(
                          std::make_shared<mmpub::FileStoreOpener>(macFileStore_, id), kORdOnly,
                          kFileTypeMac));
  return id;
}

Status MiMeiCenter::MFCopy(const std::string& sid, const std::string& dst, const std::string& src,
                           const std::string& ver) {
  auto fs = GetMFileInfoFromSession(sid);
  if (!fs) return pub::Fail(fs.error());
  if (!fs->info || !fs->info->CheckRWRight(true)) return pub::FailText("Forbidden operation!");
  for (const auto* m : {&dst, &src})
    if (pub::GetVerByID(*m) != 1)
      return pub::Fail(pub::Errorf("the type of mid[%s] is not mimei file", *m));
  // The session's byte says nothing of these two objects: ask the user's own rights.
  if (auto s = checkUserMMRight(fs->info->UId, dst, mmpub::kRightWrite); !s) return s;
  if (auto s = checkUserMMRight(fs->info->UId, src, mmpub::kRightRead); !s) return s;
  auto op = getMFileOpener(src, ver);
  if (!op) return pub::Fail(op.error());
  auto in = (*op)->OpenFile(kORdOnly, 0);
  if (!in) return pub::Fail(in.error());
  Closing ci{in->get()};
  // A loaded tree of dst would write its old root back at its next save: it reloads instead.
  return mmfs_->RewriteTreeFile(dst, [&]() -> Status {
    auto out = CreateMFile(dst);
    if (!out) return pub::Fail(out.error());
    {
      Closing co{out->get()};
      std::vector<uint8_t> buf(32768);
      for (;;) {
        auto r = (*in)->Read(buf);
        if (r.n) {
          auto w = (*out)->Write({buf.data(), r.n});
          if (w.err) return pub::Fail(w.err);  // the old current file stays
        }
        if (r.err == pub::ErrEOF || (!r.err && r.n == 0)) break;
        if (r.err) return pub::Fail(r.err);
      }
      co.f = nullptr;
      if (auto s = (*out)->Close(); !s) return s;
    }
    (void)clearMiMeiCache(dst);
    return {};
  });
}

bool MiMeiCenter::MFIsExist(const std::string& id) {
  if (!mmpub::IsMID(id)) return false;
  auto f = macFileStore_->OpenFile(id, kORdOnly, 0);
  if (!f) return false;
  (void)(*f)->Close();
  return true;
}

Result<pv::Bytes> MiMeiCenter::GetMacFileData(const std::string& id, int64_t start, int64_t count) {
  auto f = OpenFileByMac(id);
  if (!f) {
    Log().Error("GetMacFileData %s", f.error().String());
    return pub::Fail(f.error());
  }
  Closing c{f->get()};
  return getDataByFP(**f, start, count);
}

Result<pv::Value> MiMeiCenter::GetMFileVar(const std::string& uid,
                                           const std::vector<std::string>& args) {
  if (args.size() < 2) return pub::Fail(pub::ErrArgsCount->Format(int64_t(args.size())));
  if (uid.size() != 27) return pub::Fail(pub::Errorf("len(%s) != pub.LenShortKey", uid));
  auto mid = preProcessMid(args[0]);
  if (!mid) return pub::Fail(mid.error());
  std::string ver = args[1];
  if (ver.empty()) {
    Log().Warn("ver is empty, change to FD_CurVer");
    ver = "cur";
  }
  auto fsid = OpenMM(uid, *mid, ver);
  if (!fsid) return pub::Fail(fsid.error());
  // Other nodes load a tree of this node from its current file: a change still waiting for
  // its quiet period (a tree just mounted has no stored root at all) is written first, so
  // that they get the tree this node serves.
  if (ver == "cur" && pub::GetVerByID(*mid) == 1)
    if (auto t = mmfs_->GetMTreeFSFromCache(*mid)) (void)t->pollSave(true);
  auto data = MFGetData(*fsid, 0, 0);
  (void)MFClose(*fsid);
  if (!data) return pub::Fail(data.error());
  return pv::Value(std::move(*data));
}

// ---- closing ----

Status MiMeiCenter::MFClose(const std::string& sid) {
  auto fs = GetMFileInfoFromSession(sid);
  if (!fs) return pub::Fail(fs.error());
  if (!fs->info || !fs->file) return pub::Fail(pub::ErrPermissionDenied);
  Status reloaded;
  // A temporary file has no object whose time or tree could change.
  if (fs->file->IsModify() && !fs->info->MId.empty()) {
    const std::string& mid = fs->info->MId;
    auto written = [&]() -> Status {
      (void)updateMMUpdateTime(mid);
      Log().Debug("clearMiMeiCache %s ", mid);
      if (auto s = clearMiMeiCache(mid); !s)
        Log().Error("clearMiMeiCache err=%s", s.error().String());
      return {};
    };
    // The session wrote a tree object's current file in place: a loaded tree takes the
    // written root, or its pending save would put its old root back.
    if (fs->file->GetFileType() == kFileTypeCur && pub::GetVerByID(mid) == 1)
      reloaded = mmfs_->RewriteTreeFile(mid, written);
    else
      (void)written();
  }
  if (fs->file->GetFileType() == kFileTypeTemp) {
    Log().Debug("clearTempFile");
    if (auto s = fs->file->RemoveAll(); !s) Log().Error("RemoveAll err=%s", s.error().String());
  }
  auto removed = bus_->RemoveSession(sid);
  if (!reloaded) return reloaded;  // the session is closed all the same
  return removed;
}

}  // namespace tavmira::mimei

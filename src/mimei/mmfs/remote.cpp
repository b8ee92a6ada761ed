// File systems of other nodes: choosing and caching them, their host directories, the hosts
// of their trees and their open files, each operation one call of the other node's web API.
#include "mimei/mmfs/remote.h"

#include <algorithm>
#include <filesystem>

#include "api/remote.h"
#include "log/log.h"
#include "mimei/mmpub/mmpub.h"
#include "pub/id.h"

namespace tavmira::mimei::mmfs {

// Reaches file systems of other nodes through their web API. LoadRemoteFS picks a host directory
// or a tree by the version of the id; both are cached per node and id and work through a runner
// that hands each piece of work a handle on the node. Inside the work a method takes the stub from
// the handle, checks that the call is offered, makes it and carries the answer out through a
// captured variable. RFile differs: it keeps the handle and the id of a file opened on the other
// node, calls the stub directly and has to be closed.
log::Logger& Log();

namespace {
// The largest piece one read asks of another node; a longer buffer is filled in part.
constexpr size_t kMaxRemoteRead = size_t(32) << 20;
constexpr size_t kUploadPiece = 32768;

using Stub = api::WebApiStub;

// The pointer belongs to the handle, which has to stay alive while it is used.
Result<Stub*> StubOf(const std::shared_ptr<api::WebApiHandler>& h) {
  if (!h || !h->WebApiStub) return pub::FailText("the node's handle is disconnected");
  return h->WebApiStub.get();
}

// Tests that a call of the stub is set before it is used, so that its absence becomes an error
// naming the call.
template <class F>
Status Need(const F& f, const char* name) {
  if (!f) return pub::FailText(std::string(name) + " is not available");
  return {};
}

// One call of the other node's file stub under its session: the answer, or the error.
template <class Out, class Run, class Pick, class... A>
Result<Out> CallOn(const Run& run, const char* name, Pick pick, const A&... a) {
  // Filled by the work through a reference, and returned only after run has reported success.
  Out out{};
  auto st = run([&](const RemoteNode& n) -> Status {
    auto stub = StubOf(n.WebApiHandler);
    if (!stub) return pub::Fail(stub.error());
    // pick selects one member of the stub and has to return it by reference, which is why the
    // lambdas passed in spell out auto& as their result.
    auto& f = pick(**stub);
    if (auto s = Need(f, name); !s) return s;
    auto r = f(n.WebApiHandler->Sid, a...);
    if (!r) return pub::Fail(r.error());
    out = std::move(*r);
    return {};
  });
  if (!st) return pub::Fail(st.error());
  return out;
}

// The directory bit is set from FIsDir, so it is right even if FMode arrives without it.
FileStat FromInfo(const api::FileInfo& fi) {
  FileStat st;
  st.Name = fi.FName;
  st.Size = fi.FSize;
  st.Mode = fi.FMode;
  if (fi.FIsDir) st.Mode |= FileStat::ModeDir;
  st.ModTime = fi.FModTime;
  return st;
}

// Puts together what a lookup has split: docs and a.txt give docs\a.txt. An empty part adds no
// separator, so a name found in full keeps its form.
std::string JoinBack(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '\\') return a + b;
  return a + "\\" + b;
}

// The end of file may arrive from the other node as mere text, which Is need not match.
bool IsEOFText(const Error& e) { return e && (e.Is(pub::ErrEOF) || e.String() == "EOF"); }
}  // namespace

// ---- choosing the file system ----

FuncRunNodeWork MMFSMangaer::NodeRunner(const std::string& node) {
  return [this, node](const NodeWork& w) { return bus_->RunNodeScript(node, w); };
}

Result<FSPtr> MMFSMangaer::LoadRemoteFS(const std::string& node, const std::string& midIn) {
  std::string mid = midIn;
  if (mid.empty() || mid == "myhome") {
    auto id = mmpub::CreateMID(node, "", "osfs", "webdav", 0);
    mid = id ? *id : std::string();
  }
  switch (pub::GetVerByID(mid)) {
    case 0:
    case 255:
      return LoadRemoteOSFS(node, mid);
    case 1: {
      auto t = LoadRemoteMTreeFS(node, mid);
      if (!t) return pub::Fail(t.error());
      return FSPtr(*t);
    }
    default:
      return pub::Fail(pub::Errorf("LoadRemoteFS: %s is no file system", mid));
  }
}

Result<FSPtr> MMFSMangaer::LoadRemoteOSFS(const std::string& node, const std::string& mid) {
  if (node.size() != 27) return pub::Fail(Error::New("LoadRemoteOSFS:" + node));
  // Keyed by node as well: the same id on two nodes names two directories.
  std::string key = "mmosfs" + node + mid;
  std::any v = bus_->CacheGet(key);
  // any_cast matches the exact type only, so the value has to be stored as FSPtr; a
  // shared_ptr<RFS> would not be found again.
  if (auto p = std::any_cast<FSPtr>(&v); p && *p) return *p;
  FSPtr fs;
  auto run = NodeRunner(node);
  // The handle is used only to learn the user id. Nothing is asked about the directory, so an id
  // unknown to the node shows up at first use.
  auto st = run([&](const RemoteNode& n) -> Status {
    std::string uid = n.WebApiHandler ? n.WebApiHandler->Uid : std::string();
    fs = std::make_shared<RFS>(RHandle{run, uid, mid});
    return {};
  });
  if (!st) return pub::Fail(st.error());
  if (!fs) return pub::FailText("LoadRemoteOSFS: no handle on " + node);
  Log().Debug("setOSFS2Cache id=%s", fs->GetFSID());
  (void)bus_->CachePut(key, fs, kCacheLife);
  return fs;
}

// Fetches the stored text of the tree, gives the tree a host that carries its file calls to the
// same node, and parses the text into the root. It is cached only after all this has worked, so a
// failed load is tried afresh next time.
Result<TreePtr> MMFSMangaer::LoadRemoteMTreeFS(const std::string& node, const std::string& treeID) {
  if (node.size() != 27)
    return pub::Fail(Error::New("MMFSMangaer.LoadRemoteMTreeFS nodeid:" + node));
  if (treeID.size() != 27) return pub::FailText("bad mmfsid");
  // Keyed by node as well, apart from this node's trees ("mmfs" + id).
  std::string key = "mmrfs" + node + treeID;
  std::any v = bus_->CacheGet(key);
  if (auto p = std::any_cast<TreePtr>(&v); p && *p) return *p;

  Log().Debug("initRemoteMTreeFS mmfsid=%s", treeID);
  auto run = NodeRunner(node);
  std::string text, owner, uid;
  auto st = run([&](const RemoteNode& n) -> Status {
    auto stub = StubOf(n.WebApiHandler);
    if (!stub) return pub::Fail(stub.error());
    auto& get = (*stub)->VarActStub.GetVar;
    if (auto s = Need(get, "GetVar"); !s) return s;
    auto val = get(n.WebApiHandler->Sid, "mfile", {treeID, "cur"});
    if (!val) {
      Log().Error("initRemoteMTreeFS mmfsid=%s err=%s", treeID, val.error().String());
      return pub::Fail(val.error());
    }
    Log().Debug("initRemoteMTreeFS mmfsid=%s getfile ok", treeID);
    // Cleared so that a repeated run of the work would start empty. A value that is neither bytes
    // nor text leaves it empty, which is refused below as an empty tree.
    text.clear();
    if (val->kind() == platform::value::Kind::Bytes || val->kind() == platform::value::Kind::Text)
      if (auto b = val->ToBytes()) text.assign(b->begin(), b->end());
    owner = n.OwnerId;
    uid = n.WebApiHandler->Uid;
    return {};
  });
  if (!st) return pub::Fail(st.error());
  if (owner.size() != 27) return pub::FailText("initRemoteMTreeFS: bad node id " + owner);
  if (uid.size() != 27) return pub::Fail(Error::New("rfs.Uid:" + uid));

  std::shared_ptr<RFiles> host;
  {
    std::lock_guard lk(remoteMu_);
    // The tree gets a bare pointer to its host, so this map keeps the host alive. An existing
    // entry is reused, not replaced, which keeps the pointers of earlier trees valid. Both ids are
    // 27 characters long, so the joined key is unambiguous.
    auto& h = remoteHosts_[node + treeID];
    if (!h) h = std::make_shared<RFiles>(this, node, RHandle{run, uid, treeID});
    host = h;
  }
  auto tree = std::make_shared<MTreeFS>(host.get(), treeID, owner);
  {
    std::lock_guard lk(tree->Lock());
    Status rs = text.empty() ? pub::FailText("empty tree") : ReadStoredTree(text, *tree->Root());
    if (!rs) {
      Log().Error("initRemoteMTreeFS ReadObjFromByteArray %s", rs.error().String());
      return pub::Fail(rs.error());
    }
  }
  Log().Debug("initRemoteMTreeFS  treeid=%s", treeID);
  std::error_code ec;
  std::filesystem::create_directories(GetTempPath({treeID}), ec);
  (void)bus_->CachePut(key, tree, kCacheLife);
  return tree;
}

// ---- host directories of other nodes ----

Result<FSResult> RFS::FindNode(FSIniter& initer, const std::string& name) {
  std::shared_ptr<api::FindResult> ans;
  std::string owner;
  auto st = h_.doWork([&](const RemoteNode& n) -> Status {
    if (!n.WebApiHandler || n.WebApiHandler->Uid.size() != 27)
      return pub::Fail(Error::New("rfs.Uid:" + (n.WebApiHandler ? n.WebApiHandler->Uid : "")));
    auto stub = StubOf(n.WebApiHandler);
    if (!stub) return pub::Fail(stub.error());
    auto& find = (*stub)->MiMeiStub.MFileStub.MFFind;
    if (auto s = Need(find, "MFFind"); !s) return s;
    auto r = find(n.WebApiHandler->Sid, h_.fsid, ToSlash(name));
    if (!r) {
      Log().Error("RFS.FindNode MFOSFSFind result=%v, %v", "<nil>", r.error().String());
      return pub::Fail(r.error());
    }
    ans = *r;
    owner = n.OwnerId;
    return {};
  });
  if (!st) return pub::Fail(st.error());
  if (!ans) return pub::FailText("RFS.FindNode: the node answered nothing");
  if (ans->FSID.size() != 27) return pub::FailText("RFS.FindNode: bad file system id " + ans->FSID);
  FSResult r;
  r.FullName = FromSlash(ans->FullName);
  r.Left = FromSlash(ans->Left);
  // The lookup continues on the node that answered, not on this one.
  auto fs = initer.LoadRemoteFS(owner, ans->FSID);
  if (!fs) return pub::Fail(fs.error());
  r.FS = *fs;
  return r;
}

// The found part and the missing rest go out joined, as the call takes a single path.
Status RFS::Mkdir(const std::string& full, const std::string& left, uint32_t perm) {
  return h_.doWork([&](const RemoteNode& n) -> Status {
    auto stub = StubOf(n.WebApiHandler);
    if (!stub) return pub::Fail(stub.error());
    auto& f = (*stub)->MiMeiStub.OSFileStub.MFOSFSMkDir;
    if (auto s = Need(f, "MFOSFSMkDir"); !s) return s;
    return f(n.WebApiHandler->Sid, h_.fsid, ToSlash(JoinBack(full, left)), perm);
  });
}

Status RFS::RemoveAll(const std::string& name) {
  return h_.doWork([&](const RemoteNode& n) -> Status {
    auto stub = StubOf(n.WebApiHandler);
    if (!stub) return pub::Fail(stub.error());
    auto& f = (*stub)->MiMeiStub.OSFileStub.MFOSFSRemoveAll;
    if (auto s = Need(f, "MFOSFSRemoveAll"); !s) return s;
    return f(n.WebApiHandler->Sid, h_.fsid, ToSlash(name));
  });
}

Result<FileStat> RFS::Stat(const std::string& name) {
  FileStat out;
  auto st = h_.doWork([&](const RemoteNode& n) -> Status {
    auto stub = StubOf(n.WebApiHandler);
    if (!stub) return pub::Fail(stub.error());
    auto& f = (*stub)->MiMeiStub.OSFileStub.MFOSFSStat;
    if (auto s = Need(f, "MFOSFSStat"); !s) return s;
    auto r = f(n.WebApiHandler->Sid, h_.fsid, ToSlash(name));
    if (!r) return pub::Fail(r.error());
    // A successful answer may still hold a null pointer, which must not reach the dereference
    // below.
    if (!*r) return pub::FailText("MFOSFSStat: the node answered nothing");
    out = FromInfo(**r);
    return {};
  });
  if (!st) return pub::Fail(st.error());
  return out;
}

Status RFS::Rename(const std::string& oldFull, const std::string& newFull,
                   const std::string& newLeft) {
  return h_.doWork([&](const RemoteNode& n) -> Status {
    auto stub = StubOf(n.WebApiHandler);
    if (!stub) return pub::Fail(stub.error());
    auto& f = (*stub)->MiMeiStub.OSFileStub.MFOSFSRename;
    if (auto s = Need(f, "MFOSFSRename"); !s) return s;
    return f(n.WebApiHandler->Sid, h_.fsid, ToSlash(oldFull), ToSlash(newFull), newLeft);
  });
}

Result<std::unique_ptr<pub::File>> RFS::OpenFileForFind(const std::string& full,
                                                        const std::string& left, int flags,
                                                        uint32_t perm) {
  return h_.OpenOSFile(JoinBack(full, left), flags, perm);
}

// The unnamed last argument, the permission bits, is not sent: MFOpenByPath is given only the
// flags.
Result<std::unique_ptr<pub::File>> RHandle::OpenOSFile(const std::string& path, int flags,
                                                       uint32_t) {
  std::unique_ptr<pub::File> out;
  auto st = doWork([&](const RemoteNode& n) -> Status {
    auto stub = StubOf(n.WebApiHandler);
    if (!stub) return pub::Fail(stub.error());
    auto& f = (*stub)->MiMeiStub.MFileStub.MFOpenByPath;
    if (auto s = Need(f, "MFOpenByPath"); !s) return s;
    auto r = f(n.WebApiHandler->Sid, fsid, ToSlash(path), flags);
    if (!r) {
      Log().Error("RHandle.OpenOSFile %s", r.error().String());
      return pub::Fail(r.error());
    }
    // -1 marks the size as unknown, so a Seek from the end asks for it. The file shares ownership
    // of the handle and can so outlast this piece of work.
    out = std::make_unique<RFile>(n.WebApiHandler, *r, -1);
    return {};
  });
  if (!st) return pub::Fail(st.error());
  return out;
}

// ---- the host of a tree of another node ----

Result<int64_t> RFiles::AddRef(const std::string& from, const std::vector<std::string>& ids) {
  Log().Debug("RFiles.AddRef");
  return CallOn<int64_t>(
      h_.doWork, "MFAddRef", [](Stub & st) -> auto& { return st.MiMeiStub.MFileStub.MFAddRef; },
      from, ids);
}

Result<int64_t> RFiles::DelRef(const std::string& from, const std::vector<std::string>& ids) {
  Log().Debug("RFiles.DelRef");
  return CallOn<int64_t>(
      h_.doWork, "MFDelRef", [](Stub & st) -> auto& { return st.MiMeiStub.MFileStub.MFDelRef; },
      from, ids);
}

Result<std::map<std::string, int64_t>> RFiles::GetRef(const std::string& from) {
  Log().Debug("RFiles.ReadRefs");
  return CallOn<std::map<std::string, int64_t>>(
      h_.doWork, "MFGetRef", [](Stub & st) -> auto& { return st.MiMeiStub.MFileStub.MFGetRef; },
      from);
}

// Opens nothing yet: the first operation that calls load does, and an open error surfaces there.
// run, tree and id are copied into the check, since the file may outlive this object.
Result<std::unique_ptr<pub::File>> RFiles::OpenFileByMac(const std::string& id) {
  std::string tree = h_.fsid;
  auto run = h_.doWork;
  return std::unique_ptr<pub::File>(
      std::make_unique<RFile>(nullptr, "", 0, [run, tree, id](RFile& f) -> Status {
        // The check runs again before later operations, so an open file has to pass at once;
        // otherwise each read would open it anew.
        if (f.IsOpened()) return {};
        return run([&](const RemoteNode& n) -> Status {
          auto stub = StubOf(n.WebApiHandler);
          if (!stub) return pub::Fail(stub.error());
          auto& open = (*stub)->MiMeiStub.MFileStub.MFOpenMacFile;
          if (auto s = Need(open, "MFOpenMacFile"); !s) return s;
          auto r = open(n.WebApiHandler->Sid, tree, id);
          if (!r) {
            Log().Error("RFiles.OpenMFile MFOpenMacFile err=%s", r.error().String());
            return pub::Fail(r.error());
          }
          // Set only after the open has worked, so the next operation tries again after a failure.
          f.fsid = *r;
          f.WebApiHandler = n.WebApiHandler;
          return {};
        });
      }));
}

// Of the flags only kOTrunc has an effect here; the version asked for is "cur" in each case.
Result<std::unique_ptr<pub::File>> RFiles::OpenCurMFile(const std::string& mid, int flags,
                                                        unsigned) {
  std::unique_ptr<pub::File> out;
  auto st = h_.doWork([&](const RemoteNode& n) -> Status {
    auto stub = StubOf(n.WebApiHandler);
    if (!stub) return pub::Fail(stub.error());
    auto& open = (*stub)->MiMeiStub.MMOpen;
    if (auto s = Need(open, "MMOpen"); !s) return s;
    auto r = open(n.WebApiHandler->Sid, mid, "cur");
    if (!r) {
      Log().Error("node.MFOpenByVer err =%s", r.error().String());
      return pub::Fail(r.error());
    }
    auto f = std::make_unique<RFile>(n.WebApiHandler, *r, -1);
    if (flags & kOTrunc) {
      Log().Debug("RFiles.OpenCurMFile MFTruncate 0 fsid=%s", r->substr(0, 6));
      if (auto s = f->Truncate(0); !s) {
        Log().Error("node.MFOpenByVer MFTruncate err =%s", s.error().String());
        (void)f->Close();  // the session opened just before is not left open there
        return s;
      }
    }
    out = std::move(f);
    return {};
  });
  if (!st) return pub::Fail(st.error());
  return out;
}

Result<std::unique_ptr<pub::File>> RFiles::OpenTempFile() {
  std::unique_ptr<pub::File> out;
  auto st = h_.doWork([&](const RemoteNode& n) -> Status {
    auto stub = StubOf(n.WebApiHandler);
    if (!stub) return pub::Fail(stub.error());
    auto& open = (*stub)->MiMeiStub.MFileStub.MFOpenTempFile;
    if (auto s = Need(open, "MFOpenTempFile"); !s) return s;
    auto r = open(n.WebApiHandler->Sid);
    if (!r) {
      Log().Error("node.MFOpenTempFile err =%s", r.error().String());
      return pub::Fail(r.error());
    }
    out = std::make_unique<RFile>(n.WebApiHandler, *r, -1);
    return {};
  });
  if (!st) return pub::Fail(st.error());
  return out;
}

// Uploads r into a temporary file on the other node, has it turned into a stored file and returns
// the content id. If r fills each piece, 70000 bytes go out as 32768, 32768 and 4464. Each way out
// after the open closes the temporary file, since destroying an RFile does not.
Result<std::string> RFiles::Stream2MacFileStore(const std::string& from, pub::File& r) {
  Log().Debug("RFiles.Stream2MacFileStore mid=%s", from);
  auto tf = OpenTempFile();
  if (!tf) return pub::Fail(tf.error());
  // The cast relies on OpenTempFile making an RFile; its handle and fsid are needed for the call
  // that ends the upload.
  auto* f = static_cast<RFile*>(tf->get());
  std::vector<uint8_t> buf(kUploadPiece);
  for (;;) {
    auto rd = r.Read(buf);
    // The data comes before the error: a last read may return bytes together with ErrEOF, and
    // testing for the end first would lose them.
    if (rd.n > 0) {
      auto w = f->Write({buf.data(), rd.n});
      if (w.err) {
        (void)f->Close();
        return pub::Fail(w.err);
      }
    }
    if (rd.err == pub::ErrEOF) break;
    if (rd.err) {
      (void)f->Close();
      return pub::Fail(rd.err);
    }
  }
  auto stub = StubOf(f->WebApiHandler);
  if (!stub) {
    (void)f->Close();
    return pub::Fail(stub.error());
  }
  auto& t2m = (*stub)->MiMeiStub.MFileStub.MFTemp2MacFile;
  if (auto s = Need(t2m, "MFTemp2MacFile"); !s) {
    (void)f->Close();
    return pub::Fail(s.error());
  }
  // The temporary file must still be open here, because the call names it by its fsid.
  auto id = t2m(f->fsid, from);
  if (!id) {
    Log().Error("RFiles.Stream2Store  MFTemp2MacFile err=%s", id.error().String());
    (void)f->Close();
    return pub::Fail(id.error());
  }
  (void)f->Close();
  if (!mmpub::IsMID(*id)) return pub::FailText("MFTemp2MacFile: bad content id " + *id);
  return *id;
}

// ---- open files of other nodes ----

RFile::RFile(std::shared_ptr<api::WebApiHandler> h, std::string id, int64_t sz, CheckLoad c)
    : WebApiHandler(std::move(h)), fsid(std::move(id)), size(sz), checkLoad_(std::move(c)) {}

// Sends nothing to the other node; an open file has to be ended there by Close first.
RFile::~RFile() = default;

// A file without a check was opened before it was made. With one, this opens it on first use and
// sets fsid and WebApiHandler, so it has to run before either is read.
Status RFile::load() {
  if (!checkLoad_) return {};
  return checkLoad_(*this);
}

// Shared by Read and ReadAt, and leaves offset alone. A file of 100 bytes read on with a buffer of
// 64 gives 64 bytes, then 36 together with ErrEOF, so callers have to use the bytes before they
// look at the error.
pub::IoResult RFile::readAt(std::span<uint8_t> buf, int64_t off) {
  if (auto s = load(); !s) return {0, s.error()};
  auto stub = StubOf(WebApiHandler);
  if (!stub) return {0, stub.error()};
  auto& get = (*stub)->MiMeiStub.MFileStub.MFGetData;
  if (auto s = Need(get, "MFGetData"); !s) return {0, s.error()};
  size_t want = std::min(buf.size(), kMaxRemoteRead);
  // An empty buffer is no end of file and costs no call.
  if (want == 0) return {0, Error()};
  auto r = get(fsid, off, int64_t(want));
  // An end of file reported as an error counts as an answer of no bytes, which the last line turns
  // into ErrEOF.
  if (!r && !IsEOFText(r.error())) {
    Log().Error("RFile.Read err=%s", r.error().String());
    return {0, r.error()};
  }
  size_t n = r ? std::min(r->size(), want) : 0;  // never more than was asked
  if (n) std::copy_n(r->begin(), n, buf.begin());
  // A short answer is the end of the file.
  return {n, n < want ? pub::ErrEOF : Error()};
}

// Moves offset by the bytes received, so a failed read can be repeated at the same place. Write
// uses the same offset.
pub::IoResult RFile::Read(std::span<uint8_t> buf) {
  auto r = readAt(buf, offset);
  offset += int64_t(r.n);
  return r;
}

pub::IoResult RFile::ReadAt(std::span<uint8_t> buf, int64_t off) { return readAt(buf, off); }

pub::IoResult RFile::Write(std::span<const uint8_t> data) {
  if (auto s = load(); !s) return {0, s.error()};
  auto stub = StubOf(WebApiHandler);
  if (!stub) return {0, stub.error()};
  auto& set = (*stub)->MiMeiStub.MFileStub.MFSetData;
  if (auto s = Need(set, "MFSetData"); !s) return {0, s.error()};
  auto r = set(fsid, platform::value::Bytes(data.begin(), data.end()), offset);
  if (!r) {
    Log().Error("RFile.Write err=%s", r.error().String());
    return {0, r.error()};
  }
  // A count outside 0..data.size() would move offset wrongly and report bytes the caller never
  // gave.
  if (*r < 0 || size_t(*r) > data.size())
    return {0, Error::New("MFSetData: the node answered a bad count")};
  offset += *r;
  // offset has already moved by the part accepted, so the caller can go on with the rest.
  if (size_t(*r) < data.size()) return {size_t(*r), Error::New("short write")};
  return {size_t(*r), Error()};
}

// Origins 0 and 1 only move offset and make no call. From the end, size 100 and dist -10 give 90.
Result<int64_t> RFile::Seek(int64_t dist, int whence) {
  switch (whence) {
    case 0:
      offset = dist;
      break;
    case 1:
      offset += dist;
      break;
    case 2: {
      // Files are made here with size -1 or 0, and both count as unknown, so the other node is
      // asked. A positive answer is kept for later calls.
      if (size < 1) {
        if (auto s = load(); !s) return pub::Fail(s.error());
        auto stub = StubOf(WebApiHandler);
        if (!stub) return pub::Fail(stub.error());
        auto& gs = (*stub)->MiMeiStub.MFileStub.MFGetSize;
        if (auto s = Need(gs, "MFGetSize"); !s) return pub::Fail(s.error());
        auto r = gs(fsid);
        if (!r) return pub::Fail(r.error());
        size = *r;
      }
      offset = size + dist;
      break;
    }
    default:
      return pub::Fail(pub::Errorf("RFile.Seek: bad origin %d", int64_t(whence)));
  }
  return offset;
}

Status RFile::Truncate(int64_t sz) {
  if (auto s = load(); !s) return s;
  auto stub = StubOf(WebApiHandler);
  if (!stub) return pub::Fail(stub.error());
  auto& t = (*stub)->MiMeiStub.MFileStub.MFTruncate;
  if (auto s = Need(t, "MFTruncate"); !s) return s;
  return t(fsid, sz);
}

Result<FileStat> RFile::Stat() {
  if (auto s = load(); !s) return pub::Fail(s.error());
  auto stub = StubOf(WebApiHandler);
  if (!stub) return pub::Fail(stub.error());
  auto& f = (*stub)->MiMeiStub.MFileStub.MFStat;
  if (auto s = Need(f, "MFStat"); !s) return pub::Fail(s.error());
  auto r = f(fsid);
  if (!r) {
    Log().Error("RHandle.OpenOSFile MFStat %s", r.error().String());
    return pub::Fail(r.error());
  }
  if (!*r) return pub::FailText("MFStat: the node answered nothing");
  return FromInfo(**r);
}

// The other node is asked for the full listing once; later calls are served from listing_, with
// listed_ as the place reached. Five entries with n = 2 come as 2, 2 and 1, then ErrEOF. With n <=
// 0 the rest comes at once, possibly empty and without an error.
Result<std::vector<FileStat>> RFile::Readdir(int n) {
  if (auto s = load(); !s) return pub::Fail(s.error());
  auto stub = StubOf(WebApiHandler);
  if (!stub) return pub::Fail(stub.error());
  auto& f = (*stub)->MiMeiStub.MFileStub.MFReaddir;
  if (auto s = Need(f, "MFReaddir"); !s) return pub::Fail(s.error());
  if (!listing_) {
    auto r = f(fsid, 0);
    if (!r) return pub::Fail(r.error());
    listing_.emplace();
    for (const auto& fi : *r)
      if (fi) listing_->push_back(FromInfo(*fi));
  }
  size_t left = listing_->size() - listed_;
  if (n > 0 && left == 0) return pub::Fail(pub::ErrEOF);
  size_t take = n > 0 ? std::min(left, size_t(n)) : left;
  auto from = listing_->begin() + std::ptrdiff_t(listed_);
  listed_ += take;
  return std::vector<FileStat>(from, from + std::ptrdiff_t(take));
}

Status RFile::Close() {
  // A file from OpenFileByMac that was never used has nothing to end. load is not called here, as
  // it would open the file just to close it.
  if (!IsOpened()) return {};
  auto stub = StubOf(WebApiHandler);
  if (!stub) return pub::Fail(stub.error());
  auto& f = (*stub)->MiMeiStub.MFileStub.MFClose;
  if (auto s = Need(f, "MFClose"); !s) return s;
  return f(fsid);
}

}  // namespace tavmira::mimei::mmfs

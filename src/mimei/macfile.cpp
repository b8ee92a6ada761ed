// Content files named by their content id, the current files of file objects, and the
// reference counts that decide when a content file goes.
//
// Invariant of the references, kept by addRef and delRef: a referrer R is in "byref" + X
// exactly while "toref" + R holds X with a count above 0, and a content file X is removed once
// a delRef finds "byref" + X empty. Content files are complete when they appear under their
// id: they are written beside, synced and renamed, and the existence test that lets a caller
// skip the write runs under the center lock together with the reference it counts.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "api/adapters.h"
#include "mimei/internal.h"
#include "mimei/mimei.h"
#include "pub/format.h"
#include "pub/id.h"

namespace tavmira::mimei {

namespace fs = std::filesystem;

// ---- CurMFile ----

CurMFile::CurMFile(std::unique_ptr<pub::File> f, std::function<void()> onClose,
                   std::string besidePath, std::string finalPath)
    : File(std::move(f)),
      OnClose(std::move(onClose)),
      beside_(std::move(besidePath)),
      final_(std::move(finalPath)) {}

// Dropping the object without Close abandons a truncating open: the file beside is removed, the
// current file stays as it was and OnClose does not run. Without a file beside, what was written
// is already in the current file and stays there.
CurMFile::~CurMFile() {
  if (closed_) return;
  (void)File->Close();
  if (!beside_.empty()) ::remove(beside_.c_str());
}

// The flag is set before the write is tried, so Close reports a change even when this write fails.
pub::IoResult CurMFile::Write(std::span<const uint8_t> data) {
  modify = true;
  return File->Write(data);
}

// Works once; a second call is an error. closed_ is set first, so the destructor leaves the file
// alone even when closing fails. The first error met is the one returned, and on an error the file
// beside is removed and the current file keeps its old content.
Status CurMFile::Close() {
  if (closed_) return pub::FailText("close: file already closed");
  closed_ = true;
  pub::Error err;
  // The bytes must be on disk before the rename gives them the final name. In the other order a
  // crash could leave an empty or partial file in place of the old one.
  if (!beside_.empty())
    if (auto* os = dynamic_cast<pub::OsFile*>(File.get()))
      if (auto s = os->Sync(); !s) err = s.error();
  if (auto s = File->Close(); !s && !err) err = s.error();
  if (!beside_.empty()) {
    if (!err && ::rename(beside_.c_str(), final_.c_str()) != 0)
      err = pub::Errorf("rename %s %s: %s", beside_, final_, std::string(std::strerror(errno)));
    if (err) ::remove(beside_.c_str());
  }
  if (err) return pub::Fail(err);
  // Runs after the rename, so a failed replacement does not count as an update, and neither does a
  // close without a write.
  if (modify && OnClose) OnClose();
  return {};
}

// ---- opening ----

namespace {
// The name lies in the target's own directory, so the later rename stays within one file system
// and replaces the target in one step. Callers open it with O_EXCL, which turns a clash of random
// names into an error and not into a shared file.
std::string BesideName(const std::string& dir) {
  return (fs::path(dir) / (std::string(kBesidePrefix) + pub::Sprintf("%x", pub::SecureRandom63())))
      .string();
}
}  // namespace

Result<std::unique_ptr<pub::File>> MiMeiCenter::OpenFileByMac(const std::string& id) {
  return macFileStore_->OpenFile(id, kORdOnly, 0);
}

// An id that is no store name gives an empty path, so callers have to test for that before they
// use the result.
std::string MiMeiCenter::OpenMacFilePath(const std::string& id) {
  if (!IsStoreName(id)) return {};
  return macFileStore_->GetPath(id);
}

Result<std::unique_ptr<pub::File>> MiMeiCenter::OpenCurMFile(const std::string& mid, int flags,
                                                             unsigned perm) {
  // The callback keeps a bare pointer to the center, so the file must be closed before the center
  // is destroyed. Failing to record the time is only logged, because the content is already in
  // place by then.
  auto onClose = [this, mid] {
    if (auto t = updateMMUpdateTime(mid); !t)
      Log().Error("OpenCurMFile UpdateMMUpdateTime %s", t.error().String());
  };
  if (flags & kOTrunc) {
    // A truncating open writes a new file beside the current one.
    auto final = midFileStore_->CheckedPath(mid);
    if (!final) {
      Log().Debug("OpenCurMFile OpenFile err=%s", final.error().String());
      return pub::Fail(final.error());
    }
    // The open below creates the file beside in any case, so it cannot notice that the current
    // file is missing. Without kOCreate that has to be tested here.
    if (!(flags & kOCreate) && !pub::StatPath(*final)) {
      auto st = pub::StatPath(*final);
      Log().Debug("OpenCurMFile OpenFile err=%s", st.error().String());
      return pub::Fail(st.error());
    }
    std::string beside = BesideName(midFileStore_->String());
    // A read-only truncating open still makes a new file, so its access is raised to read and
    // write. Of the other flags only kOAppend is passed on.
    int access = (flags & 3) == kORdOnly ? kORdWr : (flags & 3);
    auto f = pub::OsFile::Open(beside, access | O_CREAT | O_EXCL | (flags & kOAppend), perm);
    if (!f) {
      Log().Debug("OpenCurMFile OpenFile err=%s", f.error().String());
      return pub::Fail(f.error());
    }
    return std::unique_ptr<pub::File>(
        std::make_unique<CurMFile>(std::move(*f), onClose, beside, *final));
  }
  // Without truncation the current file is opened itself. No path beside is given, so writes land
  // in it at once and Close has nothing to rename.
  auto f = midFileStore_->OpenFile(mid, flags, perm);
  if (!f) {
    Log().Debug("OpenCurMFile OpenFile err=%s", f.error().String());
    return pub::Fail(f.error());
  }
  return std::unique_ptr<pub::File>(std::make_unique<CurMFile>(std::move(*f), onClose));
}

// ---- storing ----

Result<std::string> MiMeiCenter::placeLocked(const std::string& tmp, const std::string& id,
                                             const std::string& referrer) {
  // The caller holds lock_ and gives up tmp: on every way out it has been renamed or removed.
  auto final = macFileStore_->CheckedPath(id);
  if (!final) {
    ::remove(tmp.c_str());
    return pub::Fail(final.error());
  }
  // The same id stands for the same bytes, so a file already stored serves and the new copy is
  // dropped. storeStream may have let go of the lock while copying, so its earlier test does not
  // settle this.
  if (mmpub::IsExist(*macFileStore_, id)) {
    ::remove(tmp.c_str());
  } else if (::rename(tmp.c_str(), final->c_str()) != 0) {
    auto e = pub::Errorf("rename %s %s: %s", tmp, *final, std::string(std::strerror(errno)));
    ::remove(tmp.c_str());
    return pub::Fail(e);
  }
  // The reference is added after the file is in place and under the same hold of the lock, so no
  // delRef can remove the content in between. If it fails, the error is returned and the stored
  // file stays.
  if (!referrer.empty())
    if (auto n = addRef(referrer, {id}); !n) return pub::Fail(n.error());
  return id;
}

namespace {
// Serves small reads from large ones, so hashing in 1024-byte reads costs few system calls.
class BufferedReader final : public pub::Reader {
 public:
  // With a buffer of 1 MiB, 1024 reads of 1024 bytes cost one full read of r.
  explicit BufferedReader(pub::Reader& r) : r_(r), buf_(1 << 20) {}
  pub::IoResult Read(std::span<uint8_t> b) override {
    // The source is read again only once the buffer is drained, so a read near the buffer's end
    // may return fewer bytes than asked for. An error that came along with data is kept until that
    // data has been handed out.
    if (at_ == end_) {
      if (err_) return {0, err_};
      auto rd = r_.Read(buf_);
      at_ = 0;
      end_ = rd.n;
      err_ = rd.err;
      if (end_ == 0) return {0, err_ ? err_ : pub::Error()};
    }
    size_t n = std::min(b.size(), end_ - at_);
    std::memcpy(b.data(), buf_.data() + at_, n);
    at_ += n;
    return {n, pub::Error()};
  }

 private:
  pub::Reader& r_;
  std::vector<uint8_t> buf_;
  size_t at_ = 0, end_ = 0;
  pub::Error err_;  // met by the last large read, given once the buffer is drained
};

// Copies r from its current position to a new file at path and syncs it.
Status CopyToNew(pub::File& r, const std::string& path) {
  auto out = pub::OsFile::Open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!out) return pub::Fail(out.error());
  pub::Error err;
  bool done = false;
  // Between host files the kernel copies without passing the bytes through us.
  if (auto* in = dynamic_cast<pub::OsFile*>(&r)) {
    for (;;) {
      // Null offsets make the kernel advance both files' own positions, which is what lets the
      // plain copy take over midway. A call moves at most 1 GiB, so the loop repeats until a call
      // returns 0 at the end of the input.
      ssize_t n = ::copy_file_range(in->fd(), nullptr, (*out)->fd(), nullptr, size_t(1) << 30, 0);
      if (n > 0) continue;
      if (n == 0) done = true;
      break;  // on an error the plain copy below goes on from where this one stopped
    }
  }
  std::vector<uint8_t> buf(done ? 0 : (1 << 20));
  while (!done) {
    auto rd = r.Read(buf);
    // Bytes are written before the error is looked at, because one read may bring both the last
    // data and the end of the file.
    if (rd.n > 0) {
      auto w = (*out)->Write(std::span<const uint8_t>(buf.data(), rd.n));
      if (w.err || w.n != rd.n) {
        err = w.err ? w.err : pub::Errorf("short write %s", path);
        break;
      }
    }
    if (rd.err) {
      if (!rd.err.Is(pub::ErrEOF)) err = rd.err;
      break;
    }
  }
  if (!err)
    if (auto s = (*out)->Sync(); !s) err = s.error();
  // The file is closed even after an earlier error, which is kept over the one from closing. Any
  // error removes the new file, so the caller finds either a complete copy or none.
  if (auto s = (*out)->Close(); !s && !err) err = s.error();
  if (err) {
    ::remove(path.c_str());
    return pub::Fail(err);
  }
  return {};
}
}  // namespace

// Reads r twice, first for its id and then, if the content is new, to copy it. locked says that
// the caller already holds lock_; otherwise the lock is taken for the two short steps on the store
// and left free during hashing and copying.
Result<std::string> MiMeiCenter::storeStream(const std::string& referrer, pub::File& r,
                                             bool locked) {
  BufferedReader buffered(r);
  auto id = pub::GetStreamMacID(buffered);
  if (!id) return pub::Fail(id.error());
  {
    std::unique_lock lk(lock_, std::defer_lock);
    if (!locked) lk.lock();
    if (mmpub::IsExist(*macFileStore_, *id)) {
      if (!referrer.empty())
        if (auto n = addRef(referrer, {*id}); !n) return pub::Fail(n.error());
      return *id;
    }
  }
  // Hashing has used up the stream, and CopyToNew starts from the current position. The hash
  // starts where r stood on entry, so callers pass r at its beginning for the id to match the
  // copy.
  if (auto s = r.Seek(0, 0); !s) return pub::Fail(s.error());
  std::string tmp = BesideName(macFileStore_->String());
  if (auto s = CopyToNew(r, tmp); !s) return pub::Fail(s.error());
  std::unique_lock lk(lock_, std::defer_lock);
  if (!locked) lk.lock();
  return placeLocked(tmp, *id, referrer);
}

Result<std::string> MiMeiCenter::Stream2MacFileStore(const std::string& referrer, pub::File& r) {
  return storeStream(referrer, r, false);
}

Result<std::string> MiMeiCenter::stream2MacFileStoreLocked(const std::string& referrer,
                                                           pub::File& r) {
  return storeStream(referrer, r, true);
}

// Adds no reference: the content is stored but belongs to no object until AddRef names it.
Result<std::string> MiMeiCenter::Data2MacFile(std::string_view data) {
  std::lock_guard lk(lock_);
  return mmpub::BtArray2Macfile(*macFileStore_, data);
}

// ---- references ----

Result<int64_t> MiMeiCenter::addRef(const std::string& referrer,
                                    const std::vector<std::string>& ids) {
  // Runs with lock_ held and returns how many ids were counted. An id listed twice is counted
  // twice, so {X, X} on a new referrer leaves X at 2 and returns 2.
  int64_t n = 0;
  for (const auto& id : ids) {
    // Short ids are skipped without an error, and a short or empty referrer skips the whole list,
    // giving 0.
    if (referrer.empty() || id.size() < 27 || referrer.size() < 27) continue;
    int64_t count = 0;
    if (auto s = api::ObjZincrBy(&count, SysDB(), "toref" + referrer, 1, id); !s) {
      Log().Error("addRef ZincrBy [%s]", s.error().String());
      return pub::Fail(s.error());
    }
    // The reverse entry is needed when the count first reaches 1. At 2 and above the referrer is
    // already in the set.
    if (count <= 1)
      if (auto s = api::ObjSadd(nullptr, SysDB(), "byref" + id, {referrer}); !s) {
        Log().Error("addRef Sadd %s", s.error().String());
        return pub::Fail(s.error());
      }
    n++;
  }
  return n;
}

Result<int64_t> MiMeiCenter::delRef(const std::string& referrer,
                                    const std::vector<std::string>& idsIn) {
  std::vector<std::string> ids = idsIn;
  // An empty list stands for everything the referrer holds. Each id still loses one count, so X at
  // 3 goes to 2 and stays.
  if (ids.empty()) {
    auto all = api::GoZrange(SysDB(), "toref" + referrer, 0, -1);
    if (!all) {
      Log().Error("delRef Zrange %s", all.error().String());
      return pub::Fail(all.error());
    }
    ids = api::ScorePairs2Members(*all);
  }
  int64_t n = 0;
  for (const auto& id : ids) {
    if (id.size() < 27) {
      Log().Error("bad id %s", id);
      continue;
    }
    // An empty referrer lowers nothing and goes straight to the test below, which clears an id
    // that nobody refers to. A short referrer that is not empty is logged and skipped.
    if (referrer.size() >= 27) {
      int64_t count = 0;
      if (auto s = api::ObjZincrBy(&count, SysDB(), "toref" + referrer, -1, id); !s) {
        Log().Error("delRef ZincrBy %s", s.error().String());
        continue;
      }
      n++;
      // Lowering an id the referrer never held makes its count -1; removing the entry at 0 and
      // below keeps such counts out of the set.
      if (count <= 0) {
        if (auto s = api::ObjZrem(nullptr, SysDB(), "toref" + referrer, {id}); !s)
          Log().Error("delRef Zrem %s", s.error().String());
        if (auto s = api::GoSrem(SysDB(), "byref" + id, referrer); !s) {
          Log().Error("delRef Srem %s", s.error().String());
          continue;
        }
      }
    } else if (!referrer.empty()) {
      Log().Error("bad id %s", id);
      continue;
    }
    // With X held once by A and once by B, dropping A leaves one referrer and the file; dropping B
    // then leaves none and the file goes. If the referrers cannot be counted, the file is kept.
    auto card = api::GoScard(SysDB(), "byref" + id);
    if (!card) {
      Log().Error("MiMeiCenter.delRef SCard %s", card.error().String());
    } else if (*card <= 0) {
      Log().Debug("SCard clear obj:%s", id);
      if (auto s = clearObjByID(id); !s) Log().Error("clearObjByID %s", s.error().String());
    }
  }
  return n;
}

Result<api::RefCounts> MiMeiCenter::getRef(const std::string& referrer) {
  auto all = api::GoZrange(SysDB(), "toref" + referrer, 0, -1);
  if (!all) return pub::Fail(all.error());
  api::RefCounts out;
  for (const auto& sp : *all) out[sp.Member] = sp.Score;
  return out;
}

Status MiMeiCenter::clearObjByID(const std::string& id) {
  // Content ids carry version 0, while file objects carry 1 and databases 2, so an object's own id
  // ends here without a removal.
  if (!mmpub::IsMID(id) || pub::GetVerByID(id) != 0) {
    // Not a content file: only references a caller added by hand lead here.
    Log().Warn("clearObjByID %s is not a content id, nothing removed", id);
    return {};
  }
  return macFileStore_->RemoveAll(id);
}

// Takes lock_ around addRef. Code that already holds the lock, such as placeLocked, calls addRef
// directly.
Result<int64_t> MiMeiCenter::AddRef(const std::string& referrer,
                                    const std::vector<std::string>& ids) {
  std::lock_guard lk(lock_);
  return addRef(referrer, ids);
}

Result<int64_t> MiMeiCenter::DelRef(const std::string& referrer,
                                    const std::vector<std::string>& ids) {
  std::lock_guard lk(lock_);
  return delRef(referrer, ids);
}

Result<api::RefCounts> MiMeiCenter::GetRef(const std::string& referrer) {
  std::lock_guard lk(lock_);
  return getRef(referrer);
}

// Gives the version mid + ver its own references to what the current state refers to, and one to
// fileid. With X at 2 under mid, the version gets X at 2 as well, or 3 if fileid is X itself. It
// takes no lock, so the caller must hold lock_.
Status MiMeiCenter::cloneCurRef2Ver(const std::string& mid, const std::string& ver,
                                    const std::string& fileid) {
  std::string to = mid + ver;
  Log().Debug("CloneRef %s 2 %s", mid, to);
  auto all = api::GoZrange(SysDB(), "toref" + mid, 0, -1);
  if (!all) return pub::Fail(all.error());
  if (!all->empty())
    if (auto s = api::ObjZadd(nullptr, SysDB(), "toref" + to, *all); !s) return s;
  // The reverse sets need the version too. Otherwise a delRef on mid could find them empty and
  // remove content the version still uses.
  for (const auto& sp : *all)
    if (auto s = api::ObjSadd(nullptr, SysDB(), "byref" + sp.Member, {to}); !s) {
      Log().Error("Sadd %s", s.error().String());
      return s;
    }
  Log().Debug("CloneRef addRef %s %s", to, fileid);
  if (auto n = addRef(to, {fileid}); !n) {
    Log().Error("CloneRef addRef %s", n.error().String());
    return pub::Fail(n.error());
  }
  Log().Debug("CloneRef %s 2 %s ok", mid, to);
  return {};
}

Status MiMeiCenter::checkMiMeiRight(const std::string& sid, const std::string& midIn, bool write) {
  auto uid = bus_->GetUidFromSession(sid);
  if (!uid) return pub::Fail(uid.error());
  std::string mid = midIn;
  // An id of another length is taken as a name such as myhome and resolved first.
  if (mid.size() != 27) {
    auto m = mmpub::PreProcessMid(*bus_, mid);
    if (!m) return pub::Fail(m.error());
    mid = *m;
  }
  auto r = ReadMiMeiRight(*uid, mid);
  // A failed rights lookup counts as no rights, so the caller gets ErrPermissionDenied and not the
  // lookup's own error.
  uint8_t right = r ? *r : 0;
  if ((right & (write ? mmpub::kRightWrite : mmpub::kRightRead)) == 0)
    return pub::Fail(pub::ErrPermissionDenied);
  return {};
}

Result<int64_t> MiMeiCenter::MFAddRef(const std::string& sid, const std::string& mid,
                                      const std::vector<std::string>& ids) {
  if (auto s = checkMiMeiRight(sid, mid, true); !s) return pub::Fail(s.error());
  return AddRef(mid, ids);
}

Result<int64_t> MiMeiCenter::MFDelRef(const std::string& sid, const std::string& mid,
                                      const std::vector<std::string>& ids) {
  if (auto s = checkMiMeiRight(sid, mid, true); !s) return pub::Fail(s.error());
  return DelRef(mid, ids);
}

Result<api::RefCounts> MiMeiCenter::MFGetRef(const std::string& sid, const std::string& mid) {
  // Reading the counts needs the read bit; changing them needs the write bit, since dropping the
  // last reference removes content.
  if (auto s = checkMiMeiRight(sid, mid, false); !s) return pub::Fail(s.error());
  return GetRef(mid);
}

}  // namespace tavmira::mimei

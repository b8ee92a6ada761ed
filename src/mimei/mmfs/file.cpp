// Open nodes of trees: the handle, working copies and their storing, and the temporary-file
// store of the object center.
#include <thread>

#include "log/log.h"
#include "mimei/mmfs/mmfs.h"
#include "pub/id.h"
#include "pub/tools.h"

namespace tavmira::mimei::mmfs {

// Gives the file nodes of a tree their open handles. Reading a stored file goes straight to its
// content file, while writing goes to a working copy in the temporary directory, which OpenMFile
// finds or makes. CfgMMFsFile passes the I/O through and notes whether anything changed; on Close
// the last writer hands the changed copy to the host as a VerifyTask, and tempFile2Store turns
// such a file into a content id. The node's wc, writers and wcDirty tie the handles of one file
// together, and the handle code touches the node under the tree's lock.
log::Logger& Log();

namespace {
Status CopyAll(pub::File& from, pub::File& to) {
  uint8_t buf[65536];
  while (true) {
    auto r = from.Read(buf);
    // The bytes go out before the error is examined, so a last block that arrives together with
    // ErrEOF is kept.
    if (r.n)
      if (auto w = to.Write({buf, r.n}); w.err) return pub::Fail(w.err);
    if (r.err == pub::ErrEOF) return {};
    if (r.err) return pub::Fail(r.err);
  }
}
}  // namespace

// ---- working copies ----

std::string MTreeFS::copyName(const MTreeNode& node) const {
  // Once a node has a working copy it keeps that name, so later handles open the same file.
  if (!node.wc.empty()) return node.wc;
  if (!liveCopies_.contains(node.MacID)) return node.MacID;
  // Another node's live copy already uses this MacID, so a suffix is tried. With "M" live and
  // "M-1" lying on disk the result is "M-2"; the disk is checked too, so that a leftover file is
  // not taken for a new copy.
  for (int i = 1;; i++) {
    std::string n = node.MacID + "-" + std::to_string(i);
    if (!liveCopies_.contains(n) && !pub::IsExist(tempPath(n))) return n;
  }
}

std::string MTreeFS::getMFilePath(const MTreeNode& node) const {
  std::string p = tempPath(copyName(node));
  // The working copy goes before the stored content, since it may hold writes not stored yet. With
  // neither a copy nor an id of at least 27 characters the result is "".
  if (pub::IsExist(p)) return p;
  if (node.data.GetFileID().size() > 26) return host_->OpenMacFilePath(node.data.id);
  return "";
}

// Four cases in order: an existing working copy is opened; a node without stored content opens the
// temporary path with the caller's flags; a read opens the content file itself; a write first
// copies the content out. For a stored file whose MacID "M" is free, opening for writing creates
// "M" in the temporary directory, sets wc to "M" and raises writers from 0 to 1.
Result<std::unique_ptr<pub::File>> MTreeFS::OpenMFile(const NodePtr& node, int flags, unsigned perm,
                                                      bool& truncated) {
  // The two low bits hold the access mode; the other flags, such as create and truncate, do not
  // make an open a write.
  bool write = (flags & 3) != kORdOnly;
  std::string name = copyName(*node);
  std::string p = tempPath(name);
  std::string fid = node->data.GetFileID();
  Result<std::unique_ptr<pub::File>> out;
  if (pub::IsExist(p)) {
    auto f = pub::OsFile::Open(p, flags, perm);
    if (!f) return pub::Fail(f.error());
    out = std::unique_ptr<pub::File>(std::move(*f));
  } else if (fid.size() < 27) {
    auto f = pub::OsFile::Open(p, flags, perm);
    if (!f) return pub::Fail(f.error());
    auto st = (*f)->Stat();
    if (!st) return pub::Fail(st.error());
    node->Fsize = st->Size;
    node->FmodTime = st->ModTime;
    out = std::unique_ptr<pub::File>(std::move(*f));
  } else if (!write) {
    return host_->OpenFileByMac(fid);
  } else {
    // The old content is copied first, so that a write to part of the file keeps the rest, and the
    // content file itself stays untouched.
    if (auto st = Store2file(*host_, p, fid); !st) return pub::Fail(st.error());
    auto f = pub::OsFile::Open(p, flags, perm);
    if (!f) return pub::Fail(f.error());
    out = std::unique_ptr<pub::File>(std::move(*f));
  }
  // Reached only after a successful open, so a failed one leaves the writer count and the live
  // names as they were. Each writer counted here is taken off again in release.
  if (write) {
    node->wc = name;
    liveCopies_.insert(name);
    ++node->writers;
    truncated = (flags & kOTrunc) != 0;
  }
  return out;
}

Status Store2file(MMFSBus& host, const std::string& path, const std::string& fileID) {
  auto in = host.OpenFileByMac(fileID);
  if (!in) return pub::Fail(in.error());
  // Truncation drops the tail of a longer file that may already be at path.
  auto out = pub::OsFile::Open(path, kORdWr | kOCreate | kOTrunc, 0600);
  if (!out) {
    (void)(*in)->Close();
    return pub::Fail(out.error());
  }
  Status st = CopyAll(**in, **out);
  (void)(*in)->Close();
  (void)(*out)->Close();
  return st;
}

Result<std::pair<FileStat, std::string>> tempFile2Store(MMFSBus& host, const std::string& path,
                                                        const std::string& treeID) {
  auto first = pub::StatPath(path);
  if (!first) {
    if (pub::IsNotExist(first.error()))
      Log().Error("VerifyTask.Verify isnotexist, restore?[%s]", path);
    Log().Error("%s", first.error().String());
    return pub::Fail(first.error());
  }
  // The time is taken before reading and compared after storing; equal times are taken to mean
  // that the file stood still. If it is T1 before and T2 after, the round is dropped, and the next
  // one has to end with T2 again.
  Time seen = first->ModTime;
  while (true) {
    auto f = pub::OsFile::Open(path, kORdOnly);
    if (!f) return pub::Fail(f.error());
    auto id = host.Stream2MacFileStore(treeID, **f);
    (void)(*f)->Close();
    if (!id) {
      Log().Error("MacFile2Store err=%s", id.error().String());
      return pub::Fail(id.error());
    }
    auto again = pub::StatPath(path);
    if (!again) {
      Log().Error("%s", again.error().String());
      return pub::Fail(again.error());
    }
    if (again->ModTime == seen) return std::pair{*first, *id};
    // Changed while it was stored: drop the reference of this round and store again.
    (void)host.DelRef(treeID, {*id});
    seen = again->ModTime;
  }
}

// ---- the handle ----

CfgMMFsFile::CfgMMFsFile(NodePtr node, std::string fullPath, std::unique_ptr<pub::File> f,
                         TreePtr tree, bool writer, bool modified)
    : file_(std::move(f)),
      fi_(std::move(node)),
      path_(std::move(fullPath)),
      tree_(std::move(tree)),
      chVerify_(std::make_shared<NoticeChan>(8)),
      modify_(modified),
      writer_(writer) {}

CfgMMFsFile::~CfgMMFsFile() {
  // A handle dropped without Close still gives up its place as a writer, but queues no task, and
  // its errors are lost.
  if (!closed_) (void)release(false);
}

pub::IoResult CfgMMFsFile::Read(std::span<uint8_t> buf) {
  if (!file_) {
    Log().Error("CfgMMFsFile.Read error");
    return {0, ErrFileNotOpen};
  }
  return file_->Read(buf);
}

pub::IoResult CfgMMFsFile::ReadAt(std::span<uint8_t> buf, int64_t off) {
  if (!file_) {
    Log().Error("CfgMMFsFile.ReadAt error");
    return {0, ErrFileNotOpen};
  }
  return file_->ReadAt(buf, off);
}

Result<int64_t> CfgMMFsFile::Seek(int64_t offset, int whence) {
  if (!file_) {
    Log().Error("CfgMMFsFile.Seek error");
    return pub::Fail(ErrFileNotOpen);
  }
  return file_->Seek(offset, whence);
}

Status CfgMMFsFile::Truncate(int64_t size) {
  if (!file_) return pub::Fail(ErrFileNotOpen);
  if (auto st = file_->Truncate(size); !st) return st;
  // Set only after success, unlike in Write, where a failed call may already have changed part of
  // the file.
  modify_ = true;  // an emptied file must reach the tree too
  return {};
}

pub::IoResult CfgMMFsFile::Write(std::span<const uint8_t> data) {
  if (!file_) {
    Log().Error("CfgMMFsFile.Write error");
    return {0, ErrFileNotOpen};
  }
  modify_ = true;
  return file_->Write(data);
}

Result<FileStat> CfgMMFsFile::Stat() {
  if (file_) {
    auto st = file_->Stat();
    if (!st) return pub::Fail(st.error());
    std::lock_guard lk(tree_->Lock());
    // Refreshes only the size from the open file; the rest of the answer comes from the node, and
    // the node's time waits for release.
    fi_->Fsize = st->Size;
    return fi_->Stat();
  }
  std::lock_guard lk(tree_->Lock());
  return fi_->Stat();
}

Result<std::vector<FileStat>> CfgMMFsFile::Readdir(int n) {
  std::lock_guard lk(tree_->Lock());
  if (!fi_->IsDir()) {
    Log().Error("CfgMMFsFile.Readdir error");
    return pub::Fail(Error::New("Readdir CfgMMFsDir: The system cannot find the path specified."));
  }
  const auto& sons = fi_->data.Sons();
  std::vector<FileStat> out;
  std::set<std::string> seen;
  // With n below 1 the whole remainder is returned, possibly empty and without an error. Otherwise
  // at most n entries come back: for sons a, a, b and n = 2 the first call gives a and b, the next
  // ErrEOF, and the one after starts over.
  while (pos_ < int64_t(sons.size()) && (n < 1 || int64_t(out.size()) < n)) {
    const auto& s = sons[size_t(pos_++)];
    if (!seen.insert(s->Fname).second) {
      Log().Warn("findRepeat name=%s", s->Fname);
      continue;
    }
    out.push_back(s->Stat());
  }
  if (n >= 1 && out.empty()) {
    pos_ = 0;
    return pub::Fail(pub::ErrEOF);
  }
  return out;
}

Status CfgMMFsFile::release(bool queue) {
  // Set before anything can fail, so that neither a second Close nor the destructor releases the
  // handle twice.
  closed_ = true;
  pos_ = 0;
  if (!file_) return {};
  if (!modify_) {
    Status st = file_->Close();
    if (writer_) {
      std::unique_lock lk(tree_->Lock());
      --fi_->writers;
      // An earlier writer changed the copy but could not queue it while this handle was open. If A
      // writes and closes first, then B closes unchanged, B brings writers to 0 and queues A's
      // changes.
      if (fi_->writers == 0 && fi_->wcDirty && queue) {
        lk.unlock();
        VerifyTask t{tree_, fi_->wc, path_, chVerify_, fi_};
        tree_->host()->AddVerifyTask(std::move(t));
      }
    }
    return st;
  }
  // Size and time must be read while the file is still open.
  auto info = file_->Stat();
  Status closed = file_->Close();
  std::unique_lock lk(tree_->Lock());
  // Counted down before the error returns below; otherwise a failed close would keep writers above
  // zero and the copy would never be queued.
  if (writer_) --fi_->writers;
  if (!info) return pub::Fail(info.error());
  if (!closed) return closed;
  int64_t oldSize = fi_->Fsize;
  Time oldTime = fi_->FmodTime;
  fi_->Fsize = info->Size;
  fi_->FmodTime = info->ModTime;
  // The limit is checked with the new size already in the node. On failure the old size and time
  // return and the copy is not marked dirty, so this close queues nothing.
  if (auto st = tree_->checkSize(); !st) {
    fi_->Fsize = oldSize;
    fi_->FmodTime = oldTime;
    return st;
  }
  fi_->wcDirty = true;
  if (fi_->writers > 0 || !queue) return {};  // the last writer's close stores the copy
  // Taken while the lock is held, because the task is built after it is released.
  std::string wc = fi_->wc.empty() ? fi_->MacID : fi_->wc;
  lk.unlock();
  tree_->host()->AddVerifyTask(VerifyTask{tree_, wc, path_, chVerify_, fi_});
  return {};
}

Status CfgMMFsFile::Close() {
  if (closed_) return pub::Fail(ErrFileNotOpen);
  Status st = release(true);
  if (!st) Log().Error("CfgMMFsFile.Close err=%v", st.error().String());
  return st;
}

// ---- temporary files ----

std::string TempFileStore::GetTempFilePath(std::string_view name) const {
  // An empty name stands for the directory itself, without the suffix.
  if (name.empty()) return String();
  return GetPath(std::string(name) + ".temp");
}

// Returns the bare name; GetTempFilePath adds directory and suffix. Nothing is created here, so
// the name is only known to be free at the time of the check.
std::string TempFileStore::GetRandTempFileName() const {
  while (true) {
    std::string name = pub::CreateRandomID("TempFileStore");
    if (!pub::IsExist(GetTempFilePath(name))) return name;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tavmira::mimei::mmfs

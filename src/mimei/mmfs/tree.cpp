// A loaded tree: loading, saving and the save timing, reference reconciliation, the tree
// operations and verification.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "log/log.h"
#include "mimei/mmfs/mmfs.h"
#include "pub/json.h"

namespace tavmira::mimei::mmfs {

// The function-local static is set up on the first call, and its shared_ptr keeps the logger alive
// for the returned reference.
log::Logger& Log() {
  static std::shared_ptr<log::Logger> l = log::GetPackageLogger("[mmfs]");
  return *l;
}

namespace {

// Seconds and nanoseconds as one number: 2 s and 5 ns give 2000000005.
int64_t Nanos(const Time& t) { return t.Unix * 1000000000 + t.Nsec; }
// Three seconds, the time without changes that pollSave waits for. The int64_t cast matters, since
// 3000000000 does not fit a 32-bit int.
constexpr int64_t kQuiet = int64_t(3) * 1000000000;

// An empty side yields the other one unchanged, and a backslash already ending a is not doubled:
// "a\" and "b" give "a\b".
std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '\\') return a + b;
  return a + "\\" + b;
}

// The path of target below n ("" for n itself); false when it is not there.
bool PathOf(const MTreeNode& n, const MTreeNode* target, std::string& out) {
  // Depth first, comparing node addresses and not names. Each level puts its own name before what
  // the level below found, and out is written only on success.
  for (auto& s : n.data.Sons()) {
    if (s.get() == target) {
      out = s->Fname;
      return true;
    }
    std::string sub;
    if (PathOf(*s, target, sub)) {
      out = s->Fname + "\\" + sub;
      return true;
    }
  }
  return false;
}

// Counts n itself as contained, so the rename and copy checks that use it refuse the node itself
// as a target as well as places below it.
bool Contains(const MTreeNode& n, const MTreeNode* target) {
  if (&n == target) return true;
  for (auto& s : n.data.Sons())
    if (Contains(*s, target)) return true;
  return false;
}

void CollectMacIDs(const MTreeNode& n, std::set<std::string>& out) {
  out.insert(n.MacID);
  for (auto& s : n.data.Sons()) CollectMacIDs(*s, out);
}

// Drops one reference for each file node with an id, so an id used by two nodes is released twice.
// A failure is logged and the walk goes on. Nodes that are neither file nor directory, such as
// mounts, are passed over.
void ReleaseRefs(MMFSBus& host, const std::string& treeID, MTreeNode& n) {
  if (n.data.type == MFile && !n.data.id.empty()) {
    if (auto r = host.DelRef(treeID, {n.data.id}); !r)
      Log().Error("removeNode DelRef %s", r.error().String());
  }
  if (n.data.type == Dir)
    for (auto& s : n.data.sons) ReleaseRefs(host, treeID, *s);
}

}  // namespace

MTreeFS::MTreeFS(MMFSBus* host, std::string id, std::string owner)
    : host_(host),
      id_(std::move(id)),
      owner_(std::move(owner)),
      root_(std::make_shared<MTreeNode>()) {}

// An empty name stands for the tree's temp directory itself, which is how clearMTreeCahce lists
// it.
std::string MTreeFS::tempPath(const std::string& name) const {
  return host_->GetTempPath({id_, name});
}

// Measures the tree as it is now, so callers apply their change first, then call this and undo the
// change on failure. A size of exactly kMaxTreeText passes.
Status MTreeFS::checkSize() const {
  if (StoredTreeSize(*root_) > kMaxTreeText) return pub::Fail(ErrTreeTooLarge);
  return {};
}

// ---- loading and saving ----

namespace {

// The text of tree id's current file; none when it has none yet.
Result<std::optional<std::string>> ReadCurText(MMFSBus& host, const std::string& id) {
  auto f = host.OpenCurMFile(id, kORdOnly, 0);
  if (!f) {
    // A tree that was never saved has no file. That is reported as an empty optional, so that
    // callers can tell it from a failed read.
    if (IsNotExistErr(f.error())) return std::optional<std::string>();
    return pub::Fail(f.error());
  }
  std::string text;
  uint8_t buf[65536];
  while (true) {
    auto r = (*f)->Read(buf);
    // The bytes are taken before the error is looked at, because a read may return data together
    // with the end of file.
    text.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err == pub::ErrEOF) break;
    if (r.err) {
      (void)(*f)->Close();
      return pub::Fail(r.err);
    }
  }
  (void)(*f)->Close();
  return std::optional<std::string>(std::move(text));
}

}  // namespace

// Fills root_ in place; with no stored text the root stays as it was. The reference counts are
// then matched to the loaded nodes.
Status MTreeFS::loadRootCfg() {
  std::lock_guard lk(lock_);
  if (!root_) root_ = std::make_shared<MTreeNode>();
  auto text = ReadCurText(*host_, id_);
  if (!text) return pub::Fail(text.error());
  if (*text)
    if (auto st = ReadStoredTree(**text, *root_); !st) return st;
  return processRef();
}

// Takes no lock: pollSave calls it with lock_ held. References are reconciled only once Close has
// succeeded, and a failure there counts as a failed save too, so pollSave keeps the tree pending.
Status MTreeFS::saveRootCfg() {
  auto f = host_->OpenCurMFile(id_, kORdWr | kOCreate | kOTrunc, 0600);
  if (!f) return pub::Fail(f.error());
  std::string text = StoredTreeText(*root_);
  auto w = (*f)->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (w.err) return pub::Fail(w.err);  // the handle is dropped unclosed: the old text stays
  if (auto st = (*f)->Close(); !st) return st;
  return processRef();
}

// Takes no lock of its own, so lock_ must be held by the caller, as root_ and the save state are
// replaced. The text is parsed into a separate root first: a failed read or parse leaves the
// present tree untouched.
Status MTreeFS::reloadRootCfg() {
  auto fresh = std::make_shared<MTreeNode>();
  auto text = ReadCurText(*host_, id_);
  if (!text) return pub::Fail(text.error());
  if (*text)
    if (auto st = ReadStoredTree(**text, *fresh); !st) return st;
  // Open nodes keep the old root's nodes: their verify tasks find them gone from the tree.
  root_ = std::move(fresh);
  // A save task still queued for the old root then finds nothing pending in pollSave and reports
  // itself done.
  pending_ = false;  // the old root must never be written over the new file
  lastUpdate_ = lastModify_ = host_->Now();
  return processRef();
}

// Only schedules the save; the writing happens in pollSave. A task is added just for the first
// change, while each later one moves lastModify_ and so restarts the quiet period. It changes the
// fields pollSave reads under lock_, so hold that lock here.
void MTreeFS::SaveRootCfg() {
  if (!pending_) {
    pending_ = true;
    host_->AddSaveTask(shared_from_this());
  }
  lastModify_ = host_->Now();
}

// Returns true when nothing is left to save and false when the tree is still pending. Unless
// forced, it waits until more than kQuiet has passed since the last change: after changes at 10 s
// and 12 s, a poll at 15 s still returns false and a later one writes.
bool MTreeFS::pollSave(bool force) {
  std::lock_guard lk(lock_);
  if (!pending_) return true;
  Time now = host_->Now();
  if (!force && Nanos(now) - kQuiet <= Nanos(lastModify_)) return false;
  if (auto st = saveRootCfg(); !st) {
    Log().Error("MTreeFS.doSaveRootCfg err= %s", st.error().String());
    lastModify_ = now;  // retried after the next quiet period
    return false;
  }
  lastUpdate_ = lastModify_ = now;
  pending_ = false;
  return true;
}

bool MTreeFS::SavePending() {
  std::lock_guard lk(lock_);
  return pending_;
}

Time MTreeFS::LastUpdate() {
  std::lock_guard lk(lock_);
  return lastUpdate_;
}

// Brings the references the host holds for this tree in line with the file ids in its nodes.
Status MTreeFS::processRef() {
  std::map<std::string, int64_t> counts;
  root_->countFileRef(counts);
  auto held = host_->GetRef(id_);
  if (!held) return pub::Fail(held.error());
  // Leaves wanted minus held for each id. Three uses with one held give 2, so two are added; no
  // use with two held gives -2, so two are dropped. Indexing creates a zero entry for ids that are
  // held but no longer used.
  for (auto& [id, n] : *held) counts[id] -= n;
  for (auto& [id, d] : counts) {
    for (int64_t k = 0; k < d; ++k) (void)host_->AddRef(id_, {id});
    for (int64_t k = 0; k < -d; ++k) (void)host_->DelRef(id_, {id});
  }
  return {};
}

// Removes temp entries whose name belongs to no node of the tree. The ids are copied under the
// lock, and the slower directory work runs without it.
Status MTreeFS::clearMTreeCahce() {
  std::set<std::string> macs;
  {
    std::lock_guard lk(lock_);
    CollectMacIDs(*root_, macs);
  }
  auto d = pub::OsFile::Open(tempPath(""), 0);
  if (!d) {
    Log().Error("clearMTreeCache err=%v", d.error().String());
    return pub::Fail(d.error());
  }
  auto list = (*d)->Readdir(0);
  if (!list) {
    Log().Error("clearMTreeCache err=%v", list.error().String());
    return pub::Fail(list.error());
  }
  for (auto& e : *list) {
    const std::string& n = e.Name;
    // "ab12.temp" is looked up as "ab12". The length test leaves out a bare ".temp", whose empty
    // stem would make tempPath name the whole temp directory.
    if (n.size() > 5 && n.ends_with(".temp") && !macs.count(n.substr(0, n.size() - 5))) {
      std::error_code ec;
      std::filesystem::remove_all(tempPath(n.substr(0, n.size() - 5)), ec);
    }
  }
  return {};
}

// ---- verification ----

std::vector<NodePtr> MTreeFS::Path2NodeArray(std::string_view path) const {
  std::vector<NodePtr> out{root_};
  if (!path.empty() && path[0] == '\\') path.remove_prefix(1);
  if (path.empty()) return out;
  NodePtr cur = root_;
  size_t i = 0;
  // After the last name i becomes size + 1, which ends the loop: for "a\b" it runs 0, 2, 4.
  while (i <= path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    NodePtr s = cur->findSub(path.substr(i, j - i));
    if (!s) break;
    out.push_back(s);
    cur = s;
    i = j + 1;
  }
  return out;
}

Status MTreeFS::Verify() {
  if (auto st = root_->verifyNode(true); !st) return st;
  Log().Debug("Verify SaveRootCfg");
  SaveRootCfg();
  return {};
}

// Expects the nodes root first and walks them backwards, so that a parent is verified after its
// son on the path. The first error stops the walk before a save is scheduled.
Status MTreeFS::revVerifyByNodeArray(const std::vector<NodePtr>& nodes) {
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
    if (auto st = (*it)->verifyNode(false); !st) return st;
  SaveRootCfg();
  return {};
}

Status MTreeFS::verifyByPath(std::string_view path) {
  return revVerifyByNodeArray(Path2NodeArray(path));
}

// Stores a written working copy and points its node at the result. The store step runs before the
// lock is taken, so the tree stays usable meanwhile; for that reason the node has to be looked for
// again afterwards.
Status MTreeFS::RunVerifyTask(const VerifyTask& t) {
  // Closes the notice channel on each way out, errors included, so that a waiter also learns of
  // the end of a task that sent nothing.
  struct CloseChan {
    std::shared_ptr<NoticeChan> c;
    ~CloseChan() {
      if (c) c->Close();
    }
  } closer{t.Info};
  std::string w = tempPath(t.MacFileID);
  auto stored = tempFile2Store(*host_, w, id_);
  if (!stored) return pub::Fail(stored.error());
  auto& [info, fid] = *stored;
  std::unique_lock lk(lock_);
  NodePtr n = t.node;
  std::string path;
  // The root is tested apart because PathOf looks only at nodes below it. The path found here is
  // the current one, so a rename while the file was open does no harm to the later verification.
  bool inTree = n && n->data.type == MFile && (n == root_ || PathOf(*root_, n.get(), path));
  // With a writer still on the working copy, both the file and the node's link to it must stay.
  bool copyOpen = n && n->writers > 0;
  if (!inTree) {
    // The node left the tree while it was open: drop what the store added for it.
    (void)host_->DelRef(id_, {fid});
    if (n && !copyOpen) {
      liveCopies_.erase(n->wc);
      n->wc.clear();
    }
    lk.unlock();
    if (!copyOpen) std::filesystem::remove(w);
    return pub::Fail(Error::New("VerifyTask: node of " + t.PathName + " is no longer in the tree"));
  }
  // Kept to put the node back if the new id, time or size pushes the stored tree over its limit.
  std::string old = n->data.id;
  Time oldTime = n->FmodTime;
  int64_t oldSize = n->Fsize;
  n->data.SetFileID(fid);
  n->FmodTime = info.ModTime;
  n->Fsize = info.Size;
  if (auto st = checkSize(); !st) {
    n->data.SetFileID(old);
    n->FmodTime = oldTime;
    n->Fsize = oldSize;
    (void)host_->DelRef(id_, {fid});
    return st;
  }
  if (!copyOpen) {
    liveCopies_.erase(n->wc);
    n->wc.clear();
    n->wcDirty = false;
  }
  // The new reference is taken before the old one is given up. If the content did not change, both
  // ids are equal and the count never dips in between.
  if (auto r = host_->AddRef(id_, {fid}); !r) return pub::Fail(r.error());
  if (!old.empty())
    if (auto r = host_->DelRef(id_, {old}); !r) return pub::Fail(r.error());
  // A failed verification is logged without failing the task, and the working copy then stays on
  // disk.
  if (auto st = verifyByPath(path); !st) {
    Log().Error("[cur]VerifyTask revVerifyByNodeArray err=%s", st.error().String());
  } else if (!copyOpen) {
    std::error_code ec;
    // remove also returns false for a file that is already gone; only a set error code is worth
    // logging.
    if (!std::filesystem::remove(w, ec) && ec)
      Log().Error("[cur]VerifyTask Remove err=%s", ec.message());
  }
  // Read under the lock but sent after it is released. This is the time of the last finished save
  // or reload, as the change made here is so far only scheduled.
  Time last = lastUpdate_;
  lk.unlock();
  if (t.Info) t.Info->TrySend(last);
  return {};
}

// ---- operations ----

Result<FSResult> MTreeFS::FindNode(FSIniter& initer, const std::string& path) {
  std::unique_lock lk(lock_);
  FSResult res{shared_from_this(), "", path};
  NodePtr cur = root_;
  std::string full;
  while (!res.Left.empty()) {
    auto [first, rest] = splitPath(res.Left);
    NodePtr son = cur->findSub(first);
    if (!son) break;
    if (son->data.type == MMFSID || son->data.type == OSFSID) {
      uint8_t type = son->data.type;
      std::string id = son->data.id;
      // The lock is released before entering a mounted file system, which may lock its own tree or
      // lead back to this one. Type and id are copied first, since the node may change from here
      // on.
      lk.unlock();
      auto fs = initer.InitFS(type, id);
      if (fs && *fs) return (*fs)->FindNode(initer, rest);
      if (!fs) Log().Error("InitFS err=%s", fs.error().String());
      // The mount could not be opened, so the walk goes on with it as an ordinary node and needs
      // the lock again.
      lk.lock();
    }
    full += first + "\\";
    cur = son;
    res.Left = rest;
  }
  res.FullName = res.Left.empty() ? path : full;
  return res;
}

// An empty result means that the node is missing or is not a file.
std::string MTreeFS::GetPath(const std::string& name) {
  std::lock_guard lk(lock_);
  Log().Info("MTreeFS.GetPath name=%s", name);
  auto n = root_->FindNodeByPath(name, root_).second;
  if (!n) return "";
  if (n->data.type != MFile) {
    Log().Error("MTreeFS.GetPath bad type=%s", NodeTypeName(n->data.type));
    return "";
  }
  return getMFilePath(*n);
}

// full is the part that exists and left the part to create, as FindNode splits them; an empty left
// therefore means that the directory is already there.
Status MTreeFS::Mkdir(const std::string& full, const std::string& left, uint32_t) {
  std::string norm = SlashClean(full);
  std::replace(norm.begin(), norm.end(), '/', '\\');
  if (left.empty()) {
    Log().Error("left is empty");
    return pub::Fail(ExistErr("Mkdir", norm));
  }
  std::lock_guard lk(lock_);
  return mkdirLocked(norm, left);
}

Status MTreeFS::mkdirLocked(const std::string& full, const std::string& left) {
  NodePtr base = root_->FindNodeByPath(full, root_).second;
  if (!base) return pub::Fail(NotExistErr("Mkdir", full));
  if (base->data.type != Dir) return pub::Fail(Error::New("Mkdir " + full + ": not a directory"));
  // Follow existing directories, make the missing ones; only after every check passes.
  NodePtr cur = base, firstNew, firstParent;
  std::string rest = left, done = full;
  while (!rest.empty()) {
    auto [name, r] = splitPath(rest);
    rest = r;
    if (name.empty() || name == "." || name == "..") {
      // Removing the topmost new directory drops the whole new chain, as the later ones hang below
      // it. For "x\y\z" with x present, firstNew is y and firstParent is x, and z goes with y.
      if (firstNew) firstParent->RemoveSubByName(firstNew->Fname);
      return pub::Fail(Error::New("Mkdir " + JoinPath(done, name) + ": bad name"));
    }
    done = JoinPath(done, name);
    NodePtr s = cur->findSub(name);
    if (s) {
      if (s->data.type != Dir) {
        if (firstNew) firstParent->RemoveSubByName(firstNew->Fname);
        return pub::Fail(ExistErr("Mkdir", done));
      }
      cur = s;
      continue;
    }
    NodePtr n = NewNode(name, Dir, host_->Now());
    (void)cur->data.AppendSon(n);
    if (!firstNew) {
      firstNew = n;
      firstParent = cur;
    }
    cur = n;
  }
  // Each name in left led to an existing directory, so there was nothing to make.
  if (!firstNew) return pub::Fail(ExistErr("Mkdir", JoinPath(full, left)));
  if (auto st = checkSize(); !st) {
    firstParent->RemoveSubByName(firstNew->Fname);
    return st;
  }
  return verifyByPath(full);
}

// With an empty left this opens the node at full; otherwise it creates a file called left in that
// directory, which needs the create flag.
Result<std::unique_ptr<pub::File>> MTreeFS::OpenFileForFind(const std::string& full,
                                                            const std::string& left, int flags,
                                                            uint32_t perm) {
  std::unique_lock lk(lock_);
  Log().Info("MTreeFS.OpenFileForFind name=%s,left=%s", full, left);
  NodePtr n = root_->FindNodeByPath(full, root_).second;
  std::string path = full;
  if (!n) return pub::Fail(NotExistErr("openFile", full));
  if (!left.empty()) {
    if (!(flags & kOCreate)) {
      Log().Error("OpenFileForFind no create flag left=%s flag=%x", left, flags);
      return pub::Fail(NotExistErr("openFile", full));
    }
    // Only the last name may be new. A backslash in left means that a directory on the way is
    // missing, and none is created here.
    if (left.find('\\') != std::string::npos || n->data.type != Dir)
      return pub::Fail(NotExistErr("openFile", full));
    NodePtr son = NewNode(left, MFile, host_->Now());
    if (auto st = n->data.AppendSon(son); !st) {
      Log().Error("FindResult.OpenFile newNode err=%s", st.error().String());
      return pub::Fail(ExistErr("openFile", JoinPath(full, left)));
    }
    if (auto st = checkSize(); !st) {
      n->RemoveSubByName(left);
      return pub::Fail(st.error());
    }
    path = JoinPath(full, left);
    (void)verifyByPath(full);
    n = son;
  }
  if (n->IsDir())
    return std::unique_ptr<pub::File>(
        std::make_unique<CfgMMFsFile>(n, path, nullptr, shared_from_this(), false, false));
  if (n->data.type != MFile)
    return pub::Fail(
        Error::New("openFile " + path + ": node of type " + NodeTypeName(n->data.type)));
  bool truncated = false;
  auto f = OpenMFile(n, flags, perm, truncated);
  if (!f) {
    Log().Error("FindResult.OpenFile OpenFile err=%s", f.error().String());
    return pub::Fail(f.error());
  }
  // The low two bits hold the access mode, so write-only and read-write handles both count as
  // writers.
  bool writer = (flags & 3) != kORdOnly;
  return std::unique_ptr<pub::File>(
      std::make_unique<CfgMMFsFile>(n, path, std::move(*f), shared_from_this(), writer, truncated));
}

Status MTreeFS::RemoveAll(const std::string& name) {
  std::lock_guard lk(lock_);
  auto [parent, node] = root_->FindNodeByPath(name, root_);
  if (!node) return pub::Fail(NotExistErr("RemoveAll", name));
  if (!parent) return pub::Fail(Error::New("RemoveAll " + name + ": the root cannot be removed"));
  // The chain has to be collected while the node can still be found. Its last entry, the removed
  // node, is then taken off: "a\b" leaves the root and a to verify.
  auto chain = Path2NodeArray(name);
  chain.pop_back();
  auto& v = parent->data.sons;
  v.erase(std::find(v.begin(), v.end(), node));
  ReleaseRefs(*host_, id_, *node);
  return revVerifyByNodeArray(chain);
}

// Moves node below newFull, creating the missing directories in newLeft. With an empty newLeft it
// keeps its name. For "x\y\f", x and y are directories to follow or create and f is the new name.
Status MTreeFS::Rename(const std::string& oldFull, const std::string& newFull,
                       const std::string& newLeft) {
  std::lock_guard lk(lock_);
  auto [parent, node] = root_->FindNodeByPath(oldFull, root_);
  if (!node) return pub::Fail(NotExistErr("Rename", oldFull));
  if (!parent) return pub::Fail(Error::New("Rename " + oldFull + ": the root cannot be moved"));
  NodePtr dest = root_->FindNodeByPath(newFull, root_).second;
  if (!dest) return pub::Fail(NotExistErr("Rename", newFull));
  // Plan: existing directories are followed; everything is checked before anything moves.
  std::vector<std::string> names;
  for (std::string rest = newLeft; !rest.empty();) {
    auto [n, r] = splitPath(rest);
    if (n.empty()) return pub::Fail(Error::New("Rename " + newLeft + ": bad name"));
    names.push_back(n);
    rest = r;
  }
  std::string last = names.empty() ? node->Fname : names.back();
  if (!names.empty()) names.pop_back();
  NodePtr cur = dest;
  size_t k = 0;
  for (; k < names.size(); ++k) {
    NodePtr s = cur->findSub(names[k]);
    if (!s) break;
    cur = s;
  }
  if (cur->data.type != Dir)
    return pub::Fail(Error::New("Rename " + newFull + ": not a directory"));
  if (Contains(*node, cur.get()))
    return pub::Fail(Error::New("Rename " + oldFull + ": into its own subtree"));
  // A name already taken is refused unless it is the node's own. When k stopped early the final
  // directory does not exist yet, so there can be no clash.
  if (k == names.size() && cur->findSub(last) && cur->findSub(last) != node)
    return pub::Fail(ExistErr("Rename", JoinPath(newFull, newLeft)));
  // Apply.
  auto& ov = parent->data.sons;
  // The position is remembered so that an undo restores the order of the sons. Taking the node out
  // first lets a rename within one directory append it again without meeting itself.
  auto at = std::find(ov.begin(), ov.end(), node) - ov.begin();
  ov.erase(ov.begin() + at);
  NodePtr firstNew, firstParent;
  for (size_t j = k; j < names.size(); ++j) {
    NodePtr d = NewNode(names[j], Dir, host_->Now());
    (void)cur->data.AppendSon(d);
    if (!firstNew) {
      firstNew = d;
      firstParent = cur;
    }
    cur = d;
  }
  std::string oldName = node->Fname;
  node->Fname = last;
  Status st = cur->data.AppendSon(node);
  if (st) st = checkSize();
  if (!st) {
    // The undo order matters: the node is removed under its new name before the old one is
    // restored, and the address test spares another node that has that name.
    if (cur->findSub(last) == node) cur->RemoveSubByName(last);
    if (firstNew) firstParent->RemoveSubByName(firstNew->Fname);
    node->Fname = oldName;
    ov.insert(ov.begin() + at, node);
    Log().Error("rename not same fs err=%s", st.error().String());
    return st;
  }
  Log().Debug("rename verify begin[%s]", root_->MacID);
  if (auto v = Verify(); !v) {
    Log().Error("rename not same fs err=%s", v.error().String());
    return v;
  }
  return {};
}

Result<FileStat> MTreeFS::Stat(const std::string& name) {
  std::lock_guard lk(lock_);
  auto n = root_->FindNodeByPath(name, root_).second;
  if (!n) return pub::Fail(NotExistErr("Stat", name));
  return n->Stat();
}

// ---- between file systems ----

namespace {

// Each lookup of a host directory hands out its own handle: two handles of one directory are
// one file system.
bool SameFS(FS& a, FS& b) {
  if (&a == &b) return true;
  auto* x = dynamic_cast<class OSFS*>(&a);
  auto* y = dynamic_cast<class OSFS*>(&b);
  return x && y && x->GetFSID() == y->GetFSID() && x->HostPath() == y->HostPath();
}

// The host path with every link of its existing part followed, ending in a slash.
std::optional<std::string> RealDir(const std::optional<std::string>& p) {
  if (!p) return std::nullopt;
  std::error_code ec;
  std::string r = std::filesystem::weakly_canonical(*p, ec).string();
  if (ec) return std::nullopt;
  // The closing slash makes the prefix test stop at whole names: "/d/ab/" does not start with
  // "/d/a/", while "/d/a/x/" does.
  if (r.empty() || r.back() != '/') r += '/';
  return r;
}

// True when the copy's target is its source or lies inside it: such a copy reads what it
// writes, one level deeper each time, without end.
bool CopiesIntoItself(FS& src, const std::string& srcName, FS& dst, const std::string& dstFull,
                      const std::string& dstLeft) {
  if (auto* t = dynamic_cast<MTreeFS*>(&src)) {
    // Two different trees cannot contain each other's nodes. Within one tree a single lock covers
    // both lookups, and it is released again before the copy starts.
    if (t != dynamic_cast<MTreeFS*>(&dst)) return false;
    std::lock_guard lk(t->Lock());
    NodePtr root = t->Root();
    NodePtr from = root->FindNodeByPath(srcName, root).second;
    NodePtr to = root->FindNodeByPath(dstFull, root).second;
    return from && to && Contains(*from, to.get());
  }
  auto* a = dynamic_cast<class OSFS*>(&src);
  auto* b = dynamic_cast<class OSFS*>(&dst);
  if (!a || !b) return false;
  auto from = RealDir(a->Join(srcName));
  auto to = RealDir(b->Join(dstFull, dstLeft));
  return from && to && to->starts_with(*from);
}

}  // namespace

// The old path must be fully resolved and the new one must have a part left over, otherwise the
// target already exists. Within one file system the move is left to that system.
Status Rename(const FSResult* oldR, const FSResult* newR, const std::string& oldPath,
              const std::string& newPath) {
  if (!oldR || oldR->NotFind()) {
    Log().Error("FindResult.Rename old[%s] notexist", oldPath);
    return pub::Fail(NotExistErr("Rename", oldPath));
  }
  if (!newR || !newR->FS) return pub::Fail(NotExistErr("Rename", newPath));
  if (newR->Left.empty()) {
    Log().Error("FindResult.Rename old[%s] Exist", oldPath);
    return pub::Fail(ExistErr("Rename", newPath));
  }
  if (SameFS(*oldR->FS, *newR->FS))
    return oldR->FS->Rename(oldR->FullName, newR->FullName, newR->Left);
  // Across file systems a move is a copy and a removal; a copy that fails midway is taken back,
  // so that the move leaves no part of the tree at the new name.
  if (auto st = copyFile(*oldR->FS, oldR->FullName, *newR->FS, newR->FullName, newR->Left); !st) {
    if (auto made = newR->FS->Stat(JoinPath(newR->FullName, newR->Left)); made)
      (void)newR->FS->RemoveAll(JoinPath(newR->FullName, newR->Left));
    return st;
  }
  // Reached only after a complete copy, so a failed one leaves the source in place.
  return oldR->FS->RemoveAll(oldR->FullName);
}

namespace {

Status copyTree(FS& src, const std::string& srcName, FS& dst, const std::string& dstFull,
                const std::string& dstLeft);

}  // namespace

Status copyFile(FS& src, const std::string& srcName, FS& dst, const std::string& dstFull,
                const std::string& dstLeft) {
  // Checked once for the whole copy, before anything is written; the recursion in copyTree does
  // not repeat it.
  if (CopiesIntoItself(src, srcName, dst, dstFull, dstLeft))
    return pub::Fail(Error::New("copy " + srcName + ": into itself"));
  return copyTree(src, srcName, dst, dstFull, dstLeft);
}

namespace {

Status copyTree(FS& src, const std::string& srcName, FS& dst, const std::string& dstFull,
                const std::string& dstLeft) {
  auto in = src.OpenFileForFind(srcName, "", kORdOnly, 0400);
  if (!in) return pub::Fail(in.error());
  struct Closer {
    pub::File* f;
    ~Closer() {
      if (f) (void)f->Close();
    }
  } closer{in->get()};
  auto info = (*in)->Stat();
  if (!info) return pub::Fail(info.error());
  if (info->IsDir()) {
    std::string dir = JoinPath(dstFull, dstLeft);
    // An existing directory is accepted, so a folder is copied into one of the same name and their
    // members are merged.
    if (auto st = dst.Mkdir("", dir, 0777); !st && !IsExistErr(st.error())) return st;
    auto list = (*in)->Readdir(0);
    if (!list) return pub::Fail(list.error());
    // Read whole and closed before the members: a deep folder holds no descriptor per level.
    (void)(*in)->Close();
    // Keeps the guard from closing the handle a second time.
    closer.f = nullptr;
    for (auto& e : *list)
      if (auto st = copyTree(src, JoinPath(srcName, e.Name), dst, dir, e.Name); !st) return st;
    return {};
  }
  auto out = dst.OpenFileForFind(dstFull, dstLeft, kOWrOnly | kOCreate | kOAppend, 0666);
  if (!out) return pub::Fail(out.error());
  // On the heap: every level of a folder's copy has a frame of this function.
  std::vector<uint8_t> buf(65536);
  while (true) {
    auto r = (*in)->Read(buf);
    // Data is written before the error is examined, since the last read may carry both bytes and
    // the end of file.
    if (r.n) {
      auto w = (*out)->Write({buf.data(), r.n});
      if (w.err) {
        (void)(*out)->Close();
        return pub::Fail(w.err);
      }
    }
    if (r.err == pub::ErrEOF) break;
    if (r.err) {
      (void)(*out)->Close();
      return pub::Fail(r.err);
    }
  }
  // The result of closing is the result of the copy: if it fails, Rename takes the copy back and
  // does not remove the source.
  return (*out)->Close();
}

}  // namespace

}  // namespace tavmira::mimei::mmfs

// File trees kept in MiMei objects: nodes and their stored text, loaded trees with their saver,
// tree operations, open files with working copies, verification, and the manager that loads,
// caches and hosts the trees of this node.
//
// Invariants: a node is changed only under the lock of the tree that owns it; a directory's
// sons have distinct names; a stored tree never grows past kMaxTreeText (a change that would
// make it larger is refused before anything changes); a node has at most one working copy,
// named when it was first opened for writing, until a verification stores it.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "mimei/mmpub/filestore.h"
#include "mimei/mmpub/mmpub.h"
#include "platform/value/value.h"
#include "pub/chan.h"
#include "pub/err.h"
#include "pub/iface.h"

namespace tavmira::api {
struct WebApiHandler;
}

namespace tavmira::mimei::mmfs {

using platform::value::Time;
using pub::Error;
using pub::FileStat;
using pub::Result;
using pub::Status;

// Open flags (the host's values).
inline constexpr int kORdOnly = 0, kOWrOnly = 1, kORdWr = 2, kOCreate = 0x40, kOTrunc = 0x200,
                     kOAppend = 0x400;
// The largest stored tree text a change may produce.
// The rights of the objects the manager makes for trees and host folders.
inline constexpr uint64_t kDefaultRight = 0x7276700;
inline constexpr int64_t kMaxTreeText = int64_t(64) << 20;
inline constexpr auto kCacheLife = std::chrono::hours(1);

// ---- path errors ----
// "op path: file does not exist" / "op path: file already exists".
Error NotExistErr(std::string_view op, std::string_view path);
Error ExistErr(std::string_view op, std::string_view path);
bool IsNotExistErr(const Error& e);  // also the host's "no such file or directory"
bool IsExistErr(const Error& e);
inline const Error ErrAlreadyExists = Error::New("file already exists");
inline const Error ErrFileNotOpen = Error::New("file not open!");
// A part of a name longer than a host's file systems hold (kMaxNameBytes): refused with this
// text before the host is asked, so that the caller reads the name and not the host's path.
inline constexpr size_t kMaxNameBytes = 255;
inline const Error ErrNameTooLong = Error::New("file name too long");
inline const Error ErrTreeTooLarge = Error::New("tree too large");

// ---- nodes ----
enum NodeType : uint8_t {
  None = 0,
  MFile = 1,
  Dir = 2,
  MMFS = 4,
  MMFSID = 5,
  OSFS = 6,
  OSFSID = 7,
};
std::string NodeTypeName(uint8_t t);

struct MTreeNode;
using NodePtr = std::shared_ptr<MTreeNode>;

// The payload of a node; its type decides which member is used.
struct FileData {
  NodeType type = None;
  std::string id;             // MFile: file id; MMFSID: tree id
  std::vector<NodePtr> sons;  // Dir

  NodeType GetType() const { return type; }
  bool IsDir() const { return type == Dir || type == MMFSID; }
  std::string GetFileID() const { return type == MFile ? id : std::string(); }
  void SetFileID(std::string fid) {
    type = MFile;
    id = std::move(fid);
    sons.clear();
  }
  const std::vector<NodePtr>& Sons() const;
  // Dir: refuses a taken name with ErrAlreadyExists. Other types fail.
  Status AppendSon(NodePtr son);
  std::string MarshalText() const;
};

struct MTreeNode {
  FileData data;
  std::string MacID;
  std::string Fname;
  int64_t Fsize = 0;
  uint32_t Fmode = 0;
  Time FmodTime;

  // Working-copy state (not stored): the copy's name while one exists, the open writers, and
  // whether a closed writer left bytes that are not stored yet.
  std::string wc;
  int writers = 0;
  bool wcDirty = false;

  NodeType GetType() const { return data.type; }
  bool IsDir() const { return data.IsDir(); }
  FileStat Stat() const;

  void initMTreeNode(std::string_view name, const Time& t, uint32_t mode, NodeType type);
  std::string resetMacIDByDataID(std::string_view dataID);
  NodePtr findSub(std::string_view name) const;
  // (parent, node); a missing name gives (last node reached, none).
  std::pair<NodePtr, NodePtr> FindNodeByPath(std::string_view path, const NodePtr& self);
  void RemoveSubByName(std::string_view name);
  void countFileRef(std::map<std::string, int64_t>& counts) const;
  // Recomputes the MacID by type; deep recomputes the sons first. A None node fails.
  Status verifyNode(bool deep);

  std::string MarshalText() const;
  Status UnmarshalText(std::string_view text);
};

NodePtr NewNode(std::string_view name, NodeType type, const Time& t);
// The text that stores a tree: the root's node text as one JSON string and a line feed.
std::string StoredTreeText(const MTreeNode& root);
// s as a JSON string with Go's escaping (HTML characters, U+2028/9, invalid UTF-8), appended.
void AppendQuoted(std::string& out, std::string_view s);
// The length of StoredTreeText, computed without building it (saturates far above the limit).
int64_t StoredTreeSize(const MTreeNode& root);
// Reads a stored tree into root; file ids must be empty or version-0 content ids.
Status ReadStoredTree(std::string_view text, MTreeNode& root);

// ---- file systems ----
class FS;
class MTreeFS;
class RFiles;
using FSPtr = std::shared_ptr<FS>;
using TreePtr = std::shared_ptr<MTreeFS>;

struct FSResult {
  FSPtr FS;
  std::string FullName;
  std::string Left;
  bool NotFind() const { return !FS || !Left.empty(); }
};

class FSIniter {
 public:
  virtual ~FSIniter() = default;
  virtual Result<FSPtr> InitFS(uint8_t type, const std::string& id) = 0;
  virtual Result<FSPtr> LoadRemoteFS(const std::string& node, const std::string& mid) = 0;
};

class FS {
 public:
  virtual ~FS() = default;
  virtual Result<FSResult> FindNode(FSIniter& initer, const std::string& path) = 0;
  virtual std::string GetFSID() = 0;
  virtual std::string GetPath(const std::string& name) = 0;
  virtual Status Mkdir(const std::string& full, const std::string& left, uint32_t perm) = 0;
  virtual Result<std::unique_ptr<pub::File>> OpenFileForFind(const std::string& full,
                                                             const std::string& left, int flags,
                                                             uint32_t perm) = 0;
  virtual Status RemoveAll(const std::string& name) = 0;
  virtual Status Rename(const std::string& oldFull, const std::string& newFull,
                        const std::string& newLeft) = 0;
  virtual Result<FileStat> Stat(const std::string& name) = 0;
};

// What a host-directory file system needs of its owner while it resolves names.
class OS : public FSIniter {
 public:
  virtual Result<TreePtr> LoadMMFSByFile(const std::string& path) = 0;
};

// One directory of the host as a file system. Names are backslash paths relative to the
// directory (a slash separates as well); a name whose ".." parts would lead above the
// directory names nothing.
class OSFS final : public FS {
 public:
  OSFS(OS* os, std::string ps, std::string id) : os_(os), ps_(std::move(ps)), id_(std::move(id)) {}

  Result<FSResult> FindNode(FSIniter& initer, const std::string& name) override;
  std::string GetFSID() override { return id_; }
  // "" for a name outside the directory.
  std::string GetPath(const std::string& name) override;
  Status Mkdir(const std::string& full, const std::string& left, uint32_t perm) override;
  Result<std::unique_ptr<pub::File>> OpenFileForFind(const std::string& full,
                                                     const std::string& left, int flags,
                                                     uint32_t perm) override;
  // The directory itself is never removed; a missing name is no error.
  Status RemoveAll(const std::string& name) override;
  // Never replaces an existing target: that is an already-exists path error.
  Status Rename(const std::string& oldFull, const std::string& newFull,
                const std::string& newLeft) override;
  Result<FileStat> Stat(const std::string& name) override;

  // FindNode with the owner as initer, then OpenFileForFind of what it found.
  Result<std::unique_ptr<pub::File>> OpenFile(const std::string& name, int flags, uint32_t perm);
  bool IsExist(const std::string& name);
  // The host path of the names under the directory; none when it would leave it.
  std::optional<std::string> Join(const std::string& a, const std::string& b = {}) const;
  const std::string& HostPath() const { return ps_; }

 private:
  OS* os_;
  std::string ps_, id_;
};
// (The class is named with "class": the node type OSFS hides the name.)
using OSFSPtr = std::shared_ptr<class OSFS>;

// The relative backslash path of a joined with b, "." and ".." applied, both separators
// taken; none when ".." would lead above the top.
std::optional<std::string> CleanRelative(std::string_view a, std::string_view b = {});

// Rename between two lookups, copying when they lie in different file systems (a copy that
// fails is removed again: nothing stays at the new name).
Status Rename(const FSResult* oldR, const FSResult* newR, const std::string& oldPath,
              const std::string& newPath);
Status copyFile(FS& src, const std::string& srcName, FS& dst, const std::string& dstFull,
                const std::string& dstLeft);

// ---- the host of a tree ----
struct VerifyTask;
using NoticeChan = pub::Chan<Time>;

class MMFSBus {
 public:
  virtual ~MMFSBus() = default;
  virtual Result<int64_t> AddRef(const std::string& from, const std::vector<std::string>& ids) = 0;
  virtual void AddVerifyTask(VerifyTask task) = 0;
  // A save of the tree is pending: the host's saver writes it after a quiet period.
  virtual void AddSaveTask(TreePtr tree) = 0;
  virtual Result<int64_t> DelRef(const std::string& from, const std::vector<std::string>& ids) = 0;
  virtual Result<std::map<std::string, int64_t>> GetRef(const std::string& from) = 0;
  virtual std::string GetTempPath(const std::vector<std::string>& parts) = 0;
  virtual Result<TreePtr> LoadMTreeFSByID(const std::string& id) = 0;
  virtual Result<std::unique_ptr<pub::File>> OpenCurMFile(const std::string& mid, int flags,
                                                          unsigned perm) = 0;
  virtual Result<std::unique_ptr<pub::File>> OpenFileByMac(const std::string& id) = 0;
  virtual std::string OpenMacFilePath(const std::string& id) = 0;
  virtual Result<std::string> Stream2MacFileStore(const std::string& from, pub::File& r) = 0;
  virtual Time Now() { return Time::Now(); }
};

struct VerifyTask {
  TreePtr MMFS;
  std::string MacFileID;  // the working copy's name
  std::string PathName;   // the file's path when the task was queued
  std::shared_ptr<NoticeChan> Info;
  NodePtr node;  // the node the task acts on, wherever it is now
};

// ---- a loaded tree ----
class MTreeFS final : public FS, public std::enable_shared_from_this<MTreeFS> {
 public:
  MTreeFS(MMFSBus* host, std::string id, std::string owner);

  MMFSBus* host() const { return host_; }
  const std::string& MTreeID() const { return id_; }
  const std::string& OwnerID() const { return owner_; }
  void SetIDs(std::string id, std::string owner) {
    id_ = std::move(id);
    owner_ = std::move(owner);
  }
  NodePtr Root() const { return root_; }
  std::mutex& Lock() { return lock_; }

  Result<FSResult> FindNode(FSIniter& initer, const std::string& path) override;
  std::string GetFSID() override { return id_; }
  std::string GetPath(const std::string& name) override;
  Status Mkdir(const std::string& full, const std::string& left, uint32_t perm) override;
  Result<std::unique_ptr<pub::File>> OpenFileForFind(const std::string& full,
                                                     const std::string& left, int flags,
                                                     uint32_t perm) override;
  Result<std::unique_ptr<pub::File>> OpenFile(const std::string& name, int flags, uint32_t perm) {
    return OpenFileForFind(name, "", flags, perm);
  }
  Status RemoveAll(const std::string& name) override;
  Status Rename(const std::string& oldFull, const std::string& newFull,
                const std::string& newLeft) override;
  Result<FileStat> Stat(const std::string& name) override;

  // Loading and saving.
  Status loadRootCfg();
  Status saveRootCfg();  // under the lock
  void SaveRootCfg();    // the change notice, under the lock
  Status processRef();
  // Under the lock: the root read anew from the current file, which something else rewrote;
  // a pending save is dropped and the references follow the new root.
  Status reloadRootCfg();
  // The saver's poll: writes when a save is pending and the tree was quiet for more than 3 s;
  // force writes any pending save at once. True when nothing is pending afterwards.
  bool pollSave(bool force);
  bool SavePending();
  Time LastUpdate();
  Status clearMTreeCahce();

  // Verification (callers hold the lock).
  Status Verify();
  Status revVerifyByNodeArray(const std::vector<NodePtr>& nodes);
  Status verifyByPath(std::string_view path);
  std::vector<NodePtr> Path2NodeArray(std::string_view path) const;
  Status RunVerifyTask(const VerifyTask& t);

  // Working copies.
  std::string tempPath(const std::string& name) const;
  Result<std::unique_ptr<pub::File>> OpenMFile(const NodePtr& node, int flags, unsigned perm,
                                               bool& truncated);
  std::string getMFilePath(const MTreeNode& node) const;

 private:
  // The name of node's working copy: its own while it has one (wc); else its MacID, unless
  // another node holds a copy under that name (two new files of one name in two folders,
  // made in the same second, have one MacID): then a free name of its own. Under the lock.
  std::string copyName(const MTreeNode& node) const;
  friend class CfgMMFsFile;
  Status checkSize() const;  // under the lock
  Status mkdirLocked(const std::string& full, const std::string& left);

  MMFSBus* host_;
  std::string id_, owner_;
  std::mutex lock_;  // guards the nodes, the save times and the pending flag
  NodePtr root_;
  Time lastUpdate_, lastModify_;
  bool pending_ = false;
  std::set<std::string> liveCopies_;  // the wc of every node that has one
};

Result<std::pair<FileStat, std::string>> tempFile2Store(MMFSBus& host, const std::string& path,
                                                        const std::string& treeID);
Status Store2file(MMFSBus& host, const std::string& path, const std::string& fileID);

// An open node of a tree.
class CfgMMFsFile final : public pub::File {
 public:
  CfgMMFsFile(NodePtr node, std::string fullPath, std::unique_ptr<pub::File> f, TreePtr tree,
              bool writer, bool modified);
  ~CfgMMFsFile() override;

  pub::IoResult Read(std::span<uint8_t> buf) override;
  Result<std::vector<FileStat>> Readdir(int n) override;
  Status Close() override;
  pub::IoResult ReadAt(std::span<uint8_t> buf, int64_t off) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<FileStat> Stat() override;
  Status Truncate(int64_t size) override;
  pub::IoResult Write(std::span<const uint8_t> data) override;

  std::shared_ptr<NoticeChan> Notices() const { return chVerify_; }

 private:
  Status release(bool queue);

  std::unique_ptr<pub::File> file_;
  NodePtr fi_;
  std::string path_;
  TreePtr tree_;
  int64_t pos_ = 0;
  std::shared_ptr<NoticeChan> chVerify_;
  bool modify_ = false;
  bool writer_ = false;
  bool closed_ = false;
};

// Temporary upload files of the object center.
class TempFileStore : public mmpub::BaseDiskFileStore {
 public:
  std::string GetTempFilePath(std::string_view name) const;
  std::string GetRandTempFileName() const;
};

// ---- the manager ----
// Another node as a callback sees it: its id and a logged-in handle on its web API.
struct RemoteNode {
  std::string OwnerId;
  std::shared_ptr<api::WebApiHandler> WebApiHandler;
};
using NodeWork = std::function<Status(const RemoteNode&)>;
// Runs a callback with a logged-in handle on one other node.
using FuncRunNodeWork = std::function<Status(const NodeWork&)>;

// What the trees of other nodes need of this node: its verifier, saver and temporary files.
class RFilesCenter {
 public:
  virtual ~RFilesCenter() = default;
  virtual void AddVerifyTask(VerifyTask task) = 0;
  virtual void AddSaveTask(TreePtr tree) = 0;
  virtual std::string GetTempPath(const std::vector<std::string>& parts) = 0;
  virtual Time Now() { return Time::Now(); }
};

// What the manager needs of its host (the object center).
class Bus {
 public:
  // The host directory of a directory object; "" for any other id.
  virtual std::string GetMirror(const std::string& mid) = 0;
  // Runs work with a logged-in handle on the node (a 27-character id); work's error returned.
  virtual Status RunNodeScript(const std::string& node, const NodeWork& work) = 0;
  virtual ~Bus() = default;
  virtual Result<int64_t> AddRef(const std::string& from, const std::vector<std::string>& ids) = 0;
  virtual Result<int64_t> DelRef(const std::string& from, const std::vector<std::string>& ids) = 0;
  virtual Result<std::map<std::string, int64_t>> GetRef(const std::string& from) = 0;
  virtual std::any CacheGet(const std::string& key) = 0;
  virtual Status CachePut(const std::string& key, std::any v, std::chrono::nanoseconds life) = 0;
  virtual Status Delete(const std::string& key) = 0;
  // The object's id, also with ErrMiMeiExists.
  virtual std::pair<std::string, Error> CreateMiMei(const std::string& author,
                                                    const std::string& appType,
                                                    const std::string& ext, const std::string& mark,
                                                    uint8_t idType, uint64_t right,
                                                    bool setMarkIndex) = 0;
  virtual std::string GetSystemID() = 0;
  virtual std::string GetTempPath(const std::vector<std::string>& parts) = 0;
  virtual Result<std::unique_ptr<pub::File>> OpenCurMFile(const std::string& mid, int flags,
                                                          unsigned perm) = 0;
  virtual Result<std::unique_ptr<pub::File>> OpenFileByMac(const std::string& id) = 0;
  virtual std::string OpenMacFilePath(const std::string& id) = 0;
  virtual Result<std::shared_ptr<const mmpub::MiMeiInfo>> ReadMiMeiInfo(const std::string& mid) = 0;
  virtual Result<std::string> Stream2MacFileStore(const std::string& from, pub::File& r) = 0;
};

class MMFSMangaer final : public MMFSBus, public OS, public RFilesCenter {
 public:
  explicit MMFSMangaer(Bus* bus, size_t verifyQueue = 2048);
  ~MMFSMangaer() override;

  // ---- the WebDAV root and path routing ----
  // Makes the root directory (with parents, 0777) and its directory object.
  Status InitDav(const std::string& path);
  Status InitDavOSFS();
  // Resolves "\node\object\rest" under the manager lock. Fails for an empty path, and for a
  // path of this node's root (or one that must be compared with the root's id) before InitDav.
  Result<FSResult> FindMTreeNode(const std::string& p);
  Result<OSFSPtr> InitOSFS(const std::string& path, const std::string& id);
  // The root object's id and the root path; "" before InitDav succeeded.
  std::string GetDavRootMid();
  std::string GetDavRootPath();
  // This node's id, which routes name as "mynode" does.
  std::string GetSystemID() { return bus_->GetSystemID(); }
  OSFSPtr RootInfo();
  void InitBaseVar(Bus* bus) { bus_ = bus; }
  // Not offered.
  Result<std::string> Snapshot(const std::string& a, const std::string& b);

  // ---- file systems of other nodes ----
  Result<FSPtr> LoadRemoteOSFS(const std::string& node, const std::string& mid);
  Result<TreePtr> LoadRemoteMTreeFS(const std::string& node, const std::string& treeID);
  // A runner for the node: RunNodeScript of the host.
  FuncRunNodeWork NodeRunner(const std::string& node);

  // Starts the verify worker and the saver; at stop both end after running what is queued
  // and writing every pending save. WaitMMFSVerify joins them.
  Status StartMMFSVerify(std::stop_token stop);
  void WaitMMFSVerify();
  // One pass of the saver (the saver task calls it every 100 ms).
  void PollSaves(bool force = false);
  // Runs queued verify tasks now (for hosts without the worker).
  void RunQueuedVerifyTasks();
  void SetClock(std::function<Time()> now) { clock_ = std::move(now); }

  Result<TreePtr> LoadMTreeFSByID(const std::string& id) override;
  Result<TreePtr> LoadMMFSByFile(const std::string& path) override;
  Status CreateMTree(MTreeFS& tree);
  Status ClearMMFSCache(const std::string& id);
  // Runs change, which rewrites the current file of tree id, with the loaded tree of id (if
  // any) locked, then has that tree reload its root, so that its old root is not saved over
  // the new file. change may take the center lock, never the manager's or a tree's.
  Status RewriteTreeFile(const std::string& id, const std::function<Status()>& change);
  TreePtr GetMTreeFSFromCache(const std::string& id);
  TreePtr GetMTreeFSFromCacheByPath(const std::string& path);

  // FSIniter
  Result<FSPtr> InitFS(uint8_t type, const std::string& id) override;
  Result<FSPtr> LoadRemoteFS(const std::string& node, const std::string& mid) override;

  // MMFSBus
  Result<int64_t> AddRef(const std::string& from, const std::vector<std::string>& ids) override {
    return bus_->AddRef(from, ids);
  }
  void AddVerifyTask(VerifyTask task) override;
  void AddSaveTask(TreePtr tree) override;
  Result<int64_t> DelRef(const std::string& from, const std::vector<std::string>& ids) override {
    return bus_->DelRef(from, ids);
  }
  Result<std::map<std::string, int64_t>> GetRef(const std::string& from) override {
    return bus_->GetRef(from);
  }
  std::string GetTempPath(const std::vector<std::string>& parts) override {
    return bus_->GetTempPath(parts);
  }
  Result<std::unique_ptr<pub::File>> OpenCurMFile(const std::string& mid, int flags,
                                                  unsigned perm) override {
    return bus_->OpenCurMFile(mid, flags, perm);
  }
  Result<std::unique_ptr<pub::File>> OpenFileByMac(const std::string& id) override {
    return bus_->OpenFileByMac(id);
  }
  std::string OpenMacFilePath(const std::string& id) override { return bus_->OpenMacFilePath(id); }
  Result<std::string> Stream2MacFileStore(const std::string& from, pub::File& r) override {
    return bus_->Stream2MacFileStore(from, r);
  }
  Time Now() override { return clock_ ? clock_() : Time::Now(); }

 private:
  Result<TreePtr> initMTreeFSByID(const std::string& id, const std::string& owner);
  Result<TreePtr> initMTreeFSByFileName(const std::string& path);
  void setMTreeFS2Cache(const std::string& path, const TreePtr& tree);
  TreePtr liveRecord(const std::string& id);  // under loadMu_

  Bus* bus_;
  std::function<Time()> clock_;
  std::mutex lock_;    // held over a whole lookup of FindMTreeNode
  std::mutex rootMu_;  // guards pathDav_ and rootinfo_
  std::string pathDav_;
  OSFSPtr rootinfo_;
  std::mutex remoteMu_;  // guards remoteHosts_
  // The hosts of loaded trees of other nodes, by node id + tree id; a tree holds its host
  // by a plain pointer, so hosts live as long as the manager.
  std::map<std::string, std::shared_ptr<RFiles>> remoteHosts_;
  pub::Chan<VerifyTask> chVerify_;
  std::mutex loadMu_;  // guards live_; held over a load so one id makes one record
  std::map<std::string, std::weak_ptr<MTreeFS>> live_;
  std::mutex saveMu_;  // guards saving_
  std::set<TreePtr> saving_;
  std::jthread verifier_, saver_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

// Slash-path cleaning ("/" in front unless p begins with "/" or a backslash).
std::string SlashClean(std::string_view p);
// Split at the first backslash; no backslash gives (p, "").
std::pair<std::string, std::string> splitPath(std::string_view p);
// (node, object, rest) of a full path: node "mynode" or a 27-character id, object "myhome" or
// a 27-character id; the empty path gives three empty parts.
std::tuple<std::string, std::string, std::string> pathRoute(std::string_view p);
// Backslashes as slashes, and back.
std::string ToSlash(std::string_view p);
std::string FromSlash(std::string_view p);

}  // namespace tavmira::mimei::mmfs

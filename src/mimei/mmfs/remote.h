// File systems of other nodes: a host directory of another node (RFS), the host of a tree of
// another node (RFiles) and the open files of other nodes (RFile). Every operation is one call
// of the other node's web API through a runner that provides a logged-in handle; what the
// other node answers is outside input, so lengths and ids are checked before they are used.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mimei/mmfs/mmfs.h"

namespace tavmira::mimei::mmfs {

// The other node, the login there and the object whose file system this is.
struct RHandle {
  FuncRunNodeWork doWork;
  std::string uid;
  std::string fsid;

  const std::string& GetFSID() const { return fsid; }
  Result<std::unique_ptr<pub::File>> OpenOSFile(const std::string& path, int flags, uint32_t perm);
};

// A host directory of another node.
class RFS final : public FS {
 public:
  explicit RFS(RHandle h) : h_(std::move(h)) {}

  // Continues, through the initer, in the file system of the other node that it answers.
  Result<FSResult> FindNode(FSIniter& initer, const std::string& name) override;
  std::string GetFSID() override { return h_.fsid; }
  std::string GetPath(const std::string&) override { return "RFS GetPath tbd"; }
  Status Mkdir(const std::string& full, const std::string& left, uint32_t perm) override;
  Result<std::unique_ptr<pub::File>> OpenFileForFind(const std::string& full,
                                                     const std::string& left, int flags,
                                                     uint32_t perm) override;
  Status RemoveAll(const std::string& name) override;
  Status Rename(const std::string& oldFull, const std::string& newFull,
                const std::string& newLeft) override;
  Result<FileStat> Stat(const std::string& name) override;

  RHandle& Handle() { return h_; }

 private:
  RHandle h_;
};

// The host of a tree of another node: content files, current file and references there;
// verification, saving and working copies here.
class RFiles final : public MMFSBus {
 public:
  RFiles(MMFSMangaer* center, std::string node, RHandle h)
      : center_(center), node_(std::move(node)), h_(std::move(h)) {}

  Result<int64_t> AddRef(const std::string& from, const std::vector<std::string>& ids) override;
  void AddVerifyTask(VerifyTask task) override { center_->AddVerifyTask(std::move(task)); }
  void AddSaveTask(TreePtr tree) override { center_->AddSaveTask(std::move(tree)); }
  Result<int64_t> DelRef(const std::string& from, const std::vector<std::string>& ids) override;
  Result<std::map<std::string, int64_t>> GetRef(const std::string& from) override;
  std::string GetTempPath(const std::vector<std::string>& parts) override {
    return center_->GetTempPath(parts);
  }
  // Another tree of the same node.
  Result<TreePtr> LoadMTreeFSByID(const std::string& id) override {
    return center_->LoadRemoteMTreeFS(node_, id);
  }
  Result<std::unique_ptr<pub::File>> OpenCurMFile(const std::string& mid, int flags,
                                                  unsigned perm) override;
  // Opened lazily, at the file's first use.
  Result<std::unique_ptr<pub::File>> OpenFileByMac(const std::string& id) override;
  // A file of another node has no host path here.
  std::string OpenMacFilePath(const std::string&) override { return ""; }
  Result<std::string> Stream2MacFileStore(const std::string& from, pub::File& r) override;
  Time Now() override { return center_->Now(); }

  Result<std::unique_ptr<pub::File>> OpenTempFile();
  const RHandle& Handle() const { return h_; }

 private:
  MMFSMangaer* center_;
  std::string node_;
  RHandle h_;
};

// A file of another node, read and written through a file session there.
class RFile final : public pub::File {
 public:
  using CheckLoad = std::function<Status(RFile&)>;
  RFile(std::shared_ptr<api::WebApiHandler> h, std::string fsid, int64_t size,
        CheckLoad checkLoad = nullptr);
  ~RFile() override;

  pub::IoResult Read(std::span<uint8_t> buf) override;
  Result<std::vector<FileStat>> Readdir(int n) override;
  Status Close() override;
  pub::IoResult ReadAt(std::span<uint8_t> buf, int64_t off) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<FileStat> Stat() override;
  Status Truncate(int64_t size) override;
  pub::IoResult Write(std::span<const uint8_t> data) override;

  bool IsOpened() const { return !fsid.empty() && WebApiHandler; }

  std::shared_ptr<api::WebApiHandler> WebApiHandler;
  std::string fsid;
  int64_t offset = 0;
  int64_t size = -1;  // below 1: not asked yet

 private:
  Status load();
  pub::IoResult readAt(std::span<uint8_t> buf, int64_t off);
  CheckLoad checkLoad_;
  // The other node lists a folder from its start at every call: the whole listing is asked
  // once and handed out from here, so that batches move on and end.
  std::optional<std::vector<FileStat>> listing_;
  size_t listed_ = 0;  // entries of listing_ handed out
};

}  // namespace tavmira::mimei::mmfs

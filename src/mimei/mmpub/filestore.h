// File stores: files reached by name or identifier in a directory of the host, without the
// caller knowing where it lies; content files made from bytes; and operating-system file
// information as the web API's FileInfo.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/types.h"
#include "pub/iface.h"

namespace tavmira::mimei::mmpub {

using pub::Result;
using pub::Status;

// A name that is refused before any path is made of it.
inline const pub::Error ErrBadFileName = pub::NewPlain("invalid file name");

class MiniOpenFiler {
 public:
  virtual ~MiniOpenFiler() = default;
  virtual std::string GetPath(std::string_view name) const = 0;
  virtual Result<std::unique_ptr<pub::File>> OpenFile(std::string_view name, int flags,
                                                      unsigned perm) = 0;
  virtual Status RemoveAll(std::string_view name) = 0;
};

class BaseFileStorer : public MiniOpenFiler {
 public:
  virtual Result<pub::FileStat> Stat(std::string_view name) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<std::unique_ptr<pub::File>> OpenFile(int flags, unsigned perm) = 0;
};

class MiniFileOpener : public Opener {
 public:
  virtual std::string GetFileNameOrID() const = 0;
  virtual std::string GetPath(std::string_view name) const = 0;
  virtual Status RemoveAll() = 0;
  virtual Result<pub::FileStat> Stat() = 0;
};

// A store over one directory of the host. Names are joined to the directory and cleaned; a
// name whose path would leave the directory is refused. A store of content files accepts
// only 27-character identifiers as names.
class BaseDiskFileStore : public BaseFileStorer {
 public:
  explicit BaseDiskFileStore(bool contentIDsOnly = false) : idsOnly_(contentIDsOnly) {}

  // Sets the directory and creates it with its missing parents (0777); a failure is logged
  // and returned, and the store is then not to be used.
  Status SetPath(std::string path);
  const std::string& String() const { return dir_; }

  std::string GetPath(std::string_view name) const override;
  Result<std::unique_ptr<pub::File>> OpenFile(std::string_view name, int flags,
                                              unsigned perm) override;
  Result<std::unique_ptr<pub::File>> Open(std::string_view name);
  // Read-write, created when missing, truncated when present, 0600.
  Result<std::unique_ptr<pub::File>> Create(std::string_view name);
  // Removes a file or an empty directory.
  Status DelFile(std::string_view name);
  // The same as DelFile: the one entry named, not a tree.
  Status RemoveAll(std::string_view name) override;
  Result<pub::FileStat> Stat(std::string_view name) override;

  // The checked path of a name, or ErrBadFileName.
  Result<std::string> CheckedPath(std::string_view name) const;

 private:
  std::string dir_;
  bool idsOnly_;
};

// One file of a store, bound by its name or identifier.
class FileStoreOpener : public MiniFileOpener {
 public:
  FileStoreOpener(std::shared_ptr<MiniOpenFiler> store, std::string id)
      : store_(std::move(store)), ID(std::move(id)) {}

  std::string GetFileNameOrID() const override { return ID; }
  std::string GetFilePath() const { return store_->GetPath(ID); }
  std::string GetPath(std::string_view name) const override { return store_->GetPath(name); }
  Result<std::unique_ptr<pub::File>> OpenFile(int flags, unsigned perm) override {
    return store_->OpenFile(ID, flags, perm);
  }
  Status RemoveAll() override { return store_->RemoveAll(ID); }
  // Opens the file read-only and asks it for its information.
  Result<pub::FileStat> Stat() override;

 private:
  std::shared_ptr<MiniOpenFiler> store_;

 public:
  std::string ID;
};

// Whether Stat of the name succeeds (or fails because the file exists).
bool IsExist(BaseFileStorer& store, std::string_view name);

// Stores bytes as the content file named by their content identifier, unless one exists.
// The bytes go to a temporary file beside it that is renamed into place once complete, so a
// failed write never leaves a file under the identifier.
Result<std::string> BtArray2Macfile(BaseFileStorer& store, std::string_view data);

Result<std::shared_ptr<api::FileInfo>> FileInfoOS2Api(const Result<pub::FileStat>& fi);
inline Result<std::shared_ptr<api::FileInfo>> FileInfoOS2Api(std::shared_ptr<api::FileInfo> fi) {
  return fi;
}

}  // namespace tavmira::mimei::mmpub

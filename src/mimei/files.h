// The open files the object center hands out: the current file of a file object (CurMFile)
// and the file of a file session (SessionData).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "mimei/mmpub/filestore.h"
#include "pub/iface.h"

namespace tavmira::mimei {

using pub::Result;
using pub::Status;

// The current file of an object. A write marks it modified, and a modified file records the
// object's update time when it is closed. A truncating open writes a file beside the current
// one that replaces it only at a successful Close; dropping the handle without Close, or a
// failed Close, keeps the old file.
class CurMFile final : public pub::File {
 public:
  // besidePath/finalPath non-empty: f is the file beside, renamed to finalPath at Close.
  CurMFile(std::unique_ptr<pub::File> f, std::function<void()> onClose, std::string besidePath = {},
           std::string finalPath = {});
  ~CurMFile() override;

  pub::IoResult Read(std::span<uint8_t> buf) override { return File->Read(buf); }
  Result<std::vector<pub::FileStat>> Readdir(int n) override { return File->Readdir(n); }
  Status Close() override;
  pub::IoResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
    return File->ReadAt(buf, off);
  }
  Result<int64_t> Seek(int64_t offset, int whence) override { return File->Seek(offset, whence); }
  Result<pub::FileStat> Stat() override { return File->Stat(); }
  Status Truncate(int64_t size) override { return File->Truncate(size); }
  pub::IoResult Write(std::span<const uint8_t> data) override;

  bool Modified() const { return modify; }

  std::unique_ptr<pub::File> File;

 private:
  bool modify = false;
  std::function<void()> OnClose;
  std::string beside_, final_;
  bool closed_ = false;
};

// The file of a file session, by kind.
enum FileType : int {
  kFileTypeOSFS = 1,  // a path inside the WebDAV root directory
  kFileTypeCur = 2,   // the current file of a file object
  kFileTypeMac = 3,   // a path in a tree, a content file, a version
  kFileTypeTemp = 4,  // a temporary upload file
};

class SessionFileDataer {
 public:
  virtual ~SessionFileDataer() = default;
  virtual std::string GetFileNameOrID() const = 0;
  virtual int GetFileType() const = 0;
  virtual int GetFlag() const = 0;
  virtual std::string GetPath(std::string_view name) const = 0;
  virtual bool IsModify() const = 0;
  virtual Result<std::unique_ptr<pub::File>> OpenFile(int flags, unsigned perm) = 0;
  virtual Status RemoveAll() = 0;
  virtual void SetModify() = 0;
  virtual Result<pub::FileStat> Stat() = 0;
};

class SessionData final : public SessionFileDataer {
 public:
  SessionData(std::shared_ptr<mmpub::MiniFileOpener> opener, int flag, int fileType)
      : MiniFileOpener(std::move(opener)), Flag(flag), FileType(fileType) {}

  std::string GetFileNameOrID() const override { return MiniFileOpener->GetFileNameOrID(); }
  int GetFileType() const override { return FileType; }
  int GetFlag() const override { return Flag; }
  std::string GetPath(std::string_view name) const override {
    return MiniFileOpener->GetPath(name);
  }
  bool IsModify() const override { return modify; }
  Result<std::unique_ptr<pub::File>> OpenFile(int flags, unsigned perm) override {
    return MiniFileOpener->OpenFile(flags, perm);
  }
  Status RemoveAll() override { return MiniFileOpener->RemoveAll(); }
  void SetModify() override { modify = true; }
  Result<pub::FileStat> Stat() override { return MiniFileOpener->Stat(); }

  std::shared_ptr<mmpub::MiniFileOpener> MiniFileOpener;
  int Flag;
  int FileType;

 private:
  std::atomic<bool> modify{false};  // set by any task writing through the session
};

}  // namespace tavmira::mimei

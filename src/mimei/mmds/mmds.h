// Data sources: a directory of content files outside the program's directory, linked into
// the node from "filestore". The first start that meets such a link adopts the directory
// (an id, a config.json, the node's content files copied in) and makes it the master store.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/redis.h"
#include "mimei/mmpub/filestore.h"
#include "mimei/mmpub/mmpub.h"
#include "platform/value/record.h"
#include "pub/err.h"

namespace tavmira::mimei::mmds {

using pub::Result;
using pub::Status;

// What the data sources need of their host: the system database and the node's id.
class Bus : public mmpub::OwnerIDGetter {
 public:
  virtual api::RedisDataer& SysDB() = 0;
};

inline constexpr std::string_view kConfigName = "config.json";

struct FileStoreInfo {
  std::string ID;
  uint8_t fsType = 0;
  platform::value::Time tmUpdate;
};

// A store over one data-source directory; its names are content ids.
class DiskFileStore : public mmpub::BaseDiskFileStore {
 public:
  DiskFileStore() : BaseDiskFileStore(true) {}
  // config.json of the directory; missing or empty gives an empty record.
  Result<FileStoreInfo> ReadConfig();
  // Replaces config.json (written beside, then renamed).
  Status SaveConfig(const FileStoreInfo& info);
  // Registers every 27-character name the directory holds in "ds2mid" + id.
  Status initFiles(api::RedisDataer& db, const std::string& id);
  // Copies the tree at path into the store keeping relative paths; each file is written
  // beside its place and renamed, replacing one of the same name. The first failure ends it.
  Status AddFile2Store(const std::string& path);
};

class MMDSMangaer {
 public:
  // Finds the master (or adopts the links in dspath). macDir is the node's own content
  // directory, copied into a data source when it is adopted.
  Status Init(Bus* bus, std::string dspath, std::string macDir = "mac");

  // Opens the data source at path; with create, a directory never seen before is adopted.
  Result<std::pair<FileStoreInfo, std::shared_ptr<DiskFileStore>>> LoadDiskFileStore(
      const std::string& path, bool create);
  std::string CreateFileStoreID(const std::string& path);
  // Not offered yet.
  Status InitNodeFileStore(const std::string& path);

  const std::shared_ptr<DiskFileStore>& MasterDS() const { return master_; }
  const std::string& MasterID() const { return masterID_; }

 private:
  Status adoptLink(const std::string& name);

  Bus* bus_ = nullptr;
  std::string dspath_;
  std::string macDir_;
  std::shared_ptr<DiskFileStore> master_;
  std::string masterID_;
};

// Adds name to "ds2mid" + id, scored by the time in Unix nanoseconds.
Status AddFileID2FileStoreDb(api::RedisDataer& db, const std::string& name, const std::string& id);

}  // namespace tavmira::mimei::mmds

template <>
struct tavmira::platform::value::Describe<tavmira::mimei::mmds::FileStoreInfo> {
  using T = tavmira::mimei::mmds::FileStoreInfo;
  static constexpr const char* name = "FileStoreInfo";
  static constexpr auto fields = std::make_tuple(Field("ID", &T::ID));
};

// The object center: the one service that owns MiMei objects. It keeps their records in the
// system database, decides the rights of users on them, opens them as file or database
// sessions, keeps content files with reference counts, records update times and runs the
// data commands of database objects.
//
// Locks: `lock_` serialises creation, opening, reference changes and the deletion of content
// files that lose their last referrer (and, later, backups, versions and restores). It is
// never taken twice on one path: the operations named in lower case run under a lock their
// caller holds. Each database handle has a lock of its own for the commands of its session.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/redis.h"
#include "api/types.h"
#include "mimei/files.h"
#include "mimei/mmdb/dbpub/dbpub.h"
#include "mimei/mmds/mmds.h"
#include "mimei/mmpub/filestore.h"
#include "mimei/mmpub/mmpub.h"
#include "pub/cache/cache.h"
#include "pub/chan.h"
#include "pub/err.h"
#include "session/session.h"

namespace tavmira::mimei::mmdb::boltdb {
class Bolt;
}
namespace tavmira::mimei::mmfs {
class MMFSMangaer;
class FS;
struct RemoteNode;
}  // namespace tavmira::mimei::mmfs

namespace tavmira::mimei {

namespace pv = platform::value;
using mmpub::MiMeiInfo;
using mmpub::MMInfo;

// The record of one session, as the session manager keeps it. The center keeps texts as
// values ("userid", "dbID", "mmver") and the records of an opened object as handles:
// std::shared_ptr<MMInfo> under "mminfo", std::shared_ptr<SessionFileDataer> under "fileinfo".
using session::SessionStore;
using session::SessionStorePtr;

// What the center needs of the server.
class Bus : public mmds::Bus {
 public:
  // Sessions.
  virtual Result<SessionStorePtr> GetSessionStore(const std::string& sid) = 0;
  virtual std::string SessionId(std::string_view seed) = 0;
  virtual Result<std::string> GetUidFromSession(const std::string& sid) = 0;
  virtual Status RemoveSession(const std::string& sid) = 0;
  virtual int64_t GetSessionTimeout() = 0;
  // Identity and services (GetSystemID comes with mmds::Bus).
  virtual bool HasServices(std::string_view uid, std::string_view service) = 0;
  // Databases of the database manager.
  virtual Result<std::shared_ptr<mmdb::dbpub::IKvDb>> Select(std::string_view name,
                                                             bool mustExist) = 0;
  virtual Result<uint64_t> RangeDB(std::string_view name, const mmdb::dbpub::RangeDBFunc& fn) = 0;
  virtual Result<uint64_t> RangeUpdateInfo(std::string_view name, uint64_t from, uint64_t to,
                                           const mmdb::dbpub::RangeUpdateFunc& fn) = 0;
  virtual Status SetLastSeq(std::string_view name, uint64_t seq) = 0;
  virtual Status SetRestoreSeq(std::string_view name, uint64_t seq) = 0;
  // Runs work with a logged-in handle on another node (the node network's RunNodeScript);
  // without a node network every node is unreachable.
  virtual Status RunNodeScript(const std::string& node,
                               const std::function<Status(const mmfs::RemoteNode&)>& work);
};

// Open flags as the web API sends them.
inline constexpr int kORdOnly = 0, kOWrOnly = 1, kORdWr = 2, kOCreate = 0x40, kOTrunc = 0x200,
                     kOAppend = 0x400;
// Command modes of TxRun.
inline constexpr int kModeWrite = 2, kModeRead = 4;

using TxBody = std::function<Status(api::RedisDataer&)>;

class MiMeiCenter : public mmds::Bus {
 public:
  MiMeiCenter();
  ~MiMeiCenter() override;
  MiMeiCenter(const MiMeiCenter&) = delete;
  MiMeiCenter& operator=(const MiMeiCenter&) = delete;

  // ---- start-up and services ----
  Status init(mimei::Bus* bus, std::shared_ptr<pub::cache::Cache> cache, std::string midDir,
              std::string macDir);
  // Starts the update-time writer; it ends on stop, after writing what is queued.
  Status StartService(std::stop_token stop);
  // Waits for the tasks StartService started (after their stop signal).
  void WaitService();

  // The system database and the node's id, for the data sources.
  api::RedisDataer& SysDB() override { return bus_->SysDB(); }
  std::string GetSystemID() override { return bus_->GetSystemID(); }

  // ---- objects ----
  struct Created {
    std::string id;
    std::shared_ptr<MiMeiInfo> info;
  };
  // On ErrMiMeiExists the result still carries the id and the stored record.
  std::pair<Created, pub::Error> CreateMiMei(const std::string& author, const std::string& appType,
                                             const std::string& ext, const std::string& mark,
                                             uint8_t idType, uint64_t right, bool setMarkIndex);
  Result<std::string> MMCreate(const std::string& sid, const std::string& appType,
                               const std::string& ext, const std::string& mark, uint8_t idType,
                               uint64_t right);
  Result<std::shared_ptr<const MiMeiInfo>> ReadMiMeiInfo(const std::string& mid);
  Status clearMiMeiCache(const std::string& mid);
  Result<std::string> OpenMM(const std::string& uid, const std::string& mid,
                             const std::string& ver);
  Result<std::shared_ptr<mmpub::MiniFileOpener>> getMFileOpener(const std::string& mid,
                                                                const std::string& ver);
  Result<std::unique_ptr<pub::File>> CreateMFile(const std::string& mid);
  Result<std::shared_ptr<MMInfo>> getMMInfoFromSession(const std::string& sid);
  struct DbSessionInfo {
    std::shared_ptr<MMInfo> info;
    std::string dbID, ver;
  };
  Result<DbSessionInfo> getMDbInfoFromSession(const std::string& sid);
  Result<std::string> getUidFromMMSID(const std::string& sid);
  Result<std::vector<std::string>> GetMarkByIndex(const std::string& author,
                                                  const std::string& appType,
                                                  const std::string& ext);

  // ---- rights ----
  Result<uint8_t> ReadMiMeiRight(const std::string& uid, const std::string& mid);
  std::pair<std::shared_ptr<const MiMeiInfo>, Result<uint8_t>> readMiMeiInfoAndRight(
      const std::string& uid, const std::string& mid);
  Status InitMMInfo(const std::string& uid, const std::string& mid, MMInfo& info);
  void clearRightCache(const std::string& uid, const std::string& mid);
  Result<uint8_t> getUserRight(const std::string& uid, const std::string& mid);
  Status checkUserMMRight(const std::string& uid, const std::string& mid, uint8_t bits);
  bool CheckRWRight(const std::string& sid, bool write);
  bool CheckRight(const std::string& sid, uint8_t bits);
  Result<std::shared_ptr<const MiMeiInfo>> ReadMiMeiInfoWithCheckRight(const std::string& uid,
                                                                       const std::string& mid);
  Status SetRight(const std::string& operId, const std::string& mid, const std::string& member,
                  int64_t value);

  // ---- content files and references ----
  Result<std::unique_ptr<pub::File>> OpenFileByMac(const std::string& id);
  Result<std::unique_ptr<pub::File>> OpenCurMFile(const std::string& mid, int flags, unsigned perm);
  // "" for a name that is not a content id (or a content id + ".db").
  std::string OpenMacFilePath(const std::string& id);
  Result<std::string> Stream2MacFileStore(const std::string& referrer, pub::File& r);
  // The same for a caller that holds the center lock already (backups).
  Result<std::string> stream2MacFileStoreLocked(const std::string& referrer, pub::File& r);
  Result<std::string> Data2MacFile(std::string_view data);
  struct Unpacked {
    std::vector<std::string> names, ids;
  };
  // On failure the result holds what was stored before it.
  std::pair<Unpacked, pub::Error> Archive2MacFiles(const std::string& uid, const std::string& id,
                                                   const std::string& kind);
  Result<int64_t> AddRef(const std::string& referrer, const std::vector<std::string>& ids);
  Result<int64_t> DelRef(const std::string& referrer, const std::vector<std::string>& ids);
  Result<api::RefCounts> GetRef(const std::string& referrer);
  Result<int64_t> MFAddRef(const std::string& sid, const std::string& mid,
                           const std::vector<std::string>& ids);
  Result<int64_t> MFDelRef(const std::string& sid, const std::string& mid,
                           const std::vector<std::string>& ids);
  Result<api::RefCounts> MFGetRef(const std::string& sid, const std::string& mid);
  // Under the center lock, held by the caller.
  Result<int64_t> addRef(const std::string& referrer, const std::vector<std::string>& ids);
  Result<int64_t> delRef(const std::string& referrer, const std::vector<std::string>& ids);
  Result<api::RefCounts> getRef(const std::string& referrer);
  Status cloneCurRef2Ver(const std::string& mid, const std::string& ver, const std::string& fileid);
  Status clearObjByID(const std::string& id);
  Status checkMiMeiRight(const std::string& sid, const std::string& mid, bool write);
  // The lock of the whole center, for the operations that hold it over several steps.
  std::mutex& Lock() { return lock_; }

  // ---- update times ----
  Result<pv::Time> updateMMUpdateTime(const std::string& mid);
  void lastUpdateTime2Db(const std::string& mid);
  Result<pv::Time> GetLastUpdateTime(const std::string& mid);

  // ---- database objects ----
  Result<std::string> openMDB(const std::string& uid, const std::string& mid,
                              const std::string& ver);
  struct DbOpen {
    std::shared_ptr<MMInfo> info;
    std::string dbID;
  };
  // The live database that "cur" names for uid: the user's field of "cur" + mid, else the
  // author's, else mid itself. Opening "cur", backups and restores all use it.
  Result<std::string> curDbID(const std::string& uid, const std::string& mid,
                              const std::string& author);
  Result<DbOpen> getMMInfoAndDbID(const std::string& uid, const std::string& mid,
                                  const std::string& ver);
  Result<std::pair<std::string, std::string>> dbCheckRight(const std::string& sid, int mode);
  Status TxRun(const std::string& sid, int mode, const TxBody& body);
  Result<std::shared_ptr<mmdb::dbpub::IKvDb>> getKvDbByDbID(const std::string& dbID,
                                                            const std::string& ver);
  Status Begin(const std::string& sid, int64_t timeout);
  Status Commit(const std::string& sid);
  Status Rollback(const std::string& sid);

  // ---- file sessions: the common opener ----
  using MakeSessionFile =
      std::function<Result<std::shared_ptr<SessionFileDataer>>(const std::string& mid)>;
  Result<std::string> openByParam2(const std::string& uid, const std::string& mid,
                                   const MakeSessionFile& make);

  // ---- the file system ----
  // The embedded manager of trees, host directories and file systems of other nodes.
  mmfs::MMFSMangaer& MMFS() { return *mmfs_; }
  // Sets up the WebDAV root directory and its directory object.
  Status InitDav(const std::string& path);
  // The host directory of a directory object: the WebDAV root's path for its object, "" else.
  std::string GetMirror(const std::string& mid);
  // PreProcessMid, with "myhome" and "mmroot" as the actual WebDAV root object.
  Result<std::string> preProcessMid(const std::string& mid);
  std::string GetTempPath(const std::vector<std::string>& names);

  // ---- file sessions (files.cpp) ----
  // The open calls take the user id; the others the file session id.
  Result<std::string> MFOpenByPath(const std::string& uid, const std::string& mid,
                                   const std::string& path, int64_t flags);
  // Only content that the object refers to.
  Result<std::string> MFOpenMacFile(const std::string& uid, const std::string& mid,
                                    const std::string& fileid);
  Result<std::string> MFOpenTempFile(const std::string& uid);
  Status MFClose(const std::string& sid);
  Status MFSetObject(const std::string& sid, const pv::Value& v);
  // A missing file leaves v unchanged.
  Status MFGetObject(const std::string& sid, pv::Value& v);
  Result<int64_t> MFSetData(const std::string& sid, std::span<const uint8_t> data, int64_t pos);
  Result<pv::Bytes> MFGetData(const std::string& sid, int64_t start, int64_t count);
  Status MFTruncate(const std::string& sid, int64_t size);
  Result<int64_t> MFGetSize(const std::string& sid);
  Result<std::shared_ptr<api::FileInfo>> MFStat(const std::string& sid);
  Result<std::string> MFGetMimeType(const std::string& sid);
  Result<std::string> MFTemp2MacFile(const std::string& sid, const std::string& referrer);
  Status MFCopy(const std::string& sid, const std::string& dst, const std::string& src,
                const std::string& ver);
  bool MFIsExist(const std::string& id);
  Result<pv::Bytes> GetMacFileData(const std::string& id, int64_t start, int64_t count);
  struct FileSession {
    std::shared_ptr<MMInfo> info;
    std::shared_ptr<SessionFileDataer> file;
  };
  // Either record may be null.
  Result<FileSession> GetMFileInfoFromSession(const std::string& sid);
  Result<std::shared_ptr<SessionFileDataer>> getFileDataerAndCheck(const std::string& sid,
                                                                   bool write);
  void SetSessionData(const std::string& sid, std::shared_ptr<SessionFileDataer> data);
  // The server variable "mfile" (object id, version): the whole file of that version ("" is
  // "cur") as a byte string, read by uid, the user of the caller's session.
  Result<pv::Value> GetMFileVar(const std::string& uid, const std::vector<std::string>& args);

  // ---- file-system calls on objects (fscalls.cpp) ----
  // Every one needs the write bit on the object; an object without a host directory fails.
  Result<std::shared_ptr<mmfs::FS>> ReadOSFSFromSession(const std::string& sid,
                                                        const std::string& mid, bool write);
  Result<api::FindResult> MFFind(const std::string& sid, const std::string& mid,
                                 const std::string& path);
  Status MFOSFSMkdir(const std::string& sid, const std::string& mid, const std::string& path,
                     uint32_t perm);
  Status MFOSFSRemoveAll(const std::string& sid, const std::string& mid, const std::string& path);
  Result<pub::FileStat> MFOSFSStat(const std::string& sid, const std::string& mid,
                                   const std::string& path);
  Status MFOSFSRename(const std::string& sid, const std::string& mid, const std::string& old,
                      const std::string& dir, const std::string& name);
  // The entries read so far beside the listing's error.
  std::pair<std::vector<api::FileInfo>, pub::Error> MFReaddir(const std::string& fsid, int64_t n);

  const std::shared_ptr<mmpub::BaseDiskFileStore>& macFileStore() const { return macFileStore_; }
  const std::shared_ptr<mmpub::BaseDiskFileStore>& midFileStore() const { return midFileStore_; }
  const mmds::MMDSMangaer& MMDSMangaer() const { return mds_; }
  const std::string& pathTemp() const { return pathTemp_; }

  // ---- versions, backups and restores (version.cpp) ----
  Result<std::string> Backup(const std::string& uid, const std::string& mid,
                             const std::string& memo);
  Result<std::string> MMVersion(const std::string& sid, const std::string& mid,
                                const std::string& verName, const std::string& ver);
  Result<std::string> MMRelease(const std::string& sid, const std::string& mid,
                                const std::string& ver);
  Status MMRestore(const std::string& sid, const std::string& mid, const std::string& ver);
  // The number of fields deleted; on an error too.
  std::pair<int64_t, pub::Error> DelVers(const std::string& uid, const std::string& mid,
                                         const std::vector<std::string>& vers);
  Result<std::vector<std::string>> GetMiMeiVers(const std::string& sid, const std::string& mid);
  Result<std::string> GetVerByName(const std::string& mid, const std::string& name);
  // The backup file of a branch id, its directory made when missing.
  Result<std::shared_ptr<mmdb::boltdb::Bolt>> GetBackupDB(const std::string& id);
  // Under the center lock, held by the caller.
  Result<std::string> backup(const std::string& uid, const std::string& mid,
                             const std::string& memo);
  Result<std::string> getOriginalVerison(const std::string& mid, const std::string& uid,
                                         const std::string& ver, bool mayBackup);
  Result<std::string> getBackFileID(const std::string& mid, const std::string& ver);
  Status restore(const std::string& mid, const std::string& uid, const std::string& ver);
  Status restoreRefs(const std::string& mid, const std::string& ver);

  struct DbHandle;

 private:
  Result<std::shared_ptr<DbHandle>> GetRedisDb(const std::string& sid, const std::string& dbID,
                                               const std::string& ver);
  Result<std::string> storeStream(const std::string& referrer, pub::File& r, bool locked);
  // Moves a complete file beside the store into place under id, unless id is there already,
  // and counts the reference; the caller holds the center lock.
  Result<std::string> placeLocked(const std::string& tmp, const std::string& id,
                                  const std::string& referrer);
  void writeUpdateTime(const std::string& mid);
  Result<std::string> backupMFile(const std::string& mid, const std::string& memo);
  Result<std::string> backupMacFile(const std::string& mid, const std::string& fileID,
                                    const std::string& memo);
  Result<std::string> backupMDb(const std::string& mid, const std::string& uid,
                                const std::string& memo);
  Result<std::string> backupModifyInfo(const std::string& mid, const std::string& id,
                                       const std::string& actID, uint64_t seq);
  Result<std::string> version(const std::string& uid, const std::string& mid,
                              const std::string& verName, const std::string& ver);
  Result<std::string> release(const std::string& uid, const std::string& mid,
                              const std::string& ver);
  Status restoreMFile(const std::string& mid, const std::string& ver);
  Status restoreMDB(const std::string& mid, const std::string& uid, const std::string& ver);
  // curDbID for a backup or restore by uid; an id that is not well formed is refused.
  Result<std::string> liveDbID(const std::string& uid, const std::string& mid);
  // The opener of a version's content file (getMFileOpener for versions).
  Result<std::shared_ptr<mmpub::MiniFileOpener>> versionFileOpener(const std::string& mid,
                                                                   const std::string& ver);

  mimei::Bus* bus_ = nullptr;
  std::shared_ptr<pub::cache::Cache> cache_;
  mmds::MMDSMangaer mds_;
  std::shared_ptr<mmpub::BaseDiskFileStore> macFileStore_;
  std::shared_ptr<mmpub::BaseDiskFileStore> midFileStore_;
  std::string pathTemp_;
  std::unique_ptr<pub::Chan<std::string>> chMMUpdateTimeKey_;
  std::mutex lock_;                        // the center lock (see the top of this file)
  std::atomic<bool> writerStopped_{true};  // no writer drains the queue: record directly
  std::jthread writer_;
  class FSHost;
  std::unique_ptr<FSHost> fsHost_;           // the manager's host: this center
  std::unique_ptr<mmfs::MMFSMangaer> mmfs_;  // destroyed first: its tasks use the rest
};

// The content type of data by content sniffing ("application/octet-stream" when nothing
// matches); at most the first 512 bytes are looked at.
std::string DetectContentType(std::span<const uint8_t> data);
// Reads count bytes from start (signed positions: p < 0 is size + p + 1; a count below 1
// reads to the end). A start past the end gives nothing; more than 64 MiB is refused.
Result<pv::Bytes> getDataByFP(pub::File& f, int64_t start, int64_t count);

// The server variable "mid".
Result<pv::Value> GetMid(const std::string& uid, const std::vector<pv::Value>& args);
// Entries of a session's file, at most count (all for count < 1).
std::pair<std::vector<api::FileInfo>, pub::Error> Readdir(SessionFileDataer& fd, int count);

// The branch id of a database object's backups: the id of the first 27 characters of mid, uid
// and n written one after the other.
Result<std::string> makeBranchID(const std::string& mid, const std::string& uid, uint64_t n);
// ("last" value, its id) of an object's version hash; two empty texts without "last".
Result<std::pair<std::string, std::string>> getLastBackupInfo(api::RedisDataer& db,
                                                              const std::string& mid);
// The number "last" names (0 without it) and its id.
Result<std::pair<uint64_t, std::string>> getLastSeqAndResID(api::RedisDataer& db,
                                                            const std::string& mid);

// Whether name may become a path in the content store: a content id, or one followed by ".db".
bool IsStoreName(std::string_view name);

}  // namespace tavmira::mimei

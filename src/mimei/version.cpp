// Versions of objects: backups of file and database objects, the names "last" and
// "release", restores and the deletion of versions. The version hash "mmversion" + mid holds
// JSON texts: field n = the version's id (content id or branch id) + an empty activity id,
// "last" and "release" = version numbers, "cur" = the update time (never a version).
//
// Backups, names and restores run under the center lock; DelVers takes it only for its
// reference changes.
#include <malloc.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "api/adapters.h"
#include "mimei/backup_tree.h"
#include "mimei/internal.h"
#include "mimei/mimei.h"
#include "mimei/mmdb/backup.h"
#include "mimei/mmdb/boltdb/boltdb.h"
#include "mimei/mmdb/dbpub/seq.h"
#include "pub/format.h"
#include "pub/id.h"

namespace tavmira::mimei {

namespace fs = std::filesystem;
namespace dbpub = mmdb::dbpub;

namespace {

const std::string kLast = "last", kRelease = "release", kCur = "cur";

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<uint64_t> ParseSeq(const std::string& s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return pub::Fail(pub::Errorf("strconv.ParseUint: parsing %q: invalid syntax", s));
  return v;
}

Result<std::string> HgetText(api::RedisDataer& db, const std::string& mid,
                             const std::string& field) {
  std::string v;
  if (auto s = api::ObjHget(v, db, mmpub::MMVersionKey(mid), field); !s)
    return pub::Fail(s.error());
  return v;
}

Status HsetText(api::RedisDataer& db, const std::string& mid, const std::string& field,
                const std::string& value) {
  return api::ObjHset(nullptr, db, mmpub::MMVersionKey(mid), field, value);
}

std::string Digest(std::string_view v) {
  std::string d(32, '\0');
  ::SHA256(reinterpret_cast<const unsigned char*>(v.data()), v.size(),
           reinterpret_cast<unsigned char*>(d.data()));
  return d;
}

}  // namespace

// ---- package-level helpers ----

Result<std::string> makeBranchID(const std::string& mid, const std::string& uid, uint64_t n) {
  if (mid.size() < 27) return pub::Fail(pub::Errorf("makeBranchID mid=%s", mid));
  if (uid.size() != 27) return pub::Fail(pub::Errorf("makeBranchID uid=%s", uid));
  return pub::CreateID(mid.substr(0, 27) + uid + std::to_string(n), 0);
}

Result<std::pair<std::string, std::string>> getLastBackupInfo(api::RedisDataer& db,
                                                              const std::string& mid) {
  Log().Debug("getLastBackupInfo key:%s field=%s", mmpub::MMVersionKey(mid), kLast);
  auto last = HgetText(db, mid, kLast);
  if (!last) {
    Log().Error("getLastBackupInfo err=%s", last.error().String());
    return pub::Fail(last.error());
  }
  Log().Debug("getLastBackupInfo lastVer:%s", *last);
  if (last->empty()) return std::pair<std::string, std::string>{};
  auto v = HgetText(db, mid, *last);
  if (!v) {
    Log().Error("getLastBackupInfo err=%s", v.error().String());
    return pub::Fail(v.error());
  }
  std::string id = v->size() >= 27 ? v->substr(0, 27) : "";
  Log().Debug("getLastBackupInfo key:%s field=%s, fileID=%s", mmpub::MMVersionKey(mid), *last, id);
  return std::pair{*last, id};
}

Result<std::pair<uint64_t, std::string>> getLastSeqAndResID(api::RedisDataer& db,
                                                            const std::string& mid) {
  auto info = getLastBackupInfo(db, mid);
  if (!info) return pub::Fail(info.error());
  if (info->first.empty()) {
    Log().Debug("getLastSeqAndResID lastVer empty");
    return std::pair<uint64_t, std::string>{0, ""};
  }
  auto n = ParseSeq(info->first);
  if (!n) return pub::Fail(n.error());
  return std::pair{*n, info->second};
}

namespace {

// The largest numbered version the object holds, 0 when none.
Result<uint64_t> largestVersion(api::RedisDataer& db, const std::string& mid) {
  auto fields = api::GoHkeys(db, mmpub::MMVersionKey(mid));
  if (!fields) return pub::Fail(fields.error());
  uint64_t top = 0;
  for (const auto& f : *fields) {
    if (!AllDigits(f)) continue;
    if (auto n = ParseSeq(f)) top = std::max(top, *n);
  }
  return top;
}

// Changes a backup copies per transaction of its file.
constexpr size_t kBackupBatch = 1 << 12;

// glibc keeps the pages freed by a large backup or restore for the next allocations of the
// thread's arena: they go back to the system at once.
void trimHeap() { ::malloc_trim(0); }

// A restore holds at most this many bytes of differences in memory.
constexpr size_t kRestoreHeld = 8 << 20;
const pub::Error ErrStopDiff = pub::NewPlain("restore: differences past the bound");

// Walks want and have side by side in key order and gives every difference: put for a key
// whose value want has and have lacks or holds otherwise, del for a key only have holds.
// pages, when given, drops the mapped pages the walk has read every kReleaseSteps steps.
constexpr uint64_t kReleaseSteps = 1 << 14;
Status diffKeys(dbpub::IKvDbReadApi& want, dbpub::IKvDbReadApi& have,
                const std::function<Status(std::string_view, std::string_view)>& put,
                const std::function<Status(std::string_view)>& del,
                dbpub::ReadPageReleaser* pages) {
  auto w = want.NewIterator("", "");
  auto h = have.NewIterator("", "");
  bool won = w->First(), hon = h->First();
  Status st;
  for (uint64_t steps = 1; st && (won || hon); steps++) {
    if (pages && steps % kReleaseSteps == 0) pages->ReleaseReadPages();
    int cmp = !won ? 1 : !hon ? -1 : w->Key().compare(h->Key());
    if (cmp < 0) {
      st = put(w->Key(), w->Value());
      won = w->Next();
    } else if (cmp > 0) {
      st = del(h->Key());
      hon = h->Next();
    } else {
      if (w->Value() != h->Value()) st = put(w->Key(), w->Value());
      won = w->Next();
      hon = h->Next();
    }
  }
  if (pages) pages->ReleaseReadPages();
  if (!st) return st;
  if (auto e = w->Error()) return pub::Fail(e);
  if (auto e = h->Error()) return pub::Fail(e);
  return {};
}

}  // namespace

// ---- backup ----

Result<std::string> MiMeiCenter::Backup(const std::string& uid, const std::string& mid,
                                        const std::string& memo) {
  Log().Debug("Backup uid=%s mid=%s memo=%s", uid, mid, memo);
  if (auto s = checkUserMMRight(uid, mid, mmpub::kRightWrite); !s) return pub::Fail(s.error());
  std::lock_guard lk(lock_);
  return backup(uid, mid, memo);
}

Result<std::string> MiMeiCenter::backup(const std::string& uid, const std::string& mid,
                                        const std::string& memo) {
  uint8_t kind = pub::GetVerByID(mid);
  switch (kind) {
    case 1:
      return backupMFile(mid, memo);
    case 2:
      return backupMDb(mid, uid, memo);
    default:
      return pub::Fail(pub::Errorf("Unknow MiMei type %d", int64_t(kind)));
  }
}

Result<std::string> MiMeiCenter::backupMFile(const std::string& mid, const std::string& memo) {
  auto f = OpenCurMFile(mid, kORdOnly, 0);
  if (!f) {
    Log().Error("OpenCurMFile err=%s", f.error().String());
    return pub::Fail(f.error());
  }
  auto id = stream2MacFileStoreLocked(mid, **f);
  if (!id) {
    Log().Error("Stream2MacFileStore err=%s", id.error().String());
    (void)(*f)->Close();
    return pub::Fail(id.error());
  }
  auto r = backupMacFile(mid, *id, memo);
  (void)(*f)->Close();
  return r;
}

Result<std::string> MiMeiCenter::backupMacFile(const std::string& mid, const std::string& fileID,
                                               const std::string& memo) {
  Log().Debug("BackupMacFile=%s memo=%s", fileID, memo);
  auto last = getLastSeqAndResID(SysDB(), mid);
  if (!last) return pub::Fail(last.error());
  auto [n, resid] = *last;
  Log().Debug("BackupMacFile lastSeq%d, resid %s fileid=%s", n, resid, fileID);
  if (resid == fileID) {
    // Unchanged: storing the file counted one more reference, which no version needs.
    if (auto d = delRef(mid, {fileID}); !d) return pub::Fail(d.error());
    return std::to_string(n);
  }
  // Deleting the version "last" names deletes "last" too, so "last" alone would hand out a
  // number a kept version still holds: the next one follows the largest that exists.
  auto top = largestVersion(SysDB(), mid);
  if (!top) return pub::Fail(top.error());
  uint64_t next = std::max(n, *top) + 1;
  auto r = backupModifyInfo(mid, fileID, "", next);
  Log().Debug("BackupMacFile backupModifyInfo %d %s", next, fileID);
  return r;
}

Result<std::string> MiMeiCenter::backupModifyInfo(const std::string& mid, const std::string& id,
                                                  const std::string& actID, uint64_t seq) {
  Log().Debug("backupModifyInfo mid=%s resid=%s actid=%s lastSeq=%d", mid, id, actID, seq);
  std::string ver = std::to_string(seq);
  // A kept version is never replaced: its content would be reachable through no version.
  auto had = HgetText(SysDB(), mid, ver);
  if (!had) return pub::Fail(had.error());
  if (!had->empty() && *had != id + actID)
    return pub::Fail(pub::Errorf("backupModifyInfo version[%s] of %s exists", ver, mid));
  Log().Debug("backupModifyInfo set version[%s] info ", ver);
  if (auto s = HsetText(SysDB(), mid, ver, id + actID); !s) return pub::Fail(s.error());
  Log().Debug("backupModifyInfo set version[%s] info ", kLast);
  if (auto s = HsetText(SysDB(), mid, kLast, ver); !s) return pub::Fail(s.error());
  if (auto l = getLastSeqAndResID(SysDB(), mid))
    Log().Debug("getLastSeqAndResID %d, %s %v", l->first, l->second, "<nil>");
  if (auto s = cloneCurRef2Ver(mid, ver, id); !s) return pub::Fail(s.error());
  return ver;
}

Result<std::shared_ptr<mmdb::boltdb::Bolt>> MiMeiCenter::GetBackupDB(const std::string& id) {
  std::string name = id + ".db";
  if (!IsStoreName(name)) return pub::Fail(mmpub::ErrBadFileName);
  std::string path = macFileStore_->GetPath(name);
  Log().Debug("GetBackupDB backPath=%s", path);
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    fs::create_directories(path, ec);
    if (ec) return pub::Fail(pub::Errorf("mkdir %s: %s", path, ec.message()));
    fs::permissions(path, fs::perms::all, fs::perm_options::replace, ec);
  }
  return mmdb::boltdb::OpenBolt(path);
}

Result<std::string> MiMeiCenter::backupMDb(const std::string& mid, const std::string& uid,
                                           const std::string& memo) {
  (void)memo;
  auto last = getLastSeqAndResID(SysDB(), mid);
  if (!last) return pub::Fail(last.error());
  auto [a, id] = *last;
  if (id.empty()) {
    if (a != 0) return pub::FailText("begin=0");
    auto b = makeBranchID(mid, uid, 0);
    if (!b) return pub::Fail(b.error());
    id = *b;
  }
  Log().Debug("backupMDb %d, %s", a, id);
  // The database the user's "cur" session writes.
  auto target = liveDbID(uid, mid);
  if (!target) return pub::Fail(target.error());
  auto live = bus_->Select(*target, true);
  if (!live) return pub::Fail(live.error());
  // One snapshot for the change log, its last sequence and the values: writes running now
  // belong to the next version.
  auto* snapper = dynamic_cast<dbpub::ChangeSnapshotter*>(live->get());
  if (!snapper) return pub::FailText("backupMDb: database offers no change snapshot");
  auto snap = snapper->NewChangeSnapshot();
  if (!snap) return pub::Fail(snap.error());
  uint64_t c = (*snap)->LastSeq();
  Log().Debug("lastUpdateSeq %d", c);
  if (a == c) return std::to_string(a);

  auto store = GetBackupDB(id);
  if (!store) {
    Log().Error("MMDbMangaer.init err=%s", store.error().String());
    return pub::Fail(store.error());
  }
  struct Closer {
    std::shared_ptr<mmdb::boltdb::Bolt> s;
    ~Closer() { (void)s->Close(); }
  } closer{*store};
  // The copy goes in batches, one transaction of the file each, since a transaction holds
  // every page it changes in memory until it commits. A crash between batches leaves records
  // past the last version: no version lies among them, "last" and the version are written
  // after the last batch, and the next backup copies the same changes again (the change log
  // gives a key only its newest sequence, so a record left over is never a key's newest at
  // a version).
  auto& sn = **snap;
  auto* pages = dynamic_cast<dbpub::ReadPageReleaser*>(live->get());
  auto open = [&](std::optional<platform::bolt::Tx>& tx) -> Result<platform::bolt::Bucket> {
    auto t = (*store)->Begin(true);
    if (!t) return pub::Fail(t.error());
    tx.emplace(std::move(*t));
    return tx->CreateBucketIfNotExists(mmdb::kBackupBucket);
  };
  std::vector<std::pair<uint64_t, std::string>> changes;
  // The bucket store splits its pages at commit, so a key put below the largest one is an
  // insertion into one growing page: the change records go first (their keys follow the
  // sequence), then the data records sorted by their keys.
  auto flush = [&]() -> Status {
    if (changes.empty()) return {};
    std::optional<platform::bolt::Tx> tx;
    auto bucket = open(tx);
    if (!bucket) return pub::Fail(bucket.error());
    std::string kbuf, stored;
    for (const auto& [seq, key] : changes) {
      kbuf = dbpub::MakeBackupDBUpdateKey(seq, std::move(kbuf));
      if (auto st = bucket->Put(kbuf, key); !st) return st;
    }
    std::vector<std::string> dataKeys;
    dataKeys.reserve(changes.size());
    for (const auto& [seq, key] : changes) dataKeys.push_back(dbpub::MakeBackupDBDataKey(key, seq));
    std::sort(dataKeys.begin(), dataKeys.end());
    for (const auto& dk : dataKeys) {
      auto parsed = dbpub::ParseMakeBackupDBDataKey(dk);
      if (!parsed) return pub::Fail(parsed.error());
      auto v = sn.Get(parsed->Key);
      if (!v) return pub::Fail(v.error());
      stored.clear();
      if (*v && !(*v)->empty()) stored = **v + Digest(**v);
      if (auto st = bucket->Put(dk, stored); !st) return st;
    }
    changes.clear();
    return tx->Commit();
  };
  auto copied = sn.RangeUpdateInfo(a, c + 1, [&](uint64_t seq, std::string_view key) -> Status {
    changes.emplace_back(seq, std::string(key));
    if (changes.size() < kBackupBatch) return {};
    auto st = flush();
    // The tables this batch read stay mapped in: released, the scan's resident memory stays
    // that of one batch, not of the whole database.
    if (pages) pages->ReleaseReadPages();
    return st;
  });
  Status data = copied ? flush() : pub::Fail(copied.error());
  if (pages) pages->ReleaseReadPages();
  if (!data) {
    Log().Error("sysDB.RangeUpdateInfo err=%s", data.error().String());
    return pub::Fail(data.error());
  }
  std::vector<std::pair<uint64_t, std::string>>().swap(changes);
  // The tree likewise, its nodes in batches: a crash leaves nodes that the next backup
  // computes again from the same start.
  std::optional<platform::bolt::Tx> tx;
  auto bucket = open(tx);
  if (!bucket) {
    Log().Error("MMDbMangaer.init err=%s", bucket.error().String());
    return pub::Fail(bucket.error());
  }
  auto root = travelMac(*bucket, a, c + 1, [&]() -> Result<platform::bolt::Bucket> {
    if (auto st = tx->Commit(); !st) return pub::Fail(st.error());
    return open(tx);
  });
  if (!root) return pub::Fail(root.error());
  Log().Debug("TravelMac mac=%v", pv::Value::FromBytes(*root));
  if (auto s = tx->Commit(); !s) return pub::Fail(s.error());
  trimHeap();
  return backupModifyInfo(mid, id, "", c);
}

// ---- resolving versions ----

Result<std::string> MiMeiCenter::getOriginalVerison(const std::string& mid, const std::string& uid,
                                                    const std::string& ver, bool mayBackup) {
  if (AllDigits(ver)) return ver;
  if (ver == kCur && mayBackup) return backup(uid, mid, "");
  if (ver == kLast || ver == kRelease) {
    auto v = HgetText(SysDB(), mid, ver);
    if (!v) return pub::Fail(v.error());
    Log().Debug("getOriginalVerison read  %s", *v);
    if (v->empty()) return pub::Fail(pub::Errorf("getOriginalVerison read %s fail %s", ver, *v));
    return *v;
  }
  return pub::Fail(pub::Errorf("bad version %s", ver));
}

Result<std::string> MiMeiCenter::getBackFileID(const std::string& mid, const std::string& ver) {
  auto vi = mmpub::GetMiMeiVerInfo(SysDB(), mid, ver);
  if (!vi) return pub::Fail(vi.error());
  if (vi->first.empty()) return pub::Fail(pub::Errorf("getBackFileID no version[%s]!", ver));
  return vi->first;
}

Result<std::shared_ptr<mmpub::MiniFileOpener>> MiMeiCenter::versionFileOpener(
    const std::string& mid, const std::string& ver) {
  auto n = getOriginalVerison(mid, "", ver, false);
  if (!n) return pub::Fail(n.error());
  auto id = getBackFileID(mid, *n);
  if (!id) return pub::Fail(id.error());
  if (!IsStoreName(*id)) return pub::Fail(mmpub::ErrBadFileName);
  return std::shared_ptr<mmpub::MiniFileOpener>(
      std::make_shared<mmpub::FileStoreOpener>(macFileStore_, *id));
}

Result<std::string> MiMeiCenter::GetVerByName(const std::string& mid, const std::string& name) {
  return HgetText(SysDB(), mid, name);
}

Result<std::vector<std::string>> MiMeiCenter::GetMiMeiVers(const std::string& sid,
                                                           const std::string& mid) {
  auto info = getMMInfoFromSession(sid);
  if (!info || !*info || (*info)->MId != mid || ((*info)->Right & mmpub::kRightRead) == 0)
    return pub::FailText("Forbidden operation!");
  return api::GoHkeys(SysDB(), mmpub::MMVersionKey(mid));
}

// ---- names ----

Result<std::string> MiMeiCenter::MMVersion(const std::string& sid, const std::string& mid,
                                           const std::string& verName, const std::string& ver) {
  auto uid = bus_->GetUidFromSession(sid);
  if (!uid) return pub::Fail(uid.error());
  if (auto s = checkUserMMRight(*uid, mid, mmpub::kRightWrite); !s) return pub::Fail(s.error());
  Result<std::string> out;
  auto run = [&]() -> Status {
    std::lock_guard lk(lock_);
    out = version(*uid, mid, verName, ver);
    if (!out) return pub::Fail(out.error());
    return {};
  };
  // Naming "cur" restores: a loaded tree must take the restored root.
  if (verName == kCur && pub::GetVerByID(mid) == 1) {
    if (auto s = mmfs_->RewriteTreeFile(mid, run); !s) return pub::Fail(s.error());
  } else {
    (void)run();
  }
  return out;
}

Result<std::string> MiMeiCenter::version(const std::string& uid, const std::string& mid,
                                         const std::string& verName, const std::string& ver) {
  Log().Debug("Version uid=%s mid=%s verName=%s ver=%s", uid, mid, verName, ver);
  if (verName == kCur) {
    if (auto s = restore(mid, uid, ver); !s) return pub::Fail(s.error());
    return std::string();
  }
  if (verName != kLast && verName != kRelease)
    return pub::Fail(pub::Errorf("version bad param %s", verName));
  auto old = HgetText(SysDB(), mid, verName);
  if (!old) return pub::Fail(old.error());
  Log().Debug("version oldver=%s", *old);
  if (ver == verName) return *old;
  auto n = getOriginalVerison(mid, uid, ver, true);
  if (!n) return pub::Fail(n.error());
  Log().Debug("version VerName=%s ver=%s", verName, *n);
  if (*n != *old) {
    Log().Debug("version oldVer != ver");
    if (auto s = HsetText(SysDB(), mid, verName, *n); !s) return pub::Fail(s.error());
  }
  return *n;
}

Result<std::string> MiMeiCenter::MMRelease(const std::string& sid, const std::string& mid,
                                           const std::string& ver) {
  auto uid = bus_->GetUidFromSession(sid);
  if (!uid) return pub::Fail(uid.error());
  Log().Info("MMRelease mid=%s ver=%s", mid, ver);
  if (auto s = checkUserMMRight(*uid, mid, mmpub::kRightWrite); !s) return pub::Fail(s.error());
  std::lock_guard lk(lock_);
  return release(*uid, mid, ver);
}

Result<std::string> MiMeiCenter::release(const std::string& uid, const std::string& mid,
                                         const std::string& ver) {
  auto old = HgetText(SysDB(), mid, kRelease);
  if (!old) return pub::Fail(old.error());
  Log().Debug("version oldver=%s", *old);
  auto n = getOriginalVerison(mid, uid, ver, true);
  if (!n) return pub::Fail(n.error());
  if (*n == *old) return *n;
  Log().Debug("release ver=%s", *n);
  if (auto s = HsetText(SysDB(), mid, kRelease, *n); !s) return pub::Fail(s.error());
  return *n;
}

// ---- restore ----

Status MiMeiCenter::MMRestore(const std::string& sid, const std::string& mid,
                              const std::string& ver) {
  Log().Info("MMRestore mid=%s ver=%s", mid, ver);
  auto uid = bus_->GetUidFromSession(sid);
  if (!uid) return pub::Fail(uid.error());
  if (auto s = checkUserMMRight(*uid, mid, mmpub::kRightWrite); !s) return s;
  auto run = [&]() -> Status {
    std::lock_guard lk(lock_);
    return restore(mid, *uid, ver);
  };
  // A loaded tree would save its old root over the restored file: it reloads instead. The
  // center lock is taken inside, after the tree's.
  if (pub::GetVerByID(mid) == 1) return mmfs_->RewriteTreeFile(mid, run);
  return run();
}

Status MiMeiCenter::restore(const std::string& mid, const std::string& uid,
                            const std::string& ver) {
  Log().Debug("Restore mid=%s, ver=%s", mid, ver);
  auto n = getOriginalVerison(mid, uid, ver, false);
  if (!n) return pub::Fail(n.error());
  Log().Debug("Restore getOriginalVerison ver=%s", *n);
  uint8_t kind = pub::GetVerByID(mid);
  Status st;
  if (kind == 1)
    st = restoreMFile(mid, *n);
  else if (kind == 2)
    st = restoreMDB(mid, uid, *n);
  else
    return pub::Fail(pub::Errorf("mid %s bad type %d", mid, int64_t(kind)));
  if (!st) return st;
  if (auto s = restoreRefs(mid, *n); !s) return s;
  return clearMiMeiCache(mid);
}

Status MiMeiCenter::restoreMFile(const std::string& mid, const std::string& ver) {
  auto id = getBackFileID(mid, ver);
  if (!id) return pub::Fail(id.error());
  auto src = macFileStore_->CheckedPath(*id);
  if (!src) return pub::Fail(src.error());
  auto dst = midFileStore_->CheckedPath(mid);
  if (!dst) return pub::Fail(dst.error());
  // Copied beside the current file and renamed over it: a crash leaves the old or the new.
  std::string beside =
      (fs::path(*dst).parent_path() / (std::string(kBesidePrefix) + "restore-" + mid)).string();
  Log().Debug("copyfile");
  std::error_code ec;
  fs::copy_file(*src, beside, fs::copy_options::overwrite_existing, ec);
  if (!ec)
    fs::permissions(beside, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
  if (!ec) fs::rename(beside, *dst, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(beside, ignore);
    return pub::Fail(pub::Errorf("restore %s: %s", mid, ec.message()));
  }
  return {};
}

Result<std::string> MiMeiCenter::liveDbID(const std::string& uid, const std::string& mid) {
  auto info = ReadMiMeiInfo(mid);
  if (!info) return pub::Fail(info.error());
  auto id = curDbID(uid, mid, (*info)->Author);
  if (!id) return pub::Fail(id.error());
  if (!mmpub::IsMID(*id)) return pub::Fail(pub::Errorf("bad id %s", *id));
  return *id;
}

Status MiMeiCenter::restoreMDB(const std::string& mid, const std::string& uid,
                               const std::string& ver) {
  auto id = getBackFileID(mid, ver);
  if (!id) return pub::Fail(id.error());
  auto view = getKvDbByDbID(*id + ".db", ver);
  if (!view) return pub::Fail(view.error());
  // The database the user's "cur" session writes receives the version.
  auto target = liveDbID(uid, mid);
  if (!target) return pub::Fail(target.error());
  auto live = bus_->Select(*target, false);
  if (!live) return pub::Fail(live.error());
  // The live keys become the view's in one write of the database: new changes with new
  // sequences, so the next backup copies them like any other change. The two sides are
  // walked together in key order, so only the differences are held, and only while they are
  // few: past that the store takes them as one large write that does not stay in memory.
  dbpub::Batch batch;
  size_t held = 0;
  bool tooMany = false;
  dbpub::IKvDb& want = **view;
  auto* pages = dynamic_cast<dbpub::ReadPageReleaser*>(live->get());
  auto small = diffKeys(
      want, **live,
      [&](std::string_view k, std::string_view v) -> Status {
        held += k.size() + v.size();
        batch.Put(k, std::string(v));
        return held > kRestoreHeld ? pub::Fail(ErrStopDiff) : Status();
      },
      [&](std::string_view k) -> Status {
        held += k.size();
        batch.Delete(k);
        return held > kRestoreHeld ? pub::Fail(ErrStopDiff) : Status();
      },
      pages);
  if (!small) {
    if (!small.error().Is(ErrStopDiff)) return small;
    tooMany = true;
  }
  auto* large = dynamic_cast<dbpub::LargeWriter*>(live->get());
  if (!tooMany || !large) {
    if (tooMany) return pub::FailText("restoreMDB: the database takes no large write");
    if (batch.size() == 0) return {};
    auto st = (*live)->Write(batch);
    batch = dbpub::Batch();
    trimHeap();
    return st;
  }
  batch = dbpub::Batch();
  trimHeap();
  return large->WriteLarge([&](dbpub::IKvDbApi& w) {
    return diffKeys(
        want, w, [&](std::string_view k, std::string_view v) { return w.Put(k, v); },
        [&](std::string_view k) { return w.Delete(k); }, pages);
  });
}

Status MiMeiCenter::restoreRefs(const std::string& mid, const std::string& ver) {
  auto refs = getRef(mid + ver);
  if (!refs) return pub::Fail(refs.error());
  Log().Debug("refs=%v", int64_t(refs->size()));
  auto cur = getRef(mid);
  if (!cur) return pub::Fail(cur.error());
  Log().Debug("curRefs=%v", int64_t(cur->size()));
  std::map<std::string, int64_t> diff;
  for (const auto& [id, n] : *refs) diff[id] += n;
  for (const auto& [id, n] : *cur) diff[id] -= n;
  Log().Debug("reset ref");
  for (const auto& [id, d] : diff) {
    for (int64_t i = 0; i < d; i++) (void)addRef(mid, {id});
    for (int64_t i = 0; i < -d; i++) (void)delRef(mid, {id});
  }
  return {};
}

// ---- deleting versions ----

std::pair<int64_t, pub::Error> MiMeiCenter::DelVers(const std::string& uid, const std::string& mid,
                                                    const std::vector<std::string>& vers) {
  Log().Debug("MMDelVers mid=%s, vers=%v len(vers)=%d ", mid, int64_t(vers.size()),
              int64_t(vers.size()));
  if (auto s = checkUserMMRight(uid, mid, 0x60); !s) return {0, s.error()};
  Log().Debug("MMDelVers checkUserMMRight ok");
  auto last = HgetText(SysDB(), mid, kLast);
  if (!last) return {0, last.error()};
  auto rel = HgetText(SysDB(), mid, kRelease);
  if (!rel) return {0, rel.error()};
  Log().Debug("MMDelVers last=%s release=%s", *last, *rel);

  std::vector<std::string> list;
  bool removeCur = false;
  if (!vers.empty()) {
    for (const auto& v : vers) {
      Log().Debug("MMDelVers ver=[%s]", v);
      if (v.empty()) continue;
      if (v == kCur) {
        removeCur = true;
      } else if (v == kLast || v == kRelease) {
        const std::string& named = v == kLast ? *last : *rel;
        if (!named.empty()) list.push_back(named);
        list.push_back(v);
      } else {
        list.push_back(v);
        if (v == *last) list.push_back(kLast);
        if (v == *rel) list.push_back(kRelease);
      }
    }
  } else {
    auto all = api::GoHkeys(SysDB(), mmpub::MMVersionKey(mid));
    if (!all) return {0, all.error()};
    Log().Debug("MMDelVers read all versions %v", int64_t(all->size()));
    list = *all;
    removeCur = true;
  }
  // A database object has no current file: "cur" names nothing to remove.
  if (pub::GetVerByID(mid) != 1) removeCur = false;

  int64_t n = 0;
  if (!list.empty()) {
    std::set<std::string> unique(list.begin(), list.end());
    std::vector<std::string> fields(unique.begin(), unique.end());
    auto s = api::ObjHdel(&n, SysDB(), mmpub::MMVersionKey(mid), fields);
    Log().Debug("MMDelVers Hdel ret=%v", n);
    if (!s) return {n, s.error()};
  }
  {
    std::lock_guard lk(lock_);
    std::set<std::string> done;
    for (const auto& v : list) {
      if (!AllDigits(v) || !done.insert(v).second) {
        Log().Debug("special ver %s", v);
        continue;
      }
      // Every reference the version holds, all counts: content only it kept is deleted.
      auto refs = getRef(mid + v);
      if (!refs) {
        Log().Error("MMDelVers delRef=%s", refs.error().String());
        continue;
      }
      for (const auto& [id, count] : *refs)
        if (auto d =
                delRef(mid + v, std::vector<std::string>(size_t(std::max<int64_t>(count, 1)), id));
            !d)
          Log().Error("MMDelVers delRef=%s", d.error().String());
    }
  }
  if (removeCur) {
    auto op = getMFileOpener(mid, kCur);
    if (!op) return {n, op.error()};
    if (!fs::exists((*op)->GetPath(mid)))
      return {n, pub::Errorf("remove %s: no such file or directory", (*op)->GetPath(mid))};
    if (auto s = (*op)->RemoveAll(); !s) return {n, s.error()};
  }
  return {n, pub::Error()};
}

}  // namespace tavmira::mimei

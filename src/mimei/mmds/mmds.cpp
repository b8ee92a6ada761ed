// Data sources: finding the master, adopting linked directories, their config.json and the
// copy of the node's own content files into them.
#include "mimei/mmds/mmds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "api/adapters.h"
#include "log/log.h"
#include "pub/format.h"
#include "pub/id.h"
#include "pub/store.h"
#include "pub/tools.h"

namespace tavmira::mimei::mmds {

namespace fs = std::filesystem;

namespace {
// Keeps a content directory outside the program's own as the node's master store, with its id in
// the system database as field "master" of "datasource". Init decides by that field: an id set
// there means opening the directory of that name in dspath_ and nothing else, while an empty one
// means handing the symlinks found in dspath_ to adoptLink. Adoption goes through
// LoadDiskFileStore, which gives a directory without an id a new one, then records the master and
// renames the link to the id, so the next start finds it by path. Init must come first, because it
// sets bus_ and both paths.
log::Logger& Log() {
  static std::shared_ptr<log::Logger> l = log::GetPackageLogger("[mmds]");
  return *l;
}

constexpr std::string_view kDataSourceKey = "datasource";
constexpr std::string_view kMasterField = "master";

int64_t NowNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Copies source to target through a file beside target that is synced and renamed into place.
Status CopyBeside(const std::string& target, const std::string& source) {
  auto st = pub::StatPath(source);
  if (!st) return pub::Fail(st.error());
  // Refused before the open, because opening a fifo for reading would block until a writer
  // appeared.
  if (!st->IsRegular()) return pub::Fail(pub::Errorf("%s is not a regular file", source));
  auto in = pub::OsFile::Open(source, O_RDONLY);
  if (!in) return pub::Fail(in.error());
  std::string tmp = target + ".tmp" + pub::Sprintf("%x", pub::SecureRandom63());
  // O_EXCL makes the open fail if the random name is already taken, so another copy's temporary
  // file is not overwritten.
  auto out = pub::OsFile::Open(tmp, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (!out) return pub::Fail(out.error());
  pub::Error err;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto r = (*in)->Read(buf);
    // Bytes are written before r.err is looked at, so data that arrives together with an error or
    // the end of file still counts.
    if (r.n > 0) {
      auto w = (*out)->Write(std::span<const uint8_t>(buf.data(), r.n));
      if (w.err || w.n != r.n) {
        err = w.err ? w.err : pub::Errorf("short write %s", tmp);
        break;
      }
    }
    if (r.err) {
      if (!r.err.Is(pub::ErrEOF)) err = r.err;
      break;
    }
  }
  // Synced before the rename, so that the target name is not given to data still waiting to reach
  // the disk.
  if (!err)
    if (auto s = (*out)->Sync(); !s) err = s.error();
  if (auto s = (*out)->Close(); !s && !err) err = s.error();
  // Both names lie in one directory, so the rename swaps the file in one step: a reader of target
  // sees the old content or the complete new one.
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0)
    err = pub::Errorf("rename %s: %s", tmp, std::string(std::strerror(errno)));
  if (err) {
    ::remove(tmp.c_str());
    return pub::Fail(err);
  }
  return {};
}
}  // namespace

Status AddFileID2FileStoreDb(api::RedisDataer& db, const std::string& name, const std::string& id) {
  return api::ObjZadd(nullptr, db, "ds2mid" + id, {{NowNano(), name}});
}

Result<FileStoreInfo> DiskFileStore::ReadConfig() {
  FileStoreInfo info;
  if (auto s = pub::ReadObj((fs::path(String()) / kConfigName).string(), info); !s)
    return pub::Fail(s.error());
  return info;
}

Status DiskFileStore::SaveConfig(const FileStoreInfo& info) {
  // Only ID reaches the file, since the Describe record in the header lists no other field; fsType
  // and tmUpdate are not kept.
  return pub::SaveObj((fs::path(String()) / kConfigName).string(), info);
}

Status DiskFileStore::initFiles(api::RedisDataer& db, const std::string& id) {
  std::vector<std::string> names;
  auto s = pub::RangeDirByPath(String(), [&](const pub::FileStat& fi) {
    // The length is the whole test: a 27-character name is taken whatever it holds, and others,
    // such as config.json with 11 characters, are passed over.
    if (fi.Name.size() == 27) names.push_back(fi.Name);
    return Status();
  });
  if (!s) return s;
  for (const auto& n : names)
    if (auto a = AddFileID2FileStoreDb(db, n, id); !a) return a;
  return {};
}

Status DiskFileStore::AddFile2Store(const std::string& path) {
  std::error_code ec;
  fs::path root(path);
  // A path that does not exist is no directory either, so it ends here with the stat error of
  // CopyBeside.
  if (!fs::is_directory(root, ec)) {
    return CopyBeside((fs::path(String()) / root.filename()).string(), path);
  }
  // Walk first, so that nothing copied into a store inside the tree is walked again.
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // This test follows links while the iterator does not, so a symlink to a directory is neither
    // copied nor entered.
    if (it->is_directory(ec)) continue;
    files.push_back(it->path());
  }
  if (ec) return pub::Fail(pub::Errorf("walk %s: %s", path, ec.message()));
  for (const auto& f : files) {
    // With root "mac", the file "mac/x.db/bolt.db" gives rel "x.db/bolt.db" and lands in x.db of
    // the store, where the parent directory is made first.
    fs::path rel = f.lexically_relative(root);
    fs::path dst = fs::path(String()) / rel;
    fs::create_directories(dst.parent_path(), ec);
    if (ec) return pub::Fail(pub::Errorf("mkdir %s: %s", dst.parent_path().string(), ec.message()));
    if (auto s = CopyBeside(dst.string(), f.string()); !s) return s;
  }
  return {};
}

// Hashes in the time and a random number besides the node's id and the path, so adopting the same
// path again gives a different id. The separator bytes keep neighbouring parts from running
// together.
std::string MMDSMangaer::CreateFileStoreID(const std::string& path) {
  std::string text = bus_->GetSystemID();
  text.push_back(0x06);
  text += "filestore";
  text.push_back(0x06);
  text += path;
  text.push_back(0x06);
  text += std::to_string(NowNano()) + std::to_string(pub::SecureRandom63());
  return pub::CreateID(text, 0);
}

Status MMDSMangaer::InitNodeFileStore(const std::string&) {
  return pub::Fail(pub::ErrToBeContinued);
}

// An empty ID in the configuration is what marks a directory as not yet adopted. A directory that
// already has an ID is opened as it is: nothing is copied or registered, and create makes no
// difference.
Result<std::pair<FileStoreInfo, std::shared_ptr<DiskFileStore>>> MMDSMangaer::LoadDiskFileStore(
    const std::string& path, bool create) {
  auto st = pub::StatPath(path);
  if (!st) return pub::Fail(st.error());
  if (!st->IsDir()) return pub::FailText("find Symlink, but not dir");
  auto store = std::make_shared<DiskFileStore>();
  if (auto s = store->SetPath(path); !s) return pub::Fail(s.error());
  auto info = store->ReadConfig();
  if (!info) return pub::Fail(info.error());
  if (info->ID.empty()) {
    if (!create) return pub::Fail(pub::Errorf("filestore (%s)no inited", info->ID));
    std::string id = CreateFileStoreID(path);
    // What the directory holds before the node's own files are copied in.
    std::vector<std::string> names;
    auto ls = pub::RangeDirByPath(store->String(), [&](const pub::FileStat& fi) {
      if (fi.Name.size() == 27) names.push_back(fi.Name);
      return Status();
    });
    if (!ls) return pub::Fail(ls.error());
    // The copy comes first: a failed copy leaves the directory without a configuration.
    if (auto s = store->AddFile2Store(macDir_); !s) return pub::Fail(s.error());
    // Uses the list taken before the copy, so the node's own files are not registered under the
    // new id.
    for (const auto& n : names)
      if (auto a = AddFileID2FileStoreDb(bus_->SysDB(), n, id); !a) return pub::Fail(a.error());
    // The ID is written last. After a failure in an earlier step the directory still counts as not
    // adopted, and the next attempt starts over with a new id.
    info->ID = id;
    if (auto s = store->SaveConfig(*info); !s) return pub::Fail(s.error());
  }
  return std::pair{*info, store};
}

Status MMDSMangaer::adoptLink(const std::string& name) {
  std::string linkPath = (fs::path(dspath_) / name).string();
  // Has to be asked before LoadDiskFileStore, which may write the file itself; undo must not
  // delete a configuration that the directory brought along.
  bool hadConfig = pub::IsExist((fs::path(linkPath) / kConfigName).string());
  auto r = LoadDiskFileStore(linkPath, true);
  if (!r) {
    Log().Error("InitDiskDataSource err=%s", r.error().String());
    return pub::Fail(r.error());
  }
  auto& [info, store] = *r;
  // Undoes a configuration this adoption wrote, when a later step fails.
  auto undo = [&, hadConfig] {
    if (!hadConfig) ::remove((fs::path(store->String()) / kConfigName).c_str());
  };
  if (auto s = api::ObjHset(nullptr, bus_->SysDB(), kDataSourceKey, kMasterField, info.ID); !s) {
    Log().Error("InitDiskDataSource err=%s", s.error().String());
    undo();
    return s;
  }
  std::string to = (fs::path(dspath_) / info.ID).string();
  // Renames the symlink itself; the directory it points to stays where it is.
  if (::rename(linkPath.c_str(), to.c_str()) != 0) {
    auto e = pub::Errorf("rename %s %s: %s", linkPath, to, std::string(std::strerror(errno)));
    Log().Error("InitDiskDataSource err=%s", e.String());
    (void)api::ObjHdel(nullptr, bus_->SysDB(), kDataSourceKey, {std::string(kMasterField)});
    undo();
    return pub::Fail(e);
  }
  // Set only once the field and the link name are both in place, so a failed adoption leaves no
  // master in memory.
  master_ = store;
  masterID_ = info.ID;
  return {};
}

Status MMDSMangaer::Init(Bus* bus, std::string dspath, std::string macDir) {
  bus_ = bus;
  dspath_ = std::move(dspath);
  macDir_ = std::move(macDir);
  std::error_code ec;
  fs::create_directories(dspath_, ec);
  if (ec) return pub::Fail(pub::Errorf("mkdir %s: %s", dspath_, ec.message()));
  std::string master;
  if (auto s = api::ObjHget(master, bus_->SysDB(), kDataSourceKey, kMasterField); !s) return s;
  masterID_ = master;
  Log().Info("MMDSMangaer.Init %s masterid=%s", dspath_, masterID_);
  if (!masterID_.empty()) {
    // A malformed id, or a directory whose config.json names another one, ends the process; a
    // directory that cannot be opened only returns an error.
    if (masterID_.size() != 27) pub::Fatal(pub::Sprintf("len(%s)!= pub.LenShortKey", masterID_));
    if (!mmpub::IsMID(masterID_)) pub::Fatal(pub::Sprintf("len(%s)!= pub.LenShortKey", masterID_));
    // With create false, a master that has lost its ID is refused and not adopted anew under a
    // different id.
    auto r = LoadDiskFileStore((fs::path(dspath_) / masterID_).string(), false);
    if (!r) {
      Log().Error("InitMasterFS err=%s", r.error().String());
      return pub::Fail(r.error());
    }
    master_ = r->second;
    if (r->first.ID != masterID_)
      pub::Fatal(pub::Sprintf("info.ID(%s)!= MasterID(%s)", r->first.ID, masterID_));
    Log().Info("MMDSMangaer.Init ok MasterID=%s", masterID_);
    return {};
  }
  // Collected before anything is adopted, because adoptLink renames entries of the very directory
  // being listed.
  std::vector<pub::FileStat> entries;
  if (auto s = pub::RangeDirByPath(dspath_,
                                   [&](const pub::FileStat& fi) {
                                     entries.push_back(fi);
                                     return Status();
                                   });
      !s)
    return s;
  for (const auto& e : entries) {
    if (e.Mode & pub::FileStat::ModeSymlink) {
      if (auto s = adoptLink(e.Name); !s) return s;
    } else {
      // Anything but a symlink is logged and left alone, and does not stop the start.
      Log().Error("InitDiskDataSource err=%s", pub::Error(pub::ErrToBeContinued).String());
    }
  }
  return {};
}

}  // namespace tavmira::mimei::mmds

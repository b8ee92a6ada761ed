// The file system an object stands for, reached without a file session: lookups, directories,
// removal, information and renames in a tree or a host directory, and session listings.
#include "mimei/internal.h"
#include "mimei/mimei.h"
#include "mimei/mmfs/mmfs.h"
#include "pub/format.h"
#include "pub/id.h"

namespace tavmira::mimei {

// Turns a session and an object id into a file system the caller shares ownership of. The session
// gives the user, the user's rights on mid are checked, and only then is anything opened: the
// loaded tree for an id of version 1, a new view of a host directory for the rest.
Result<std::shared_ptr<mmfs::FS>> MiMeiCenter::ReadOSFSFromSession(const std::string& sid,
                                                                   const std::string& mid,
                                                                   bool write) {
  auto uid = bus_->GetUidFromSession(sid);
  if (!uid) return pub::Fail(uid.error());
  // Ids are taken as given: "myhome" is no id here.
  if (mid.size() != 27) {
    auto e = pub::Errorf("len(%s) != pub.LenShortKey", mid);
    Log().Error("ReadMirrorDirFromSession err=%s", e.String());
    return pub::Fail(e);
  }
  auto [info, right] = readMiMeiInfoAndRight(*uid, mid);
  if (!right) {
    Log().Error("ReadMirrorDirFromSession err=%s", right.error().String());
    return pub::Fail(right.error());
  }
  if (!info) return pub::Fail(mmpub::ErrNoMiMei->Format(mid));
  // write picks the one bit that is tested, and neither bit implies the other: a role of 0x04,
  // read alone, passes with write false and is refused with write true.
  if ((*right & (write ? mmpub::kRightWrite : mmpub::kRightRead)) == 0)
    return pub::Fail(pub::ErrPermissionDenied);
  if (pub::GetVerByID(mid) == 1) {
    auto t = mmfs_->LoadMTreeFSByID(mid);
    if (!t) return pub::Fail(t.error());
    return std::shared_ptr<mmfs::FS>(*t);
  }
  // An object that is no tree has files only where a host directory is mapped to it. An empty path
  // means there is none, so a database object ends here with an error.
  std::string dir = GetMirror(mid);
  if (dir.empty()) return pub::Fail(pub::Errorf("mid[%s] has no file system", mid));
  return std::shared_ptr<mmfs::FS>(std::make_shared<class mmfs::OSFS>(mmfs_.get(), dir, mid));
}

// Paths arrive with slashes from other nodes; trees separate by backslashes only.
Result<api::FindResult> MiMeiCenter::MFFind(const std::string& sid, const std::string& mid,
                                            const std::string& path) {
  // The lookup asks for the write bit although it changes nothing, so a user with read alone is
  // refused here, as in MFOSFSStat.
  auto fs = ReadOSFSFromSession(sid, mid, true);
  if (!fs) {
    Log().Error("MC.MFOSFSFind mid=%s path=%s err=%s", mid, path, fs.error().String());
    return pub::Fail(fs.error());
  }
  auto r = (*fs)->FindNode(*mmfs_, mmfs::FromSlash(path));
  if (!r) {
    Log().Error("MC.MFOSFSFind mid=%s path=%s FindNode err=%s", mid, path, r.error().String());
    return pub::Fail(r.error());
  }
  api::FindResult out;
  // Where a\x is a file, the path a\x\more gives FullName a\x and Left more. A result without a
  // file system leaves FSID empty.
  out.FSID = r->FS ? r->FS->GetFSID() : std::string();
  out.Left = r->Left;
  out.FullName = r->FullName;
  return out;
}

Status MiMeiCenter::MFOSFSMkdir(const std::string& sid, const std::string& mid,
                                const std::string& path, uint32_t perm) {
  auto fs = ReadOSFSFromSession(sid, mid, true);
  if (!fs) return pub::Fail(fs.error());
  return (*fs)->Mkdir("", mmfs::FromSlash(path), perm);
}

Status MiMeiCenter::MFOSFSRemoveAll(const std::string& sid, const std::string& mid,
                                    const std::string& path) {
  auto fs = ReadOSFSFromSession(sid, mid, true);
  if (!fs) return pub::Fail(fs.error());
  return (*fs)->RemoveAll(mmfs::FromSlash(path));
}

Result<pub::FileStat> MiMeiCenter::MFOSFSStat(const std::string& sid, const std::string& mid,
                                              const std::string& path) {
  auto fs = ReadOSFSFromSession(sid, mid, true);
  if (!fs) return pub::Fail(fs.error());
  return (*fs)->Stat(mmfs::FromSlash(path));
}

// old and dir are paths and have their slashes converted, while name is handed on as it is: old
// a\x, dir b and name y move the file to b\y.
Status MiMeiCenter::MFOSFSRename(const std::string& sid, const std::string& mid,
                                 const std::string& old, const std::string& dir,
                                 const std::string& name) {
  auto fs = ReadOSFSFromSession(sid, mid, true);
  if (!fs) return pub::Fail(fs.error());
  return (*fs)->Rename(mmfs::FromSlash(old), mmfs::FromSlash(dir), name);
}

// Works on an open file session, not on an object id, and asks for read access. In a directory of
// five files, n of 0 lists five and n of 2 lists two.
std::pair<std::vector<api::FileInfo>, pub::Error> MiMeiCenter::MFReaddir(const std::string& fsid,
                                                                         int64_t n) {
  auto fd = getFileDataerAndCheck(fsid, false);
  if (!fd) return {{}, fd.error()};
  return Readdir(**fd, int(n));
}

}  // namespace tavmira::mimei

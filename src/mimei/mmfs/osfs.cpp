// Host directories as file systems: names resolved inside the directory (setting files mount
// trees at their first missing name), and open files whose listings show those trees.
//
// Invariant: no operation reaches a host path above the directory; a name whose ".." parts
// would lead there is a name that does not exist.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "log/log.h"
#include "mimei/mmfs/mmfs.h"

namespace tavmira::mimei::mmfs {

// Serves a host directory as a file system. Operations on names clean them into one relative path,
// which Join appends to the directory's own path, before they call the host; a name that leads out
// is answered as missing. FindNode splits a name into the part that exists and the rest, and moves
// on into a mounted tree when the first missing part has a setting file. OpenFile chains FindNode
// and OpenFileForFind, whose files list setting files as the roots of their trees.
log::Logger& Log();

namespace {
constexpr std::string_view kSettingExt = ".mmfs";

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Resolves "." and ".." on the text alone. Once set, left stays set, so a name that climbs out and
// comes back in is refused too.
void AppendParts(std::vector<std::string_view>& parts, std::string_view p, bool& left) {
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = i;
    while (j < p.size() && !IsSep(p[j])) ++j;
    std::string_view c = p.substr(i, j - i);
    if (c == "..") {
      if (parts.empty())
        left = true;
      else
        parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
}

// The refusal of a name with a part longer than kMaxNameBytes, none for a name the host can hold.
Status NameFits(const char* op, std::string_view a, std::string_view b = {}) {
  // a and b are counted apart, since a separator stands between them once joined. Parts are
  // counted as written, before a ".." could drop them.
  for (std::string_view p : {a, b}) {
    size_t run = 0;
    for (char c : p) {
      run = IsSep(c) ? 0 : run + 1;
      if (run > kMaxNameBytes) {
        std::string name(a);
        if (!b.empty()) name += (name.empty() ? "" : "\\") + std::string(b);
        return pub::Fail(Error::New(std::string(op) + " " + name + ": " + ErrNameTooLong.String()));
      }
    }
  }
  return {};
}

Error HostError(const char* op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + std::strerror(err));
}

// mkdir -p with the permission bits; an existing directory is no error.
Status MkdirAll(const std::string& path, uint32_t perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pub::Fail(HostError("mkdir", path, ENOTDIR));
  }
  auto parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty() && parent != path)
    if (auto s = MkdirAll(parent, perm); !s) return s;
  if (::mkdir(path.c_str(), perm & 07777) != 0) {
    int e = errno;
    // Another process may have made it since the first stat. A path with a closing slash gets here
    // too, as the parent step has just made the same directory.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pub::Fail(HostError("mkdir", path, e));
  }
  return {};
}

// A host file whose listing shows each loadable setting file as its tree's root.
class OSFile final : public pub::File {
 public:
  OSFile(OS* os, std::unique_ptr<pub::File> f, std::string full)
      : os_(os), file_(std::move(f)), FullName(std::move(full)) {}

  pub::IoResult Read(std::span<uint8_t> buf) override { return file_->Read(buf); }
  Status Close() override { return file_->Close(); }
  pub::IoResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
    return file_->ReadAt(buf, off);
  }
  Result<int64_t> Seek(int64_t offset, int whence) override { return file_->Seek(offset, whence); }
  Result<FileStat> Stat() override { return file_->Stat(); }
  Status Truncate(int64_t size) override { return file_->Truncate(size); }
  pub::IoResult Write(std::span<const uint8_t> data) override { return file_->Write(data); }

  Result<std::vector<FileStat>> Readdir(int n) override {
    auto list = file_->Readdir(n);
    if (!list) return list;
    for (auto& e : *list)
      if (e.Name.size() >= kSettingExt.size() && e.Name.ends_with(kSettingExt))
        e = getMMFSFileInfo(e);
    return list;
  }

 private:
  // A tree that cannot be loaded is logged and its setting file listed as it is, so it does not
  // fail the whole listing. Otherwise the entry takes over the root's own name, size, mode and
  // time, copied under the tree's lock.
  FileStat getMMFSFileInfo(const FileStat& e) {
    auto t = os_->LoadMMFSByFile(FullName + "/" + e.Name);
    if (!t) {
      Log().Error("getMMFSFileInfo err=%s", t.error().String());
      return e;
    }
    std::lock_guard lk((*t)->Lock());
    FileStat st = (*t)->Root()->Stat();
    st.Mode |= FileStat::ModeDir;
    return st;
  }

  // Not owned; it has to outlive the open file.
  OS* os_;
  std::unique_ptr<pub::File> file_;
  std::string FullName;
};
}  // namespace

// An empty result is the directory itself, nullopt a name outside it. Example: a with ..\b gives
// b, while .. alone gives nullopt.
std::optional<std::string> CleanRelative(std::string_view a, std::string_view b) {
  std::vector<std::string_view> parts;
  bool left = false;
  AppendParts(parts, a, left);
  if (!left) AppendParts(parts, b, left);
  if (left) return std::nullopt;
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '\\';
    out.append(p);
  }
  return out;
}

std::optional<std::string> OSFS::Join(const std::string& a, const std::string& b) const {
  auto rel = CleanRelative(a, b);
  if (!rel) return std::nullopt;
  if (rel->empty()) return ps_;
  std::string out = ps_;
  if (!out.empty() && out.back() != '/') out += '/';
  // Parts were split at both separators, so a backslash here is one that CleanRelative put in.
  for (char c : *rel) out += c == '\\' ? '/' : c;
  return out;
}

// Any failure of Stat counts as missing, a refused name included.
bool OSFS::IsExist(const std::string& name) { return bool(Stat(name)); }

// FullName grows by the parts that exist and Left keeps the rest, empty when everything was found.
// Example: for docs\a with docs missing and docs.mmfs present, the tree of that file looks up a
// and its answer replaces r. An existing docs wins over docs.mmfs.
Result<FSResult> OSFS::FindNode(FSIniter& initer, const std::string& name) {
  FSResult r;
  r.FS = std::static_pointer_cast<FS>(std::make_shared<class OSFS>(*this));
  r.Left = name;
  while (!r.Left.empty()) {
    auto [c, rest] = splitPath(r.Left);
    auto t = CleanRelative(r.FullName, c);
    if (!t) return r;  // it would leave the directory: missing, and no setting file
    if (!IsExist(*t)) {
      std::string setting = *Join(*t) + std::string(kSettingExt);
      if (!c.empty() && pub::StatPath(setting)) {
        auto fs = initer.InitFS(8, setting);
        if (!fs) return pub::Fail(fs.error());
        if (*fs) return (*fs)->FindNode(initer, rest);
      }
      return r;
    }
    r.FullName = *t;
    r.Left = rest;
  }
  return r;
}

std::string OSFS::GetPath(const std::string& name) {
  auto p = Join(name);
  return p ? *p : std::string();
}

Status OSFS::Mkdir(const std::string& full, const std::string& left, uint32_t perm) {
  if (auto st = NameFits("Mkdir", full, left); !st) return st;
  auto p = Join(full, left);
  if (!p) return pub::Fail(NotExistErr("Mkdir", full.empty() ? left : full + "\\" + left));
  return MkdirAll(*p, perm);
}

Result<std::unique_ptr<pub::File>> OSFS::OpenFileForFind(const std::string& full,
                                                         const std::string& left, int flags,
                                                         uint32_t perm) {
  if (auto st = NameFits("open", full, left); !st) return pub::Fail(st.error());
  auto p = Join(full, left);
  if (!p) return pub::Fail(NotExistErr("open", full.empty() ? left : full + "\\" + left));
  auto f = pub::OsFile::Open(*p, flags, perm);
  if (!f) {
    Log().Error("OSFS.OpenFileForFind fullName=%s err=%s", *p, f.error().String());
    return pub::Fail(f.error());
  }
  return std::unique_ptr<pub::File>(std::make_unique<OSFile>(os_, std::move(*f), *p));
}

// A name such as a\.. also cleans to the empty path and is refused below. A missing target is no
// error, as remove_all then removes nothing.
Status OSFS::RemoveAll(const std::string& name) {
  auto rel = CleanRelative(name);
  if (!rel) return pub::Fail(NotExistErr("RemoveAll", name));
  // Removing the directory itself would take the whole root with it.
  if (rel->empty()) return pub::FailText("RemoveAll: the root of a host directory is kept");
  std::error_code ec;
  std::filesystem::remove_all(*Join(name), ec);
  if (ec) return pub::Fail(Error::New("RemoveAll " + *Join(name) + ": " + ec.message()));
  return {};
}

Status OSFS::Rename(const std::string& oldFull, const std::string& newFull,
                    const std::string& newLeft) {
  if (auto st = NameFits("Rename", newFull, newLeft); !st) return st;
  auto from = Join(oldFull);
  if (!from) return pub::Fail(NotExistErr("Rename", oldFull));
  auto to = Join(newFull, newLeft);
  if (!to)
    return pub::Fail(NotExistErr("Rename", newFull.empty() ? newLeft : newFull + "\\" + newLeft));
  // The host's rename would silently replace an existing target.
  if (::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EEXIST) return pub::Fail(ExistErr("Rename", *to));
  // Both codes can mean that the file system or the kernel lacks RENAME_NOREPLACE, so the target
  // is looked up by hand. If EINVAL had another cause, such as moving a directory into itself, the
  // plain rename reports it again.
  if (e != EINVAL && e != ENOSYS) return pub::Fail(HostError("rename", *from + " " + *to, e));
  struct stat st;
  // lstat, so that a dangling link at the target counts as existing.
  if (::lstat(to->c_str(), &st) == 0) return pub::Fail(ExistErr("Rename", *to));
  if (::rename(from->c_str(), to->c_str()) != 0)
    return pub::Fail(HostError("rename", *from + " " + *to, errno));
  return {};
}

Result<FileStat> OSFS::Stat(const std::string& name) {
  if (auto st = NameFits("Stat", name); !st) return pub::Fail(st.error());
  auto p = Join(name);
  if (!p) return pub::Fail(NotExistErr("Stat", name));
  return pub::StatPath(*p);
}

Result<std::unique_ptr<pub::File>> OSFS::OpenFile(const std::string& name, int flags,
                                                  uint32_t perm) {
  // The file system found may be a mounted tree instead of this directory. The missing rest goes
  // along, so the open itself decides what becomes of it.
  auto r = FindNode(*os_, name);
  if (!r) return pub::Fail(r.error());
  return r->FS->OpenFileForFind(r->FullName, r->Left, flags, perm);
}

}  // namespace tavmira::mimei::mmfs

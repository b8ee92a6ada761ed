// The host disk operations and the rules that keep them off the node's own files.
#include "filesystem/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/log.h"

namespace tavmira::filesystem {

namespace fs = std::filesystem;
namespace pv = platform::value;

namespace {

// The logger is fetched on the first call and held by the static pointer, so the returned
// reference stays valid for later calls.
log::Logger& Log() {
  static std::shared_ptr<log::Logger> l = log::GetPackageLogger("[filesystem]");
  return *l;
}

// a equals b or lies below it (both canonical, no trailing slash but for "/").
bool AtOrBelow(std::string_view a, std::string_view b) {
  // The root needs its own case: the test below would look for a slash at index 1 of "/etc" and
  // find 'e'.
  if (b == "/") return true;
  // The slash check keeps siblings apart: "/n/db2" starts with "/n/db" but has '2' where the slash
  // must be, so it does not count as below it.
  return a == b || (a.size() > b.size() && a.starts_with(b) && a[b.size()] == '/');
}

pub::Error HostError(std::string_view op, std::string_view path, const std::error_code& ec) {
  return pub::Error::New(std::string(op) + " " + std::string(path) + ": " + ec.message());
}

// Turns the mounts table's octal escapes back into bytes: "\040" gives 0*64 + 4*8 + 0 = 32, a
// space. A backslash without three digits after it is copied as it stands.
std::string Unoctal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit((unsigned char)s[i + 1]) &&
        std::isdigit((unsigned char)s[i + 2]) && std::isdigit((unsigned char)s[i + 3])) {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

pv::Time TimeOf(const struct timespec& ts) {
  pv::Time t;
  t.Unix = ts.tv_sec;
  t.Nsec = int32_t(ts.tv_nsec);
  return t;
}

}  // namespace

const std::vector<std::string>& NodeFiles() {
  static const std::vector<std::string> v = {"db",   "mac",         "mid",
                                             "temp", "hostkey.cfg", "SystemVars.json"};
  return v;
}

std::vector<std::string> DrivesOfMask(uint32_t mask, const std::set<std::string>& excluded) {
  std::vector<std::string> out;
  // Bits from 26 up have no letter and are ignored. Mask 0b1101 has bits 0, 2 and 3 set, which
  // gives A:, C: and D: before the exclusion.
  for (int j = 0; j < 26; j++) {
    if (!(mask & (uint32_t(1) << j))) continue;
    std::string name = std::string(1, char('A' + j)) + ":";
    if (!excluded.count(name)) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> MountedDrives(std::string_view mounts) {
  std::vector<std::string> out;
  std::istringstream in{std::string(mounts)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string dev, point;
    if (!(ls >> dev >> point)) continue;
    if (!dev.starts_with("/dev/")) continue;
    // Decoding has to follow the split into fields: a space in a mount point is escaped in the
    // table, and decoding it first would cut the name in two.
    point = Unoctal(point);
    if (point == "/") continue;
    // A linear search rather than a set, because the result keeps the order of the table.
    if (std::find(out.begin(), out.end(), point) == out.end()) out.push_back(point);
  }
  return out;
}

FileSystem::FileSystem(std::string workDir) {
  std::error_code ec;
  fs::path w = workDir.empty() ? fs::current_path(ec) : fs::absolute(workDir, ec);
  // The weak form accepts a path whose last parts do not exist yet, so the object can be built
  // before the directory is created. If resolving fails, the unresolved path is kept.
  fs::path c = fs::weakly_canonical(w, ec);
  work_ = (ec ? w : c).string();
  if (work_.size() > 1 && work_.back() == '/') work_.pop_back();
  for (const auto& n : NodeFiles()) {
    std::error_code e2;
    // Node files get the same kind of canonical form that Resolve produces, so the two can be
    // compared as plain text. A file that does not exist yet is protected as well.
    fs::path p = fs::weakly_canonical(fs::path(work_) / n, e2);
    protected_.push_back(e2 ? (fs::path(work_) / n).string() : p.string());
  }
}

Result<std::string> FileSystem::Resolve(const std::string& path, bool followLast) const {
  // System calls take C strings and stop at a NUL, so the path that was checked and the path that
  // was opened could differ.
  if (path.empty() || path.find('\0') != std::string::npos) return pub::Fail(ErrBadPath);
  fs::path p(path);
  if (p.is_relative()) p = fs::path(work_) / p;
  // Trailing slashes go first, since filename() of "/a/b/" is empty while that of "/a/b" is "b",
  // which the split below relies on.
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  p = s;
  std::error_code ec;
  fs::path out;
  std::string last = p.filename().string();
  // "." and ".." name a directory reached by walking, not an entry of the parent, so they are
  // resolved even when a final link is not followed. Appended as text they would stay in the
  // result and defeat the comparison with the protected paths.
  if (followLast || last == "." || last == ".." || s == "/") {
    out = fs::weakly_canonical(p, ec);
  } else {
    // Only the parent is resolved and the last name is put back untouched, so a final link keeps
    // its own path.
    out = fs::weakly_canonical(p.parent_path(), ec) / last;
  }
  if (ec) return pub::Fail(HostError("resolve", path, ec));
  std::string r = out.string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // The test runs on the resolved path, so "db/../db/x" or a followed link to a node file is
  // caught like the direct name.
  for (const auto& prot : protected_)
    if (AtOrBelow(r, prot)) {
      Log().Error("refused host path %s", r);
      return pub::Fail(ErrProtected);
    }
  return r;
}

Result<std::vector<std::string>> FileSystem::GetDiskName() const {
  std::ifstream in("/proc/self/mounts");
  // The text is read to the end of the stream without asking for a size. If the table can't be
  // opened, the text is empty and so is the list.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return MountedDrives(text);
}

Result<std::vector<api::FileInfo>> FileSystem::ReadDFileDir(const std::string& path) const {
  auto p = Resolve(path);
  if (!p) return pub::Fail(p.error());
  std::error_code ec;
  std::vector<api::FileInfo> out;
  // The error code ends the loop on a failed open or a failed step; the check after it then
  // returns an error instead of a partial listing.
  for (auto it = fs::directory_iterator(*p, ec); !ec && it != fs::end(it); it.increment(ec)) {
    api::FileInfo fi;
    fi.FName = it->path().filename().string();
    struct stat st;
    // lstat describes a link itself, so a link to a directory is not marked as one. An entry that
    // can't be examined is still listed, by name alone.
    if (::lstat(it->path().c_str(), &st) == 0) {
      fi.FSize = int64_t(st.st_size);
      fi.FModTime = TimeOf(st.st_mtim);
      fi.FIsDir = S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(fi));
  }
  if (ec) return pub::Fail(HostError("open", path, ec));
  std::sort(out.begin(), out.end(),
            [](const api::FileInfo& a, const api::FileInfo& b) { return a.FName < b.FName; });
  return out;
}

Status FileSystem::MkDiskDir(const std::string& path) const {
  auto p = Resolve(path);
  if (!p) return pub::Fail(p.error());
  std::error_code ec;
  fs::create_directories(*p, ec);
  if (ec) return pub::Fail(HostError("mkdir", path, ec));
  if (!fs::is_directory(*p, ec))
    return pub::Fail(pub::Error::New("mkdir " + path + ": not a directory"));
  return {};
}

Status FileSystem::DeleteDFile(const std::string& path) const {
  auto p = Resolve(path, false);
  // The arguments are swapped compared with Resolve: this asks whether the working directory lies
  // in the target. With "/srv/node" as working directory, "/srv" and "/srv/node" are refused and
  // "/srv/node/files" is not.
  if (!p) return pub::Fail(p.error());
  // Removing a folder that holds the node's files would take them with it.
  if (*p == "/" || AtOrBelow(work_, *p)) return pub::Fail(ErrProtected);
  // A node file may resolve through a link to a place outside the working directory, so the
  // folders above it need their own check.
  for (const auto& prot : protected_)
    if (AtOrBelow(prot, *p)) return pub::Fail(ErrProtected);
  std::error_code ec;
  // The status is that of the entry itself: a dangling link still exists and can be deleted, and a
  // link to a directory takes the single remove below, not the recursive one.
  auto st = fs::symlink_status(*p, ec);
  if (ec || !fs::exists(st)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return pub::Fail(HostError("lstat", path, ec));
  }
  if (fs::is_directory(st))
    fs::remove_all(*p, ec);
  else
    fs::remove(*p, ec);
  if (ec) return pub::Fail(HostError("remove", path, ec));
  return {};
}

Result<int64_t> FileSystem::SetDFileData(const std::string& path, int64_t offset,
                                         std::span<const uint8_t> data) const {
  if (offset < 0) return pub::FailText("SetDFileData: negative offset");
  auto p = Resolve(path);
  if (!p) return pub::Fail(p.error());
  // Never truncates: an existing file keeps what lies past the written bytes.
  // Non-blocking: a FIFO without a reader must not hold the call.
  auto f = pub::OsFile::Open(*p, O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
  if (!f) return pub::Fail(f.error());
  // The type is taken from the open handle, not from the path, so it describes the very file that
  // will be written.
  if (auto st = (*f)->Stat(); !st || !st->IsRegular())
    return pub::FailText("write " + path + ": not a regular file");
  if (auto s = (*f)->Seek(offset, 0); !s) return pub::Fail(s.error());
  size_t done = 0;
  while (done < data.size()) {
    auto r = (*f)->Write(data.subspan(done));
    // A write may take only part of the data; the next round goes on from the bytes already
    // accepted.
    done += r.n;
    if (r.err) {
      (void)(*f)->Close();
      return pub::Fail(r.err);
    }
    // A write that makes no progress and reports no error would loop forever. The returned count
    // is then smaller than the data.
    if (r.n == 0) break;
  }
  // Some file systems report a failed write only at close, so its result decides whether the call
  // succeeded.
  if (auto c = (*f)->Close(); !c) return pub::Fail(c.error());
  return int64_t(done);
}

Result<std::vector<uint8_t>> FileSystem::GetDFileData(const std::string& path, int64_t offset,
                                                      uint64_t count) const {
  if (offset < 0) return pub::FailText("GetDFileData: negative offset");
  auto p = Resolve(path);
  if (!p) return pub::Fail(p.error());
  auto f = pub::OsFile::Open(*p, O_RDONLY | O_NONBLOCK);
  if (!f) return pub::Fail(f.error());
  auto st = (*f)->Stat();
  if (!st) return pub::Fail(st.error());
  if (!st->IsRegular()) return pub::FailText("read " + path + ": not a regular file");
  std::vector<uint8_t> out;
  // Returning here keeps the subtraction below positive; a negative difference would turn into a
  // huge unsigned number.
  if (offset >= st->Size) return out;
  uint64_t remaining = uint64_t(st->Size - offset);
  uint64_t n = count;
  // With size 10 and offset 4, remaining is 6: a count of 3 stays 3, while 0, 100 and uint64_t(-1)
  // become 6. Comparing with remaining avoids adding offset and count, which could overflow.
  if (n == 0 || int64_t(n) < 0 || n >= remaining) n = remaining;
  // The limit applies to the clamped number: a huge count on a small file passes, but a count of 0
  // on a file with more than kMaxRead left is an error.
  if (n > kMaxRead)
    return pub::FailText("GetDFileData: " + std::to_string(n) + " bytes asked, at most " +
                         std::to_string(kMaxRead) + " a call");
  out.resize(size_t(n));
  size_t got = 0;
  while (got < out.size()) {
    auto r = (*f)->ReadAt(std::span<uint8_t>(out).subspan(got), offset + int64_t(got));
    got += r.n;
    if (r.err.Is(pub::ErrEOF)) break;
    if (r.err) return pub::Fail(r.err);
    if (r.n == 0) break;
  }
  // The file may have shrunk since its size was taken, so the buffer is cut to the bytes that
  // arrived.
  out.resize(got);
  (void)(*f)->Close();
  return out;
}

void FileSystem::ActionGetDFile(platform::http::ResponseWriter& w,
                                platform::http::Request& r) const {
  static constexpr std::string_view kMissing = "\u627e\u4e0d\u5230\u5bf9\u5e94\u7684\u8d44\u6e90";
  std::string path = r.QueryValue("path");
  auto p = Resolve(path);
  // Only a protected path gets 403. Other resolve errors, failed opens and non-regular files leave
  // st empty and share the 404 below.
  if (!p && p.error().Is(ErrProtected)) return platform::http::Error(w, "Permission denied", 403);
  std::unique_ptr<pub::OsFile> f;
  std::optional<pub::FileStat> st;
  if (p) {
    if (auto o = pub::OsFile::Open(*p, O_RDONLY | O_NONBLOCK)) {
      f = std::move(*o);
      if (auto s = f->Stat(); s && s->IsRegular()) st = *s;
    }
  }
  if (!st) {
    w.WriteHeader(404);
    (void)w.Write(kMissing);
    return;
  }
  // The name comes from the path as requested, not as resolved, so a download through a link
  // carries the link's name. "/a/b.txt/" is reduced to "b.txt".
  std::string_view name = path;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (auto at = name.rfind('/'); at != std::string_view::npos) name.remove_prefix(at + 1);
  if (!name.empty() && name != "\uff0f")
    w.Header().Set("Content-Disposition", ContentDisposition(name));
  ServeContent(w, r, *f, name, uint64_t(st->Size), st->ModTime, true);
}

}  // namespace tavmira::filesystem

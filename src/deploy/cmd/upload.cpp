// Application upload: a folder packed into a tar archive beside it (pages rewritten for the
// node's entry pages) or a ready archive, uploaded as a content file and installed; the
// watch mode that uploads again after every write; and one file added to an installed app.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "cryp/cmd/cmd.h"
#include "deploy/cmd/cmd.h"
#include "deploy/cmd/flags.h"
#include "pub/format.h"
#include "pub/id.h"
#include "pub/store.h"

namespace tavmira::deploy::cmd {

namespace {

namespace fs = std::filesystem;
using cryp::cmd::Out;
using cryp::cmd::Println;
using pub::Sprintf;

// Blocks of a file sent in one call: one call with a large file would pass the RPC message
// limit.
constexpr size_t kBlock = 64 * 1024;

// Both groups of the tag pattern match anything: RE2 keeps the match linear in time.
const re2::RE2& TagPattern() {
  static const re2::RE2 re(R"(<script(\s*\S*)*>([\s|\S]*)</script>)");
  return re;
}
const re2::RE2& SrcPattern() {
  static const re2::RE2 re(R"(src\s*=\s*"(\S*).js")");
  return re;
}

// The input path with its trailing separators dropped, and made absolute when its last
// element is "." or "..": "shop/", "shop/." and "." (inside shop) all name the folder shop,
// whose archive lies beside it, never inside what is packed or watched.
std::string InputPath(const std::string& infile) {
  auto trim = [](std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  };
  std::string in = trim(infile);
  auto last = fs::path(in).filename();
  if (last != "." && last != "..") return in;
  std::error_code ec;
  auto abs = fs::absolute(in, ec);
  return ec ? in : trim(abs.lexically_normal().string());
}

// The extension from the last "." of the last path element, "." included.
std::string Ext(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

std::string RewriteSources(std::string_view tag) {
  std::string out;
  re2::StringPiece input(tag.data(), tag.size());
  re2::StringPiece m[2];
  size_t pos = 0;
  while (pos <= tag.size() &&
         SrcPattern().Match(input, pos, tag.size(), re2::RE2::UNANCHORED, m, 2)) {
    size_t start = size_t(m[0].data() - tag.data());
    out.append(tag.substr(pos, start - pos));
    std::string_view cap(m[1].data(), m[1].size());
    if (cap.starts_with("http") || cap.starts_with("/"))
      out.append(m[0].data(), m[0].size());
    else
      out += Sprintf("name=\"%s\"", std::string(cap));
    pos = start + m[0].size();
  }
  out.append(tag.substr(std::min(pos, tag.size())));
  return out;
}

}  // namespace

std::string Webpack2Tavmira(std::string_view page) {
  std::string out;
  re2::StringPiece input(page.data(), page.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= page.size() &&
         TagPattern().Match(input, pos, page.size(), re2::RE2::UNANCHORED, &m, 1)) {
    size_t start = size_t(m.data() - page.data());
    out.append(page.substr(pos, start - pos));
    out += RewriteSources(std::string_view(m.data(), m.size()));
    pos = start + m.size();
  }
  out.append(page.substr(std::min(pos, page.size())));
  return out;
}

pub::Result<std::string> getFileData(const std::string& path) {
  bool missing = false;
  auto data = pub::ReadWholeFile(path, missing);
  Println({"curfile=", path});
  if (!data) return pub::Fail(data.error());
  if (missing) return pub::Fail(pub::Errorf("open %s: no such file or directory", path));
  std::string ext = Ext(path);
  if (ext == ".htm" || ext == ".html" || ext == ".tml") {
    Println({"is html entry:", path});
    return Webpack2Tavmira(*data);
  }
  return data;
}

namespace {

// The tar writer over an open archive file; both are released on every path.
struct TarWriter {
  archive* a = nullptr;
  int fd = -1;
  ~TarWriter() {
    if (a) archive_write_free(a);
    if (fd >= 0) ::close(fd);
  }
  pub::Error Err(const char* what) const {
    const char* e = a ? archive_error_string(a) : nullptr;
    return pub::Errorf("%s: %s", what, e ? e : "tar writer failed");
  }
};

struct EntryPtr {
  archive_entry* e = archive_entry_new();
  ~EntryPtr() { archive_entry_free(e); }
};

void FillHeader(archive_entry* e, const std::string& name, const struct stat& st, bool dir) {
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(e, st.st_mode & 07777);
  archive_entry_set_mtime(e, st.st_mtime, 0);
  archive_entry_set_uid(e, 0);
  archive_entry_set_gid(e, 0);
}

pub::Status tarFile(const std::string& name, const std::string& path, const struct stat& st,
                    TarWriter& w) {
  Println({"tarFile", path});
  auto data = getFileData(path);
  if (!data) return pub::Fail(data.error());
  EntryPtr e;
  FillHeader(e.e, name, st, false);
  archive_entry_set_size(e.e, la_int64_t(data->size()));
  Println({"outfile", name});
  Println({"outfile len=", std::to_string(data->size())});
  Println({"write header", name, Sprintf("mode=%o", int64_t(st.st_mode & 07777)),
           "size=" + std::to_string(data->size()), "mtime=" + std::to_string(st.st_mtime)});
  if (archive_write_header(w.a, e.e) != ARCHIVE_OK) {
    auto err = w.Err("writeheader");
    Println({"writeheader err:" + err.String()});
    return pub::Fail(err);
  }
  if (!data->empty() && archive_write_data(w.a, data->data(), data->size()) < 0) {
    auto err = w.Err("write");
    Println({err.String()});
    return pub::Fail(err);
  }
  return {};
}

pub::Status writeDir(const std::string& name, const struct stat& st, TarWriter& w) {
  EntryPtr e;
  FillHeader(e.e, name, st, true);
  if (archive_write_header(w.a, e.e) != ARCHIVE_OK) return pub::Fail(w.Err("writeheader"));
  return {};
}

// Whether p lies in the folder root (both resolved).
bool Within(const fs::path& p, const fs::path& root) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Depth first, each folder's entries in byte order of their names; links to folders are not
// followed. A link to a file is packed as the file it names when that file lies in the folder
// root: a link may name any file of the machine, and what is packed is uploaded.
pub::Status walk(const std::string& path, const std::string& name, const fs::path& root,
                 TarWriter& w) {
  std::error_code ec;
  std::vector<std::string> names;
  for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return pub::Fail(pub::Errorf("open %s: %s", path, ec.message()));
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string p = path + "/" + n;
    std::string entry = name + "/" + n;
    Println({"walk path=", p});
    Out(Sprintf("walk fileFolder=[%s]\n", entry));
    Println({"fileinfo.name=", n});
    struct stat lst {};
    if (::lstat(p.c_str(), &lst) != 0)
      return pub::Fail(pub::Errorf("lstat %s: %s", p, strerror(errno)));
    if (S_ISDIR(lst.st_mode)) {
      if (auto st = writeDir(entry, lst, w); !st) return st;
      if (auto st = walk(p, entry, root, w); !st) return st;
      continue;
    }
    if (S_ISLNK(lst.st_mode)) {
      std::error_code lec;
      auto target = fs::canonical(p, lec);  // a dangling link fails at stat below
      if (!lec && !Within(target, root))
        return pub::Fail(pub::Errorf("%s: the link leads out of the folder", p));
    }
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
      return pub::Fail(pub::Errorf("stat %s: %s", p, strerror(errno)));
    if (S_ISDIR(st.st_mode)) continue;  // a link to a folder
    if (auto s = tarFile(entry, p, st, w); !s) return s;
  }
  return {};
}

}  // namespace

pub::Status createTar(const std::string& appName, const std::string& dir,
                      const std::string& tarPath) {
  Println({"createTar filename=", tarPath});
  TarWriter w;
  // Nothing at the path is removed when it cannot be opened: the error ends the pass.
  w.fd = ::open(tarPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (w.fd < 0) {
    auto e = pub::Errorf("open %s: %s", tarPath, strerror(errno));
    Println({"tbd:" + e.String()});
    return pub::Fail(e);
  }
  w.a = archive_write_new();
  if (!w.a || archive_write_set_format_pax_restricted(w.a) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(w.a, 1) != ARCHIVE_OK ||
      archive_write_open_fd(w.a, w.fd) != ARCHIVE_OK)
    return pub::Fail(w.Err("tar"));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    auto e = pub::Errorf("stat %s: %s", dir, strerror(errno));
    Println({e.String()});
    return pub::Fail(e);
  }
  std::string base = fs::path(dir).filename().string();
  std::string top = appName.empty() ? base : appName;
  Println({top});
  Println({"walk path=", dir});
  Out(Sprintf("walk fileFolder=[%s]\n", top));
  Println({"fileinfo.name=", base});
  Println({"cur dir is base dir:", base});
  if (!appName.empty()) Println({"dir name reset", appName});
  pub::Status result = writeDir(top, st, w);
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  if (ec) root = fs::absolute(dir, ec).lexically_normal();
  if (result) result = walk(dir, top, root, w);
  if (archive_write_close(w.a) != ARCHIVE_OK && result) result = pub::Fail(w.Err("close"));
  return result;
}

namespace {

void uploadApp(DeployFlags& f) {
  Out(Sprintf("UploadApp node=[%s] pptfile=[%s] infile=[%s] syncFile=%v\r\n", f.nodeUrl, f.ppt,
              f.infile, f.syncFile));
  auto h = Connect(f);
  if (!h) return;
  struct Closer {
    api::HandlerPtr& h;
    ~Closer() { h->Close(); }
  } closer{h};
  if (f.infile.empty()) return Println({"infile is null. :-i infile"});
  std::string in = InputPath(f.infile);
  struct stat st {};
  if (::stat(in.c_str(), &st) != 0)
    return Println({"error:" + pub::Errorf("stat %s: %s", f.infile, strerror(errno)).String()});
  std::string path = in;
  if (S_ISDIR(st.st_mode)) {
    path = in + ".tar";
    Println({"create tar file", path});
    if (auto s = createTar(f.appName, in, path); !s) return Println({s.error().String()});
    std::string base = fs::path(in).filename().string();
    Out(Sprintf("base=[%s]\r\n", base));
    if (f.appName.empty()) f.appName = base;
    Println({"appName=", f.appName});
  }
  Out(Sprintf("Upload File [%s]\r\n", path));
  auto install = [&](const std::string& fid) -> pub::Status {
    Println({"Upload File ok fileid=", fid});
    std::string tp = Ext(path);
    Println({"UploadApp ", fid, "type=", tp});
    auto app = h->WebApiStub->AppStub.UploadApp(h->Sid, fid, tp);
    if (!app) {
      Println({"UploadApp err:" + app.error().String()});
      return pub::Fail(app.error());
    }
    Println({"upload app ok\r\n"});
    showAppInfo(f, *app ? **app : api::App{}, h->Uid);
    return {};
  };
  bool installed = false;
  auto once = [&](const std::string& fid) {
    installed = true;
    return install(fid);
  };
  auto s = api::UploadFile(h->WebApiStub->MiMeiStub.MFileStub, h->Sid, path, once);
  // Content the node already holds is not sent again, but the app is still installed from it.
  if (s && !installed) {
    auto mac = pub::GetFileMacID(path);
    s = mac ? install(*mac) : pub::Status(pub::Fail(mac.error()));
  }
  if (!s) Println({"uploadfile err=" + s.error().String()});
}

// Set by the first SIGHUP, SIGINT, SIGTERM or SIGQUIT of the watch.
std::atomic<bool> gStopWatch{false};

extern "C" void OnWatchStop(int) { gStopWatch.store(true); }

// The watch ends on the usual stop signals: the first lets an upload under way finish (its
// archive is never left half written), a second ends the program at once.
void TakeStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnWatchStop;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) {
    sigaction(sig, &sa, nullptr);
    sigaddset(&set, sig);
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Write events of the path (a folder's own entries, or the file), one whole pass each, in
// order, until a stop signal comes.
void modifyMonitor(DeployFlags& f, const std::string& path) {
  int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return Println({pub::Errorf("inotify: %s", strerror(errno)).String()});
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string watched = path;
  while (watched.size() > 1 && watched.back() == '/') watched.pop_back();
  if (::inotify_add_watch(fd, watched.c_str(), IN_MODIFY) < 0)
    return Println({pub::Errorf("watch %s: %s", watched, strerror(errno)).String()});
  // Said once the watch is in place: a write after this line is seen.
  Println({"sync file"});
  alignas(inotify_event) char buf[64 * 1024];
  while (!gStopWatch.load()) {
    // Woken now and then: a signal may reach another thread than this one.
    pollfd pf{fd, POLLIN, 0};
    int ready = ::poll(&pf, 1, 200);
    if (ready < 0 && errno != EINTR)
      return Println({"error:" + pub::Errorf("inotify: %s", strerror(errno)).String()});
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Println({"error:" + pub::Errorf("inotify: %s", strerror(errno)).String()});
    for (ssize_t i = 0; i < n && !gStopWatch.load();) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + i);
      i += ssize_t(sizeof(inotify_event) + ev->len);
      if (!(ev->mask & IN_MODIFY)) continue;
      std::string name = ev->len ? watched + "/" + ev->name : watched;
      Println({"modified file:", name});
      uploadApp(f);
    }
  }
  Println({"sync file stopped"});
}

}  // namespace

void UploadApp(DeployFlags& f) {
  if (f.syncFile) TakeStopSignals();
  uploadApp(f);
  if (!f.syncFile || gStopWatch.load()) return;
  modifyMonitor(f, f.infile);
}

void UploadAppFile(DeployFlags& f) {
  Out(Sprintf("UploadAppFile node=[%s] pptfile=[%s] infile=[%s] appName=[%s]\r\n", f.nodeUrl, f.ppt,
              f.infile, f.appName));
  if (f.infile.empty()) return Println({"infile is null. :-i infile"});
  auto h = Connect(f);
  if (!h) return;
  struct Closer {
    api::HandlerPtr& h;
    ~Closer() { h->Close(); }
  } closer{h};
  Out(Sprintf("Upload File [%s] to node\r\n", f.infile));
  auto data = getFileData(f.infile);
  if (!data) return Println({data.error().String()});
  Out(Sprintf("Upload File [%s]\r\n", f.infile));
  std::string fid = pub::BtArray2MacID(*data);
  Println({"fid =", fid});
  auto& files = h->WebApiStub->MiMeiStub.MFileStub;
  auto exist = files.MFIsExist(h->Sid, fid);
  if (!exist) return Println({exist.error().String()});
  std::optional<std::string> fsid;
  struct RemoteCloser {
    const api::MFileStub& files;
    std::optional<std::string>& fsid;
    ~RemoteCloser() {
      if (fsid) (void)files.MFClose(*fsid);
    }
  } remote{files, fsid};
  if (*exist) {
    Println({"file exist "});
  } else {
    auto s = files.MFOpenTempFile(h->Sid);
    if (!s) return Println({s.error().String()});
    fsid = *s;
    for (size_t off = 0; off < data->size(); off += kBlock) {
      size_t n = std::min(kBlock, data->size() - off);
      auto w = files.MFSetData(*fsid, api::Bytes(data->begin() + off, data->begin() + off + n),
                               int64_t(off));
      if (!w) return Println({w.error().String()});
    }
    Println({"uploadfile ok"});
    auto id = files.MFTemp2MacFile(*fsid, "");
    if (!id) return Println({id.error().String()});
    fid = *id;
  }
  auto st = h->WebApiStub->AppStub.UploadAppfile(h->Sid, f.appName, f.infile, fid);
  if (!st) return Println({st.error().String()});
  (void)showApp(f, *h, f.appName);
}

}  // namespace tavmira::deploy::cmd

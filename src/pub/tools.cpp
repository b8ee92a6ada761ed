// Small shared tools: files and directories, the program's paths, texts, configuration
// and locks.
#include "pub/tools.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/value/record.h"
#include "pub/format.h"
#include "pub/slashpath.h"
#include "pub/stdout.h"
#include "pub/store.h"

namespace tavmira::pub {

namespace {
// Gathers helpers for address patterns, file copying, directory walks, the program's directory,
// key and value texts, and the local service URL. Copy and the directory walks hand failures back
// to the caller, while GetWorkPath ends in Fatal. The program path is the changeable state the
// functions share: SetProgramPath stores it and GetWorkPath reads it, both under one mutex.
// ReadTavmiraLocalUrl has ReadObj fill this struct from a JSON file.
struct LocalVars {
  int64_t ServicePort = 0;
};
}  // namespace

}  // namespace tavmira::pub

// An explicit specialisation must be declared in a namespace that encloses its template, so pub is
// closed before it and reopened after.
template <>
struct tavmira::platform::value::Describe<tavmira::pub::LocalVars> {
  static constexpr const char* name = "LocalVars";
  static constexpr auto fields =
      std::make_tuple(Field("ServicePort", &tavmira::pub::LocalVars::ServicePort));
};

namespace tavmira::pub {

bool MatchIPv4(std::string_view s) {
  static const re2::RE2 re{re2::StringPiece(IPv4Pattern.data(), IPv4Pattern.size())};
  return re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

bool MatchMac(std::string_view s) {
  static const re2::RE2 re{re2::StringPiece(MacPattern.data(), MacPattern.size())};
  return re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

bool IsExist(const std::string& path) { return StatPath(path).has_value(); }

// The caller's position in the file is lost. An empty file also gives 0, so the result does not
// tell it from a failure.
int64_t FileSize(File& f) {
  if (!f.Seek(0, 0)) return 0;
  auto end = f.Seek(0, 2);
  if (!end) return 0;
  if (!f.Seek(0, 0)) return 0;
  return *end;
}

Result<int64_t> Copy(const std::string& target, const std::string& source, bool overwrite) {
  auto si = StatPath(source);
  if (!si) return Fail(si.error());
  if (!si->IsRegular()) return Fail(Errorf("%s is not a regular file", source));
  auto src = OsFile::Open(source, O_RDONLY);
  if (!src) return Fail(src.error());
  std::string to = target;
  auto ti = StatPath(to);
  bool exists = ti.has_value();
  if (exists && ti->IsDir()) {
    // the file of the source's name inside the directory; it exists only if that file does
    std::string base =
        source.substr(source.rfind('/') == std::string::npos ? 0 : source.rfind('/') + 1);
    // A target "dir/" gets no second slash: "dir/" and "/a/b.txt" give "dir/b.txt".
    to = to + (to.empty() || to.back() == '/' ? "" : "/") + base;
    // Asked again for the inner path, or the directory's own existence would stop a copy without
    // overwrite.
    exists = IsExist(to);
  }
  if (!overwrite && exists) return int64_t(0);
  // Opened only after the checks above, because O_TRUNC empties an existing file at once.
  auto dst = OsFile::Open(to, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!dst) return Fail(dst.error());
  int64_t total = 0;
  uint8_t buf[65536];
  Error err;
  for (;;) {
    IoResult r = (*src)->Read(buf);
    // Bytes that arrive together with an error or the end of the file are written before that
    // error is looked at.
    if (r.n > 0) {
      IoResult w = (*dst)->Write(std::span<const uint8_t>(buf, r.n));
      total += int64_t(w.n);
      if (w.err) {
        err = w.err;
        break;
      }
    }
    if (r.err) {
      if (!r.err.Is(ErrEOF)) err = r.err;
      break;
    }
  }
  // Close can report a failed write, so its result counts too, but an earlier read or write error
  // takes precedence.
  auto closed = (*dst)->Close();
  if (err) return Fail(err);
  if (!closed) return Fail(closed.error());
  return total;
}

Status RangeDirByFP(DirReader& d, const RangeDirFunc& fn) {
  // The whole listing is read before the first call of fn, so a failed read means fn is not called
  // at all.
  auto entries = d.Readdir(-1);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries)
    if (auto s = fn(e); !s) return s;
  return {};
}

Status RangeDirByPath(const std::string& dir, const RangeDirFunc& fn) {
  auto f = OsFile::Open(dir, O_RDONLY);
  if (!f) return Fail(f.error());
  return RangeDirByFP(**f, fn);
}

namespace {
// guards the program path, set by main before any task runs
std::mutex program_mu;
// The string is never freed, so it stays usable while static objects are destroyed at exit.
std::string& ProgramPath() {
  static auto* p = new std::string();
  return *p;
}
}  // namespace

void SetProgramPath(std::string argv0) {
  std::lock_guard lk(program_mu);
  ProgramPath() = std::move(argv0);
}

std::string GetWorkPath() {
  std::string p;
  {
    // Copies the path under the lock, so the system calls below run without holding it.
    std::lock_guard lk(program_mu);
    p = ProgramPath();
  }
  if (p.empty()) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) Fatal("GetWorkPath: the program's path is unknown");
    // readlink writes no terminating NUL, so the length has to come from n.
    p.assign(buf, size_t(n));
  }
  // "prog" gives "." and "/prog" gives an empty text, which the next line turns into "/".
  std::string dir = p.rfind('/') == std::string::npos ? "." : p.substr(0, p.rfind('/'));
  if (dir.empty()) dir = "/";
  // A relative path is resolved against the working directory at the time of this call, so a
  // change of directory after the start alters the result.
  if (dir[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) Fatal(Sprintf("GetWorkPath: %s", "getwd failed"));
    dir = std::string(cwd) + "/" + dir;
  }
  // clean "." and ".." elements as Go's filepath.Abs does
  return CleanPath(dir);
}

std::string GetDomainFromHost(std::string_view host) {
  // Without a colon, find gives npos and substr keeps the whole host.
  std::string_view d = host.substr(0, host.find(':'));
  if (MatchIPv4(d)) return "";
  return std::string(d);
}

bool IsLocalMailHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

bool IsNum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A value ends at a second "=", and the last of several equal keys wins: "a=1;a=2=3" gives a =
// "2". An item without "=" is written out but adds no entry.
std::map<std::string, std::string> Txt2Map(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = text.find(';', i);
    std::string_view item = text.substr(i, j == std::string_view::npos ? j : j - i);
    std::string line = std::string(item) + "\n";
    Stdout(line);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      std::string_view k = item.substr(0, eq);
      std::string_view rest = item.substr(eq + 1);
      std::string_view v = rest.substr(0, rest.find('='));
      std::string pair = std::string(k) + " " + std::string(v) + "\n";
      Stdout(pair);
      out[std::string(k)] = std::string(v);
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  FlushStdout();
  return out;
}

std::string ReadTavmiraLocalUrl() {
  LocalVars vars;
  if (!ReadObj("SystemVars.json", vars)) return "";
  // A missing port and an explicit 0 look the same here, and both give 9000.
  int64_t port = vars.ServicePort == 0 ? 9000 : vars.ServicePort;
  return Sprintf("http://127.0.0.1:%d", port);
}

}  // namespace tavmira::pub

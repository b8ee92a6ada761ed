// The profiling routes. The CPU profile is gperftools' (the legacy binary profile format that
// google-pprof and go tool pprof read, with the process's mappings at its end); symbols come
// from the symbol tables of the loaded objects' files.
#include "frame/routes/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <link.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "frame/routes/routes.h"

namespace tavmira::frame {

namespace http = platform::http;

namespace {

// Answers profiling requests below one path prefix, for loopback callers only. The handler at the
// end picks a page by the rest of the path. The CPU profile is sampled into a temporary file,
// which is then sent whole. Symbol lookup finds the loaded object that holds an address, then
// searches that object's sorted symbol table, read once and cached for the life of the process.
// Requests share two things: a flag that admits one profile at a time, and the mutex-guarded table
// cache.
constexpr std::string_view kPrefix = "/debug/pprof/";
constexpr int kDefaultSeconds = 30;
constexpr int kMaxSeconds = 60;
constexpr size_t kMaxSymbolBody = 1 << 20;

// One CPU profile at a time: the profiler is one per process.
std::atomic<bool> profiling{false};

bool IsLoopback(const std::string& remoteAddr) {
  std::string host = SplitHost(remoteAddr);
  return host.starts_with("127.") || host == "::1" || host.starts_with("::ffff:127.");
}

void PlainHeaders(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

void Index(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<table>\n"
      "<tr><td><a href='cmdline'>cmdline</a></td><td>The command line of this program, "
      "arguments separated by NUL bytes.</td></tr>\n"
      "<tr><td><a href='profile?seconds=30'>profile</a></td><td>A CPU profile of this program "
      "(\"seconds\", default 30, at most 60). Read it with google-pprof or go tool pprof."
      "</td></tr>\n"
      "<tr><td><a href='symbol'>symbol</a></td><td>Names of program addresses (POST "
      "0x..+0x..).</td></tr>\n"
      "</table>\n</body>\n</html>\n");
}

void Cmdline(http::ResponseWriter& w) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string args = ss.str();
  // The kernel ends each argument with a NUL; dropping just the last one leaves them as
  // separators, so "a", NUL, "b", NUL is sent as "a", NUL, "b".
  if (!args.empty() && args.back() == '\0') args.pop_back();
  PlainHeaders(w);
  w.WriteHeader(200);
  (void)w.Write(args);
}

// Removes the file when the profile is done with it.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Blocks the calling thread for the whole sampling time. Every refusal is decided before sampling
// begins, while the status can still be chosen.
void Profile(http::ResponseWriter& w, http::Request& r) {
  // A missing, malformed or non-positive "seconds" means the default.
  std::string text = r.QueryValue("seconds");
  char* end = nullptr;
  errno = 0;
  long long n = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
  // strtoll reports overflow through errno, hence the reset above, and end shows trailing text. So
  // "5" gives 5, while "5s", "0" and "-3" give 30; "61" is valid here but refused below.
  bool valid = !text.empty() && errno == 0 && end && *end == '\0' && n > 0;
  long long seconds = valid ? n : kDefaultSeconds;
  if (seconds > kMaxSeconds)
    return http::Error(w, fmt::format("profile duration exceeds {} seconds", kMaxSeconds), 400);
  bool idle = false;
  if (!profiling.compare_exchange_strong(idle, true))
    return http::Error(w, "Could not enable CPU profiling: cpu profiling already in use", 500);
  // Declared only once the flag is won, so a refused request cannot clear it for the running one.
  // Locals die in reverse order: the temporary file goes first, then the next profile is admitted,
  // on early returns too.
  struct Release {
    ~Release() { profiling = false; }
  } release;
  char name[] = "/tmp/tavmira-cpu-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return http::Error(w, "Could not enable CPU profiling: no temporary file", 500);
  ::close(fd);
  TempFile file{name};
  ProfilerOptions opts{};
  if (!ProfilerStartWithOptions(name, &opts))
    return http::Error(w, "Could not enable CPU profiling: cpu profiling already in use", 500);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping writes out the remaining samples and closes the file, so it must precede the read.
  ProfilerStop();
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(ss.str());
}

// The function symbols of one loaded object, read from its file's symbol table (the full one
// where the file has it, else the dynamic one), sorted by address. The names point into the
// mapped file, which the table keeps.
class SymbolTable {
 public:
  // Never returns null: a file that cannot be opened, mapped or parsed gives an empty table, in
  // which Find finds nothing.
  static std::shared_ptr<const SymbolTable> Load(const std::string& path) {
    auto t = std::shared_ptr<SymbolTable>(new SymbolTable);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return t;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && size_t(st.st_size) >= sizeof(Elf64_Ehdr)) {
      void* m = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (m != MAP_FAILED) {
        t->map_ = static_cast<const char*>(m);
        t->size_ = size_t(st.st_size);
        if (!t->Read(SHT_SYMTAB)) t->Read(SHT_DYNSYM);
      }
    }
    ::close(fd);
    return t;
  }
  ~SymbolTable() {
    if (map_) ::munmap(const_cast<char*>(map_), size_);
  }
  // The name of the function holding the address (relative to the object's load bias).
  const char* Find(uint64_t off) const {
    // This gives the first symbol that starts after off, so the one before it is the candidate.
    // With symbols at 0x1000 (size 0x20) and 0x1040, off 0x1010 steps back to 0x1000 and matches,
    // while 0x1030 lies past its end and gives null. A symbol of size 0 claims everything up to
    // the next.
    auto it = std::upper_bound(syms_.begin(), syms_.end(), off,
                               [](uint64_t a, const Sym& s) { return a < s.addr; });
    if (it == syms_.begin()) return nullptr;
    --it;
    if (it->size != 0 && off >= it->addr + it->size) return nullptr;
    return it->name;
  }

 private:
  struct Sym {
    uint64_t addr, size;
    const char* name;
  };
  SymbolTable() = default;

  // Bounds-checked view of the file.
  template <class T>
  const T* At(uint64_t off, uint64_t count = 1) const {
    // Dividing the space left, not multiplying count, keeps a huge count from wrapping. With a
    // file of 100 bytes, off 40 and items of 24 bytes, 60 / 24 = 2 fit, so a count of 3 gives
    // null.
    if (off > size_ || count > (size_ - off) / sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(map_ + off);
  }
  bool Read(uint32_t type) {
    auto* eh = At<Elf64_Ehdr>(0);
    if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
        eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_shentsize != sizeof(Elf64_Shdr))
      return false;
    auto* sh = At<Elf64_Shdr>(eh->e_shoff, eh->e_shnum);
    if (!sh) return false;
    for (int i = 0; i < eh->e_shnum; i++) {
      if (sh[i].sh_type != type || sh[i].sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strs = sh[sh[i].sh_link];
      auto* syms = At<Elf64_Sym>(sh[i].sh_offset, sh[i].sh_size / sizeof(Elf64_Sym));
      auto* names = At<char>(strs.sh_offset, strs.sh_size);
      // The closing NUL guarantees that a name starting inside the string table also ends inside
      // it, so the pointers kept in syms_ can be read as C strings.
      if (!syms || !names || strs.sh_size == 0 || names[strs.sh_size - 1] != '\0') continue;
      for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); k++) {
        const Elf64_Sym& y = syms[k];
        if (ELF64_ST_TYPE(y.st_info) != STT_FUNC || y.st_value == 0 || y.st_name >= strs.sh_size)
          continue;
        syms_.push_back({y.st_value, y.st_size, names + y.st_name});
      }
    }
    std::sort(syms_.begin(), syms_.end(),
              [](const Sym& a, const Sym& b) { return a.addr < b.addr; });
    return !syms_.empty();
  }

  const char* map_ = nullptr;
  size_t size_ = 0;
  std::vector<Sym> syms_;
};

std::mutex tablesLock;  // guards tables
std::map<std::string, std::shared_ptr<const SymbolTable>> tables;

// Loading under the lock means concurrent requests read a file once. An empty table is kept too,
// so a failed load is not retried. Entries are never removed, which keeps the names Find returned
// valid after the caller drops its pointer.
std::shared_ptr<const SymbolTable> TableOf(const std::string& path) {
  std::lock_guard g(tablesLock);
  auto& t = tables[path];
  if (!t) t = SymbolTable::Load(path);
  return t;
}

// The loaded object holding pc: its file and load bias.
struct Owner {
  uint64_t pc;
  bool found = false;
  std::string path;
  uint64_t bias = 0;
};

int FindOwner(dl_phdr_info* info, size_t, void* data) {
  auto* o = static_cast<Owner*>(data);
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uint64_t start = info->dlpi_addr + ph.p_vaddr;
    // Comparing the distance from start avoids overflow in start + size. A segment at 0x5000 of
    // size 0x500 holds pc 0x5200 (distance 0x200) but not 0x5500.
    if (o->pc < start || o->pc - start >= ph.p_memsz) continue;
    o->found = true;
    o->bias = info->dlpi_addr;
    // The main program is listed with an empty name, so its file is reached through /proc.
    o->path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "/proc/self/exe";
    return 1;
  }
  return 0;
}

// The name of the function holding pc, demangled; empty when none is known.
std::string SymbolName(uint64_t pc) {
  Owner o{pc};
  const char* raw = nullptr;
  if (dl_iterate_phdr(FindOwner, &o) && o.found) raw = TableOf(o.path)->Find(pc - o.bias);
  Dl_info info{};
  // Fallback when the file gave no name: the dynamic linker is asked, which knows dynamic symbols
  // only.
  if (!raw && ::dladdr(reinterpret_cast<void*>(pc), &info)) raw = info.dli_sname;
  if (!raw) return "";
  int status = 0;
  char* d = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  // A plain C name such as "main" is not a mangled one: status is then non-zero and the raw name
  // stands.
  std::string name = status == 0 && d ? d : raw;
  std::free(d);
  return name;
}

// Addresses come separated by "+", in the body of a POST or else in the undecoded query. Words
// that are no number and addresses without a name are skipped, so each reply line repeats its
// address for the reader to match.
void Symbol(http::ResponseWriter& w, http::Request& r) {
  std::string words;
  if (r.Method == "POST") {
    auto body = http::ReadAll(r.BodyReader, kMaxSymbolBody);
    if (!body) return http::Error(w, body.error().String(), 400);
    words = std::move(*body);
  } else {
    words = r.RawQuery;
  }
  // Readers only care whether symbols are there at all.
  std::string out = "num_symbols: 1\n";
  size_t i = 0;
  while (i < words.size()) {
    size_t j = words.find('+', i);
    std::string word = words.substr(i, j == std::string::npos ? j : j - i);
    i = j == std::string::npos ? words.size() : j + 1;
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
    if (word.empty()) continue;
    char* end = nullptr;
    errno = 0;
    unsigned long long pc = std::strtoull(word.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps, turning "-1" into 0xffffffffffffffff, so the sign
    // is refused here.
    if (errno != 0 || !end || *end != '\0' || word[0] == '-') continue;
    std::string name = SymbolName(pc);
    if (!name.empty()) out += fmt::format("{:#x} {}\n", pc, name);
  }
  PlainHeaders(w);
  w.WriteHeader(200);
  (void)w.Write(out);
}

}  // namespace

pub::Status RegisterProfileRoutes(http::ServeMux& mux) {
  return mux.Handle(std::string(kPrefix), [](http::ResponseWriter& w, http::Request& r) {
    // A profile shows the node's inner workings and costs its time: for this machine only.
    if (!IsLoopback(r.RemoteAddr)) return http::Error(w, "404 page not found", 404);
    // Cutting the prefix turns "/debug/pprof/symbol" into "symbol"; the bare prefix leaves an
    // empty name, the index.
    std::string_view name = std::string_view(r.Path).substr(kPrefix.size());
    if (name.empty()) return Index(w);
    if (name == "cmdline") return Cmdline(w);
    if (name == "profile") return Profile(w, r);
    if (name == "symbol") return Symbol(w, r);
    http::Error(w, "Unknown profile", 404);
  });
}

}  // namespace tavmira::frame

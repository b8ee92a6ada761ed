// The asynchronous base logger and its outputs ("console", "conn", "file", "smtp"), with
// the one writer task that serves them.
#include "pub/logs/logs.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "pub/format.h"
#include "pub/stdout.h"
#include "pub/tools.h"

namespace tavmira::pub::logs {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Carries log messages from many callers to a set of named outputs through one bounded queue and
// one writer thread. BeeLogger::WriteMsg filters by level and enqueues; the writer takes messages
// out in batches under lock_ and hands each to every output, which applies its own level. Outputs
// are made by name from a registry filled during static initialisation, and are set up from a JSON
// text before they join the logger. The file output also rotates its file by lines, size or day,
// and clears old rotated files on a thread of its own. lock_ guards the outputs and the draining
// of the queue.
[[noreturn]] void Fatal(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

// guards Registry(); filled at start-up
std::mutex registry_mu;
// Created on first use, so a Register call from another file's static initialiser finds it ready,
// and never deleted, so it outlives other statics at exit. Callers must hold registry_mu.
std::map<std::string, loggerType>& Registry() {
  static auto* m = new std::map<std::string, loggerType>();
  return *m;
}

// localtime_r fills the caller's own struct, so the writer and cleanup threads can convert times
// at once without sharing a buffer.
std::tm LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// Reads the keys of an output's configuration in order; the first of the wrong JSON type ends
// the reading with an error, and the keys before it keep their values.
class Config {
 public:
  // The last argument turns exceptions off: bad JSON comes back as a discarded value and becomes
  // an ordinary error here.
  static Result<Config> Parse(std::string_view text) {
    json j = json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return FailText("logs: config is not a JSON object");
    return Config(std::move(j));
  }
  bool Has(const char* k) const { return j_.contains(k); }
  // An absent key is success and leaves out untouched, so the caller's default stands. The other
  // readers keep the same rule.
  Status Int(const char* k, int64_t& out) const {
    if (!j_.contains(k)) return {};
    const json& v = j_[k];
    if (!v.is_number())
      return FailText(std::string("logs: config key \"") + k + "\" is not a number");
    // A number with a fraction is cut towards zero: 7.9 gives 7.
    out = v.is_number_float() ? int64_t(v.get<double>()) : v.get<int64_t>();
    return {};
  }
  Status Int(const char* k, int& out) const {
    // Starts from the present value, so that an absent key writes the same number back. The
    // int64_t argument selects the overload above.
    int64_t x = out;
    if (auto s = Int(k, x); !s) return s;
    out = int(x);
    return {};
  }
  Status Bool(const char* k, bool& out) const {
    if (!j_.contains(k)) return {};
    if (!j_[k].is_boolean())
      return FailText(std::string("logs: config key \"") + k + "\" is not a boolean");
    out = j_[k].get<bool>();
    return {};
  }
  Status Text(const char* k, std::string& out) const {
    if (!j_.contains(k)) return {};
    if (!j_[k].is_string())
      return FailText(std::string("logs: config key \"") + k + "\" is not a text");
    out = j_[k].get<std::string>();
    return {};
  }
  Status Texts(const char* k, std::vector<std::string>& out) const {
    if (!j_.contains(k)) return {};
    const json& v = j_[k];
    if (!v.is_array()) return FailText(std::string("logs: config key \"") + k + "\" is not a list");
    // Cleared only once the value is known to be a list, so a wrong type keeps the old entries. A
    // non-text element ends the reading with the elements before it already stored.
    out.clear();
    for (const auto& e : v) {
      if (!e.is_string())
        return FailText(std::string("logs: config key \"") + k + "\" holds a non-text");
      out.push_back(e.get<std::string>());
    }
    return {};
  }

 private:
  explicit Config(json j) : j_(std::move(j)) {}
  json j_;
};

// Returns from the enclosing function at the first failed Status. The do/while makes it one
// statement, so it can stand behind an if without braces.
#define TRY(expr)                         \
  do {                                    \
    if (auto _s = (expr); !_s) return _s; \
  } while (0)

// write may take only part of the data, so the loop goes on with the rest, and a call interrupted
// by a signal is repeated. On failure errno still tells the cause, and a part of the data may
// already be out.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// ---- console ----
class ConsoleWriter final : public LoggerInterface {
 public:
  void Destroy() override {}
  void Flush() override { pub::FlushStdout(); }
  Status Init(std::string_view config) override {
    auto c = Config::Parse(config);
    if (!c) return Fail(c.error());
    return c->Int("level", level_);
  }
  Status WriteMsg(std::string_view msg, int level) override {
    if (level < level_) return {};
    std::string line = FormatLine(std::chrono::system_clock::now(), msg);
    // Lines gather in the stdout buffer until EndBatch or Flush pushes them out.
    pub::Stdout(line);
    return {};
  }
  // One write for the lines of a batch.
  void EndBatch() override { pub::FlushStdout(); }

 private:
  int level_ = 0;
};

// ---- conn ----
// How long one send may wait for the peer to take bytes.
constexpr time_t kConnSendTimeoutSeconds = 10;

class ConnWriter final : public LoggerInterface {
 public:
  ~ConnWriter() override { Destroy(); }
  // Can be called repeatedly: the -1 keeps a second call from closing a descriptor number that may
  // by then belong to something else.
  void Destroy() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Flush() override {}
  // Only stores the settings. The connection is made by the first message, so a wrong address
  // shows up there and not here.
  Status Init(std::string_view config) override {
    auto c = Config::Parse(config);
    if (!c) return Fail(c.error());
    TRY(c->Bool("reconnectOnMsg", reconnectOnMsg_));
    TRY(c->Bool("reconnect", reconnect_));
    TRY(c->Text("net", net_));
    TRY(c->Text("addr", addr_));
    return c->Int("level", level_);
  }
  Status WriteMsg(std::string_view msg, int level) override {
    if (level < level_) return {};
    bool dial = false;
    // reconnect_ forces a single fresh dial and then clears itself, whereas reconnectOnMsg_ dials
    // for each message. Without either, the open socket is reused.
    if (reconnect_) {
      reconnect_ = false;
      dial = true;
    } else if (fd_ < 0 || reconnectOnMsg_) {
      dial = true;
    }
    if (dial) TRY(Connect());
    std::string line = FormatLine(std::chrono::system_clock::now(), msg);
    bool ok = WriteAll(fd_, line);
    // The error text is taken before Destroy, because close can overwrite errno.
    std::string err = ok ? "" : ErrnoText("conn write");
    // A failed socket is dropped, so that the next message dials again. The failed line itself is
    // not sent a second time.
    if (reconnectOnMsg_ || !ok) Destroy();
    if (!ok) return FailText(err);
    return {};
  }

 private:
  Status Connect() {
    Destroy();
    bool udp = net_.rfind("udp", 0) == 0;
    if (!udp && net_.rfind("tcp", 0) != 0)
      return FailText("dial " + net_ + ": unknown network " + net_);
    // Splits at the last colon, since an IPv6 host contains colons itself. The brackets around
    // such a host are removed below, as getaddrinfo does not accept them.
    auto colon = addr_.rfind(':');
    if (colon == std::string::npos)
      return FailText("dial " + net_ + " " + addr_ + ": missing port in address");
    std::string host = addr_.substr(0, colon), port = addr_.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
    // The ending of the network name fixes the address family: "tcp4" allows IPv4 only, "tcp6"
    // IPv6 only, and plain "tcp" either.
    hints.ai_family = net_.ends_with("4") ? AF_INET : net_.ends_with("6") ? AF_INET6 : AF_UNSPEC;
    addrinfo* res = nullptr;
    // An empty host is passed as null, which getaddrinfo resolves to the loopback address with
    // these hints.
    if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
        rc != 0)
      return FailText("dial " + net_ + " " + addr_ + ": " + gai_strerror(rc));
    std::string last = "no address";
    for (addrinfo* a = res; a; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      // Addresses are tried in the order given until one connects. For UDP, connect exchanges no
      // packets; it fixes the peer so that plain write works later.
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        if (!udp) {
          int one = 1;
          ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        }
        // A peer that stops reading fails the line after a while instead of holding the
        // writer task, and every caller behind the full queue, for ever.
        timeval tv{kConnSendTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        fd_ = fd;
        break;
      }
      // Saved before close can change errno; the error reported is that of the last connect that
      // failed.
      last = std::strerror(errno);
      ::close(fd);
    }
    ::freeaddrinfo(res);
    // fd_ was reset at the start and is set only after a successful connect, so a negative value
    // here means that no address worked.
    if (fd_ < 0) return FailText("dial " + net_ + " " + addr_ + ": " + last);
    return {};
  }

  // -1 means not connected.
  int fd_ = -1;
  bool reconnectOnMsg_ = false;
  bool reconnect_ = false;
  std::string net_, addr_;
  int level_ = 0;
};

// ---- smtp ----
class SmtpWriter final : public LoggerInterface {
 public:
  void Destroy() override {}
  void Flush() override {}
  Status Init(std::string_view config) override {
    auto c = Config::Parse(config);
    if (!c) return Fail(c.error());
    // Presence is checked before types, so a missing key gets its own message and not a silent
    // default.
    if (!c->Has("username")) return FailText("smtp config must have auth username");
    if (!c->Has("password")) return FailText("smtp config must have auth password");
    if (!c->Has("host")) return FailText("smtp config must have host like \"mail.example.com:25\"");
    if (!c->Has("sendTos")) return FailText("smtp config must have sendTos");
    TRY(c->Text("username", username_));
    TRY(c->Text("password", password_));
    TRY(c->Text("host", host_));
    TRY(c->Texts("sendTos", recipientAddresses_));
    TRY(c->Text("subject", subject_));
    return c->Int("level", level_);
  }

  // Sends one mail per message and waits for it. The writer calls this with lock_ held, so a slow
  // mail server delays the other outputs too.
  Status WriteMsg(std::string_view msg, int level) override {
    if (level < level_) return {};
    std::string to;
    // Builds the text of the To header only, such as "a;b"; the actual recipients are handed to
    // curl in Send.
    for (size_t i = 0; i < recipientAddresses_.size(); i++) {
      if (i) to += ";";
      to += recipientAddresses_[i];
    }
    std::tm tm = LocalTime(std::chrono::system_clock::now());
    char when[64];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The empty line made by the double line break ends the headers; what follows is the body.
    std::string mail = "To: " + to + "\r\nFrom: " + username_ + "<" + username_ +
                       ">\r\nSubject: " + subject_ + "\r\n" +
                       "Content-Type: text/plain; charset=UTF-8" + "\r\n\r\n" + "." + when +
                       std::string(msg);
    return Send(mail);
  }

 private:
  Status Send(const std::string& mail) {
    // Drops the port, as the local host check further down wants the bare name:
    // "mail.example.com:25" gives "mail.example.com".
    std::string server = host_.substr(0, host_.find(':'));
    CURL* curl = curl_easy_init();
    if (!curl) return FailText("smtp: cannot start the mail client");
    std::string url = "smtp://" + host_;
    // Only a view of the mail, which stays valid because the transfer ends before Send returns.
    struct Reader {
      std::string_view rest;
    } reader{mail};
    curl_slist* rcpt = nullptr;
    // curl copies each address into the list but does not copy the list itself, so it is freed
    // only after the transfer.
    for (const auto& r : recipientAddresses_) rcpt = curl_slist_append(rcpt, r.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, username_.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_USERNAME, username_.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
    curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    // The password never crosses an unencrypted link, except to this machine.
    curl_easy_setopt(curl, CURLOPT_USE_SSL,
                     IsLocalMailHost(server) ? long(CURLUSESSL_TRY) : long(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // Bounds how long one mail can hold up the writer thread.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    // Keeps curl from using signals for its timeouts, which are not fit for a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
    // The plus sign turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Each call hands over at most size * n bytes, and returning 0 once
    // the rest is empty tells curl that the mail is complete.
    curl_easy_setopt(
        curl, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* ud) -> size_t {
          auto* r = static_cast<Reader*>(ud);
          size_t k = std::min(size * n, r->rest.size());
          std::memcpy(buf, r->rest.data(), k);
          r->rest.remove_prefix(k);
          return k;
        });
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return FailText(std::string("smtp: ") + curl_easy_strerror(rc));
    return {};
  }

  std::string username_, password_, host_, subject_ = "Diagnostic message from server";
  std::vector<std::string> recipientAddresses_;
  int level_ = 0;
};

// Runs during static initialisation, so curl's global set-up is done before a logger thread can
// send mail.
const bool registered = [] {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Register("conn", [] { return std::make_unique<ConnWriter>(); });
  Register("console", [] { return std::make_unique<ConsoleWriter>(); });
  Register("file", [] { return std::make_unique<FileLogWriter>(); });
  Register("smtp", [] { return std::make_unique<SmtpWriter>(); });
  return true;
}();

}  // namespace

// A null maker or a name already taken aborts the process, so the maker behind a name never
// changes once it is set.
void Register(const std::string& name, loggerType make) {
  std::lock_guard lk(registry_mu);
  if (!make || Registry().count(name)) Fatal("logs: Register called twice for provider " + name);
  Registry()[name] = std::move(make);
}

// Puts the local time before the message and a newline after it: "up" at five past nine becomes
// "09:05:00 up" and a line end.
std::string FormatLine(std::chrono::system_clock::time_point t, std::string_view msg) {
  std::tm tm = LocalTime(t);
  char head[48];
  std::snprintf(head, sizeof head, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(head);
  line += msg;
  line += '\n';
  return line;
}

// ---- BeeLogger ----

// How long a log line may wait behind the one written before it.
constexpr auto kWriterNap = std::chrono::milliseconds(1);

BeeLogger::BeeLogger(size_t capacity) : msg_(capacity) {
  (void)registered;
  // Started in the constructor body, when the other members are already built, because the thread
  // uses the queue, the lock and the outputs at once.
  writer_ = std::jthread([this](std::stop_token st) {
    // After writing, the writer naps a moment before it looks again: a steady flow of messages
    // is then taken in batches and its senders wake no one. It waits for a sender's wake-up
    // only once a nap brought nothing new.
    while (msg_.WaitReady(st)) {
      do {
        // Messages are taken under lock_, so Close never misses one that is in flight.
        {
          // One hold of the lock covers the whole batch, and EndBatch runs once after it: three
          // queued lines cost the console one flush instead of three.
          std::lock_guard lk(lock_);
          while (auto m = msg_.TryRecv()) Deliver(*m);
          for (auto& [name, out] : outputs_) out->EndBatch();
        }
        // The lock is free during the nap, which lets SetLogger, DelLogger, Flush and Close get in
        // between batches.
        std::this_thread::sleep_for(kWriterNap);
      } while (!st.stop_requested() && msg_.Size() > 0);
    }
  });
}

BeeLogger::~BeeLogger() {
  writer_.request_stop();
  msg_.Close();
  // Joined before lock_ is taken: the writer needs that lock to finish its batch, so holding it
  // here would leave both waiting for each other.
  if (writer_.joinable()) writer_.join();
  std::lock_guard lk(lock_);
  for (auto& [name, out] : outputs_) out->Destroy();
}

// Needs lock_ held by the caller. A failing output is ignored, so it does not keep the message
// from the others.
void BeeLogger::Deliver(const logMsg& m) {
  for (auto& [name, out] : outputs_) (void)out->WriteMsg(m.msg, m.level);
}

// Returns null for an unknown name. The maker runs with registry_mu held, so it must not call
// Register or NewOutput itself.
std::unique_ptr<LoggerInterface> NewOutput(const std::string& name) {
  (void)registered;
  std::lock_guard rl(registry_mu);
  auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : it->second();
}

// The new output joins the map only after Init succeeds. When Init fails, an output already set
// under the same name stays in service.
Status BeeLogger::SetLogger(const std::string& name, std::string_view config) {
  std::lock_guard lk(lock_);
  auto out = NewOutput(name);
  if (!out) return Fail(Errorf("logs: unknown adaptername %q (forgotten Register?)", name));
  if (auto s = out->Init(config); !s) {
    out->Destroy();
    return s;
  }
  // Replaces an output of the same name; the old one is released only now, after the new one has
  // been opened.
  outputs_[name] = std::move(out);
  return {};
}

// Holding lock_ means the writer is not in the middle of a delivery to this output. Messages still
// queued will no longer reach it.
Status BeeLogger::DelLogger(const std::string& name) {
  std::lock_guard lk(lock_);
  auto it = outputs_.find(name);
  if (it == outputs_.end())
    return Fail(Errorf("logs: unknown adaptername %q (forgotten Register?)", name));
  it->second->Destroy();
  outputs_.erase(it);
  return {};
}

// Messages below the level are dropped before they take a place in the queue. Send can wait while
// the queue is full, and the writer needs lock_ to empty it, so this must not be called with lock_
// held.
void BeeLogger::WriteMsg(int level, std::string msg) {
  if (level < level_.load()) return;
  msg_.Send(logMsg{level, std::move(msg)});
}

// Covers what the outputs have already been given; messages still in the queue are not waited for.
void BeeLogger::Flush() {
  std::lock_guard lk(lock_);
  for (auto& [name, out] : outputs_) out->Flush();
}

// Delivers what is left in the queue on the calling thread, then flushes before it destroys, since
// a destroyed output has nothing open to flush.
void BeeLogger::Close() {
  std::lock_guard lk(lock_);
  while (auto m = msg_.TryRecv()) Deliver(*m);
  for (auto& [name, out] : outputs_) out->Flush();
  // The outputs stay in the map and the destructor destroys them again, so Destroy has to bear
  // repeated calls.
  for (auto& [name, out] : outputs_) out->Destroy();
}

std::string BeeLogger::Format(int level, std::string_view f,
                              const std::vector<platform::value::Value>& args) {
  // The tag becomes part of the format string, so a percent sign in it would be read as a verb.
  std::string fmt(log::LevelTag(level));
  fmt += f;
  return SprintfValues(fmt, args);
}

std::shared_ptr<BeeLogger> NewLogger(size_t capacity) {
  return std::make_shared<BeeLogger>(capacity);
}

// ---- file ----

FileLogWriter::FileLogWriter(Clock clock) : clock_(std::move(clock)) {}
FileLogWriter::~FileLogWriter() { Destroy(); }

// A clock given to the constructor governs the line times, the day change, the names of rotated
// files and the age limit together.
std::chrono::system_clock::time_point FileLogWriter::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

void FileLogWriter::Destroy() {
  // The cleanup thread works on this object's fields, so it must have ended before the object goes
  // away.
  WaitCleanup();
  std::lock_guard lk(mw_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileLogWriter::Flush() {
  std::lock_guard lk(mw_);
  if (fd_ >= 0) ::fsync(fd_);
}

// cleanup_mu_ guards the thread handle, not the files. After a join the handle is no longer
// joinable, so a repeated call does nothing.
void FileLogWriter::WaitCleanup() {
  std::lock_guard lk(cleanup_mu_);
  if (cleanup_.joinable()) cleanup_.join();
}

// The file is opened last, so a faulty configuration returns before any file is created. Absent
// keys keep the values the fields already have.
Status FileLogWriter::Init(std::string_view config) {
  auto c = Config::Parse(config);
  if (!c) return Fail(c.error());
  TRY(c->Text("filename", filename));
  if (filename.empty()) return FailText("jsonconfig must have filename");
  TRY(c->Int("maxlines", maxlines));
  TRY(c->Int("maxsize", maxsize));
  TRY(c->Bool("daily", daily));
  TRY(c->Int("maxdays", maxdays));
  TRY(c->Bool("rotate", rotate));
  TRY(c->Int("level", level));
  return StartLogger();
}

// Opens the log file at its end and sets the counters from what it holds.
Status FileLogWriter::StartLogger() {
  // O_APPEND sends each write to the end of the file, so a log left by an earlier run is continued
  // and not overwritten.
  int fd = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return FailText("open " + filename + ": " + std::strerror(errno));
  {
    // Takes no lock itself, because DoRotate calls it with mw_ already held. The old descriptor is
    // closed only after the new one is open.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return FailText(std::string("get stat err: ") + std::strerror(errno) + "\n");
  maxsize_cursize = st.st_size;
  daily_opendate = LocalTime(Now()).tm_mday;
  maxlines_curlines = 0;
  if (st.st_size > 0) {
    int rfd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd >= 0) {
      // Counts the pieces between newlines, one more than the newlines themselves: a file with two
      // finished lines gives 3.
      int64_t pieces = 1;
      char buf[65536];
      ssize_t n;
      while ((n = ::read(rfd, buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < n; i++) pieces += buf[i] == '\n';
      ::close(rfd);
      maxlines_curlines = pieces;
    }
  }
  return {};
}

// Runs before the write and looks at the counts so far, so the line that reaches a limit still
// goes into the present file. With maxlines 2 and an empty file, the third message causes the
// rotation. A limit of 0 or less is switched off.
void FileLogWriter::DoCheck(int64_t size) {
  std::lock_guard lk(startLock_);
  bool due = (maxlines > 0 && maxlines_curlines >= maxlines) ||
             (maxsize > 0 && maxsize_cursize >= maxsize) ||
             (daily && LocalTime(Now()).tm_mday != daily_opendate);
  if (due) {
    // On failure the counters stay as they are, so the next message finds the rotation still due
    // and tries again.
    if (auto s = DoRotate(); !s) {
      std::fprintf(stderr, "FileLogWriter(\"%s\"): %s\n", filename.c_str(),
                   s.error().String().c_str());
      return;
    }
  }
  maxlines_curlines++;
  maxsize_cursize += size;
}

Status FileLogWriter::WriteMsg(std::string_view msg, int lvl) {
  if (lvl < level) return {};
  // Comes before mw_ is taken, because a rotation locks mw_ itself. The size is an estimate,
  // message length plus a fixed 24, which the next StartLogger replaces with the real file size.
  DoCheck(int64_t(msg.size()) + 24);
  std::string line = FormatLine(Now(), msg);
  std::lock_guard lk(mw_);
  if (fd_ < 0 || !WriteAll(fd_, line)) return FailText("file log: write failed");
  return {};
}

Status FileLogWriter::DoRotate() {
  std::error_code ec;
  if (!fs::exists(filename, ec)) return {};
  std::tm tm = LocalTime(Now());
  char date[48];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::string fname;
  // Takes the first free number of the day: app.log becomes app.log.YYYY-MM-DD.001, then .002 and
  // so on. When all up to 999 are taken, the rotation fails and the log is not renamed.
  for (int i = 1; i <= 999; i++) {
    char suffix[80];
    std::snprintf(suffix, sizeof suffix, ".%s.%03d", date, i);
    std::string cand = filename + suffix;
    if (!fs::exists(cand, ec)) {
      fname = cand;
      break;
    }
  }
  if (fname.empty())
    return FailText("Rotate: Cannot find free log number to rename " + filename + "\n");
  {
    // Held from closing the old file until the new one is open, so WriteMsg cannot meet the gap
    // between them.
    std::lock_guard lk(mw_);
    if (fd_ >= 0) ::close(fd_);
    // Needed before StartLogger: open may hand out the number just closed, and StartLogger would
    // then close its own new file as if it were the old one.
    fd_ = -1;
    if (::rename(filename.c_str(), fname.c_str()) != 0)
      return FailText(std::string("Rotate: ") + std::strerror(errno) + "\n");
    if (auto s = StartLogger(); !s)
      return FailText("Rotate StartLogger: " + s.error().String() + "\n");
  }
  std::lock_guard cl(cleanup_mu_);
  // Waits for the previous cleanup, so at most one runs at a time. The new one gets its own thread
  // so that the directory walk does not hold up logging.
  if (cleanup_.joinable()) cleanup_.join();
  cleanup_ = std::jthread([this] { DeleteOldLog(); });
  return {};
}

// Removes only rotated siblings of this log (name.YYYY-MM-DD.NNN in the same directory) that
// are older than maxdays; other files, even with the same prefix, and subdirectories stay.
void FileLogWriter::DeleteOldLog() {
  fs::path p(filename);
  // A bare file name has an empty parent path, which stands for the current directory.
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  std::string base = p.filename().string();
  // For example, maxdays 7 puts the limit 604800 seconds before now.
  auto limit = Now() - std::chrono::seconds(maxdays * 86400);
  std::error_code ec;
  // With ec passed, a directory that cannot be opened gives an empty loop instead of an exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    // base + ".YYYY-MM-DD.NNN"
    if (name.size() != base.size() + 15 || name.compare(0, base.size(), base) != 0) continue;
    // The length check above leaves exactly 15 characters here, a dot, ten for the date, a dot and
    // three digits, so the fixed positions up to 14 exist.
    std::string_view s = std::string_view(name).substr(base.size());
    bool shape = s[0] == '.' && s[5] == '-' && s[8] == '-' && s[11] == '.';
    for (size_t i : {1, 2, 3, 4, 6, 7, 9, 10, 12, 13, 14})
      shape = shape && std::isdigit((unsigned char)s[i]);
    if (!shape) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is not a regular file
    // here and stays.
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Age is judged by the last modification, not by the date in the name. A file that cannot be
    // removed is passed over and is met again at the next cleanup.
    if (std::chrono::system_clock::from_time_t(st.st_mtime) < limit) ::unlink(e.path().c_str());
  }
}

}  // namespace tavmira::pub::logs

// The service (calls by name), its HTTP exchange, the shared call workers and the client.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/gzip/gzip.h"
#include "platform/hprose/dispatch.h"
#include "platform/hprose/hprose.h"

namespace tavmira::platform::hprose {

using value::Kind;

namespace {

// Folds ASCII letters only, whatever the locale; other bytes pass unchanged and the length stays
// the same. LowerName must fold in exactly the same way, since Add stores keys made here and
// FindIn looks them up through LowerName.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

// Call workers shared by every service: calls may block (long polls), so the pool grows up
// to a bound and idle workers leave after a while.
class Workers {
 public:
  static Workers& Get() {
    // Held by pointer and never destroyed, because detached threads may still use the mutex and
    // the queue while the process runs its static destructors.
    static Workers* w = new Workers();  // lives for the process; its threads leave when idle
    return *w;
  }
  // The task must not throw: Loop does not catch, and an exception leaving a thread ends the
  // process.
  void Post(std::function<void()> task) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(task));
    // Woken workers count as idle until they take a task: start one whenever the tasks
    // waiting outnumber them, or a task would wait behind calls that block.
    if (queue_.size() > size_t(idle_) && threads_ < kMaxThreads) {
      // Counted here, under mu_, and not in the new thread, so that concurrent posts cannot go
      // past the bound before the threads get to run.
      threads_++;
      std::thread([this] { Loop(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  static constexpr int kMaxThreads = 256;
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      idle_++;
      // On timeout wait_for returns the predicate's value, so a task that arrived at the last
      // moment is still taken. When got is false the queue is empty and mu_ is held until threads_
      // has dropped, so no Post can count on a worker that is leaving.
      bool got = cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !queue_.empty(); });
      idle_--;
      if (!got) {
        threads_--;
        return;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      task();
      // Destroys what the task captured while mu_ is free; a destructor that posts another task
      // would otherwise deadlock.
      task = nullptr;
      lk.lock();
    }
  }
  std::mutex mu_;  // guards queue_, idle_, threads_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
  int threads_ = 0;
};

}  // namespace

// The first header with that name wins. A missing header and one with an empty value give the same
// empty view.
std::string_view HttpRequest::Get(std::string_view name) const {
  for (const auto& h : headers)
    if (IEquals(h.name, name)) return h.value;
  return {};
}
std::string_view HttpReply::Get(std::string_view name) const {
  for (const auto& h : headers)
    if (IEquals(h.name, name)) return h.value;
  return {};
}

const std::string& CrossDomainPolicy() {
  static const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n"
      "<!DOCTYPE cross-domain-polcy SYSTEM\n\n"
      "\t\"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\" >\n\n"
      "<cross-domain-policy>\n\n"
      "\t<site-control permitted-cross-domain-policies=\"all\" />\n\n"
      "\t<allow-access-from domain=\"*\" />\n\n"
      "\t<allow-http-request-headers-from domain=\"*\" headers=\"*\"/>\n\n"
      "</cross-domain-policy>\n";
  return text;
}

struct Service::Impl {
  // Tables are never changed once a reader has one: Add then publishes a copy, and every
  // table handed out stays until the service goes, so that readers need no lock.
  mutable std::shared_mutex mu;  // guards tables, names and the writes of current
  // Held by pointer so that a table keeps its address when the vector grows; the threads' caches
  // and Prepared::methods point into these tables.
  std::vector<std::unique_ptr<detail::MethodTable>> tables;  // the last one is current
  std::atomic<const detail::MethodTable*> current{nullptr};
  // Atomic because several readers may set it at once under the shared lock.
  mutable std::atomic<bool> handed{false};  // current was given to a reader
  std::vector<std::string> names;           // as published, in order
  std::atomic<uint64_t> version{1};         // changes with current
  // An id is not reused, while an address may be: a cache entry left by a destroyed service can
  // then never match a new one, and its stale table pointer is not followed.
  const uint64_t id = NextServiceId();      // tells services apart in the threads' caches

  static uint64_t NextServiceId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  // Tasks of RunAsync not yet ended. Decremented under run_mu only when it may reach zero,
  // so that WaitIdle cannot return while the last task still touches the service.
  std::atomic<size_t> running{0};
  std::mutex run_mu;  // guards the last decrement of running, for run_cv
  std::condition_variable run_cv;
};

namespace {

// The lower-case form of a method name, on the stack when short.
class LowerName {
 public:
  explicit LowerName(std::string_view s) {
    // Up to 64 bytes use small_; for a longer name the comma expression first sizes big_, then
    // yields its buffer.
    char* out = s.size() <= sizeof small_ ? small_ : (big_.resize(s.size()), big_.data());
    for (size_t i = 0; i < s.size(); i++) {
      char c = s[i];
      out[i] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    view_ = std::string_view(out, s.size());
  }
  // view_ may point into this object's own small_, so a copy would refer to the wrong buffer.
  LowerName(const LowerName&) = delete;
  LowerName& operator=(const LowerName&) = delete;
  std::string_view view() const { return view_; }

 private:
  char small_[64];
  std::string big_;
  std::string_view view_;
};

// The result points into the table and is valid as long as that entry is; null means the name is
// unknown.
const detail::Method* FindIn(const detail::MethodTable& t, std::string_view name) {
  LowerName key(name);
  auto it = t.find(key.view());
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace

namespace detail {

namespace {

// The tables this thread read lately, by service and version.
struct SeenTable {
  // Service ids and versions both start at 1, so an unused entry with zeros matches nothing.
  uint64_t service = 0;
  uint64_t version = 0;
  const MethodTable* table = nullptr;
};
thread_local SeenTable tSeen[4];
thread_local unsigned tSeenNext = 0;

}  // namespace

// The usual path is one atomic load and a look through this thread's four entries. On a miss, the
// shared lock keeps Add out while the table is marked as handed out and remembered, so a later Add
// copies it instead of changing it under the reader.
const MethodTable& ServiceAccess::Table(const Service& svc) {
  const auto& impl = *svc.impl_;
  // Pairs with the release in Add: a thread that sees a version also sees the table contents
  // published before it.
  uint64_t v = impl.version.load(std::memory_order_acquire);
  for (const auto& e : tSeen)
    if (e.service == impl.id && e.version == v) return *e.table;
  std::shared_lock lk(impl.mu);
  impl.handed.store(true, std::memory_order_relaxed);
  auto& e = tSeen[tSeenNext++ % std::size(tSeen)];
  // The version is read again under the lock, because v may be out of date by now; version and
  // table must belong together or the cache would serve an old table as current.
  e = {impl.id, impl.version.load(std::memory_order_relaxed),
       impl.current.load(std::memory_order_relaxed)};
  return *e.table;
}

const MethodTable& TableOf(const Service& svc) { return ServiceAccess::Table(svc); }

}  // namespace detail

Service::Service() : Service(Options{}) {}
Service::Service(Options o) : opt_(std::move(o)), impl_(std::make_unique<Impl>()) {
  // Starts with an empty table, so tables.back() is valid before the first Add.
  impl_->tables.push_back(std::make_unique<detail::MethodTable>());
  impl_->current.store(impl_->tables.back().get());
}
Service::~Service() { WaitIdle(); }

void Service::Add(std::shared_ptr<Callable> f, Runs runs) {
  // Copied out first, since f is moved from in the call below. f must not be null.
  std::string name = f->name;
  Add(std::move(name), std::move(f), runs);
}

void Service::Add(std::string name, std::shared_ptr<Callable> f, Runs runs) {
  std::unique_lock lk(impl_->mu);
  auto key = Lower(name);
  // A table no reader has seen may change in place: registering many methods before serving
  // keeps one table.
  if (impl_->handed.exchange(false, std::memory_order_relaxed))
    impl_->tables.push_back(std::make_unique<detail::MethodTable>(*impl_->tables.back()));
  auto& table = *impl_->tables.back();
  // Must come before table[key], which inserts the key. Adding "foo" after "Foo" replaces the
  // callable but keeps the listed name "Foo".
  if (!table.contains(key)) impl_->names.push_back(name);
  table[key] = detail::Method{std::move(f), runs == Runs::Inline};
  impl_->current.store(&table, std::memory_order_relaxed);
  // Raised last: a reader that sees the new version must find the finished table.
  impl_->version.fetch_add(1, std::memory_order_release);
}

std::vector<std::string> Service::Names() const {
  std::shared_lock lk(impl_->mu);
  return impl_->names;
}

std::shared_ptr<Callable> Service::Find(std::string_view name) const {
  std::shared_lock lk(impl_->mu);
  // Reads the table under the lock and does not mark it as handed out, so a later Add may still
  // change it in place. That is why the caller gets a shared_ptr and not a pointer into the table.
  const detail::Method* m = FindIn(*impl_->tables.back(), name);
  return m ? m->f : nullptr;
}

namespace {

thread_local const CallContext* tCurrentCall = nullptr;

// Sets the task's current call for one scope.
class CallScope {
 public:
  // Keeps the previous context, so a method that calls Handle itself gets its own context back
  // afterwards.
  explicit CallScope(const CallContext* ctx) : prev_(tCurrentCall) { tCurrentCall = ctx; }
  ~CallScope() { tCurrentCall = prev_; }

 private:
  const CallContext* prev_;
};

// Appends one call's reply segment ("R" ... or "E" ...), without the end tag, to out.
void Invoke(std::string& out, const detail::Method* m, value::List args, const Call& c) {
  // Each error segment ends with 'z', as a whole reply would; one end tag closes the reply.
  auto fail = [&](size_t start, std::string_view message) {
    // Drops whatever this call has already written, such as an 'R' with half a result, and leaves
    // the segments of earlier calls in the batch alone.
    out.resize(start);
    out += EncodeError(message);
    out.pop_back();
  };
  const size_t start = out.size();
  if (!m) return fail(start, "Can't find this method " + c.name);
  const Callable* f = m->f.get();
  const auto& params = f->params;
  // With 3 parameters and 5 arguments, the first 2 stay and the other 3 become one list; with
  // exactly 2 the list is empty. With fewer, the loop below fills in the missing ones, the list
  // included.
  if (f->variadic && !params.empty() && args.size() >= params.size() - 1) {
    // The trailing arguments travel one by one; the callable takes them as one list.
    List rest(std::make_move_iterator(args.begin() + long(params.size() - 1)),
              std::make_move_iterator(args.end()));
    args.resize(params.size() - 1);
    args.push_back(Value(std::move(rest)));
  }
  // Missing arguments get the zero value of their declared type. Surplus arguments of a callable
  // that is not variadic are passed on as they are.
  for (size_t i = args.size(); i < params.size(); i++) args.push_back(value::ZeroOf(params[i]));
  Result<std::vector<Value>> r;
  try {
    r = f->Call(args);
  } catch (const std::exception& e) {
    r = pub::FailText(e.what());
  } catch (...) {
    r = pub::FailText("hprose: the method failed");
  }
  if (!r) return fail(start, r.error().Error_());
  Value result;
  // A single result travels bare and several travel as one list; without results the default Value
  // is written. Client::Remote undoes this on the other side.
  if (r->size() == 1)
    result = std::move((*r)[0]);
  else if (r->size() > 1)
    result = Value(List(std::move(*r)));
  out += 'R';
  Writer w(out);
  if (auto s = w.Write(result); !s) return fail(start, s.error().Error_());
  // Sends args as it now stands, with filled-in defaults and the packed list. If it cannot be
  // encoded, the whole segment turns into an error, although the method has run.
  if (c.byref) {
    out += 'A';
    w.Reset();
    if (auto s = w.Write(Value(args)); !s) return fail(start, s.error().Error_());
  }
}

}  // namespace

const CallContext* CurrentCall() { return tCurrentCall; }

namespace {
thread_local LongWait* tLongWait = nullptr;
thread_local bool tWaitEnded = false;
}  // namespace

LongWait* CurrentLongWait() { return tLongWait; }
bool WaitEnded() { return tWaitEnded; }

namespace detail {
// Installs the new values and keeps the old ones in one step, so scopes can nest. A scope must end
// on the thread that opened it, because both variables are thread-local.
LongWaitScope::LongWaitScope(LongWait* wait, bool ended)
    : wait_(std::exchange(tLongWait, wait)), ended_(std::exchange(tWaitEnded, ended)) {}
LongWaitScope::~LongWaitScope() {
  tLongWait = wait_;
  tWaitEnded = ended_;
}
}  // namespace detail

// Copies the method, target and headers but not the body.
std::shared_ptr<CallContext> ContextOf(const HttpRequest& req, std::string remote_addr) {
  auto ctx = std::make_shared<CallContext>();
  ctx->request.method = req.method;
  ctx->request.target = req.target;
  ctx->request.headers = req.headers;
  ctx->remote_addr = std::move(remote_addr);
  return ctx;
}

namespace detail {

// Decodes and looks up but runs nothing, so the caller can choose a thread first. The result holds
// either a finished reply or calls with their methods; the method pointers lead into the service's
// tables, so the service must outlive it.
Prepared Prepare(const Service& svc, std::string_view request) {
  Prepared p;
  p.ready = true;
  if (request.size() > svc.options().max_message) {
    p.reply = EncodeError("hprose: request too large");
    return p;
  }
  auto calls = DecodeRequest(request);
  if (!calls) {
    p.reply = EncodeError("Wrong Request: " + calls.error().Error_());
    return p;
  }
  if (calls->empty()) {
    p.reply = EncodeFunctionList(svc.Names());
    return p;
  }
  // One table serves the whole batch, so an Add running meanwhile cannot change which methods its
  // calls see.
  const MethodTable& table = TableOf(svc);
  p.calls = std::move(*calls);
  p.methods.reserve(p.calls.size());
  for (const auto& c : p.calls) {
    const Method* m = FindIn(table, c.name);
    // An unknown name only gets an error reply, which never waits.
    if (m && !m->inline_ok) p.inline_ok = false;
    p.methods.push_back(m);
  }
  return p;
}

// Appends to out without clearing it. Runs the calls in order and moves their arguments away, so a
// Prepared with calls can be run only once.
void RunInto(const Service&, Prepared& p, const CallContext* ctx, std::string& out) {
  if (p.reply) {
    out += *p.reply;
    return;
  }
  CallScope scope(ctx);
  for (size_t i = 0; i < p.calls.size(); i++) {
    auto& c = p.calls[i];
    // Moving the arguments while also passing c is fine, because Invoke reads only the name and
    // the byref flag from it.
    Invoke(out, p.methods[i], std::move(c.args), c);
  }
  out += 'z';
}

std::string Run(const Service& svc, Prepared& p, const CallContext* ctx) {
  if (p.reply) return std::move(*p.reply);
  std::string out;
  RunInto(svc, p, ctx, out);
  return out;
}

// Must sort requests as HandleHttp does, policy path before method body. pre is filled only when
// the body was decoded here; otherwise HandleHttp decodes it later.
bool HttpRunsInline(const Service& svc, const HttpRequest& req, Prepared& pre) {
  if (req.method != "POST") return true;  // policy, preflight, function list or refusal
  std::string_view path = req.target;
  if (size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path.ends_with("crossdomain.xml")) return true;
  // A large body is sent to a worker before any decoding, so that the decoding itself does not
  // hold up the calling thread.
  if (req.body.size() > kMaxInlineRequest) return false;
  pre = Prepare(svc, req.body);
  return pre.inline_ok;
}

}  // namespace detail

std::string Service::Handle(std::string_view request, const CallContext* ctx) const {
  auto p = detail::Prepare(*this, request);
  return detail::Run(*this, p, ctx);
}

HttpReply Service::HandleHttp(const HttpRequest& req, const CallContext* ctx) const {
  return HandleHttp(req, ctx, nullptr);
}

// pre may be null or not ready, and the body is then decoded here. A ready one must come from this
// service and this request, as the body is not looked at again.
HttpReply Service::HandleHttp(const HttpRequest& req, const CallContext* ctx,
                              detail::Prepared* pre) const {
  HttpReply rep;
  std::string_view path = req.target;
  if (size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  constexpr std::string_view kPolicy = "crossdomain.xml";
  if (path.size() >= kPolicy.size() && path.substr(path.size() - kPolicy.size()) == kPolicy) {
    rep.headers.push_back({"Access-Control-Allow-Origin", "*"});
    rep.headers.push_back({"Content-Type", "text/xml; charset=utf-8"});
    rep.body = CrossDomainPolicy();
    return rep;
  }
  if (opt_.cross_domain) {
    std::string origin(req.Get("Origin"));
    if (!origin.empty() && origin != "null") {
      // An empty list admits every origin; otherwise the match is exact, including case. An origin
      // not listed gets no allow headers, but the request is still handled.
      bool allowed = opt_.allowed_origins.empty() ||
                     std::find(opt_.allowed_origins.begin(), opt_.allowed_origins.end(), origin) !=
                         opt_.allowed_origins.end();
      if (allowed) {
        // Echoes the origin because browsers refuse "*" together with credentials.
        rep.headers.push_back({"Access-Control-Allow-Origin", origin});
        rep.headers.push_back({"Access-Control-Allow-Credentials", "true"});
      }
    } else {
      rep.headers.push_back({"Access-Control-Allow-Origin", "*"});
    }
  }
  rep.headers.push_back({"Content-Type", "text/plain"});
  if (req.method == "OPTIONS") {
    rep.headers.push_back({"Access-Control-Allow-Methods", "POST, GET, OPTIONS"});
    if (auto h = req.Get("Access-Control-Request-Headers"); !h.empty())
      rep.headers.push_back({"Access-Control-Allow-Headers", std::string(h)});
    return rep;
  }
  if (req.method == "GET" && opt_.get) {
    rep.body = EncodeFunctionList(Names());
  } else if (req.method == "POST") {
    // Declared outside the block below so that the context lives until the call has ended; ctx is
    // only a raw pointer to it.
    std::shared_ptr<CallContext> own;
    if (!ctx) {
      own = ContextOf(req, {});
      ctx = own.get();
    }
    rep.body = pre && pre->ready ? detail::Run(*this, *pre, ctx) : Handle(req.body, ctx);
  } else {
    rep.status = 403;
    rep.body = "Forbidden";
    return rep;
  }
  // Reached by function lists and call replies only; the policy, preflight and refusal replies
  // have returned already. If compression fails, the plain body goes out without the encoding
  // header.
  if (opt_.gzip && rep.body.size() >= opt_.gzip_min_size &&
      gzip::AcceptsGzip(req.Get("Accept-Encoding"), gzip::AcceptRule::kAnyItem)) {
    if (auto z = gzip::Compress(rep.body)) {
      rep.body = std::move(*z);
      rep.headers.push_back({"Content-Encoding", "gzip"});
      rep.headers.push_back({"Vary", "Accept-Encoding"});
    }
  }
  return rep;
}

std::optional<std::string> Service::HandleWebSocketMessage(std::string_view message,
                                                           const CallContext* ctx) const {
  // The first four bytes are returned unchanged before the reply, so the sender can match the two.
  // A shorter message gets no answer; one of exactly four bytes is handled as an empty request.
  if (message.size() < 4) return std::nullopt;
  std::string out(message.substr(0, 4));
  out += Handle(message.substr(4), ctx);
  return out;
}

void Service::RunAsync(std::function<void()> task) {
  // Counted before posting, so that a WaitIdle called right after this one returns already waits
  // for the task.
  impl_->running.fetch_add(1, std::memory_order_relaxed);
  Workers::Get().Post([this, task = std::move(task)]() mutable {
    task();
    task = nullptr;  // release what the task holds before the service may go
    auto& running = impl_->running;
    // With n at 3, the exchange leaves 2 and returns without the lock; a failed exchange reloads n
    // and tries again. At 1 the locked path below takes over. After the decrement here the service
    // may be gone, so nothing may touch it.
    for (size_t n = running.load(std::memory_order_relaxed); n > 1;)
      if (running.compare_exchange_weak(n, n - 1, std::memory_order_release)) return;
    std::lock_guard lk(impl_->run_mu);
    // Another RunAsync may have raised the count since the loop saw 1, so the old value is checked
    // again before waking the waiters.
    if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) impl_->run_cv.notify_all();
  });
}

// Covers tasks of RunAsync only, not Handle calls on other threads. It must not be called, nor the
// service destroyed, from within such a task or by releasing its captures: the count cannot reach
// zero until both are done.
void Service::WaitIdle() {
  std::unique_lock lk(impl_->run_mu);
  impl_->run_cv.wait(lk, [&] { return impl_->running.load(std::memory_order_acquire) == 0; });
}

// ---- client ----

Client::~Client() { Close(); }

// The destructor calls this again after an explicit Close, so the transport must accept being
// closed twice.
void Client::Close() {
  if (transport_) transport_->Close();
}

Result<std::shared_ptr<Client>> Client::New(std::string_view url, TransportOptions o) {
  std::string scheme = Lower(url.substr(0, url.find(':')));
  Result<std::unique_ptr<Transport>> t;
  if (scheme == "http" || scheme == "https")
    t = NewHttpTransport(url, o);
  else if (scheme == "ws" || scheme == "wss")
    t = NewWebSocketTransport(url, o);
  else
    return pub::FailText(fmt::format("hprose: unsupported URL \"{}\"", url));
  if (!t) return pub::Fail(t.error());
  // Remote uses weak_from_this, which needs the client to be owned by a shared_ptr.
  return std::make_shared<Client>(std::move(*t));
}

Result<std::vector<Reply>> Client::Exchange(std::string_view request, const CallOptions& o) {
  auto reply = transport_->SendAndReceive(request, o.timeout.value_or(timeout));
  if (!reply) return pub::Fail(reply.error());
  auto replies = DecodeReply(*reply);
  if (!replies) return pub::Fail(replies.error());
  // Callers take element 0 without checking, and rely on this test.
  if (replies->empty()) return pub::FailText("hprose: empty reply");
  return replies;
}

Result<std::pair<Value, List>> Client::InvokeByRef(std::string_view name,
                                                   std::span<const Value> args,
                                                   const CallOptions& o) {
  auto req = EncodeCall(name, args, o.byref);
  if (!req) return pub::Fail(req.error());
  auto replies = Exchange(*req, o);
  if (!replies) return pub::Fail(replies.error());
  Reply& r = (*replies)[0];
  if (r.error) return pub::Fail(Error::New(*r.error));
  if (r.functions) return pub::FailText("hprose: unexpected function list");
  // When the reply carries no arguments, the second part is an empty list.
  return std::pair<Value, List>{std::move(r.result), r.args.value_or(List{})};
}

Result<Value> Client::Invoke(std::string_view name, std::span<const Value> args,
                             const CallOptions& o) {
  auto r = InvokeByRef(name, args, o);
  if (!r) return pub::Fail(r.error());
  return std::move(r->first);
}

Result<std::vector<std::string>> Client::Functions(const CallOptions& o) {
  // A request with just the end tag holds no call, and Prepare answers that with the function
  // list.
  auto replies = Exchange("z", o);
  if (!replies) return pub::Fail(replies.error());
  Reply& r = (*replies)[0];
  if (r.error) return pub::Fail(Error::New(*r.error));
  if (!r.functions || r.result.kind() != Kind::List)
    return pub::FailText("hprose: expected a function list");
  std::vector<std::string> names;
  for (const auto& v : r.result.AsList())
    if (v.kind() == Kind::Text) names.push_back(v.AsText());
  return names;
}

std::shared_ptr<Callable> Client::Remote(std::string name,
                                         std::vector<const value::TypeDesc*> params,
                                         std::vector<const value::TypeDesc*> results,
                                         bool variadic) {
  auto c = std::make_shared<Callable>();
  c->name = name;
  c->params = std::move(params);
  c->results = results;
  c->variadic = variadic;
  // A weak pointer, so that the callable does not keep the client alive; once the client is gone,
  // calls return ErrClientClosed.
  std::weak_ptr<Client> self = weak_from_this();
  size_t nres = results.size();
  size_t nparams = c->params.size();
  c->fn = [self, name, nres, nparams,
           variadic](std::span<const Value> args) -> Result<std::vector<Value>> {
    auto cl = self.lock();
    if (!cl) return pub::Fail(ErrClientClosed);
    List sent(args.begin(), args.end());
    // Undoes the packing of a variadic call: with 2 parameters, (a, [b, c]) is sent as a, b, c,
    // and Invoke on the service packs the tail again.
    if (variadic && nparams > 0 && sent.size() == nparams && sent.back().kind() == Kind::List) {
      List rest = sent.back().AsList();
      sent.pop_back();
      sent.insert(sent.end(), rest.begin(), rest.end());
    }
    auto r = cl->Invoke(name, sent);
    if (!r) return pub::Fail(r.error());
    std::vector<Value> out;
    // Several results must arrive as a list of exactly nres values. With none declared, whatever
    // came back is dropped.
    if (nres == 1) {
      out.push_back(std::move(*r));
    } else if (nres > 1) {
      if (r->kind() != Kind::List || r->AsList().size() != nres)
        return pub::FailText(fmt::format("hprose: {} expects {} results", name, nres));
      out = r->AsList();
    }
    return out;
  };
  return c;
}

}  // namespace tavmira::platform::hprose

// The object center of the program: the server lends the center its system database,
// sessions, databases, sequence setters and the node network's calls on other nodes
// (mimei::Bus); the center, which hosts the file-tree manager, runs its tasks for the pass,
// counted in its wait group.
#include "frame/objcenter.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "frame/server.h"
#include "mimei/mimei.h"
#include "mimei/mmdb/mmdb.h"
#include "mimei/mmfs/mmfs.h"
#include "tnet/tnet.h"

namespace tavmira::frame {

namespace {

namespace dbpub = mimei::mmdb::dbpub;

const pub::Error ErrNoDatabases = pub::NewPlain("the database layer is not open");

// What the object center asks of the server.
class ServerMiMeiBus final : public mimei::Bus {
 public:
  explicit ServerMiMeiBus(TavmiraServer& s) : s_(s) {}

  api::RedisDataer& SysDB() override { return s_.GetSysDataer(); }
  std::string GetSystemID() override { return s_.GetSystemID(); }

  Result<session::SessionStorePtr> GetSessionStore(const std::string& sid) override {
    if (!s_.Sessions()) return pub::Fail(pub::ErrSidNotSafe);
    return s_.Sessions()->GetSessionStore(sid);
  }
  std::string SessionId(std::string_view seed) override {
    return s_.Sessions() ? s_.Sessions()->SessionId(seed) : std::string();
  }
  Result<std::string> GetUidFromSession(const std::string& sid) override {
    return s_.GetUidFromSession(sid);
  }
  Status RemoveSession(const std::string& sid) override { return s_.RemoveSession(sid); }
  int64_t GetSessionTimeout() override { return s_.GetSessionTimeout(); }
  bool HasServices(std::string_view uid, std::string_view service) override {
    return s_.HasServices(uid, service);
  }

  Result<std::shared_ptr<dbpub::IKvDb>> Select(std::string_view name, bool mustExist) override {
    auto* m = s_.DBManager();
    if (!m) return pub::Fail(ErrNoDatabases);
    return m->Select(name, mustExist);
  }
  Result<uint64_t> RangeDB(std::string_view name, const dbpub::RangeDBFunc& fn) override {
    auto* m = s_.DBManager();
    if (!m) return pub::Fail(ErrNoDatabases);
    return m->RangeDB(name, fn);
  }
  Result<uint64_t> RangeUpdateInfo(std::string_view name, uint64_t from, uint64_t to,
                                   const dbpub::RangeUpdateFunc& fn) override {
    auto* m = s_.DBManager();
    if (!m) return pub::Fail(ErrNoDatabases);
    return m->RangeUpdateInfo(name, from, to, fn);
  }
  Status SetLastSeq(std::string_view name, uint64_t seq) override {
    return s_.SetLastSeq(name, seq);
  }
  Status SetRestoreSeq(std::string_view name, uint64_t seq) override {
    return s_.SetRestoreSeq(name, seq);
  }

  // Calls on other nodes go through the pass's node network; a stand-in network without one
  // leaves every node unreachable.
  Status RunNodeScript(const std::string& node,
                       const std::function<Status(const mimei::mmfs::RemoteNode&)>& work) override {
    auto* n = s_.GetNet();
    tnet::Net* t = n ? n->Node() : nullptr;
    if (!t) return mimei::Bus::RunNodeScript(node, work);
    return t->RunNodeScript(node, [&](tnet::Node& on) -> Status {
      return work(mimei::mmfs::RemoteNode{on.GetOwnerID(), on.Handler()});
    });
  }

 private:
  TavmiraServer& s_;
};

class ObjectCenter final : public MiMeiCenter {
 public:
  explicit ObjectCenter(TavmiraServer& s) : bus_(s) {}
  ~ObjectCenter() override {
    // The waiter ends with its own stop when the pass's stop never came (a failed start).
    if (waiter_.joinable()) {
      waiter_.request_stop();
      waiter_.join();
    }
  }

  Status init(std::shared_ptr<pub::cache::Cache> cache) override {
    return center_.init(&bus_, std::move(cache), "mid", "mac");
  }

  // The update-time writer and the tree verifier with its saver (both the center's); one
  // task counted in wg waits
  // for them after the stop, so that the closing steps see them end before the databases go.
  Status StartService(WaitGroup& wg, std::stop_token stop) override {
    if (auto st = center_.StartService(stop); !st) return st;
    wg.Add(1);
    waiter_ = std::jthread([this, &wg, stop](std::stop_token own) {
      {
        std::mutex m;  // guards nothing: the wait needs one
        std::condition_variable_any cv;
        std::stop_source either;
        std::stop_callback a(stop, [&] { either.request_stop(); });
        std::stop_callback b(own, [&] { either.request_stop(); });
        std::unique_lock lk(m);
        cv.wait(lk, either.get_token(), [] { return false; });
      }
      center_.WaitService();
      wg.Done();
    });
    return {};
  }

  mimei::MiMeiCenter* Objects() override { return &center_; }

 private:
  ServerMiMeiBus bus_;
  mimei::MiMeiCenter center_;
  std::jthread waiter_;
};

}  // namespace

std::shared_ptr<MiMeiCenter> NewObjectCenter(TavmiraServer& s) {
  return std::make_shared<ObjectCenter>(s);
}

}  // namespace tavmira::frame

// What the differential tests share: a redis-server of their own on loopback, our database
// run in the shape of the server's replies, and the two stores every case runs on (the
// in-memory double and the node's own store, which can be reopened).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mimei/mmdb/dbpub/dbpub.h"
#include "mimei/mmdb/redis/redis.h"

namespace tavmira::mimei::mmdb {
class MMDbMangaer;
}

namespace tavmira::mimei::mmdb::redis::difftest {

using V = std::vector<std::string>;

// "[a,b]"; sorted on request.
std::string Join(V v, bool sort = false);

// A redis-server of our own on a free loopback port, stopped when this goes away.
class Server {
 public:
  ~Server();
  bool Start();
  // Sends one command, gives the normalised reply: the text of a status, integer or bulk
  // reply (nil as empty: our byte-string results cannot tell), "ERR" for an error, lists
  // joined. With items, the elements of a list reply are given one by one as well.
  std::string Call(const V& cmd, V* items = nullptr);

 private:
  bool Fill(size_t n);
  std::string Line();
  std::string Reply(V* items = nullptr);

  int port_ = 0;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

bool HaveRedisServer();

// Runs one command on our database, its reply in the server's normalised shape. Beside the
// Redis commands it knows BEGIN, COMMIT and ROLLBACK (our explicit transaction), SCAN <type>
// (every key of a type, from our key scan), HMSET, and <T>KEYEXISTS and <T>MCLEAR for H, L,
// S and Z.
std::string Ours(RedisDb& db, const V& c);

// Set replies come in no fixed order: compare them sorted.
std::string Unordered(const V& cmd, std::string reply);

// The keys a comparison looks at, by type. Our types live apart (one name may be a string
// and a hash at once) while Redis's share one name space, so each name belongs to one type.
using Pools = std::map<DataType, V>;

// Compares everything our database holds under the keys of the pools with what the server
// holds: each key's content, its count, our key scans and the number of raw records (none
// may lie outside the pools). Gives one line per difference. Two differences are meant: a
// set or sorted set that a store left empty keeps a size record of 0 here, where Redis
// deletes the key; and Redis lists hash fields in the order they came. The keys of diverged
// were left different on purpose: only their records are counted.
std::vector<std::string> Compare(RedisDb& db, Server& srv, const Pools& pools,
                                 const std::set<std::string>& diverged = {});

// One of the stores a case runs on. The engine's lives in a fresh directory, removed with it.
class Store {
 public:
  enum Kind { Mem, Engine };
  explicit Store(Kind k);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Kind kind() const { return kind_; }
  bool ok() const { return kv_ != nullptr; }
  const std::shared_ptr<dbpub::IKvDb>& kv() const { return kv_; }
  // The engine's store is closed and opened again (what it holds must survive); the
  // in-memory one stays as it is. Every database over kv() must be gone before.
  bool Reopen();

 private:
  bool Open();
  void Close();

  Kind kind_;
  std::string root_;
  std::unique_ptr<MMDbMangaer> m_;
  std::shared_ptr<dbpub::IKvDb> kv_;
};

const char* KindName(Store::Kind k);

}  // namespace tavmira::mimei::mmdb::redis::difftest

// Data rights: an owner grants a user group a 64-bit rights word on the owner's own resource
// (free texts: a resource and an optional sub-resource); byte 0 of the word is for the group's
// members, byte 1 for its managers. Kept in memory in full and written through.
//
// Row: hash "DataRight", field = group id + owner id + resource [+ 0x84 + sub-resource], value
// the word as a JSON number. A word of 0 is never kept. Resource names holding the byte 0x84
// are refused: they would alias another row.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "api/redis.h"
#include "pub/err.h"

namespace tavmira::user {

using pub::Status;

inline constexpr const char* kDataRight = "DataRight";
inline constexpr char kSubResSep = '\x84';

class DataRights {
 public:
  // The whole table from the database; fields shorter than a group id are logged and skipped.
  Status InitDataRights(api::RedisDataer& db);
  // word 0 deletes. The database is written first; on its error memory stays as it was.
  Status SetRights(const std::string& groupId, const std::string& owner,
                   const std::string& resource, const std::string& sub, uint64_t word,
                   api::RedisDataer& db);
  // Every grant of the group; the first database error is returned and the table stays.
  Status ClearRights(const std::string& groupId, api::RedisDataer& db);
  // The most specific grant: resource + sub-resource, then resource, then owner alone; 0 when
  // none (and always for an empty owner).
  uint64_t GetRights(const std::string& groupId, const std::string& owner,
                     const std::string& resource, const std::string& sub) const;

 private:
  using DataRight = std::map<std::string, uint64_t>;  // owner + resource [+ 0x84 + sub] -> word
  mutable std::mutex lock;                            // guards mapDataRights
  std::map<std::string, DataRight> mapDataRights;     // group id -> its grants
};

}  // namespace tavmira::user

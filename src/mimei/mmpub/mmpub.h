// What the object center, the file system, the applications and the node network share about
// MiMei objects: their stored description, the record of an object opened in a session,
// identifiers, the system-database keys of objects, marks and versions, and rights.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/redis.h"
#include "platform/value/record.h"
#include "pub/err.h"

namespace tavmira::mimei::mmpub {

using api::RedisDataer;
using pub::Error;
using pub::Result;
using pub::Status;

inline const pub::ErrPtr ErrNoMiMei = pub::NewErr(30000, "No MiMei mid[%s]");
inline const pub::ErrPtr ErrMiMeiExists = pub::NewErr(30001, "MiMei mid[%s] Exsit");

// Registers the error base "MiMei" (30000); the server's start-up calls it once.
void Init();

// The rights word a new object gets: role 1 0x67, role 2 0x27, role 3 0x07.
inline constexpr uint64_t kDefaultRights = 0x7276700;
inline constexpr uint8_t kRightWrite = 0x02;
inline constexpr uint8_t kRightRead = 0x04;

// Keys of the system database.
inline constexpr std::string_view kMMInfoKey = "mminfo";
std::string MM2UserKey(std::string_view mid);
std::string MarkKey(std::string_view author, std::string_view appType, std::string_view ext);
std::string MMVersionKey(std::string_view mid);

struct MiMeiInfo {
  std::string AppType;
  std::string Author;
  std::string Ext;
  std::string Mark;
  platform::value::Time Create = platform::value::Time::Zero();
  uint64_t Right = 0;

  bool IsSystemApp() const { return AppType.empty(); }
  // Sets Right and gives the author that value in "mm2user" + mid.
  Status SetMiMeiRight(RedisDataer& db, std::string_view mid, uint64_t right);
  // Adds Mark to the author's marks of this type and kind, scored by the creation second.
  Status SetMarkIndex(RedisDataer& db) const;
};
// True for no record, or one whose Author, AppType and Ext are all empty.
bool IsEmptyInfo(const MiMeiInfo* info);

struct MMInfo {
  std::string UId;
  std::string MId;
  uint8_t Right = 0;
  std::string Author;

  bool CheckRWRight(bool write) const;
  const std::string& GetUserID() const { return UId; }
  const std::string& GetMId() const { return MId; }
};

class MiMeiInfoReader {
 public:
  virtual ~MiMeiInfoReader() = default;
  virtual Result<std::shared_ptr<MiMeiInfo>> ReadMiMeiInfo(const std::string& mid) = 0;
};

class OwnerIDGetter {
 public:
  virtual ~OwnerIDGetter() = default;
  virtual std::string GetSystemID() = 0;
};

// The identifier of uid 0x06 appType 0x06 ext 0x06 mark under version ver; the mark
// "{{auto}}" stands for a fresh one (time in nanoseconds and a random number).
Result<std::string> CreateMID(std::string_view uid, std::string_view appType, std::string_view ext,
                              std::string_view mark, uint8_t ver);

// The marks of one author, type and kind, oldest first.
Result<std::vector<std::string>> GetMarkByIndex(RedisDataer& db, std::string_view author,
                                                std::string_view appType, std::string_view ext);
Result<std::shared_ptr<MiMeiInfo>> ReadMiMeiInfoFromDb(const std::string& mid, RedisDataer& db);
// (resid, actid) of a version; two empty texts for a version that was never written.
Result<std::pair<std::string, std::string>> GetMiMeiVerInfo(RedisDataer& db, std::string_view mid,
                                                            std::string_view ver);
// Whether text is a 27-character identifier of the identifier alphabet.
bool IsMID(std::string_view text);
// A well-formed identifier unchanged; "mmroot" and "myhome" as the WebDAV root's identifier.
Result<std::string> PreProcessMid(OwnerIDGetter& owner, std::string_view mid);
void RefsAddIDs(std::map<std::string, int64_t>& refs, const std::vector<std::string>& ids);
// The user's rights byte: the user value's low byte when set, else the byte of the rights
// word that its second byte selects (0 beyond 7).
uint8_t GetRights(uint64_t userValue, uint64_t rightsWord);

}  // namespace tavmira::mimei::mmpub

template <>
struct tavmira::platform::value::Describe<tavmira::mimei::mmpub::MiMeiInfo> {
  using T = tavmira::mimei::mmpub::MiMeiInfo;
  static constexpr const char* name = "MiMeiInfo";
  static constexpr auto fields = std::make_tuple(
      Field("AppType", &T::AppType), Field("Author", &T::Author), Field("Ext", &T::Ext),
      Field("Mark", &T::Mark), Field("Create", &T::Create), Field("Right", &T::Right));
};
template <>
struct tavmira::platform::value::Describe<tavmira::mimei::mmpub::MMInfo> {
  using T = tavmira::mimei::mmpub::MMInfo;
  static constexpr const char* name = "MMInfo";
  static constexpr auto fields =
      std::make_tuple(Field("UId", &T::UId), Field("MId", &T::MId), Field("Right", &T::Right),
                      Field("Author", &T::Author));
};

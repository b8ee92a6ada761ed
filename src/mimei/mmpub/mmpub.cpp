// What the MiMei layers share about objects: the keys of their stored descriptions, rights
// and mark indexes, and the error range of MiMei.
#include "mimei/mmpub/mmpub.h"

#include <chrono>
#include <mutex>

#include "api/adapters.h"
#include "api/types.h"
#include "log/log.h"
#include "pub/format.h"
#include "pub/id.h"

namespace tavmira::mimei::mmpub {

namespace {
// Builds the identifiers and database keys of MiMei objects, reads and writes their records
// through the Redis interface, and works out rights bytes. The functions keep no object state of
// their own; what lasts lies in the database or in the caller's records. MarkKey serves both
// SetMarkIndex and GetMarkByIndex, so marks are found only while writer and reader build the same
// key. CreateMID makes identifiers from text fields, and PreProcessMid uses it for the two root
// names after IsMID has let ready identifiers through.
log::Logger& Log() {
  static std::shared_ptr<log::Logger> l = log::GetPackageLogger("[mmfs]");
  return *l;
}
// Separates the joined fields, so that "ab" with "c" and "a" with "bc" give different keys and
// identifiers.
constexpr char kSep = 0x06;
}  // namespace

void Init() {
  static std::once_flag once;
  // Repeated or concurrent calls of Init register the base a single time.
  std::call_once(once, [] { pub::RegisterBaseErrorID("MiMei", 30000); });
}

std::string MM2UserKey(std::string_view mid) { return "mm2user" + std::string(mid); }
std::string MarkKey(std::string_view author, std::string_view appType, std::string_view ext) {
  std::string k = "2mark";
  k.append(author).push_back(kSep);
  k.append(appType).push_back(kSep);
  k.append(ext);
  return k;
}
std::string MMVersionKey(std::string_view mid) { return "mmversion" + std::string(mid); }

Status MiMeiInfo::SetMiMeiRight(RedisDataer& db, std::string_view mid, uint64_t right) {
  // Right changes before the database is asked, so it keeps the new value even when the call
  // fails. Only the author's entry is written here; the stored description is not.
  Right = right;
  return api::ObjZadd(nullptr, db, MM2UserKey(mid), {{int64_t(right), Author}});
}

Status MiMeiInfo::SetMarkIndex(RedisDataer& db) const {
  Log().Debug("SetMarkIndex mark=%s", Mark);
  return api::ObjZadd(nullptr, db, MarkKey(Author, AppType, Ext), {{Create.Unix, Mark}});
}

bool IsEmptyInfo(const MiMeiInfo* info) {
  return !info || (info->Author.empty() && info->AppType.empty() && info->Ext.empty());
}

bool MMInfo::CheckRWRight(bool write) const {
  Log().Debug("CheckRWRight %x %v", Right, write);
  return (Right & (write ? kRightWrite : kRightRead)) != 0;
}

Result<std::string> CreateMID(std::string_view uid, std::string_view appType, std::string_view ext,
                              std::string_view mark, uint8_t ver) {
  // One of the two is enough; ext and mark may be empty.
  if (uid.empty() && appType.empty()) return pub::FailText("appid and uid is null");
  std::string m(mark);
  // Any other mark makes the result depend on the arguments alone, so the same call gives the same
  // identifier again.
  if (mark == "{{auto}}") {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    m = pub::Sprintf("%d%d", int64_t(ns), pub::SecureRandom63());
  }
  std::string data(uid);
  data.push_back(kSep);
  data.append(appType).push_back(kSep);
  data.append(ext).push_back(kSep);
  data.append(m);
  return pub::CreateID(data, ver);
}

Result<std::vector<std::string>> GetMarkByIndex(RedisDataer& db, std::string_view author,
                                                std::string_view appType, std::string_view ext) {
  std::string key = MarkKey(author, appType, ext);
  Log().Debug("GetMarkByIndex Author=%s key=%s", author, key);
  // The range 0 to -1 covers the whole set in rising score, which is the creation second given by
  // SetMarkIndex.
  auto sps = api::GoZrange(db, key, 0, -1);
  if (!sps) return pub::Fail(sps.error());
  Log().Debug("GetMarkByIndex sps=%v", *sps);
  return api::ScorePairs2Members(*sps);
}

Result<std::shared_ptr<MiMeiInfo>> ReadMiMeiInfoFromDb(const std::string& mid, RedisDataer& db) {
  Log().Debug("ReadMiMeiInfo mid=%s", mid);
  std::shared_ptr<MiMeiInfo> info;
  if (auto s = api::ObjHget(info, db, kMMInfoKey, mid); !s) return pub::Fail(s.error());
  // A missing record is no error for ObjHget; it shows only as a null info, which is turned into
  // ErrNoMiMei here.
  if (!info) return pub::Fail(ErrNoMiMei->Format(mid));
  Log().Debug("ReadMiMeiInfo mid=%s info.Right=%x", mid, info->Right);
  return info;
}

Result<std::pair<std::string, std::string>> GetMiMeiVerInfo(RedisDataer& db, std::string_view mid,
                                                            std::string_view ver) {
  if (ver == "cur") return pub::FailText("Version cur  No MeiVerInfo");
  std::string text;
  if (auto s = api::ObjHget(text, db, MMVersionKey(mid), ver); !s) return pub::Fail(s.error());
  // A version that was never written leaves text empty and ends here. With exactly 27 characters
  // the first part is full and the second is empty.
  if (text.size() < 27) return std::pair<std::string, std::string>{};
  return std::pair<std::string, std::string>{text.substr(0, 27), text.substr(27)};
}

bool IsMID(std::string_view text) {
  if (text.size() != 27) return false;
  for (char c : text)
    if (pub::kIDAlphabet.find(c) == std::string_view::npos) return false;
  return true;
}

Result<std::string> PreProcessMid(OwnerIDGetter& owner, std::string_view mid) {
  if (IsMID(mid)) return std::string(mid);
  if (mid == "mmroot" || mid == "myhome") {
    auto root = CreateMID(owner.GetSystemID(), "", "osfs", "webdav", 0);
    if (root) Log().Debug("davRootMid=%s", *root);
    return root;
  }
  return pub::Fail(pub::Errorf("invalid mid:%s", mid));
}

void RefsAddIDs(std::map<std::string, int64_t>& refs, const std::vector<std::string>& ids) {
  // An identifier listed twice counts twice, and a new one starts from 0.
  for (const auto& id : ids) refs[id]++;
}

uint8_t GetRights(uint64_t userValue, uint64_t rightsWord) {
  // A low byte that is set wins outright: 0x0203 gives 0x03 whatever the rights word holds.
  if (uint8_t low = uint8_t(userValue & 0xFF); low != 0) return low;
  uint64_t role = (userValue >> 8) & 0xFF;
  // The word has eight bytes, and a shift by 64 or more would be undefined. For 0x0200 and the
  // word 0x7276700, role 2 shifts by 16 to 0x727, whose low byte is 0x27.
  if (role > 7) return 0;
  return uint8_t((rightsWord >> (8 * role)) & 0xFF);
}

}  // namespace tavmira::mimei::mmpub

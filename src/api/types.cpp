// The out-of-line parts of the web API's records: score pair conversions and the file
// information records with their methods.
#include "api/types.h"

#include "api/stub.h"

namespace tavmira::api {

Texts ScorePairs2Members(const std::vector<ScorePair>& sps) {
  Texts out;
  out.reserve(sps.size());
  for (const auto& sp : sps) out.push_back(sp.Member);
  return out;
}

std::shared_ptr<FileInfo> InitFileInfo(const OSFileInfo& fi) {
  auto f = std::make_shared<FileInfo>();
  f->FName = fi.Name;
  f->FSize = fi.Size;
  f->FModTime = fi.ModTime;
  f->FIsDir = fi.IsDir;
  f->FMode = fi.Mode;
  return f;
}

namespace detail {

// The file-entry questions of a FileInfo record value, bound to it, in name order.
MethodList FileInfoMethods(const Value& self) {
  auto getter = [&self](const char* name, const char* field) {
    auto c = std::make_shared<pv::Callable>();
    c->name = name;
    c->results = {
        pv::RecordOf<FileInfo>()->fields[size_t(pv::RecordOf<FileInfo>()->Find(field))].type};
    c->fn = [self, field](std::span<const Value>) -> Result<std::vector<Value>> {
      return std::vector<Value>{self.AsRecord().Field(field)};
    };
    return std::make_pair(std::string(name), c);
  };
  auto sys = std::make_shared<pv::Callable>();
  sys->name = "Sys";
  sys->results = {pv::TypeOf<std::shared_ptr<FileInfo>>()};
  sys->fn = [self](std::span<const Value>) -> Result<std::vector<Value>> {
    return std::vector<Value>{self.Clone()};
  };
  return {getter("IsDir", "FIsDir"), getter("ModTime", "FModTime"), getter("Mode", "FMode"),
          getter("Name", "FName"),   getter("Size", "FSize"),       {"Sys", sys}};
}

}  // namespace detail

}  // namespace tavmira::api

// The facade's six operations on the host disk below the working path, for the system owner.
#include <functional>

#include "filesystem/filesystem.h"
#include "frame/ops/opargs.h"
#include "frame/ops/ops.h"
#include "frame/ops/server.h"
#include "frame/ops/webapi.h"

namespace tavmira::frame {

namespace pv = platform::value;

namespace {

// Runs body for a system-owner session only; the session id is not passed on.
OpHandler Owner(
    std::function<Result<std::vector<Value>>(const filesystem::FileSystem&, Args&)> body) {
  // The order of checks is session id, then owner, then the body's own arguments, so a caller who
  // is not the owner learns nothing about the other arguments or the disk.
  return [body](const WebApi& w, std::span<const Value> args) -> Result<std::vector<Value>> {
    Args a{args, {}};
    std::string sid = a.S(0);
    if (a.err) return pub::Fail(a.err);
    if (!w.s.isSysSession(sid)) return pub::Fail(ErrNotAdmin);
    // Made anew for each call from the current working path, so no state is kept between calls.
    filesystem::FileSystem disk(w.s.WorkPath());
    auto r = body(disk, a);
    // A body that meets a bad argument returns an empty list as a placeholder. This test replaces
    // it with the real error; without it the caller would see a success.
    if (a.err) return pub::Fail(a.err);
    return r;
  };
}

}  // namespace

void AddDiskOps(OpTable& t) {
  t["GetDiskName"] = Owner([](auto& d, Args&) -> Result<std::vector<Value>> {
    auto r = d.GetDiskName();
    if (!r) return pub::Fail(r.error());
    return std::vector<Value>{pv::ToValue(*r)};
  });
  t["ReadDFileDir"] = Owner([](auto& d, Args& a) -> Result<std::vector<Value>> {
    std::string path = a.S(1);
    // Must come before the disk call: reading a bad argument only sets a.err and does not stop the
    // body.
    if (a.err) return std::vector<Value>{};
    auto r = d.ReadDFileDir(path);
    if (!r) return pub::Fail(r.error());
    return std::vector<Value>{pv::ToValue(*r)};
  });
  t["SetDFileData"] = Owner([](auto& d, Args& a) -> Result<std::vector<Value>> {
    std::string path = a.S(1);
    auto off = a.I(2);
    auto data = a.Get<pv::Bytes>(3);
    // One test covers path, offset and data, so nothing is written unless all three were read.
    if (a.err) return std::vector<Value>{};
    auto r = d.SetDFileData(path, off, data);
    if (!r) return pub::Fail(r.error());
    return std::vector<Value>{Value(*r)};
  });
  t["GetDFileData"] = Owner([](auto& d, Args& a) -> Result<std::vector<Value>> {
    std::string path = a.S(1);
    auto off = a.I(2);
    auto count = a.Get<uint64_t>(3);
    if (a.err) return std::vector<Value>{};
    auto r = d.GetDFileData(path, off, count);
    if (!r) return pub::Fail(r.error());
    // The content is moved into the reply, not copied, as a read may be large.
    return std::vector<Value>{Value(pv::Bytes(std::move(*r)))};
  });
  t["DeleteDFile"] = Owner([](auto& d, Args& a) -> Result<std::vector<Value>> {
    std::string path = a.S(1);
    if (a.err) return std::vector<Value>{};
    return EmptyReply(d.DeleteDFile(path));
  });
  t["MkDiskDir"] = Owner([](auto& d, Args& a) -> Result<std::vector<Value>> {
    std::string path = a.S(1);
    if (a.err) return std::vector<Value>{};
    return EmptyReply(d.MkDiskDir(path));
  });
}

}  // namespace tavmira::frame

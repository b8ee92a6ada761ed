// The facade's operation registry: the steps of the groups, in one list.
#include "frame/ops/ops.h"

#include <array>

namespace tavmira::frame {

std::span<const OpStep> OpSteps() {
  // The size must match the list: a larger number would leave null steps at the end, which AllOps
  // would call, and a smaller one does not compile.
  static constexpr std::array<OpStep, 17> steps = {
      AddSystemOps, AddDataOps,  AddObjectOps, AddFileOps,   AddLoginOps,  AddAccountOps,
      AddGroupOps,  AddVarOps,   AddDiskOps,   AddAppOps,    AddNodeOps,   AddMsgOps,
      AddActOps,    AddProxyOps, AddMailOps,   AddScriptOps, AddInviteOps,
  };
  return steps;
}

const OpTable& AllOps() {
  // Built once, on first use, and not freed, so references stay valid until the process ends.
  static const auto* t = [] {
    auto* out = new OpTable;
    for (auto step : OpSteps()) step(*out);
    return out;
  }();
  return *t;
}

const OpTable& LocalOps() {
  static const auto* t = [] {
    auto* out = new OpTable;
    AddLocalScriptOps(*out);
    return out;
  }();
  return *t;
}

}  // namespace tavmira::frame

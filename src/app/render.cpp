// The bounds every render runs within: its output, the scripts' deadline, the server's stop
// and its client.
#include <chrono>
#include <mutex>

#include "app/app.h"
#include "luaApi/base/state.h"
#include "luaApi/luaApi.h"
#include "pub/format.h"

namespace tavmira::app {

namespace {

// Holds one set of limits for the process, copied in and out under the lock, and turns it into the
// bounds of a single render. RenderBounds fixes the output limit, deadline and run generation when
// it is called, so later changes to the limits do not touch those bounds. CheckRenderSize reads
// the current limit for a finished page.
std::mutex gLimitsMu;  // guards gLimits
RenderLimits gLimits;

}  // namespace

void SetRenderLimits(const RenderLimits& limits) {
  std::lock_guard lk(gLimitsMu);
  gLimits = limits;
}

RenderLimits GetRenderLimits() {
  std::lock_guard lk(gLimitsMu);
  return gLimits;
}

platform::tmpl::Bounds RenderBounds(std::function<bool()> gone) {
  using Clock = std::chrono::steady_clock;
  platform::tmpl::Bounds b;
  b.maxOutput = GetRenderLimits().maxOutput;
  auto timeout = luaApi::RunnerLimits().timeout;
  // A timeout of zero or less means no deadline.
  auto deadline = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
  uint64_t generation = luaApi::base::RunGeneration();
  b.stop = [deadline, generation, gone = std::move(gone)]() -> std::string {
    // A changed generation cancels renders begun before the change. An empty text means carry on.
    if (luaApi::base::RunGeneration() != generation) return "render cancelled";
    if (Clock::now() >= deadline) return "render timeout";
    if (gone && gone()) return "client gone";
    return "";
  };
  return b;
}

Status CheckRenderSize(const std::string& page) {
  size_t max = GetRenderLimits().maxOutput;
  // A limit of 0 turns the check off; a page of exactly max bytes passes.
  if (max && page.size() > max)
    return pub::FailText(pub::Sprintf("page exceeds the output limit of %d bytes", int64_t(max)));
  return {};
}

}  // namespace tavmira::app

// Hprose messages as the service and the client read them: one value, a request, a reply.
#include "platform/hprose/hprose.h"

#include <cstdlib>

#include "fuzz/fuzz.h"

namespace hp = tavmira::platform::hprose;

TAVMIRA_FUZZ_TARGET(hprose) {
  if (auto v = hp::Decode(in)) {
    // What was read can be written again and read back.
    auto again = hp::Encode(*v);
    if (again && !hp::Decode(*again)) std::abort();
  }
  (void)hp::DecodeRequest(in);
  (void)hp::DecodeReply(in);
}

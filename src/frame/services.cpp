// The program's makers of the per-pass services.
#include "frame/services.h"

#include "frame/objcenter.h"
#include "frame/ops/identity.h"
#include "frame/server.h"

namespace tavmira::frame {

// None of the makers captures anything: each works from the argument of its call, so ListenHost is
// read when the net is made, not here.
Services DefaultServices() {
  Services m;
  m.sessions = [](std::string_view cfg) { return session::NewManager("memory", cfg); };
  m.owners = [](TavmiraServer& s) { return NewUserOwners(s); };
  m.net = [](TavmiraServer& s) { return NewTnetNet(s, s.ListenHost); };
  m.center = [](TavmiraServer& s) { return NewObjectCenter(s); };
  return m;
}

}  // namespace tavmira::frame

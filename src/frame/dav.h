// The node's WebDAV, object-file and host-disk services: the "/r/", "/mf/" and "/dfile"
// handlers over the object center of the pass, and the six host-disk operations of the facade.
#pragma once

#include "frame/objects.h"
#include "frame/pages.h"

namespace tavmira::frame {

class TavmiraServer;

// The handlers of one pass; they find the pass's object center at each request.
PageHandlers DavPages(TavmiraServer& s);

}  // namespace tavmira::frame

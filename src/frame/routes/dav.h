// The node's WebDAV, object-file and host-disk services: the "/r/", "/mf/" and "/dfile"
// handlers over the object center of the pass.
#pragma once

#include "frame/routes/pages.h"

namespace tavmira::frame {

class Server;

// The handlers of one pass; they find the pass's object center at each request.
PageHandlers DavPages(Server& s);

}  // namespace tavmira::frame

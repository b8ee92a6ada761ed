// The profiling routes below "/debug/pprof/": the index, the process's command line, a CPU
// profile of the running node and the symbol lookup that profile readers ask for.
#pragma once

#include "platform/http/http.h"

namespace tavmira::frame {

// Registers the subtree "/debug/pprof/". Only callers on this machine are answered; others
// get "404 page not found" as if nothing were there.
pub::Status RegisterProfileRoutes(platform::http::ServeMux& mux);

}  // namespace tavmira::frame

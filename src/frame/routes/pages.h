// The page routes of the node: static pages of the folder html ("/html/" and the host
// router's "root"), the root dispatcher "/", the WebDAV and object-file routes and the entry
// pages of installed applications.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "pub/err.h"

namespace tavmira::tnet {
class Net;
}

namespace tavmira::frame {

class Server;

// Serves the files below dir for request paths that begin with prefix ("/" for all), adding
// "Access-Control-Allow-Origin: *" first: a file with its type, a folder as its index.html or
// as a listing, "404 page not found" otherwise. A path that would leave dir (a ".." part, a
// NUL, a link that points outside) is not found.
// With compress, files of a known type from 1400 bytes on are sent gzip-compressed to
// clients that accept it.
platform::http::Handler CrossDomainFileHandler(std::string dir, std::string prefix, bool compress);

// A whole reply of 200 with body, gzip-compressed from 1400 bytes on when the request takes
// it (Accept-Encoding read as for files), else, or when zlib fails, the plain bytes; no body
// for HEAD. Headers set before stay.
void WriteZippedReply(platform::http::ResponseWriter& w, platform::http::Request& r,
                      std::string body);

// Whether a login session is the node's system owner's.
using SysSessionCheck = std::function<bool(const std::string& sid)>;

// The services behind "/r/" (and the redirector's requests at "/"), "/mf/" and "/dfile".
struct PageHandlers {
  platform::http::Handler dav, mfile, dfile;
};

// Registers "/html/", "/", the host router's "root" handler, "/dfile", "/r/" and "/mf/" on
// the node network's router. "/dfile" serves only a request whose header "sid" holds a
// system-owner session (403 and the 5006 error otherwise; a query "sid" is not read). Without
// a WebDAV or object-file handler those routes answer 501; without a host-file handler
// "/dfile" serves the file itself.
pub::Status InitPageRoutes(tnet::Net& net, SysSessionCheck isSysSession, PageHandlers h = {});

// "/entry": the entry pages of installed applications, with the query (names lower-cased),
// the headers (replacing; credential headers left out) and the node's request-context values
// as parameters, the visitor logged in from them; a failure answers its text alone with
// "Type: error" (entry.cpp).
pub::Status RegisterEntryRoute(platform::http::ServeMux& mux, Server& s);

}  // namespace tavmira::frame

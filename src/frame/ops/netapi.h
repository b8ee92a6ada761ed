// The server's calls on the node network and beyond it: tunnel counters, the server's actions,
// HTTP for callers and reports, and mail.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/value/value.h"
#include "pub/err.h"

namespace tavmira::tnet {
class Net;
}

namespace tavmira::dorvet {
class UserOfMacInfo;
}

namespace tavmira::frame {

class Server;

// The counters of the tunnel of key opened through the tunnel server url: none when this node
// holds no client of that server or no tunnel of that key.
pub::Result<platform::value::Value> ClientTunnelInfo(tnet::Net& net, const std::string& url,
                                                     const std::string& key);

// ---- actions ----

// The server's actions ("sendmail", "capturemac", "closetunnel", "requestunnel",
// "refreshoutbandip"; else 5020), each framed by a start and an end line on standard output.
pub::Status ServerAct(Server& s, const std::string& name, const std::vector<std::string>& args);
// The address report's URL: the first "{%hostip%}" and then the first "{%hostid%}" replaced.
std::string InfoIpUrl(std::string tmpl, const std::string& ips, const std::string& id);
// Renews the LAN address entry and starts the address report (one at a time) in the background.
void refreshOutBoundIP(Server& s);
// The users that follow presence events.
dorvet::UserOfMacInfo& MacFollowers();

// ---- HTTP for callers and reports ----

// A GET whose body is read and dropped (60 s to connect, 60 s for the rest); no address check,
// since only the configuration names the URL.
pub::Status HttpGetDiscard(const std::string& url);

// The caller's GET (invalid UTF-8 becomes U+FFFD) and POST (body null: none; the reply byte for
// byte): http and https, no redirect, at most 16 MiB ("response too large"), and no local or
// private address unless allow names its "host:port" ("[v6]:port").
pub::Result<std::string> ProxyGet(const std::vector<std::string>& allow, const std::string& url);
pub::Result<std::string> ProxyPost(const std::vector<std::string>& allow, const std::string& url,
                                   const std::map<std::string, std::string>& headers,
                                   const std::string* body);

// ---- mail ----

// One mail through the configuration's account (the mail sender's SendMail).
pub::Status SendConfiguredMail(Server& s, const std::string& to, const std::string& subject,
                               const std::string& body, const std::string& type);

}  // namespace tavmira::frame

// The deployment tool tree "deploy": applications of the logged-in user on a running node,
// shown, backed up, released, uninstalled and given domains through the node's web API.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pub/err.h"

namespace CLI {
class App;
}

namespace tavmira::deploy::cmd {

// Adds "deploy" and its commands under root.
void AddDeployTree(CLI::App& root);

// The object id of an application: a 27-character name as it is, else the id of the user's
// object of kind "app" marked with the name.
pub::Result<std::string> AppID(const std::string& uid, const std::string& name);

// The entry page address of an application on the node at nodeUrl; the URL parser's error
// for an address it cannot read (one without a scheme whose first segment holds a colon).
pub::Result<std::string> EntryUrl(const std::string& nodeUrl, const std::string& author,
                                  const std::string& app);

// The domain record of a message "k=v,k2=v2": "app" is the application, "ver" defaults to
// "last".
std::map<std::string, std::string> DomainInfo(const std::string& message, const std::string& app);

// A page with its script sources named as the node's entry pages inline them: within the
// stretch from the first "<script" to the end of the last "</script>", src="x.js" becomes
// name="x" unless x begins with "http" or "/".
std::string Webpack2Tavmira(std::string_view page);
// A file's bytes, pages (".htm", ".html", ".tml") rewritten.
pub::Result<std::string> getFileData(const std::string& path);
// Packs the folder dir into a POSIX tar archive at tarPath under the top name appName (the
// folder's base name when empty), in walk order, with modes and times, owners 0.
pub::Status createTar(const std::string& appName, const std::string& dir,
                      const std::string& tarPath);

}  // namespace tavmira::deploy::cmd

// The option values of one parse of the "deploy" tree and the steps its commands share
// (internal to the package).
#pragma once

#include <string>
#include <vector>

#include "api/remote.h"

namespace tavmira::deploy::cmd {

struct DeployFlags {
  std::string outfile, infile, ppt, nodeUrl, appName;
  std::string domain, message, gateway;
  std::string version;  // showapp and uninstall
  std::string release, lastver;
  bool syncFile = false;
  std::vector<std::string> positional;  // taken and ignored
};

// The connection step: the local node when no address is given (kept in the option), the
// token of -p or one made from "hostkey.cfg"; null after printing why it failed.
api::HandlerPtr Connect(DeployFlags& f);
void showAppInfo(const DeployFlags& f, const api::App& app, const std::string& author);
pub::Status showApp(const DeployFlags& f, api::WebApiHandler& h, const std::string& name);

void UploadApp(DeployFlags& f);
void UploadAppFile(DeployFlags& f);

}  // namespace tavmira::deploy::cmd

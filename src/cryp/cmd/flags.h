// The flag values of one parse of the "tssl" tree (internal to the package).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavmira::cryp::cmd {

struct TsslFlags {
  // the tree's own flags
  bool verbose = false;
  std::string outfile, infile;
  bool useSystemDb = false;
  std::vector<std::string> positional;  // taken and ignored
  // genca
  std::string caKeyFile, caMessage = "name=anonymous";
  // gencert
  std::string certKeyFile, certMessage = "name=anonymous", caFile;
  // show
  std::string objectType;
  // signppt
  int64_t validity = 72;
  std::string pptMessage = "name=anonymous", signCertFile;
  // verifyppt
  std::string verifyCertFile;
  // reqservice
  std::string reqNodeUrl, reqCertFile, reqMessage;
  // runscript
  std::string runPpt, runScript, runNodeUrl, runRequest;
};

void RequestService(TsslFlags& f);
void RunScript(TsslFlags& f);
void Shell(TsslFlags& f);

}  // namespace tavmira::cryp::cmd

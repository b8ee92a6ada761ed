// The program's entry: runs the command line, and runs the server when no tool command ran,
// blocking the server's signals before any of its threads starts (a tool keeps the usual
// handling: Ctrl+C and SIGTERM end it), and with the allocator set to give freed large blocks
// back to the system. The exit status is always 0.
#include <string>
#include <vector>

#include "cryp/cmd/cmd.h"
#include "deploy/cmd/cmd.h"
#include "frame/cli.h"
#include "frame/server.h"
#include "frame/signals.h"
#include "pub/memory.h"

using namespace tavmira;

int main(int argc, char** argv) {
  frame::AddCommandTree(cryp::cmd::AddTsslTree);
  frame::AddCommandTree(deploy::cmd::AddDeployTree);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto run = frame::ProcessCommand(args);
  if (!run) {
    frame::Print("processCommand err=" + run.error().String());
    return 0;
  }
  if (!*run) return 0;
  pub::ReturnLargeBlocks();
  frame::BlockServerSignals();
  auto s = frame::TavmiraServer::InitServer(frame::DefaultServices());
  s->SetStartPath(argc > 0 ? argv[0] : "");
  frame::Println("Tavmira Server starting");
  auto st = s->Run("SystemVars.json", "noIcon");
  if (!st) {
    frame::Print("Tavmira Server error:" + st.error().String() + "\r\n");
  } else {
    frame::Println("Tavmira Server Stopped");
  }
  return 0;
}

// The command line: the root command "Tavmira" with its tool trees. A tool command runs
// instead of the server; no command (or only the help flag) prints the help and starts it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pub/err.h"

namespace CLI {
class App;
}

namespace tavmira::frame {

// Adds a tool tree to the root command (the tool packages call it at start-up, in order).
void AddCommandTree(std::function<void(CLI::App& root)> add);

// Runs the command line (without the program's own path). True when the server should
// start: no command ran but the root.
pub::Result<bool> ProcessCommand(const std::vector<std::string>& args);

}  // namespace tavmira::frame

// Standard output: the lines the system prints there on purpose (its progress and diagnostic
// lines, the version line of a data command...). They are no log records: they bypass the log
// channels and keep their text exactly; every such print goes through here.
#pragma once

#include <cstdio>
#include <string_view>

namespace tavmira::pub {

// Writes text (with its own line end) to standard output, buffered as stdio buffers it.
inline void Stdout(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Hands what Stdout buffered to the system.
inline void FlushStdout() { std::fflush(stdout); }

// Stdout, then flushed, for lines that must be seen before what follows.
inline void StdoutNow(std::string_view text) {
  Stdout(text);
  FlushStdout();
}

}  // namespace tavmira::pub

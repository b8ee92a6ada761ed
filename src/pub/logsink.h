// pub's own log lines ("[pub]"). The logging packages sit above pub, so pub writes through a
// sink that the logger installs; until one is installed the lines are dropped, as every
// package logger drops them before a base logger exists.
#pragma once

#include <functional>
#include <string>

#include "pub/format.h"

namespace tavmira::pub {

// level 0..5 (Trace..Critical); text is complete: level tag, "[pub]" and the message.
using LogSink = std::function<void(int level, const std::string& text)>;
void SetLogSink(LogSink sink);
void WriteLog(int level, const std::string& text);

template <class... Args>
void LogError(std::string_view format, const Args&... args) {
  WriteLog(4, "[E] [pub]" + Sprintf(format, args...));
}

}  // namespace tavmira::pub

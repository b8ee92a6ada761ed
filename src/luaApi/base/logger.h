// The package logger of the script host: one line per message on standard error, the local
// date and time first ("2006/01/02 15:04:05 "), no level, nothing filtered; line breaks and
// control characters in the text are escaped so that a script cannot forge lines.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace tavmira::luaApi::base {

// Writes one line: the prefix, then text with control characters escaped.
void WriteStdLine(std::string_view text);
void LogPrintf(std::string_view format, std::span<const platform::value::Value> args);
inline void LogPrintf(std::string_view format, std::initializer_list<platform::value::Value> args) {
  LogPrintf(format, std::span<const platform::value::Value>(args.begin(), args.size()));
}

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view format, std::span<const platform::value::Value> args) = 0;
  virtual void Error(std::string_view format, std::span<const platform::value::Value> args) = 0;
  virtual void Info(std::string_view format, std::span<const platform::value::Value> args) = 0;
  virtual void Trace(std::string_view format, std::span<const platform::value::Value> args) = 0;
  virtual void Warn(std::string_view format, std::span<const platform::value::Value> args) = 0;
};

// Every level alike, through WriteStdLine.
class L final : public Logger {
 public:
  void Debug(std::string_view f, std::span<const platform::value::Value> a) override {
    LogPrintf(f, a);
  }
  void Error(std::string_view f, std::span<const platform::value::Value> a) override {
    LogPrintf(f, a);
  }
  void Info(std::string_view f, std::span<const platform::value::Value> a) override {
    LogPrintf(f, a);
  }
  void Trace(std::string_view f, std::span<const platform::value::Value> a) override {
    LogPrintf(f, a);
  }
  void Warn(std::string_view f, std::span<const platform::value::Value> a) override {
    LogPrintf(f, a);
  }
};

Logger& PackageLogger();

}  // namespace tavmira::luaApi::base

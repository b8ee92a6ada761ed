// Package loggers: a fixed bracketed prefix per package, written through the one process-wide
// DefaultLog, which adds the level tag, formats once and hands the text to the base logger
// that the server core installs at each start pass. Until one is installed, messages go nowhere.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/record.h"
#include "pub/format.h"

namespace tavmira::log {

using platform::value::Value;

// The output side: the asynchronous logger of pub/logs.
class BaseLogger {
 public:
  virtual ~BaseLogger() = default;
  virtual void Close() = 0;
  virtual void Flush() = 0;
  virtual void WriteMsg(int level, std::string msg) = 0;
};

enum Level : int { LevelTrace = 0, LevelDebug, LevelInfo, LevelWarn, LevelError, LevelCritical };
// WriteMsg with this level is written untagged at level 2.
inline constexpr int LevelUntagged = 6;

// The tag put in front of a message of a level ("[T] " .. "[C] ").
std::string_view LevelTag(int level);

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Close() = 0;
  virtual void Flush() = 0;
  virtual void WriteMsg(int level, std::string_view text) = 0;
  // Formats and writes one message of a level (0..5).
  virtual void Logv(int level, std::string_view format, std::span<const Value> args) = 0;

  template <class... A>
  void Critical(std::string_view f, const A&... a) {
    Emit(LevelCritical, f, a...);
  }
  template <class... A>
  void Debug(std::string_view f, const A&... a) {
    Emit(LevelDebug, f, a...);
  }
  template <class... A>
  void Error(std::string_view f, const A&... a) {
    Emit(LevelError, f, a...);
  }
  template <class... A>
  void Info(std::string_view f, const A&... a) {
    Emit(LevelInfo, f, a...);
  }
  template <class... A>
  void Trace(std::string_view f, const A&... a) {
    Emit(LevelTrace, f, a...);
  }
  template <class... A>
  void Warn(std::string_view f, const A&... a) {
    Emit(LevelWarn, f, a...);
  }

 private:
  template <class... A>
  void Emit(int level, std::string_view f, const A&... a) {
    if constexpr (sizeof...(A) == 0) {
      Logv(level, f, {});
    } else {
      const Value args[] = {pub::fmtdetail::ArgValue(a)...};
      Logv(level, f, args);
    }
  }
};

// The process-wide log value. Installing the base logger is atomic with respect to its use.
class Log final : public Logger {
 public:
  void Close() override;
  void Flush() override;
  void WriteMsg(int level, std::string_view text) override;
  void Logv(int level, std::string_view format, std::span<const Value> args) override;

  // Installs (or with null removes) the base logger; the server core does this at each pass.
  void SetBase(std::shared_ptr<BaseLogger> base) { base_.store(std::move(base)); }
  std::shared_ptr<BaseLogger> Base() const { return base_.load(); }

 private:
  std::atomic<std::shared_ptr<BaseLogger>> base_;
};

Log& DefaultLog();

class PackageLogger final : public Logger {
 public:
  explicit PackageLogger(std::string prefix) : LOGS(std::move(prefix)) {}
  void Close() override { DefaultLog().Close(); }
  void Flush() override { DefaultLog().Flush(); }
  void WriteMsg(int level, std::string_view text) override;
  void Logv(int level, std::string_view format, std::span<const Value> args) override;

  const std::string LOGS;
};

// A new package logger with the prefix; packages keep theirs for the whole process.
std::shared_ptr<Logger> GetPackageLogger(std::string prefix);

}  // namespace tavmira::log

// The asynchronous logger (the base logger the server installs at each pass) and its named
// outputs "console", "conn", "file" and "smtp". Callers only format and queue; one writer
// task hands every message to every output.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.h"
#include "pub/chan.h"
#include "pub/err.h"
#include "pub/format.h"

namespace tavmira::pub::logs {

// An output. WriteMsg takes the text first, unlike the base logger's.
class LoggerInterface {
 public:
  virtual ~LoggerInterface() = default;
  virtual void Destroy() = 0;
  virtual void Flush() = 0;
  virtual Status Init(std::string_view config) = 0;
  virtual Status WriteMsg(std::string_view msg, int level) = 0;
  // After each batch of WriteMsg calls of the writer task: what the output holds back goes out.
  virtual void EndBatch() {}
};

using loggerType = std::function<std::unique_ptr<LoggerInterface>()>;

// Registers an output kind; a second registration of a name is fatal.
void Register(const std::string& name, loggerType make);
// A new, uninitialised output of a registered kind; null for an unknown name.
std::unique_ptr<LoggerInterface> NewOutput(const std::string& name);

struct logMsg {
  int level = 0;
  std::string msg;
};

class BeeLogger final : public log::BaseLogger {
 public:
  explicit BeeLogger(size_t capacity);
  ~BeeLogger() override;  // ends the writer task; messages still queued are dropped
  BeeLogger(const BeeLogger&) = delete;
  BeeLogger& operator=(const BeeLogger&) = delete;

  // Adds (or replaces) an output made by its registered kind. An output whose Init fails is
  // not added and its error is returned.
  Status SetLogger(const std::string& name, std::string_view config);
  Status DelLogger(const std::string& name);
  void SetLevel(int level) { level_.store(level); }

  void WriteMsg(int level, std::string msg) override;
  void Flush() override;
  // Writes out what is queued without waiting for more, then flushes and destroys the outputs.
  void Close() override;

  template <class... A>
  void Trace(std::string_view f, const A&... a) {
    Emit(0, f, a...);
  }
  template <class... A>
  void Debug(std::string_view f, const A&... a) {
    Emit(1, f, a...);
  }
  template <class... A>
  void Info(std::string_view f, const A&... a) {
    Emit(2, f, a...);
  }
  template <class... A>
  void Warn(std::string_view f, const A&... a) {
    Emit(3, f, a...);
  }
  template <class... A>
  void Error(std::string_view f, const A&... a) {
    Emit(4, f, a...);
  }
  template <class... A>
  void Critical(std::string_view f, const A&... a) {
    Emit(5, f, a...);
  }

 private:
  template <class... A>
  void Emit(int level, std::string_view f, const A&... a) {
    if (level < level_.load()) return;
    std::vector<platform::value::Value> args{fmtdetail::ArgValue(a)...};
    WriteMsg(level, Format(level, f, args));
  }
  static std::string Format(int level, std::string_view f,
                            const std::vector<platform::value::Value>& args);
  void Deliver(const logMsg& m);  // caller holds lock_

  std::mutex lock_;  // guards outputs_ and serialises the writing to them
  std::map<std::string, std::unique_ptr<LoggerInterface>> outputs_;
  std::atomic<int> level_{0};
  Chan<logMsg> msg_;
  std::jthread writer_;
};

// A logger with a queue of that capacity and its writer task running.
std::shared_ptr<BeeLogger> NewLogger(size_t capacity);

// The clock of the file output, replaceable in tests.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The "file" output, exposed for its settings and tests.
class FileLogWriter final : public LoggerInterface {
 public:
  explicit FileLogWriter(Clock clock = nullptr);
  ~FileLogWriter() override;
  void Destroy() override;
  void Flush() override;
  Status Init(std::string_view config) override;
  Status WriteMsg(std::string_view msg, int level) override;

  Status DoRotate();
  // Waits for the removal of old files started by the last rotation.
  void WaitCleanup();

  int64_t maxlines = 1000000;
  int64_t maxlines_curlines = 0;
  int64_t maxsize = 268435456;
  int64_t maxsize_cursize = 0;
  bool daily = true;
  int64_t maxdays = 7;
  int daily_opendate = 0;
  bool rotate = true;
  int level = 0;
  std::string filename;

 private:
  Status StartLogger();
  void DoCheck(int64_t size);
  void DeleteOldLog();
  std::chrono::system_clock::time_point Now() const;

  Clock clock_;
  std::mutex mw_;  // guards fd_ and each line written to it
  int fd_ = -1;
  std::mutex startLock_;   // makes the rotation check and the counting atomic
  std::mutex cleanup_mu_;  // guards cleanup_
  std::jthread cleanup_;
};

// "hh:mm:ss " in local time, the message, a line feed.
std::string FormatLine(std::chrono::system_clock::time_point t, std::string_view msg);

}  // namespace tavmira::pub::logs

// Package loggers and DefaultLog: the prefix and level tag added once, and the text handed
// to the installed base logger.
#include "log/log.h"

#include "pub/format.h"
#include "pub/logsink.h"

namespace tavmira::log {

std::string_view LevelTag(int level) {
  static constexpr std::string_view tags[] = {"[T] ", "[D] ", "[I] ", "[W] ", "[E] ", "[C] "};
  return level >= 0 && level <= 5 ? tags[level] : std::string_view();
}

Log& DefaultLog() {
  static Log* log = [] {
    auto* l = new Log();  // lives for the whole process, used from every task
    // pub sits below this package and writes its own lines through this sink.
    pub::SetLogSink([l](int level, const std::string& text) { l->WriteMsg(level, text); });
    return l;
  }();
  return *log;
}

namespace {
const bool pub_sink_installed = (DefaultLog(), true);
}

void Log::Close() {
  if (auto b = Base()) b->Close();
}
void Log::Flush() {
  if (auto b = Base()) b->Flush();
}
void Log::WriteMsg(int level, std::string_view text) {
  if (auto b = Base()) b->WriteMsg(level == LevelUntagged ? LevelInfo : level, std::string(text));
}
void Log::Logv(int level, std::string_view format, std::span<const Value> args) {
  // Formatted even without a base logger: the cost does not depend on the configuration.
  std::string f(LevelTag(level));
  f += format;
  std::string text = pub::SprintfValues(f, args);
  if (auto b = Base()) b->WriteMsg(level, std::move(text));
}

void PackageLogger::WriteMsg(int level, std::string_view text) {
  DefaultLog().WriteMsg(level, LOGS + std::string(text));
}
void PackageLogger::Logv(int level, std::string_view format, std::span<const Value> args) {
  DefaultLog().Logv(level, LOGS + std::string(format), args);
}

std::shared_ptr<Logger> GetPackageLogger(std::string prefix) {
  return std::make_shared<PackageLogger>(std::move(prefix));
}

}  // namespace tavmira::log

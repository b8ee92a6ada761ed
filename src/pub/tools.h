// Small tools shared by many packages: files and directories, texts, configuration, locks,
// and the constants of pub.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/value/value.h"
#include "pub/err.h"
#include "pub/iface.h"

namespace tavmira::pub {

// ---- constants ----

// 2014-08-01 00:00:00 UTC: the task scheduler's "no next run".
inline const platform::value::Time NoNextRunTime{1406851200, 0, 0, ""};
// 2276-02-23 00:00:00 UTC: the node network's base time for offline scores.
inline const platform::value::Time OfflineScoreBase{9660988800, 0, 0, ""};
// RE2 patterns (\d is ASCII only, as in Go).
inline constexpr std::string_view IPv4Pattern = R"(^[\d]+\.[\d]+\.[\d]+\.[\d]+$)";
inline constexpr std::string_view MacPattern = R"(^([A-Fa-f0-9]{2}-){5}[A-Fa-f0-9]{2}$)";
bool MatchIPv4(std::string_view s);
bool MatchMac(std::string_view s);

// ---- files and directories ----

// True when the path's file information can be read.
bool IsExist(const std::string& path);
// Seeks to the start, to the end (the size) and back to the start; 0 on any failure.
int64_t FileSize(File& f);
// Copies the regular file source to target (a directory target means the file of the
// source's name inside it). Without overwrite an existing target is left alone: (0, ok).
Result<int64_t> Copy(const std::string& target, const std::string& source, bool overwrite);

using RangeDirFunc = std::function<Status(const FileStat&)>;
// Calls fn for every entry (read in one call), stopping at and returning its first error.
Status RangeDirByFP(DirReader& d, const RangeDirFunc& fn);
Status RangeDirByPath(const std::string& dir, const RangeDirFunc& fn);

// The path by which the program was started (argv[0]); main sets it first thing.
void SetProgramPath(std::string argv0);
// The absolute directory of that path; fatal when it cannot be formed.
std::string GetWorkPath();

// ---- texts and configuration ----

// The host without its port; empty when it is an IPv4 address.
std::string GetDomainFromHost(std::string_view host);
// A non-empty text of ASCII digits only.
bool IsNum(std::string_view s);
// Whether a mail server named host (no port) is this machine, the only one a password may go
// to without TLS: "localhost", "127.0.0.1", "::1" or "[::1]", as Go's PLAIN authentication has
// it. A name such as "127.mail.example.com" may be anywhere.
bool IsLocalMailHost(std::string_view host);
// "k=v;k2=v2" as a map (writes each item, and "k v" for each pair, to standard output).
std::map<std::string, std::string> Txt2Map(std::string_view text);
// "http://127.0.0.1:%d" with the ServicePort of SystemVars.json in the working directory
// (9000 when missing, empty or 0); empty text when the file cannot be read or decoded.
std::string ReadTavmiraLocalUrl();

// ---- locks ----

// Runs fn holding lock; the lock is released however fn ends.
template <class Lockable, class Fn>
void WithLock(Lockable& lock, Fn&& fn) {
  std::lock_guard<Lockable> g(lock);
  std::forward<Fn>(fn)();
}

}  // namespace tavmira::pub

// The server's configuration record (the content of SystemVars.json), the error values of the
// server core and the small helpers of its start-up output.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "pub/err.h"

namespace tavmira::frame {

using pub::Error;
using pub::Result;
using pub::Status;

// The server core's coded errors (base 5000, registered as "frame").
inline constexpr uint64_t kFrameErrBase = 5000;
inline const pub::ErrPtr ErrMsgEmpty = pub::NewErr(5003, "Message or Msg.From is Empty");
inline const pub::ErrPtr ErrNotAdmin =
    pub::NewErr(5006, "Insufficient permissions Run as administrator");
inline const pub::ErrPtr ErrVarName = pub::NewErr(5020, "Variable names unavailable:%s");
inline const pub::ErrPtr ErrNameExist = pub::NewErr(5022, "name exsit\xEF\xBC\x9A%s");

// The package logger "[frame]"; registering the error base happens with its first use.
log::Logger& Log();

// The program's version text.
inline constexpr std::string_view kVersion = "V0.10.47";

// Mail account of the configuration.
struct EmailSetting {
  std::string SmtpHost;
  int64_t SmtpPort = 0;
  std::string ImapHost;
  int64_t ImapPort = 0;
  std::string UserName;
  std::string PassWord;
};

// The configuration record. Keys of the file match the field names without regard to case.
struct SystemVars {
  std::string FixedAddr;
  int64_t ServicePort = 9000;
  std::string LogAdapter = "console";
  std::string LogConfig = R"({"level":1})";
  EmailSetting ES;
  std::string UrlSetIP;
  bool Tunnel = false;
  std::string TavmiraID;
  std::map<std::string, std::string> ConfigVar;
  std::vector<std::string> NoStart;
  // host:port pairs the caller's proxy may reach although local or private (none by default).
  std::vector<std::string> ProxyAllow;
  std::string LAN;
  std::vector<std::string> Gateway;
  std::string WebDavRoot;
  // Device addresses for the test forms of the request-context variables and "/getip";
  // empty unless set, honoured for loopback callers only.
  std::string TestMac;
  std::string TestMac2;
  // The address the HTTP service listens on; empty for every interface.
  std::string ListenHost;
  // Bytes an entry page or ".tml" render may write before it is cut with an error.
  int64_t RenderOutputLimit = int64_t(16) << 20;
  // Limits of the HTTP service against hostile clients: connections in all (0: 16,384 or
  // what the descriptor limit allows), connections per peer address, seconds for a request
  // head and for an idle kept-alive connection, the least bytes a second of a request body,
  // the largest request head in bytes, and the threads serving requests.
  int64_t HttpMaxConnections = 0;
  int64_t HttpMaxConnectionsPerPeer = 256;
  int64_t HttpHeadTimeout = 10;
  int64_t HttpIdleTimeout = 60;
  int64_t HttpMinBodyRate = 1024;
  int64_t HttpMaxHeadBytes = 65536;
  int64_t HttpWorkers = 128;

  // Not read from the file.
  int64_t sessionTimeout = 0;
  int64_t tmSaveRuntimeSeconds = 300;

  // Decodes the first JSON value of text into this record, as Go's decoder would: unknown
  // keys ignored, missing keys leave fields alone, null leaves a field alone, a value of the
  // wrong kind fails (the fields read before it keep their new values).
  Status Decode(std::string_view text);

  // "port" sets ServicePort through setPort; any other name is "invalid value".
  Status SetVar(std::string_view name, std::string_view value);
  Status setPort(std::string_view value);
};

// The configuration text for printing: the mail password and every ConfigVar value replaced
// by "******". A text that is not a JSON object is not shown, only its length.
std::string MaskConfig(std::string_view text);

// Writes a line (or text) to standard output at once: the server's direct output is
// interleaved with the console log, so it is never left in a buffer.
void Println(std::string_view line);
void Print(std::string_view text);

}  // namespace tavmira::frame

// The commands of the tree that reach a running node through its web API: a service
// request signed by a certificate, a script run here with the node as its library, and the
// shell that reads the node's variables. The login token is never printed.
#include <cctype>
#include <cstdio>
#include <iostream>

#include "api/remote.h"
#include "cryp/cmd/cmd.h"
#include "cryp/cmd/flags.h"
#include "luaApi/luaApi.h"
#include "pub/format.h"
#include "pub/tools.h"
#include "user/owners.h"

namespace tavmira::cryp::cmd {

namespace {

// The key file whose certificate or token stands in when the command line names none.
const char* const kHostKey = "hostkey.cfg";

// The granted services in their default text form.
std::string FormatServices(const api::Services& s) {
  // Nested maps in one line: service "a" with k=v and "b" with x=y gives "map[a:map[k:v]
  // b:map[x:y]]".
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, opts] : s) {
    if (!first) out += ' ';
    first = false;
    out += name + ":" + FormatMap(opts);
  }
  return out + "]";
}

// The type of a script file: from the last "." after the last "/", "." included.
std::string FileType(const std::string& name) {
  // A dot inside a directory name does not count: "x/run.lua" gives ".lua", "a.b/run" gives an
  // empty type.
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return name.substr(dot);
}

// Prints its own result or error, which is why the shell can drop the returned status.
Status doGetVar(api::WebApiHandler& h, const std::string& name, const api::Texts& args) {
  if (!h.WebApiStub || !h.WebApiStub->VarActStub.GetVar) {
    auto e = pub::Error::New("WebApiHandler is disconnected");
    Println({"Error:", e.String()});
    return pub::Fail(e);
  }
  auto v = h.WebApiStub->VarActStub.GetVar(h.Sid, name, args);
  if (!v) {
    Println({"Error:", v.error().String()});
    return pub::Fail(v.error());
  }
  Println({"GetVar:", pub::FormatValue(*v)});
  return {};
}

}  // namespace

void RequestService(TsslFlags& f) {
  Out(pub::Sprintf("RequestService nodeurl[%s] usercert:[%s] message[%s]\n", f.reqNodeUrl,
                   f.reqCertFile, f.reqMessage));
  if (f.reqNodeUrl.empty()) {
    // Stored back into the flags, because the connection below reads the address from there.
    f.reqNodeUrl = pub::ReadTavmiraLocalUrl();
    Println({"cur node url is ", f.reqNodeUrl});
  }
  Println({"SignPPT"});
  CertPtr cert;
  if (!f.reqCertFile.empty()) {
    Println({"Read Cert", f.reqCertFile});
    auto [c, err] = ReadCertFromFile(f.reqCertFile);
    // Println returns nothing, so this form prints the message and ends the command in one step;
    // the other commands here do the same.
    if (err) return Println({err.String()});
    cert = std::make_shared<const Cert>(std::move(c));
  } else {
    Println({"read default host cert"});
    auto c = user::GetUserCert(kHostKey);
    if (!c) return Println({c.error().String()});
    cert = *c;
  }
  // The token is signed before the node is contacted, so a certificate without a private key ends
  // the command without any connection. It is valid for 72 hours.
  auto token = signPPTByCert(*cert, 72, f.reqMessage);
  if (!token) return Println({token.error().String()});
  // A node answers "ver" without a session: the check that it is there at all.
  auto h = api::GetApiHandlerWithFunc(f.reqNodeUrl, [](api::WebApiHandler& h) -> Status {
    auto v = h.WebApiStub->VarActStub.GetVar("", "ver", {});
    if (!v) return pub::Fail(v.error());
    return {};
  });
  if (!h) return Println({h.error().String()});
  Println({"RequestService..."});
  auto r = (*h)->WebApiStub->AuthStub.RequestService(*token);
  if (!r)
    Println({r.error().String()});
  else
    Println({"申请服务成功", FormatServices(*r)});
  (*h)->Close();
}

void RunScript(TsslFlags& f) {
  // Shows the name of the token file, not the token read from it.
  Out(pub::Sprintf("RunScript pptfile=%s srcfile=%s nodeurl=%s request=%s script=%s\n", f.runPpt,
                   f.infile, f.runNodeUrl, f.runRequest, f.runScript));
  std::string source, tp;
  // A script given as text wins over a file and is taken as Lua; a file's type comes from its
  // name.
  if (!f.runScript.empty()) {
    source = f.runScript;
    tp = ".lua";
  } else if (!f.infile.empty()) {
    auto text = ReadSmallFile(f.infile);
    if (!text) return Println({"read srcfile err=", text.error().String()});
    source = std::move(*text);
    tp = FileType(f.infile);
  } else {
    return Println({"no script! "});
  }
  std::string token;
  // An explicit token file comes first, otherwise the host key's token is used. Either failure
  // ends the command before the script is started.
  if (!f.runPpt.empty()) {
    auto t = ReadSmallFile(f.runPpt);
    if (!t) return Println({"read pptfile err=", t.error().String()});
    token = std::move(*t);
  } else {
    auto t = user::GetUserTavmiraPPT(kHostKey);
    if (!t) return Println({"read pptfile err=", t.error().String()});
    token = std::move(*t);
  }
  if (f.runNodeUrl.empty()) f.runNodeUrl = pub::ReadTavmiraLocalUrl();
  auto params = pub::Txt2Map(f.runRequest);
  luaApi::RegisterLuaRunner();
  auto ret = api::RunScript(source, tp, f.runNodeUrl, token, params);
  if (!ret) return Println({"RunScript err=", ret.error().String()});
  Println({"RunScript ret=", pub::FormatValue(*ret)});
}

// Matching is by prefix and case matters. "Service_x" prints "_x" and returns the byte 0x06
// followed by "Service_x"; "service_x" comes back unchanged, and so does a text that already
// starts with 0x06.
std::string initSystemPrefix(const std::string& text) {
  static const char* const kNames[] = {"UserApp",    "AppINfo",    "AppVers",   "Service",
                                       "nodeinvite", "net2ips",    "gateway",   "nodeupdate",
                                       "DomainInfo", "DomainUser", "DomainNode"};
  if (text.empty()) return text;
  for (std::string_view name : kNames) {
    if (!text.starts_with(name)) continue;
    std::string rest = text.substr(name.size());
    Println({rest});
    return "\x06" + std::string(name) + rest;
  }
  return text;
}

bool doCmd(ShellState& st, std::string line) {
  // The line feed goes first, since a carriage return can only be seen at the end once it is gone.
  if (line.ends_with('\n')) line.pop_back();
  if (line.ends_with('\r')) line.pop_back();
  std::vector<std::string> words;
  size_t i = 0;
  for (;;) {
    size_t j = line.find(' ', i);
    // Every single blank separates, so "getvar  x" with two blanks gives an empty second word,
    // which becomes the variable name. An empty line still gives one empty word, so words[0]
    // exists.
    words.push_back(line.substr(i, j == std::string::npos ? j : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  std::string cmd = words[0];
  // Only the command word is lowered; names and arguments keep their case. The cast is needed
  // because tolower is undefined for negative values other than EOF.
  for (char& c : cmd) c = char(std::tolower(static_cast<unsigned char>(c)));
  api::Texts rest(words.begin() + 1, words.end());
  if (cmd == "exit" || cmd == "quit") return true;
  if (cmd == "getvar") {
    if (rest.empty()) {
      Println({"Error:", "GetVar no name"});
      return false;
    }
    std::string name = rest.front();
    (void)doGetVar(*st.handle, name, api::Texts(rest.begin() + 1, rest.end()));
  } else if (cmd == "traveldb") {
    if (!st.systemDb) {
      (void)doGetVar(*st.handle, "traveluserdb", rest);
    } else {
      // Only the first argument is a key name, and only the system database uses the prefix byte.
      if (!rest.empty()) rest[0] = initSystemPrefix(rest[0]);
      (void)doGetVar(*st.handle, "travelsystemdb", rest);
    }
  } else if (cmd == "usesystemdb") {
    st.systemDb = true;
    Println({"shell:use system database"});
  } else if (cmd == "useusedb") {
    st.systemDb = false;
    Println({"shell:use user database"});
  }
  // An unknown command or an empty line is ignored without a message, and the shell goes on.
  return false;
}

void Shell(TsslFlags& f) {
  std::string addr;
  auto h = api::CmdGetStub(
      addr, "", [](const std::string& keyFile) { return user::GetUserTavmiraPPT(keyFile); });
  if (!h) return Println({h.error().String()});
  Println({"shell:login ok"});
  // The state only borrows the handler; h owns it and must outlive the loop.
  ShellState st{h->get(), f.useSystemDb};
  for (;;) {
    Out("shell:");
    std::string line;
    // An int, so that EOF stays distinct from every character.
    int c;
    while ((c = std::getchar()) != EOF) {
      // The line feed is kept, because it is what tells a complete line from one cut off by the
      // end of input.
      line.push_back(char(c));
      if (c == '\n') break;
    }
    // A last line without its line feed ends the shell like the end of input.
    if (line.empty() || line.back() != '\n') {
      Println({std::ferror(stdin) ? "read error" : "EOF"});
      break;
    }
    if (doCmd(st, line)) {
      Println({"Shell quit"});
      break;
    }
  }
  (*h)->Close();
}

}  // namespace tavmira::cryp::cmd

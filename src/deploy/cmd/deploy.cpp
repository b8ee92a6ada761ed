// The "deploy" tree: its shared flags, the connection step, the printing of applications and
// the commands backup, setdomain, showapp, uninstall and version. Failures are printed; every
// command returns normally.
#include <CLI/CLI.hpp>
#include <memory>

#include "api/remote.h"
#include "cryp/cmd/cmd.h"
#include "cryp/cmd/commands.h"
#include "deploy/cmd/cmd.h"
#include "deploy/cmd/flags.h"
#include "mimei/mmpub/mmpub.h"
#include "pub/format.h"
#include "user/owners.h"

namespace tavmira::deploy::cmd {

// An application package's entry pages and its file ids, as the node sends them.
struct Manifest {
  std::map<std::string, std::string> Name2ID;
  std::map<std::string, std::string> EntryTemplate;
};

}  // namespace tavmira::deploy::cmd

// The specialization has to precede the first GetVarObj call that uses a Manifest, and it belongs
// to a namespace outside this tree, so tavmira::deploy::cmd is closed above and opened again
// below.
template <>
struct tavmira::platform::value::Describe<tavmira::deploy::cmd::Manifest> {
  using T = tavmira::deploy::cmd::Manifest;
  static constexpr const char* name = "Manifest";
  // Ties each text key to its member; a member added to Manifest needs an entry here to be part of
  // the description.
  static constexpr auto fields =
      std::make_tuple(Field("Name2ID", &T::Name2ID), Field("EntryTemplate", &T::EntryTemplate));
};

namespace tavmira::deploy::cmd {

using cryp::cmd::Out;
using cryp::cmd::Println;
using pub::Sprintf;

// The connection step: the local node when no address is given (kept in the flag), the token
// of -p or one made from "hostkey.cfg".
api::HandlerPtr Connect(DeployFlags& f) {
  // Must run before anything that needs the node's address: showAppInfo builds its link from
  // f.nodeUrl, which may be blank until this step. A null result means the error is already
  // printed, so callers just return; with a handler they call Close on every way out.
  auto h = api::CmdGetStub(f.nodeUrl, f.ppt, [](const std::string& keyFile) {
    return user::GetUserTavmiraPPT(keyFile);
  });
  if (!h) {
    Println({h.error().String()});
    return nullptr;
  }
  return *h;
}

void showAppInfo(const DeployFlags& f, const api::App& app, const std::string& author) {
  // Built before the first line is printed, so an unreadable node address yields only the error
  // and no partial record.
  auto url = EntryUrl(f.nodeUrl, author, app.Name);
  if (!url) return Println({url.error().String()});
  Out("Author\t:" + author + "\n");
  Out("AppName\t:" + app.Name + "\n");
  Out("AppID\t" + app.ID + "\n");
  Out("Last\t:" + app.Last + "\n");
  Out("Release\t:" + app.Release + "\n");
  Out("url\t:" + *url + "\n");
}

namespace {
pub::Status printVersions(api::WebApiHandler& h, const std::string& name) {
  api::Texts vers;
  if (auto st = h.GetVarObj("appversions", vers, {name}); !st) return st;
  std::string line = "Version:[";
  // Every version is followed by a comma, the last one too: v1 and v2 print as "Version:[v1,v2,]",
  // an empty list as "Version:[]".
  for (const auto& v : vers) line += v + ",";
  Out(line + "]\n");
  return {};
}

}  // namespace

// Prints the record, then the versions. The status covers the two node requests only: an address
// error is printed inside showAppInfo and the version list still follows. Backup, Uninstall and
// Version call this after their work to show the resulting state.
pub::Status showApp(const DeployFlags& f, api::WebApiHandler& h, const std::string& name) {
  Out(Sprintf("ShowApp [%s] begin\r\n", name));
  api::App app;
  if (auto st = h.GetVarObj("appinfo", app, {name}); !st) return st;
  showAppInfo(f, app, h.Uid);
  return printVersions(h, name);
}

namespace {
// Fetches all records in one request, then the versions with one request per application. The
// first failing version list ends the run, leaving the earlier applications printed and the
// closing rule out.
pub::Status showApps(const DeployFlags& f, api::WebApiHandler& h) {
  Println({"Show all app"});
  std::vector<api::App> apps;
  if (auto st = h.GetVarObj("appinfos", apps); !st) return st;
  for (size_t i = 0; i < apps.size(); i++) {
    Out(Sprintf("==================%d==================\r\n", int64_t(i + 1)));
    showAppInfo(f, apps[i], h.Uid);
    if (auto st = printVersions(h, apps[i].Name); !st) return st;
  }
  Println({"====================================="});
  return {};
}

constexpr const char* kNoName = "appName is null. :-a appName";
constexpr const char* kMemo = "cmd version backup";

// The application's object id, printed; none (after printing why) when it cannot be made.
std::optional<std::string> PrintAppID(api::WebApiHandler& h, const std::string& name) {
  auto id = AppID(h.Uid, name);
  if (!id) {
    Println({id.error().String()});
    return std::nullopt;
  }
  Println({"appid=", *id});
  return *id;
}

void Backup(DeployFlags& f) {
  Out(Sprintf("Version node=[%s] pptfile=[%s] appname=[%s]\r\n", f.nodeUrl, f.ppt, f.appName));
  // Tested before Connect, so no handler exists yet and a plain return is enough. SetDomain, Show
  // and Version test the name after connecting and therefore have to close first.
  if (f.appName.empty()) return Println({kNoName});
  auto h = Connect(f);
  if (!h) return;
  if (auto id = PrintAppID(*h, f.appName)) {
    // From here each outcome, a missing id included, falls through to the single Close at the end.
    // The status of the closing showApp is dropped, since the backup has already succeeded by
    // then.
    auto v = h->WebApiStub->MiMeiStub.MMBackup(h->Sid, *id, kMemo);
    if (!v) {
      Println({v.error().String()});
    } else {
      Out(Sprintf("Current Last version:[%s]\r\n", *v));
      Println({"Backup ok "});
      (void)showApp(f, *h, f.appName);
    }
  }
  h->Close();
}

void SetDomain(DeployFlags& f) {
  Out(Sprintf("SetDomain  pptfile=[%s] infile=[%s]\r\n", f.ppt, f.infile));
  Println({"app Name = " + f.appName});
  Println({"node url = " + f.nodeUrl});
  Println({"domain   = " + f.domain});
  Println({"gateway  = " + f.gateway});
  Println({"message  = " + f.message});
  auto h = Connect(f);
  if (!h) return;
  if (f.appName.empty()) {
    Println({kNoName});
    return h->Close();
  }
  // The map holds "app" and "ver" even for an empty message, so the record sent is never empty.
  auto info = DomainInfo(f.message, f.appName);
  Println({"SetDomain  3"});
  Println({cryp::cmd::FormatMap(info)});
  auto st = h->WebApiStub->NetStub.DNSStub.SetDomain(h->Sid, f.domain, info);
  if (!st)
    Println({"SetDomain err:" + st.error().String()});
  else
    Println({"set domain ok"});
  h->Close();
}

void Show(DeployFlags& f) {
  Out(Sprintf("Show node=[%s] pptfile=[%s] appname=[%s]\r\n", f.nodeUrl, f.ppt, f.appName));
  auto h = Connect(f);
  if (!h) return;
  // A missing name is no error here, unlike in the other commands: it selects the listing of all
  // applications.
  if (f.appName.empty()) {
    Println({"appName is null. show all app"});
    if (auto st = showApps(f, *h); !st) Println({st.error().String()});
    return h->Close();
  }
  if (auto st = showApp(f, *h, f.appName); !st) {
    Println({st.error().String()});
    return h->Close();
  }
  // The package section is optional: without a version the command ends after the application's
  // record and version list.
  if (f.version.empty()) {
    Println({"Show ok "});
    return h->Close();
  }
  Println({"show package info"});
  Manifest m;
  if (auto st = h->GetVarObj("apppackage", m, {f.appName, f.version}); !st) {
    Println({st.error().String()});
    return h->Close();
  }
  Println({"Entry:"});
  // Both maps are std::map, so the lines come out sorted by key, whatever order the node used.
  for (const auto& [k, v] : m.EntryTemplate) Out(Sprintf("[%s]:[%s]\r\n", k, v));
  Println({"Name2ID:"});
  for (const auto& [k, v] : m.Name2ID) Out(Sprintf("[%s]:[%s]\r\n", k, v));
  Println({"show package info end"});
  Println({"Show ok "});
  h->Close();
}

void Uninstall(DeployFlags& f) {
  if (f.appName.empty()) return Println({kNoName});
  api::Texts vers;
  // Splits the flag at commas. The condition only guards against an empty flag, which leaves vers
  // empty; otherwise the break ends the loop. "1,2" gives "1" (i=0, j=1), then i=2 finds no comma
  // and the rest, "2", is the last piece. Empty pieces are kept: "1," gives "1" and "".
  for (size_t i = 0; !f.version.empty();) {
    size_t j = f.version.find(',', i);
    vers.push_back(f.version.substr(i, j == std::string::npos ? j : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  std::string list = "[";
  for (size_t i = 0; i < vers.size(); i++) list += (i ? " " : "") + vers[i];
  Println({"vers=", list + "]", "len(vers)=", std::to_string(vers.size())});
  auto h = Connect(f);
  if (!h) return;
  // Printed after Connect, so it shows the address really used, even when none was given.
  Out(Sprintf("Uninstall node=[%s] pptfile=[%s] appname=[%s]\r\n", f.nodeUrl, f.ppt, f.appName));
  if (auto id = PrintAppID(*h, f.appName)) {
    auto n = h->WebApiStub->MiMeiStub.MMDelVers(h->Sid, *id, vers);
    if (!n) {
      Println({n.error().String()});
    } else {
      Out("delvers count=" + std::to_string(*n));
      Println({"Uninstall ok "});
      if (auto st = showApp(f, *h, f.appName); !st) Println({st.error().String()});
    }
  }
  h->Close();
}

void Version(DeployFlags& f) {
  Println({"这个函数后续应该被废弃！用backup restore release替代。"});
  Out(Sprintf("Version node=[%s] pptfile=[%s] appname=[%s]\r\n", f.nodeUrl, f.ppt, f.appName));
  auto h = Connect(f);
  if (!h) return;
  if (f.appName.empty()) {
    Println({kNoName});
    return h->Close();
  }
  auto id = PrintAppID(*h, f.appName);
  if (!id) return h->Close();
  // Release and backup are independent steps, run in this order when both flags are set. With
  // neither, the command only prints the id and the application's state.
  if (!f.release.empty()) {
    Out(Sprintf("Version Release [%s]\r\n", f.release));
    auto v = h->WebApiStub->MiMeiStub.MMRelease(h->Sid, *id, f.release);
    if (!v) {
      Println({v.error().String()});
      return h->Close();
    }
    Out(Sprintf("Current Release :[%s]\r\n", *v));
  }
  // Reached only if the release step was skipped or succeeded, because its failure closes the
  // handler and returns.
  if (!f.lastver.empty()) {
    Out(Sprintf("Version Last Version [%s]\r\n", f.lastver));
    auto v = h->WebApiStub->MiMeiStub.MMBackup(h->Sid, *id, kMemo);
    if (!v) {
      Println({v.error().String()});
      return h->Close();
    }
    Out(Sprintf("Current Last version:[%s]\r\n", *v));
  }
  Println({"Version ok "});
  (void)showApp(f, *h, f.appName);
  h->Close();
}

}  // namespace

pub::Result<std::string> AppID(const std::string& uid, const std::string& name) {
  // Length alone decides; the characters are not checked, and uid plays no part for such a name.
  if (name.size() == 27) return name;
  return mimei::mmpub::CreateMID(uid, "", "app", name, 1);
}

pub::Result<std::string> EntryUrl(const std::string& nodeUrl, const std::string& author,
                                  const std::string& app) {
  // scheme ":" ... as a URL reader takes it: a letter first, then letters, digits, "+-.".
  size_t colon = nodeUrl.find(':');
  // The casts to uint8_t matter: passing a negative char to isalpha or isalnum is undefined
  // behaviour. A leading digit or colon rules a scheme out.
  bool scheme = colon != std::string::npos && colon > 0 && std::isalpha(uint8_t(nodeUrl[0]));
  for (size_t i = 0; scheme && i < colon; i++) {
    char c = nodeUrl[i];
    scheme = std::isalnum(uint8_t(c)) || c == '+' || c == '-' || c == '.';
  }
  std::string host;
  std::string prefix;
  if (scheme) {
    prefix = nodeUrl.substr(0, colon + 1);
    std::string rest = nodeUrl.substr(colon + 1);
    if (rest.starts_with("//")) {
      // The search starts at 2 to step over the two slashes that open the host. If no delimiter
      // follows, end is npos and substr takes the whole rest, port included.
      size_t end = rest.find_first_of("/?#", 2);
      host = rest.substr(0, end);
    }
  } else {
    // Only a colon ahead of the first delimiter is refused. "1h:80/x" has its colon at 2 and the
    // slash at 5, so it fails; "a/b:c" has the slash at 1 and the colon at 3, so it passes.
    size_t seg = nodeUrl.find_first_of("/?#");
    if (colon != std::string::npos && (seg == std::string::npos || colon < seg))
      return pub::Fail(
          pub::Errorf("parse %q: first path segment in URL cannot contain colon", nodeUrl));
  }
  // Without a host the result stays relative, so it gets no leading slash.
  std::string path = host.empty() ? "entry" : "/entry";
  return prefix + host + path + "?author=" + author + "&app=" + app + "&ver=cur";
}

// Pieces without "=" are skipped, and a repeated key keeps its last value. "a=1,b,c=2=3" gives a→1
// and c→2: b has no "=", and a value stops at the next "=".
std::map<std::string, std::string> DomainInfo(const std::string& message, const std::string& app) {
  std::map<std::string, std::string> info;
  size_t i = 0;
  for (;;) {
    size_t j = message.find(',', i);
    std::string piece = message.substr(i, j == std::string::npos ? j : j - i);
    size_t eq = piece.find('=');
    if (eq != std::string::npos) {
      std::string rest = piece.substr(eq + 1);
      info[piece.substr(0, eq)] = rest.substr(0, rest.find('='));
    }
    if (j == std::string::npos) break;
    i = j + 1;
  }
  // Set after the loop, so an "app" key in the message cannot replace the application. "ver" is
  // filled in only when absent; a message with "ver=" keeps the empty value.
  info["app"] = app;
  if (!info.contains("ver")) info["ver"] = "last";
  return info;
}

// Long names with a blank are registered with "_" in its place: the command line rewrites
// "--node url=..." before parsing.
void AddDeployTree(CLI::App& root) {
  // CLI11 keeps references to the bound fields and writes them while parsing, after this function
  // has returned. The flags therefore live on the heap, and all commands share this one object.
  auto f = std::make_shared<DeployFlags>();
  auto* d = root.add_subcommand("deploy", "deploy is a toolkit for deploy Tavmira applition");
  d->footer("deploy is a toolkit for Tavmira applition.");
  d->add_option("-o,--outfile", f->outfile, "Output file");
  d->add_option("-i,--infile", f->infile, "Input file");
  d->add_option("-p,--ppt", f->ppt, "ppt file");
  d->add_option("-n,--node_url", f->nodeUrl, "node url");
  d->add_option("-a,--appName", f->appName, "App Name");
  // get_subcommands() returns the subcommands found on the command line, so help appears only for
  // a bare "deploy".
  d->callback([d] {
    if (d->get_subcommands().empty()) Out(d->help());
  });
  // The names in the first column are the ones the lambda below compares with; renaming a command
  // means changing both, or it loses its own options.
  static const cryp::cmd::Command<DeployFlags> kCommands[] = {
      {"backup", "backup", "backup cur version to last version", "deploybackup -a testapp", Backup},
      {"setdomain", "set domain", "set domain", "deploy setdomain", SetDomain},
      {"showapp", "showapp", "showapp", "deploy showapp -a testapp", Show},
      {"uninstall", "uninstall app", "uninstall app", "deploy uninstall -a helloworld", Uninstall},
      {"uploadapp", "upload app", "upload app", "deploy uploadpp -i helloworld.zip", UploadApp},
      {"uploadfile", "upload file", "upload file", "deploy uploadfile -i helloworld.zip",
       UploadAppFile},
      {"version", "version", "version", "deploy version -a testapp", Version},
  };
  // f is captured by reference to a local, so the lambda must not be kept or run after this
  // function returns.
  cryp::cmd::AddCommands<DeployFlags>(*d, f, kCommands, [&f](std::string_view w, CLI::App* sub) {
    if (w == "setdomain") {
      sub->add_option("-d,--domain", f->domain, "domain");
      sub->add_option("-m,--message", f->message, "message");
      sub->add_option("-g,--gateway", f->gateway, "gateway");
    } else if (w == "showapp" || w == "uninstall") {
      // Both commands bind the same field but read it differently: showapp takes one version,
      // uninstall a comma-separated list.
      sub->add_option("-v,--version", f->version, "version");
    } else if (w == "uploadapp") {
      sub->add_flag("-s,--sync_file", f->syncFile, "sync file");
    } else if (w == "version") {
      sub->add_option("-r,--release", f->release, "Release");
      sub->add_option("-l,--lastver", f->lastver, "last");
    }
  });
}

}  // namespace tavmira::deploy::cmd

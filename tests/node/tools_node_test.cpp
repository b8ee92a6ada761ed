// The key tool tree as a user runs it: keys, certificates and tokens in a temporary folder
// (the keys and signatures checked by openssl), the node commands in the directory of a
// running node and against an npm hprose stand-in, and the node's profiling routes read by
// google-pprof and go tool pprof.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/types.h"
#include "pub/gob.h"
#include "tests/common/helpers.h"

namespace tavmira::tests {
// An application package record as the node sends it.
struct TestManifest {
  std::map<std::string, std::string> Name2ID, EntryTemplate;
};
}  // namespace tavmira::tests

template <>
struct tavmira::platform::value::Describe<tavmira::tests::TestManifest> {
  using T = tavmira::tests::TestManifest;
  static constexpr const char* name = "Manifest";
  static constexpr auto fields =
      std::make_tuple(Field("Name2ID", &T::Name2ID), Field("EntryTemplate", &T::EntryTemplate));
};

namespace tavmira::tests {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A folder with the program linked into it; commands run there as a user would.
struct ToolDir {
  TempDir dir{"tssl"};
  mutable std::string transcript;  // every command run, with its output
  ToolDir() { fs::create_symlink(TAVMIRA_PROGRAM, dir.File("tavmira")); }
  // The program's output for the arguments, its status required to be 0.
  std::string Run(const std::vector<std::string>& args, const std::string& input = "") const {
    std::string cmd = "cd " + Quoted(dir.Path()) + " && ";
    if (!input.empty()) cmd += "printf '%s' " + Quoted(input) + " | ";
    cmd += "./tavmira";
    for (const auto& a : args) cmd += " " + Quoted(a);
    auto r = RunCommand(cmd + " 2>&1");
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
    transcript += "$";
    for (const auto& a : args) transcript += " " + a;
    transcript += "\n" + r.output;
    return r.output;
  }
  std::string Sh(const std::string& cmd) const {
    return RunCommand("cd " + Quoted(dir.Path()) + " && " + cmd).output;
  }
  std::string File(const std::string& name) const { return dir.File(name); }
  json Json(const std::string& name) const { return json::parse(ReadFile(File(name))); }
};

mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// The 14-digit period times of a token's Data as seconds.
int64_t PeriodTime(const std::string& data, const std::string& key) {
  size_t i = data.find(key + "=");
  if (i == std::string::npos) return -1;
  std::tm tm{};
  if (!strptime(data.substr(i + key.size() + 1, 14).c_str(), "%Y%m%d%H%M%S", &tm)) return -1;
  return int64_t(timegm(&tm));
}

// Keys, signatures, ids and times differ from run to run: runs of 20 or more characters of
// the base64 alphabets (with "=") become "<b>".
std::string Stable(const std::string& s) {
  auto in = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '_' ||
           c == '-' || c == '=';
  };
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && in(s[j])) j++;
    if (j - i >= 20) {
      out += "<b>";
      i = j;
    } else if (j > i) {
      out += s.substr(i, j - i);
      i = j;
    } else {
      out += s[i++];
    }
  }
  return out;
}

TEST(Tssl, KeyCertificateTokenChain) {
  ToolDir t;
  EXPECT_EQ(t.Run({"tssl", "genkey", "-o", "ca.key"}), "create key to file [ca.key] ok!\n");
  EXPECT_EQ(t.Run({"tssl", "genca", "-k", "ca.key", "-m", "name=tavmira,a=1=2,b,", "-o", "ca.ca"}),
            "name=tavmira\nname tavmira\na=1=2\na 1\nb\n\ncreate ca to file [ca.ca] ok!\n");
  std::string gencert =
      t.Run({"tssl", "gencert", "-c", "ca.ca", "-m", "name=weixin", "-o", "w.cert"});
  EXPECT_TRUE(gencert.ends_with("Sign Cert to file [w.cert] ok!\n")) << gencert;
  std::string sign =
      t.Run({"tssl", "signppt", "-c", "w.cert", "-m", "type=weixin,id=123456,", "-o", "w.ppt"});
  EXPECT_NE(sign.find("\ntype=weixin\ntype weixin\nid=123456\nid 123456\n\n"
                      "map[id:123456 type:weixin]\nValidity Period 72 hour\n"
                      "Sign ppt to file [w.ppt] ok!\n"),
            std::string::npos)
      << sign;
  // The progress shows the public half of the key only.
  json cert = t.Json("w.cert");
  std::string sk = cert["CertKey"]["Sk"];
  EXPECT_EQ(sign.find(sk), std::string::npos);
  EXPECT_NE(sign.find("{\"Sk\":null,\"Pk\":\"" + cert["CertKey"]["Pk"].get<std::string>()),
            std::string::npos);
  std::string verify = t.Run({"tssl", "verifyppt", "-c", "ca.ca", "-i", "w.ppt"});
  EXPECT_TRUE(verify.ends_with("\nppt is valid\n")) << verify;
  for (const char* f : {"ca.key", "ca.ca", "w.cert", "w.ppt"})
    EXPECT_EQ(Mode(t.File(f)), 0600u) << f;

  // The key id that show prints is the CA's signer and its "CertPKID".
  std::string show = t.Run({"tssl", "show", "-t", "key", "-i", "ca.key"});
  size_t at = show.find("\nid= ");
  ASSERT_NE(at, std::string::npos) << show;
  std::string id = show.substr(at + 5, 27);
  json ca = t.Json("ca.ca");
  EXPECT_EQ(ca["SignerID"], id);
  EXPECT_EQ(ca["SignerInfo"], nullptr);
  EXPECT_NE(ca["Data"].get<std::string>().find("CertPKID=" + id + ";"), std::string::npos);
  json ppt = json::parse(ReadFile(t.File("w.ppt")));
  EXPECT_EQ(ppt["SignerID"], cert["Data"].get<std::string>().substr(
                                 cert["Data"].get<std::string>().find("CertPKID=") + 9, 27));

  // A trailing line feed is accepted; a period of 0 hours has ended at once; a CA that did
  // not issue the signer is not trusted.
  t.Sh("cp w.ppt lf.ppt && echo >> lf.ppt");
  EXPECT_TRUE(
      t.Run({"tssl", "verifyppt", "-c", "ca.ca", "-i", "lf.ppt"}).ends_with("ppt is valid\n"));
  t.Run({"tssl", "signppt", "-c", "w.cert", "-p", "0", "-o", "zero.ppt"});
  EXPECT_TRUE(t.Run({"tssl", "verifyppt", "-c", "ca.ca", "-i", "zero.ppt"})
                  .ends_with("\nppt is Expired\n"));
  t.Run({"tssl", "genca", "-o", "other.ca"});
  EXPECT_TRUE(t.Run({"tssl", "verifyppt", "-c", "other.ca", "-i", "w.ppt"})
                  .ends_with("\nError: The cert's not to be trusted\n"));

  // The long name with its blank, as one argument.
  std::string two =
      t.Run({"tssl", "signppt", "-c", "w.cert", "--Validity Period=2", "-o", "two.ppt"});
  EXPECT_NE(two.find("Validity Period 2 hour\n"), std::string::npos) << two;
  std::string data = t.Json("two.ppt")["Data"];
  EXPECT_EQ(PeriodTime(data, "EndTime") - PeriodTime(data, "SignTime"), 7200) << data;
  EXPECT_NE(data.find("name=anonymous;"), std::string::npos) << data;

  // The whole transcript, with what differs from run to run masked, against the recorded one.
  std::ofstream(t.File("null.key")) << "\"null\"\nnull\n";
  const std::vector<std::vector<std::string>> script = {
      {"genkey"},
      {"genca", "-k", "ca.key", "-m", ""},
      {"genca", "-k", "null.key"},
      {"genca", "-k", "nosuch.key"},
      {"gencert", "-c", "ca.ca", "-k", "ca.key", "-o", "w2.cert", "-v", "ignored", "words"},
      {"gencert", "-c", "ca.ca", "-m", "name=weixin"},
      {"gencert"},
      {"gencert", "-c", "nosuch.ca"},
      {"show", "-t", "key", "-i", "ca.key"},
      {"show", "-t", "key", "-i", "null.key"},
      {"show", "-t", "cert", "-i", "w.cert"},
      {"show", "-t", "ca", "-i", "ca.ca"},
      {"show", "-i", "ca.ca"},
      {"show", "-t", "key"},
      {"signppt", "-c", "w.cert", "-m", "type=weixin,id=123456,"},
      {"signppt"},
      {"signppt", "-c", "nosuch.cert"},
      {"signppt", "-c", "pub.cert"},
      {"verifyppt"},
      {"verifyppt", "-c", "ca.ca"},
      {"verifyppt", "-c", "ca.ca", "-i", "nosuch.ppt"},
      {"show", "-t", "cert", "-i", "ca.key"},
  };
  for (const auto& args : script) {
    if (args[0] == "signppt" && args.size() == 3 && args[2] == "pub.cert") {
      // A certificate file without its private key.
      json c = t.Json("w.cert");
      c["CertKey"]["Sk"] = nullptr;
      std::ofstream(t.File("pub.cert")) << c.dump() << "\n";
    }
    std::vector<std::string> a{"tssl"};
    a.insert(a.end(), args.begin(), args.end());
    t.Run(a);
  }
  std::string got = Stable(t.transcript);
  std::string path = SourceDir() + "/tests/node/tssl.golden";
  if (std::getenv("TAVMIRA_WRITE_GOLDEN")) std::ofstream(path) << got;
  EXPECT_EQ(got, ReadFile(path));

  // A period longer than the clock counts (about 292 years) is the longest one it counts,
  // forward or back; it does not wrap around into another period.
  const std::pair<std::string, int64_t> periods[] = {{"3000000", 1}, {"-3000000", -1}};
  for (const auto& [hours, sign] : periods) {
    t.Run({"tssl", "signppt", "-c", "w.cert", "--Validity Period=" + hours, "-o", "long.ppt"});
    std::string v = t.Run({"tssl", "verifyppt", "-c", "ca.ca", "-i", "long.ppt"});
    EXPECT_TRUE(v.ends_with(sign > 0 ? "\nppt is valid\n" : "\nppt is Expired\n")) << hours << v;
    std::string d = t.Json("long.ppt")["Data"];
    EXPECT_GT(sign * (PeriodTime(d, "EndTime") - PeriodTime(d, "SignTime")),
              int64_t(290) * 365 * 86400)
        << hours << " " << d;
  }

  // openssl: the key file holds an Ed25519 pair (seed, then its public key), and the token's
  // signature over its Data verifies with the certificate's public key.
  if (FindTool("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
  std::string skHex = t.Sh("printf '%s' " + Quoted(sk) + " | openssl base64 -d -A | xxd -p -c 200");
  ASSERT_EQ(skHex.size(), 129u) << skHex;
  t.Sh("printf '302e020100300506032b657004220420" + skHex.substr(0, 64) +
       "' | xxd -r -p > seed.der && openssl pkey -inform DER -in seed.der -pubout -out pub.pem");
  std::string pkHex =
      t.Sh("openssl pkey -pubin -in pub.pem -outform DER | tail -c 32 | xxd -p -c 64");
  EXPECT_EQ(pkHex, skHex.substr(64, 64) + "\n");
  std::ofstream(t.File("data.txt"), std::ios::binary) << ppt["Data"].get<std::string>();
  std::ofstream(t.File("sig.b64")) << ppt["Signature"].get<std::string>();
  auto ok = t.Sh(
      "openssl base64 -d -A -in sig.b64 -out sig.bin && openssl pkeyutl -verify "
      "-pubin -inkey pub.pem -rawin -in data.txt -sigfile sig.bin");
  EXPECT_NE(ok.find("Signature Verified Successfully"), std::string::npos) << ok;
}

// One node in a temporary directory on 127.0.0.1; stopped with SIGTERM when dropped.
struct ToolNode {
  ToolDir t;
  uint16_t port = FreePort();
  std::unique_ptr<Process> p;
  // prepare fills the node's directory before the node starts.
  explicit ToolNode(const std::function<void(ToolDir&)>& prepare = {}) {
    if (prepare) prepare(t);
    std::ofstream(t.File("SystemVars.json"))
        << "{\"servicePort\":" << port << ",\"ListenHost\":\"127.0.0.1\"}";
    p = std::make_unique<Process>(t.File("tavmira"), std::vector<std::string>{});
    p->ReadUntil(" running\n", 30s);
  }
  ~ToolNode() {
    ::kill(p->Pid(), SIGTERM);
    p->ReadUntil("Tavmira Server Stopped", 10s);
    (void)p->Wait(5s);
  }
  bool Running() const { return p->Output().find(" running\n") != std::string::npos; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

TEST(TsslNode, ShellAndScriptsInTheNodesDirectory) {
  ToolNode n;
  ASSERT_TRUE(n.Running()) << n.p->Output();
  ASSERT_TRUE(fs::exists(n.t.File("hostkey.cfg")));
  std::string out = n.t.Run({"tssl", "shell"},
                            "getvar ver\nGETVAR Ver\ngetvar\n\nget  var\ngetvar ver\r\n"
                            "traveldb x\nexit now\ngetvar ver\n");
  EXPECT_EQ(out,
            "shell:login ok\nshell:GetVar: V0.10.47\n"
            "shell:Error: 5020:Variable names unavailable:Ver\n"
            "shell:Error: GetVar no name\nshell:shell:shell:GetVar: V0.10.47\n"
            "shell:Error: 5:To be continued\nshell:Shell quit\n");
  // Ctrl+C and SIGTERM end a shell that waits for its next line.
  for (int sig : {SIGINT, SIGTERM}) {
    Process sh("/bin/sh", {"-c", "cd " + Quoted(n.t.File("")) + " && exec ./tavmira tssl shell"});
    sh.ReadUntil("shell:login ok\nshell:", 20s);
    ASSERT_NE(sh.Output().find("shell:login ok"), std::string::npos) << sh.Output();
    auto start = std::chrono::steady_clock::now();
    ::kill(sh.Pid(), sig);
    EXPECT_EQ(sh.Wait(10s), 128 + sig) << sig;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << sig;
  }
  // The end of input, also after a last line without its line feed.
  EXPECT_EQ(n.t.Run({"tssl", "shell"}, "getvar ver\n"),
            "shell:login ok\nshell:GetVar: V0.10.47\nshell:EOF\n");
  EXPECT_EQ(n.t.Run({"tssl", "shell"}, "getvar ver"), "shell:login ok\nshell:EOF\n");
  // The system mode completes a system key name and prints what follows it.
  EXPECT_EQ(n.t.Run({"tssl", "shell", "-b"},
                    "traveldb nodeinvite\ntraveldb gatewayxyz a\nuseusedb\nquit\n"),
            "shell:login ok\nshell:\nError: 5:To be continued\nshell:xyz\n"
            "Error: 5:To be continued\nshell:shell:use user database\nshell:Shell quit\n");
  // The login token is never printed.
  EXPECT_EQ(out.find("Signature"), std::string::npos);

  std::string two = n.t.Run({"tssl", "runscript", "-s", "return 1+1", "-r", "a=1;b;c=2=3"});
  EXPECT_EQ(two,
            "RunScript pptfile= srcfile= nodeurl= request=a=1;b;c=2=3 script=return 1+1\n"
            "a=1\na 1\nb\nc=2=3\nc 2\nRunScript ret= 2\n");
  EXPECT_EQ(two.find("Signature"), std::string::npos);
  std::ofstream(n.t.File("script")) << "return 1";
  EXPECT_TRUE(n.t.Run({"tssl", "runscript", "-i", "script"})
                  .ends_with("\nRunScript err= CreateRunner: tp[] does not exist\n"));
  std::ofstream(n.t.File("two.lua")) << "return 'lua' .. 2";
  EXPECT_TRUE(n.t.Run({"tssl", "runscript", "-i", "two.lua"}).ends_with("\nRunScript ret= lua2\n"));
  EXPECT_EQ(n.t.Run({"tssl", "runscript"}),
            "RunScript pptfile= srcfile= nodeurl= request= script=\nno script! \n");
  EXPECT_TRUE(n.t.Run({"tssl", "runscript", "-i", "nosuch.lua"})
                  .ends_with("\nread srcfile err= open nosuch.lua: no such file or directory\n"));

  // The node takes the request signed by its own key; without a "RequestService" application
  // in its folder "service" it grants nothing.
  std::string req = n.t.Run({"tssl", "reqservice", "-m", "RequestService=dns(count:100)"});
  EXPECT_NE(req.find("cur node url is  " + n.Url("") + "\n"), std::string::npos) << req;
  EXPECT_NE(req.find("read default host cert\n"), std::string::npos) << req;
  EXPECT_TRUE(req.ends_with("RequestService...\nno App [RequestService]\n")) << req;
}

TEST(TsslNode, ServiceRequestToAGrantingNode) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  ToolDir t;
  t.Run({"tssl", "genca", "-o", "ca.ca"});
  uint16_t port = FreePort();
  NodeProcess fake({SourceDir() + "/tests/node/fake_services.js", std::to_string(port)});
  ASSERT_TRUE(fake.WaitLine("ready", 20s)) << fake.Output();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::string out = t.Run(
      {"tssl", "reqservice", "-n", url, "-c", "ca.ca", "-m", "RequestService=dns(count:100)"});
  EXPECT_TRUE(out.starts_with("RequestService nodeurl[" + url +
                              "] usercert:[ca.ca] message[RequestService=dns(count:100)]\n"
                              "SignPPT\nRead Cert ca.ca\ntrue pri key id = "))
      << out;
  EXPECT_TRUE(
      out.ends_with("Validity Period 72 hour\nRequestService...\n"
                    "申请服务成功 map[dns:map[by:fake count:100] mail:map[]]\n"))
      << out;
  // The stand-in saw the check with an empty session, then the token signed by the CA.
  auto token = fake.WaitLine("CALL RequestService ", 10s);
  ASSERT_TRUE(token) << fake.Output();
  EXPECT_NE(fake.Output().find("CALL GetVar [] ver\n"), std::string::npos) << fake.Output();
  json ppt = json::parse(*token);
  EXPECT_EQ(ppt["SignerID"], t.Json("ca.ca")["SignerID"]);
  std::string data = ppt["Data"];
  EXPECT_NE(data.find("RequestService=dns(count:100);"), std::string::npos) << data;
  EXPECT_EQ(PeriodTime(data, "EndTime") - PeriodTime(data, "SignTime"), 72 * 3600) << data;
  fake.Stop(2s);

  // Nobody there: the connection error, and no request.
  std::string none = t.Run({"tssl", "reqservice", "-n", url, "-c", "ca.ca"});
  EXPECT_EQ(none.find("RequestService..."), std::string::npos) << none;
  EXPECT_NE(none.find("Validity Period 72 hour\nhprose: "), std::string::npos) << none;
  std::string shell = t.Run({"tssl", "shell"});
  EXPECT_EQ(shell.find("shell:login ok"), std::string::npos) << shell;
}

template <class T>
std::string GobHex(const T& v) {
  auto b = pub::Obj2Gob(v);
  EXPECT_TRUE(b.has_value());
  return b ? Hex(std::string_view(reinterpret_cast<const char*>(b->data()), b->size())) : "";
}

TEST(Deploy, CommandsAgainstAStandInNode) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  ToolDir t;
  const std::string uid = "UserUserUserUserUserUser123";
  api::App shop{"ShopShopShopShopShopShop123", "shop", uid, "1", "2"};
  api::App blog{"BlogBlogBlogBlogBlogBlog123", "blog", uid, "", "1"};
  TestManifest m{{{"index.html", "FileFileFileFileFileFile123"}}, {{"index", "index.html"}}};
  json gobs = {{"appinfo", GobHex(shop)},
               {"appversions", GobHex(api::Texts{"1", "2", "last"})},
               {"appinfos", GobHex(std::vector<api::App>{shop, blog})},
               {"apppackage", GobHex(m)}};
  uint16_t port = FreePort();
  NodeProcess fake(
      {SourceDir() + "/tests/node/fake_services.js", std::to_string(port), gobs.dump()});
  ASSERT_TRUE(fake.WaitLine("ready", 20s)) << fake.Output();
  std::ofstream(t.File("user.ppt")) << "usertoken";
  const std::string node = "http://127.0.0.1:" + std::to_string(port);
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"deploy", "-n", node, "-p", "user.ppt"});
    return t.Run(args);
  };
  const std::string head = "Show node=[" + node + "] pptfile=[user.ppt] appname=[shop]\r\n";
  const std::string shopInfo = "Author\t:" + uid + "\nAppName\t:shop\nAppID\t" + shop.ID +
                               "\nLast\t:2\nRelease\t:1\nurl\t:" + node + "/entry?author=" + uid +
                               "&app=shop&ver=cur\n";
  const std::string versions = "Version:[1,2,last,]\n";
  EXPECT_EQ(run({"showapp", "-a", "shop"}),
            head + "ShowApp [shop] begin\r\n" + shopInfo + versions + "Show ok \n");
  EXPECT_EQ(run({"showapp", "-a", "shop", "-v", "1"}),
            head + "ShowApp [shop] begin\r\n" + shopInfo + versions +
                "show package info\nEntry:\n[index]:[index.html]\r\nName2ID:\n"
                "[index.html]:[FileFileFileFileFileFile123]\r\nshow package info end\nShow ok \n");
  std::string all = run({"showapp", "-v", "1"});
  EXPECT_NE(all.find("appName is null. show all app\nShow all app\n"
                     "==================1==================\r\n" +
                     shopInfo + versions + "==================2==================\r\n"),
            std::string::npos)
      << all;
  EXPECT_TRUE(all.ends_with(versions + "=====================================\n")) << all;

  // The version calls take the object id: a 27-character name as it is, another made from
  // the user and the name.
  std::string ver = run({"version", "-a", shop.ID, "-r", "1", "-l", "x"});
  EXPECT_NE(ver.find("appid= " + shop.ID +
                     "\nVersion Release [1]\r\nCurrent Release :[release]"
                     "\r\nVersion Last Version [x]\r\nCurrent Last version:[3]\r\nVersion ok \n"),
            std::string::npos)
      << ver;
  EXPECT_TRUE(fake.WaitLine("CALL MMRelease [usid] " + shop.ID + " 1", 10s));
  EXPECT_TRUE(fake.WaitLine("CALL MMBackup [usid] " + shop.ID + " cmd version backup", 10s));
  std::string backup = run({"backup", "-a", "shop"});
  size_t at = backup.find("appid= ");
  ASSERT_NE(at, std::string::npos) << backup;
  std::string mid = backup.substr(at + 7, backup.find('\n', at) - at - 7);
  EXPECT_EQ(mid.size(), 27u);
  EXPECT_NE(mid, shop.ID);
  EXPECT_NE(backup.find("Current Last version:[3]\r\nBackup ok \nShowApp [shop] begin\r\n"),
            std::string::npos)
      << backup;

  EXPECT_NE(run({"uninstall", "-a", "shop", "-v", "1,last"}).find("vers= [1 last] len(vers)= 2\n"),
            std::string::npos);
  EXPECT_TRUE(fake.WaitLine("CALL MMDelVers [usid] " + mid + " [\"1\",\"last\"]", 10s));
  std::string un = run({"uninstall", "-a", "shop"});
  EXPECT_NE(un.find("vers= [] len(vers)= 0\n"), std::string::npos) << un;
  EXPECT_NE(un.find("delvers count=0Uninstall ok \nShowApp [shop] begin"), std::string::npos) << un;
  EXPECT_TRUE(fake.WaitLine("CALL MMDelVers [usid] " + mid + " []", 10s));

  std::string dom =
      run({"setdomain", "-a", "shop", "-d", "shop.local", "-m", "ver=3,a=1=2,b,app=x"});
  EXPECT_NE(dom.find("SetDomain  3\nmap[a:1 app:shop ver:3]\nset domain ok\n"), std::string::npos)
      << dom;
  EXPECT_TRUE(fake.WaitLine("CALL SetDomain [usid] shop.local a:1 app:shop ver:3", 10s));
  EXPECT_NE(run({"setdomain", "-a", "shop"}).find("map[app:shop ver:last]"), std::string::npos);

  // No name: nothing is asked of the node by backup and uninstall.
  fake.ReadUntil("\x01never", 500ms);
  size_t logins = fake.Output().size();
  EXPECT_TRUE(run({"backup"}).ends_with("appName is null. :-a appName\n"));
  EXPECT_EQ(run({"uninstall"}), "appName is null. :-a appName\n");
  // An address without a scheme connects but names no entry page.
  std::string bare = t.Run({"deploy", "-n", "127.0.0.1:" + std::to_string(port), "-p", "user.ppt",
                            "showapp", "-a", "shop"});
  EXPECT_NE(bare.find("ShowApp [shop] begin\r\nparse \"127.0.0.1:" + std::to_string(port) +
                      "\": first path segment in URL cannot contain colon\n" + versions),
            std::string::npos)
      << bare;
  fake.ReadUntil("\x01never", 1s);
  fake.Stop(2s);
  // Only the last command logged in.
  std::string late = fake.Output().substr(logins);
  size_t first = late.find("CALL Login usertoken [] byppt\n");
  EXPECT_NE(first, std::string::npos) << late;
  EXPECT_EQ(late.find("CALL Login", first + 1), std::string::npos) << late;
}

// The lines of out that begin with prefix.
std::vector<std::string> Lines(const std::string& out, const std::string& prefix) {
  std::vector<std::string> r;
  for (size_t i = 0, j; (j = out.find('\n', i)) != std::string::npos; i = j + 1)
    if (out.compare(i, prefix.size(), prefix) == 0) r.push_back(out.substr(i, j - i));
  return r;
}

TEST(Deploy, UploadsAFolderAsATarArchiveAndOneFile) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  ToolDir t;
  fs::create_directories(t.File("shop/js"));
  std::ofstream(t.File("shop/app.js")) << "console.log(1)\n";
  const std::string page =
      "<html><p>1</p><script src=\"js/app.js\"></script><script src=\"/abs.js\"></script>\n"
      "<script src=\"http://cdn/x.js\"></script><script src='q.js'></script></html>\n";
  std::ofstream(t.File("shop/index.html")) << page;
  std::ofstream(t.File("shop/js/x.js")) << "x\n";
  std::ofstream(t.File("user.ppt")) << "usertoken";
  std::string held(150 * 1024, 'h');
  uint16_t port = FreePort();
  NodeProcess fake(
      {SourceDir() + "/tests/node/fake_services.js", std::to_string(port), "{}", "held text"});
  ASSERT_TRUE(fake.WaitLine("ready", 20s)) << fake.Output();
  const std::string node = "http://127.0.0.1:" + std::to_string(port);

  std::string up = t.Run({"deploy", "-n", node, "-p", "user.ppt", "uploadapp", "-i", "shop/"});
  EXPECT_NE(up.find("UploadApp  "), std::string::npos) << up;
  EXPECT_NE(up.find(" type= .tar\nupload app ok\r\n\nAuthor\t:"), std::string::npos) << up;
  // GNU tar reads the archive beside the folder: walk order, owners 0, modes kept.
  std::string list = t.Sh("tar -tvf shop.tar");
  auto names = t.Sh("tar -tf shop.tar");
  EXPECT_EQ(names, "shop/\nshop/app.js\nshop/index.html\nshop/js/\nshop/js/x.js\n") << list;
  EXPECT_NE(list.find("-rw-r--r-- 0/0"), std::string::npos) << list;
  EXPECT_EQ(t.Sh("tar -xOf shop.tar shop/index.html"),
            "<html><p>1</p><script name=\"js/app\"></script><script src=\"/abs.js\"></script>\n"
            "<script src=\"http://cdn/x.js\"></script><script src='q.js'></script></html>\n");
  EXPECT_EQ(t.Sh("tar -xOf shop.tar shop/app.js"), "console.log(1)\n");
  // The node got the archive as it lies on disk, in one block here.
  auto call = fake.WaitLine("CALL UploadApp [usid] ", 10s);
  ASSERT_TRUE(call) << fake.Output();
  std::string sum = t.Sh("sha256sum shop.tar | cut -d' ' -f1");
  EXPECT_TRUE(call->ends_with(" .tar " + sum.substr(0, 64))) << *call << " " << sum;

  // The folder named from inside it ("." or "shop/."): the archive still lies beside it and
  // is named after it, never inside what is packed (or watched).
  for (const char* in : {".", "shop/."}) {
    std::string cd = std::string(in) == "." ? "cd shop && ../tavmira" : "./tavmira";
    std::string ppt = std::string(in) == "." ? "../user.ppt" : "user.ppt";
    std::string out = t.Sh(cd + " deploy -n " + node + " -p " + ppt + " uploadapp -i " + in);
    EXPECT_NE(out.find("\nappName= shop\n"), std::string::npos) << in << out;
    EXPECT_EQ(t.Sh("tar -tf shop.tar"),
              "shop/\nshop/app.js\nshop/index.html\nshop/js/\nshop/js/x.js\n")
        << in;
    EXPECT_EQ(t.Sh("ls -a shop"), ".\n..\napp.js\nindex.html\njs\n") << in;
  }

  // Another top name; nothing is made in the working directory.
  t.Run({"deploy", "-n", node, "-p", "user.ppt", "-a", "store", "uploadapp", "-i", "shop"});
  EXPECT_EQ(t.Sh("tar -tf shop.tar | head -2"), "store/\nstore/app.js\n");
  EXPECT_FALSE(fs::exists(t.File("store")));
  // A ready archive goes as it is, with its own type.
  t.Sh("cp shop.tar ready.zip");
  EXPECT_NE(t.Run({"deploy", "-n", node, "-p", "user.ppt", "uploadapp", "-i", "ready.zip"})
                .find("Upload File [ready.zip]\r\n"),
            std::string::npos);
  // (the node holds this content already: it is installed without being sent again)
  fake.ReadUntil("\x01never", 1s);
  auto installs = Lines(fake.Output(), "CALL UploadApp [usid] ");
  ASSERT_EQ(installs.size(), 5u) << fake.Output();
  EXPECT_NE(installs[4].find(" .zip "), std::string::npos) << installs[4];
  EXPECT_TRUE(t.Run({"deploy", "-n", node, "-p", "user.ppt", "uploadapp", "-i", "nosuch"})
                  .ends_with("error:stat nosuch: No such file or directory\n"));

  // One file: held content is not sent again; new content goes in blocks of 64 KiB.
  std::ofstream(t.File("held.txt")) << "held text";
  std::string one =
      t.Run({"deploy", "-n", node, "-p", "user.ppt", "-a", "shop", "uploadfile", "-i", "held.txt"});
  EXPECT_NE(one.find("\nfile exist \n"), std::string::npos) << one;
  EXPECT_EQ(one.find("uploadfile ok"), std::string::npos) << one;
  EXPECT_TRUE(fake.WaitLine("CALL UploadAppfile [usid] shop held.txt ", 10s));
  std::ofstream(t.File("big.bin")) << held;
  std::string big =
      t.Run({"deploy", "-n", node, "-p", "user.ppt", "-a", "shop", "uploadfile", "-i", "big.bin"});
  EXPECT_NE(big.find("\nuploadfile ok\n"), std::string::npos) << big;
  fake.ReadUntil("\x01never", 1s);
  auto blocks = Lines(fake.Output(), "CALL MFSetData ");
  ASSERT_GE(blocks.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(blocks.end() - 3, blocks.end()),
            (std::vector<std::string>{"CALL MFSetData fs1 65536 at 0",
                                      "CALL MFSetData fs1 65536 at 65536",
                                      "CALL MFSetData fs1 22528 at 131072"}));

  // The watch mode: every write of a file in the folder is one whole pass, in order.
  Process watch(t.File("tavmira"), {"deploy", "-n", node, "-p", t.File("user.ppt"), "uploadapp",
                                    "-i", t.File("shop"), "-s"});
  ASSERT_TRUE(watch.WaitLine("sync file", 30s)) << watch.Output();
  auto save = [&](const char* text) {
    int fd = ::open(t.File("shop/app.js").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text, std::strlen(text)), ssize_t(std::strlen(text)));
    ::close(fd);
  };
  save("console.log(2)\n");
  ASSERT_TRUE(watch.WaitLine("modified file: " + t.File("shop/app.js"), 30s)) << watch.Output();
  auto firstEnd = std::chrono::steady_clock::now() + 30s;
  while (Lines(watch.Output(), "upload app ok").size() < 2 &&
         std::chrono::steady_clock::now() < firstEnd)
    watch.ReadUntil("\x01never", 200ms);
  save("console.log(3)\n");
  auto end = std::chrono::steady_clock::now() + 30s;
  while (Lines(watch.Output(), "upload app ok").size() < 3 &&
         std::chrono::steady_clock::now() < end)
    watch.ReadUntil("\x01never", 200ms);
  EXPECT_EQ(Lines(watch.Output(), "modified file: ").size(), 2u) << watch.Output();
  EXPECT_EQ(Lines(watch.Output(), "upload app ok").size(), 3u) << watch.Output();
  EXPECT_EQ(t.Sh("tar -xOf shop.tar shop/app.js"), "console.log(3)\n");
  // A stop signal ends the watch: a pass under way finishes first, its archive whole.
  save("console.log(4)\n");
  auto seen = std::chrono::steady_clock::now() + 30s;
  while (Lines(watch.Output(), "modified file: ").size() < 3 &&
         std::chrono::steady_clock::now() < seen)
    watch.ReadUntil("\x01never", 20ms);
  ASSERT_EQ(Lines(watch.Output(), "modified file: ").size(), 3u) << watch.Output();
  ::kill(watch.Pid(), SIGTERM);
  EXPECT_EQ(watch.Wait(20s), 0) << watch.Output();
  EXPECT_TRUE(watch.Output().ends_with("sync file stopped\n")) << watch.Output();
  EXPECT_EQ(t.Sh("tar -xOf shop.tar shop/app.js"), "console.log(4)\n");
  // Ctrl+C and the other stop signals end an idle watch at once.
  for (int sig : {SIGINT, SIGHUP, SIGQUIT}) {
    Process w(t.File("tavmira"), {"deploy", "-n", node, "-p", t.File("user.ppt"), "uploadapp", "-i",
                                  t.File("shop"), "-s"});
    ASSERT_TRUE(w.WaitLine("sync file", 30s)) << w.Output();
    auto start = std::chrono::steady_clock::now();
    ::kill(w.Pid(), sig);
    EXPECT_EQ(w.Wait(10s), 0) << sig << w.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << sig;
  }
  fake.Stop(2s);
}

// A link in the folder is packed as the file it names only when that file lies in the folder:
// a link leading out of it (a cloned template can hold one) ends the pass before anything is
// read through it, and nothing is uploaded.
TEST(Deploy, LinksLeadingOutOfTheFolderAreNotPacked) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  ToolDir t;
  fs::create_directories(t.File("app/js"));
  std::ofstream(t.File("app/index.html")) << "<p>page</p>\n";
  std::ofstream(t.File("secret.txt")) << "the user's secret\n";
  fs::create_symlink("index.html", t.File("app/inner.html"));
  fs::create_symlink("../index.html", t.File("app/js/up.html"));
  std::ofstream(t.File("user.ppt")) << "usertoken";
  uint16_t port = FreePort();
  NodeProcess fake({SourceDir() + "/tests/node/fake_services.js", std::to_string(port), "{}", ""});
  ASSERT_TRUE(fake.WaitLine("ready", 20s)) << fake.Output();
  const std::vector<std::string> upload = {
      "deploy", "-n", "http://127.0.0.1:" + std::to_string(port), "-p", "user.ppt", "uploadapp",
      "-i",     "app"};
  auto installs = [&] {
    fake.ReadUntil("\x01never", 500ms);
    return Lines(fake.Output(), "CALL UploadApp [usid] ").size();
  };

  // Links within the folder, one of them from a sub-folder back up to it.
  EXPECT_NE(t.Run(upload).find("upload app ok"), std::string::npos);
  EXPECT_EQ(t.Sh("tar -tf app.tar"),
            "app/\napp/index.html\napp/inner.html\napp/js/\napp/js/up.html\n");
  EXPECT_EQ(t.Sh("tar -xOf app.tar app/js/up.html"), "<p>page</p>\n");
  ASSERT_EQ(installs(), 1u);

  const std::string targets[] = {"../secret.txt", t.File("secret.txt"), "js/../../secret.txt",
                                 "/etc/passwd"};
  for (const auto& target : targets) {
    fs::create_symlink(target, t.File("app/leak.txt"));
    std::string out = t.Run(upload);
    EXPECT_NE(out.find("\napp/leak.txt: the link leads out of the folder\n"), std::string::npos)
        << target << out;
    EXPECT_EQ(out.find("upload app ok"), std::string::npos) << target << out;
    EXPECT_EQ(t.Sh("tar -xOf app.tar app/leak.txt 2>/dev/null"), "") << target;
    fs::remove(t.File("app/leak.txt"));
  }
  EXPECT_EQ(installs(), 1u) << fake.Output();
  fake.Stop(2s);
}

// The tools against the real node, in its directory, as its owner: the owner asks the node
// for the "mimei" service (granted by the node's own "RequestService" application), uploads
// a folder, names a version, serves the app under a domain and uninstalls it; a restart reads
// the service folder again.
TEST(DeployNode, UploadsToTheRunningNodeAndServesByDomain) {
  if (FindTool("tar").empty() || FindTool("curl").empty()) GTEST_SKIP() << "tar or curl missing";
  ToolNode n([](ToolDir& t) {
    fs::create_directories(t.File("service/RequestService"));
    std::ofstream(t.File("service/RequestService/mimei.lua")) << "return true";
    // An application of two files of one name is refused alone; the node starts.
    fs::create_directories(t.File("service/clash"));
    std::ofstream(t.File("service/clash/a.txt")) << "1";
    std::ofstream(t.File("service/clash/a.json")) << "2";
  });
  ASSERT_TRUE(n.Running()) << n.p->Output();
  EXPECT_NE(n.p->Output().find("service folder service/clash: application refused: the files "
                               "a.json and a.txt have the same name a"),
            std::string::npos)
      << n.p->Output();
  const ToolDir& t = n.t;
  auto curl = [](const std::string& args) {
    return RunCommand("curl -s -i --max-time 20 " + args + " 2>&1").output;
  };
  auto body = [](const std::string& reply) {
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? reply : reply.substr(at + 4);
  };

  // Without the service nothing can be staged.
  fs::create_directories(t.File("shop"));
  std::ofstream(t.File("shop/app.js")) << "document.title = 'shop';";
  std::ofstream(t.File("shop/index.html")) << "<p>shop</p><script src=\"app.js\"></script>";
  auto before = t.Sh("ls");  // (the node makes its staging folder "temp" at the first upload)
  std::string refused = t.Run({"deploy", "uploadapp", "-i", "shop"});
  EXPECT_TRUE(refused.ends_with("uploadfile err=1101:Permission denied; needs the service mimei\n"))
      << refused;

  std::string req = t.Run({"tssl", "reqservice", "-m", "RequestService=mimei"});
  EXPECT_NE(req.find("RequestService...\n申请服务成功 map[mimei:map["), std::string::npos) << req;

  std::string up = t.Run({"deploy", "uploadapp", "-i", "shop"});
  EXPECT_NE(up.find(" type= .tar\nupload app ok\r\n\nAuthor\t:"), std::string::npos) << up;
  EXPECT_EQ(t.Sh("tar -tf shop.tar"), "shop/\nshop/app.js\nshop/index.html\n");
  EXPECT_EQ(t.Sh("tar -xOf shop.tar shop/index.html"), "<p>shop</p><script name=\"app\"></script>");
  // Only the archive is new in the working directory.
  std::string now = t.Sh("ls");
  ASSERT_NE(now.find("shop.tar\n"), std::string::npos) << now;
  now.erase(now.find("shop.tar\n"), 9);
  if (before.find("temp\n") == std::string::npos && now.find("temp\n") != std::string::npos)
    now.erase(now.find("temp\n"), 5);
  EXPECT_EQ(now, before);
  size_t at = up.find("\nurl\t:");
  ASSERT_NE(at, std::string::npos) << up;
  std::string url = up.substr(at + 6, up.find('\n', at + 1) - at - 6);
  EXPECT_TRUE(url.starts_with(n.Url("/entry?author="))) << url;
  const std::string page = "<p>shop</p><script name=\"app\">\ndocument.title = 'shop';\n</script>";
  EXPECT_EQ(body(curl("'" + url + "'")), page);

  // Versions: a backup is "last", a release names one; showapp reads them back.
  std::string backup = t.Run({"deploy", "backup", "-a", "shop"});
  EXPECT_NE(backup.find("Backup ok \nShowApp [shop] begin\r\n"), std::string::npos) << backup;
  std::string ver = t.Run({"deploy", "version", "-a", "shop", "-r", "1"});
  EXPECT_NE(ver.find("Version Release [1]\r\nCurrent Release :["), std::string::npos) << ver;
  EXPECT_NE(ver.find("Version ok \nShowApp [shop] begin\r\n"), std::string::npos) << ver;
  std::string show = t.Run({"deploy", "showapp", "-a", "shop", "-v", "last"});
  EXPECT_NE(show.find("\nAppName\t:shop\n"), std::string::npos) << show;
  EXPECT_NE(show.find("\nRelease\t:1\n"), std::string::npos) << show;
  EXPECT_NE(show.find("Entry:\n[index]:["), std::string::npos) << show;
  EXPECT_NE(show.find("Name2ID:\n[app.js]:["), std::string::npos) << show;
  EXPECT_TRUE(show.ends_with("show package info end\nShow ok \n")) << show;
  // All apps: the node sends the list of records as a typed slice.
  std::string all = t.Run({"deploy", "showapp"});
  EXPECT_NE(all.find("Show all app\n==================1==================\r\nAuthor\t:"),
            std::string::npos)
      << all;
  EXPECT_TRUE(all.ends_with(",]\n=====================================\n")) << all;

  // A domain of the owner's app answers "/" by its Host header.
  std::string dom =
      t.Run({"deploy", "setdomain", "-a", "shop", "-d", "shop.local", "-m", "a=1=2,b"});
  EXPECT_NE(dom.find("SetDomain  3\nmap[a:1 app:shop ver:last]\nset domain ok\n"),
            std::string::npos)
      << dom;
  std::string byHost = curl("-H 'Host: shop.local' " + Quoted(n.Url("/")));
  EXPECT_EQ(body(byHost), page) << byHost;
  EXPECT_NE(byHost.find("Access-Control-Allow-Origin: *"), std::string::npos) << byHost;

  // One file: content the node holds is not sent again; new content is staged and added.
  std::string held = t.Run({"deploy", "-a", "shop", "uploadfile", "-i", "shop/app.js"});
  EXPECT_NE(held.find("\nfile exist \n"), std::string::npos) << held;
  std::ofstream(t.File("extra.css")) << "p{color:red}";
  std::string extra = t.Run({"deploy", "-a", "shop", "uploadfile", "-i", "extra.css"});
  EXPECT_NE(extra.find("\nuploadfile ok\n"), std::string::npos) << extra;
  EXPECT_NE(extra.find("ShowApp [shop] begin\r\n"), std::string::npos) << extra;
  show = t.Run({"deploy", "showapp", "-a", "shop", "-v", "cur"});
  EXPECT_NE(show.find("[extra.css]:["), std::string::npos) << show;

  // Every version and the current package go: the page is no more.
  std::string un = t.Run({"deploy", "uninstall", "-a", "shop"});
  EXPECT_NE(un.find("Uninstall ok \nShowApp [shop] begin\r\n"), std::string::npos) << un;
  std::string after = curl("'" + url + "'");
  EXPECT_NE(after.find("Type: error"), std::string::npos) << after;

  // The service folder is read at start and at each restart, and the log says what it grants.
  const std::string granted = "service folder service/RequestService grants the services ";
  EXPECT_NE(n.p->Output().find(granted + "[mimei]"), std::string::npos) << n.p->Output();
  std::ofstream(t.File("service/RequestService/dns.lua")) << "return true";
  ASSERT_EQ(::kill(n.p->Pid(), SIGHUP), 0);
  std::string out = n.p->ReadUntil(granted + "[dns mimei]", 30s);
  EXPECT_NE(out.find(granted + "[dns mimei]"), std::string::npos) << out;
}

// A load of "/getvar" calls from a shell loop while a profile is taken.
struct Load {
  std::unique_ptr<Process> p;
  explicit Load(const std::string& url) {
    p = std::make_unique<Process>(
        "/bin/sh", std::vector<std::string>{
                       "-c", "while :; do curl -s -o /dev/null '" + url + "' || exit 0; done"});
  }
  ~Load() { p->Kill(); }
};

TEST(TsslNode, ProfilingRoutesForThisMachineOnly) {
  ToolNode n;
  ASSERT_TRUE(n.Running()) << n.p->Output();
  auto curl = [&](const std::string& args) {
    return RunCommand("curl -s -m 90 " + args + " 2>&1").output;
  };
  EXPECT_NE(curl(n.Url("/debug/pprof/")).find("<title>/debug/pprof/</title>"), std::string::npos);
  EXPECT_EQ(curl(n.Url("/debug/pprof/cmdline")), n.t.File("tavmira"));
  EXPECT_EQ(curl(n.Url("/debug/pprof/symbol")), "num_symbols: 1\n");
  EXPECT_EQ(curl("-w ' %{http_code}' " + n.Url("/debug/pprof/nosuch")), "Unknown profile\n 404");
  EXPECT_EQ(
      curl("-w '%{http_code}' -o /dev/null '" + n.Url("/debug/pprof/profile?seconds=61") + "'"),
      "400");
  Load load(n.Url("/getvar?name=ver"));
  // One profile at a time: a second one while the first runs is refused.
  std::string sym;
  std::thread first([&] {
    sym = curl("-o " + n.t.File("cpu.prof") + " -w '%{http_code}' '" +
               n.Url("/debug/pprof/profile?seconds=3") + "'");
  });
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(curl("-w ' %{http_code}' '" + n.Url("/debug/pprof/profile?seconds=1") + "'"),
            "Could not enable CPU profiling: cpu profiling already in use\n 500");
  first.join();
  EXPECT_EQ(sym, "200");

  // google-pprof names the addresses through the node's own symbol route (naming them from
  // the local binary works too, but reading the sanitizer build's symbols takes a minute).
  if (!FindTool("google-pprof").empty()) {
    std::string text =
        n.t.Sh("HOME=" + Quoted(n.t.dir.Path()) + " google-pprof --text --seconds=5 " +
               Quoted(n.Url("/debug/pprof/profile")) + " 2>&1");
    EXPECT_NE(text.find("Total: "), std::string::npos) << text;
    EXPECT_NE(text.find("tavmira::"), std::string::npos) << text;
  }
  if (!FindTool("go").empty()) {
    std::string text =
        n.t.Sh("HOME=" + Quoted(n.t.dir.Path()) + " PPROF_TMPDIR=" + Quoted(n.t.dir.Path()) +
               " go tool pprof -symbolize=remote -text " +
               Quoted(n.Url("/debug/pprof/profile?seconds=3")) + " 2>&1");
    EXPECT_NE(text.find("Type: cpu"), std::string::npos) << text;
    EXPECT_NE(text.find("tavmira::"), std::string::npos) << text;
  }
  // The profile file itself: gperftools' header words (0, 3, 0, period, 0).
  std::string prof = ReadFile(n.t.File("cpu.prof"));
  ASSERT_GE(prof.size(), 40u);
  EXPECT_EQ(prof.substr(0, 8), std::string(8, '\0'));
}

}  // namespace
}  // namespace tavmira::tests

// The "tssl" tree and its commands on local files: keys, self-signed and issued
// certificates, showing them, signing tokens and checking a token against a certificate.
// Files holding a private key, and tokens, are written for their owner only.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>

#include "cryp/cmd/cmd.h"
#include "cryp/cmd/commands.h"
#include "cryp/cmd/flags.h"
#include "pub/format.h"
#include "pub/store.h"

namespace tavmira::cryp::cmd {

namespace {

constexpr mode_t kPrivateFile = 0600;

void PrintError(const Error& e) { Println({"Error:", e.String()}); }

// The key of -k, or a new one; none (after printing why) when neither can be had.
std::optional<SignKey> GetKey(const std::string& keyFile) {
  // No key file means a fresh sodium key. Callers that print only a certificate or token never
  // show this key separately.
  if (keyFile.empty()) {
    auto k = NewSignKey("sodium");
    if (!k) {
      PrintError(k.error());
      return std::nullopt;
    }
    return *k;
  }
  auto [kp, err] = ReadKeyPairFromFile(keyFile);
  if (err) {
    PrintError(err);
    return std::nullopt;
  }
  // ReadKeyPairFromFile returns a null pair without an error when the file records "null", so the
  // error check above does not cover this case.
  if (!kp) {
    PrintError(pub::Errorf("key file [%s] holds no key", keyFile));
    return std::nullopt;
  }
  return SignKey(kp);
}

// A certificate read from a file may carry its private key, which signPPTByCert relies on; hence
// the owner-only mode here too.
Status WriteCertFile(const std::string& path, const Cert& c) {
  return pub::WriteFileAtomic(path, c.JsonObject() + "\n", kPrivateFile);
}

void GenKey(TsslFlags& f) {
  auto k = NewSignKey("sodium");
  if (!k) return PrintError(k.error());
  // The printed form and the file form differ: String() gives base64url text of the binary stream,
  // while KeyPair2File writes JSON. ReadKeyPairFromFile reads only the JSON one.
  if (f.outfile.empty()) return Println({k->String()});
  if (auto st = KeyPair2File(f.outfile, k->Pair().get()); !st) return PrintError(st.error());
  Out(pub::Sprintf("create key to file [%s] ok!\n", f.outfile));
}

void Ca(TsslFlags& f) {
  auto key = GetKey(f.caKeyFile);
  if (!key) return;
  // ParseMessage also echoes each item, so the fields appear on the output before the certificate
  // does.
  InfoMap info = ParseMessage(f.caMessage);
  auto [ca, err] = CreateSignCert(*key, info, nullptr);
  if (err) return PrintError(err);
  if (f.outfile.empty()) return Out("cert=[" + ca.String() + "]");
  if (auto st = WriteCertFile(f.outfile, ca); !st) return Println({st.error().String()});
  Out(pub::Sprintf("create ca to file [%s] ok!\n", f.outfile));
}

void GenCert(TsslFlags& f) {
  Println({"GenCert"});
  Println({"Read ca"});
  // An issued certificate needs an issuer, so -c is checked before any key is read or made.
  if (f.caFile.empty()) return Println({"Error: caFile is empty!"});
  auto [ca, err] = ReadCertFromFile(f.caFile);
  if (err) return PrintError(err);
  Println({"Read cert key"});
  // This is the key of the new certificate, from -k or freshly made; the issuer's key comes with
  // the certificate in ca, which does the signing below.
  auto key = GetKey(f.certKeyFile);
  if (!key) return;
  Out(pub::Sprintf("Read message [%s]\n", f.certMessage));
  InfoMap info = ParseMessage(f.certMessage);
  auto [c, serr] = ca.SignCertByKeyAndInfo(*key, info);
  // An unsigned certificate is worth nothing to anyone: none is written or printed.
  if (serr) return PrintError(serr);
  if (f.outfile.empty()) return Println({c.String()});
  if (auto st = WriteCertFile(f.outfile, c); !st) return Println({st.error().String()});
  Out(pub::Sprintf("Sign Cert to file [%s] ok!\n", f.outfile));
}

void ShowKey(const std::string& name) {
  Println({"Read Key File ", name});
  auto [kp, err] = ReadKeyPairFromFile(name);
  if (err) return PrintError(err);
  // A file that records "null" gives a null pair here. SignKey accepts it: the id prints empty and
  // String() encodes just the word null.
  SignKey k(kp);
  Println({"id=", k.GetKeyID()});
  Println({k.String()});
}

void ShowCert(const std::string& name) {
  Out(pub::Sprintf("Read Cert File %s\n", name));
  auto [c, err] = ReadCertFromFile(name);
  if (err) return PrintError(err);
  Println({"id=", c.GetCertID()});
  Println({c.String()});
}

void Show(TsslFlags& f) {
  Println({"show "});
  if (f.infile.empty()) return Println({"Error: input file is empty!"});
  if (f.objectType == "key") return ShowKey(f.infile);
  if (f.objectType == "cert") return ShowCert(f.infile);
  if (f.objectType == "ca") return;
  Println({"Error type:", f.objectType});
}

// Returns its failures instead of printing them, so SignPPT has one place that reports errors,
// whether they come from reading the certificate or from signPPTByCert.
Result<std::string> signPPT(const std::string& certFile, int64_t hours,
                            const std::string& message) {
  Println({"SignPPT"});
  if (certFile.empty()) return pub::FailText("Error: certFile is empty!");
  Println({"Read Cert", certFile});
  auto [c, err] = ReadCertFromFile(certFile);
  if (err) return pub::Fail(err);
  return signPPTByCert(c, hours, message);
}

void SignPPT(TsslFlags& f) {
  auto t = signPPT(f.signCertFile, f.validity, f.pptMessage);
  // The error text is printed as it stands, without PrintError's prefix, because the text for an
  // empty certFile already starts with "Error:".
  if (!t) return Println({t.error().String()});
  if (f.outfile.empty()) return Println({*t});
  // The token is written without a trailing newline, unlike certificates, so the file holds
  // exactly the text that ppt.String() gave.
  if (auto st = pub::WriteFileAtomic(f.outfile, *t, kPrivateFile); !st)
    return Println({st.error().String()});
  Out(pub::Sprintf("Sign ppt to file [%s] ok!\n", f.outfile));
}

void VerifyCert(TsslFlags& f) {
  Println({"VerifyCert"});
  if (f.verifyCertFile.empty()) return Println({"Error: certFile is empty!"});
  Println({"Read Cert", f.verifyCertFile});
  auto [c, err] = ReadCertFromFile(f.verifyCertFile);
  if (err) return PrintError(err);
  Println({c.PublicForm().String()});
  // The token is checked against a pool that holds this one certificate, filed under its own id. A
  // lookup in the pool for another id returns null.
  CertPool pool;
  pool.Init();
  Println({"setcert id=", c.GetCertID()});
  pool.SetCert(c.GetCertID(), std::make_shared<const Cert>(c));
  // Checked only after the certificate has been read and shown, so a run without -i still prints
  // the certificate's public form and id.
  if (f.infile.empty()) return Println({"Error: PPT File is empty!"});
  auto text = ReadSmallFile(f.infile);
  if (!text) return PrintError(text.error());
  Println({"Read PPT", *text});
  auto [ppt, perr] = ReadPPTWithCheckCA(*text, &pool);
  if (perr) return PrintError(perr);
  Println({ppt.String()});
  // Expiry is a separate question from the check above: it changes the printed word and is not
  // reported as an error.
  Println({ppt.IsExpired() ? "ppt is Expired" : "ppt is valid"});
}

}  // namespace

Result<std::string> signPPTByCert(const Cert& cert, int64_t hours, const std::string& message) {
  // Refused before anything is printed or parsed: a certificate in its public form cannot sign.
  if (!cert.HasPrivateKey()) return pub::FailText("Cert has not PrivateKey!");
  std::string id = cert.GetCertID();
  Println({"true", "pri key id =", id});
  Println({id});
  Println({cert.PublicForm().String()});
  InfoMap info = ParseMessage(message);
  Println({FormatMap(info)});
  Println({"Validity Period", std::to_string(hours), "hour"});
  // A period is counted in nanoseconds: longer ones (about 292 years) would wrap around into
  // a token that ended long ago, so they get the longest one instead.
  constexpr int64_t kMaxHours =
      std::chrono::duration_cast<std::chrono::hours>(std::chrono::nanoseconds::max()).count();
  // The bound is 2562047 hours, so 3000000 becomes 2562047 while 24 passes unchanged. Negative
  // periods are bounded the same way at -2562047, since they could wrap as well.
  auto [ppt, err] =
      cert.SignPPT(info, std::chrono::hours(std::clamp(hours, -kMaxHours, kMaxHours)));
  if (err) return pub::Fail(err);
  return ppt.String();
}

// Long names with a blank are registered with "_" in its place: the command line rewrites
// "--Validity Period=2" before parsing.
void AddTsslTree(CLI::App& root) {
  // One flags object backs the options of the whole tree. CLI11 binds options to these fields by
  // reference, so the object has to stay alive until parsing and the chosen command are done.
  auto f = std::make_shared<TsslFlags>();
  auto* tssl = root.add_subcommand("tssl", "tssl is a PKI toolkit for Tavmira OS");
  tssl->footer("tssl is a PKI toolkit for Tavmira OS.");
  tssl->add_flag("-v,--verbose", f->verbose, "detailed output");
  tssl->add_option("-o,--outfile", f->outfile, "Output file");
  tssl->add_option("-i,--infile", f->infile, "Input file");
  tssl->add_flag("-b,--useSystemDb", f->useSystemDb, "set to use system db");
  // Called by CLI11 once parsing is through; get_subcommands() then lists the subcommands the user
  // named, so a bare "tssl" prints the help.
  tssl->callback([tssl] {
    if (tssl->get_subcommands().empty()) Out(tssl->help());
  });

  // The first string of each row is also what the option chain below compares with, so renaming a
  // command here without changing its branch leaves it without its own options. genkey and shell
  // have no branch because they take none.
  static const Command<TsslFlags> kCommands[] = {
      {"genca", "Create ca", "Create ca.",
       "tssl genca -k tavmira.key -m \"name=tavmira\" -o tavmira.ca", Ca},
      {"gencert", "Create  a Cert", "Create a Cert.",
       "tssl gencert -k certkey.key -c tavmira.ca -m \"name=weixin\" -o weixin.cert", GenCert},
      {"genkey", "Create a key", "Create a key.", "tssl genkey -o out.key", GenKey},
      {"reqservice", "requestservice from a node", "requestservice from a node.", "tssl reqservice",
       RequestService},
      {"runscript", "run a script", "run a script", "tssl runscript", RunScript},
      {"shell", "shell", "shell", "tssl shell", Shell},
      {"show", "show object info", "show object info.", "tssl show -t cert -i weixin.cert", Show},
      {"signppt", "Sign a PPT", "Sign a PPT.",
       "tssl signppt -c weixin.cert -m \"type=weixin,id=123456,\" -o weixinlogin.ppt", SignPPT},
      {"verifyppt", "Verify a PPT", "Verify a PPT.",
       "tssl verifyppt -c weixin.cert -i weixinlogin.ppt", VerifyCert},
  };
  // The same letter binds to different fields in different commands: -m fills caMessage,
  // certMessage, pptMessage or reqMessage, and -p is a period for signppt but a token file for
  // runscript. Separate fields let each command keep its own default.
  AddCommands<TsslFlags>(*tssl, f, kCommands, [&f](std::string_view w, CLI::App* sub) {
    if (w == "genca") {
      sub->add_option("-k,--keyFile", f->caKeyFile, "Key file");
      // capture_default_str() records the field's value at this moment for the help text, so
      // defaults must already be in the flags object when the option is added.
      sub->add_option("-m,--Ca_Message", f->caMessage, "Ca Message")->capture_default_str();
    } else if (w == "gencert") {
      sub->add_option("-k,--keyFile", f->certKeyFile, "Key file");
      sub->add_option("-m,--Cert_Message", f->certMessage, "Cert Message")->capture_default_str();
      sub->add_option("-c,--CAFile", f->caFile, "CA file");
    } else if (w == "show") {
      sub->add_option("-t,--Object_Type", f->objectType, "Object Type, cert key or ca");
    } else if (w == "signppt") {
      // Counted in whole hours; signPPTByCert bounds the value before it becomes a duration.
      sub->add_option("-p,--Validity_Period", f->validity, "Validity Period, hour")
          ->capture_default_str();
      sub->add_option("-m,--PPT_Message", f->pptMessage, "PPT Message")->capture_default_str();
      sub->add_option("-c,--CertFile", f->signCertFile, "Cert File");
    } else if (w == "verifyppt") {
      sub->add_option("-c,--CertFile", f->verifyCertFile, "Cert File");
    } else if (w == "reqservice") {
      sub->add_option("-n,--node_url", f->reqNodeUrl, "node url");
      sub->add_option("-c,--CertFile", f->reqCertFile, "Cert File");
      sub->add_option("-m,--PPT_Message", f->reqMessage, "PPT Message");
    } else if (w == "runscript") {
      sub->add_option("-p,--ppt", f->runPpt, "ppt file");
      sub->add_option("-s,--script", f->runScript, "script");
      sub->add_option("-n,--node_url", f->runNodeUrl, "node url");
      sub->add_option("-r,--request", f->runRequest, "request");
    }
  });
}

}  // namespace tavmira::cryp::cmd

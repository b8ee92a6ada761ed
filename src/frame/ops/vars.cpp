// Decoding of SystemVars.json with the rules of Go's JSON decoder, the port setting and the
// masked form of the configuration for printing.
#include "frame/ops/vars.h"

#include <charconv>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pub/format.h"
#include "pub/stdout.h"

namespace tavmira::frame {

namespace {

using Json = nlohmann::ordered_json;

// Its constructor does the registering, so that a function-local static of this type runs it a
// single time.
struct LoadOnce {
  LoadOnce() { pub::RegisterBaseErrorID("frame", kFrameErrBase); }
};

// The JSON kind as Go's error messages name it. The library's signed, unsigned and floating types
// all fall to the default and read "number".
std::string_view KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Builds the message Go's decoder would give. A fraction is quoted with its value: 1.5 for the
// port gives "json: cannot unmarshal number 1.5 into Go struct field SystemVars.ServicePort of
// type int", while a string is named by kind alone.
Error TypeError(const Json& j, std::string_view field, std::string_view goType) {
  std::string what(KindName(j));
  if (j.is_number_float()) what += " " + j.dump();
  return Error::New(pub::Sprintf("json: cannot unmarshal %s into Go struct field %s of type %s",
                                 what, field, goType));
}

// Folds ASCII letters only; every other byte must match exactly. "password" equals "PassWord".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A null is accepted and leaves out as it was, so a default or an earlier value survives. Int and
// Bool do the same, whereas ReadTexts and TextMap empty their target on null.
Status Text(const Json& j, std::string& out, std::string_view field) {
  if (j.is_null()) return {};
  if (!j.is_string()) return pub::Fail(TypeError(j, field, "string"));
  out = j.get<std::string>();
  return {};
}

Status Int(const Json& j, int64_t& out, std::string_view field) {
  if (j.is_null()) return {};
  // The test is on how the number is written: 1.0 and 1e3 parse as floating values and are refused
  // although they are whole.
  if (!j.is_number_integer()) return pub::Fail(TypeError(j, field, "int"));
  // The library keeps non-negative integers as unsigned 64-bit values. 9223372036854775808 is one
  // above INT64_MAX and would turn negative in the conversion below, so it is refused first.
  if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(INT64_MAX))
    return pub::Fail(TypeError(j, field, "int"));
  out = j.get<int64_t>();
  return {};
}

Status Bool(const Json& j, bool& out, std::string_view field) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return pub::Fail(TypeError(j, field, "bool"));
  out = j.get<bool>();
  return {};
}

// The list is collected in v and moved over at the end, so a wrong element leaves the old list
// intact.
Status ReadTexts(const Json& j, std::vector<std::string>& out, std::string_view field) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return pub::Fail(TypeError(j, field, "[]string"));
  std::vector<std::string> v;
  for (const auto& e : j) {
    if (!e.is_string()) return pub::Fail(TypeError(e, field, "string"));
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
  return {};
}

Status TextMap(const Json& j, std::map<std::string, std::string>& out, std::string_view field) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_object()) return pub::Fail(TypeError(j, field, "map[string]string"));
  // A later pass decodes the same text again: start from the file's entries only.
  std::map<std::string, std::string> m;
  for (const auto& [k, e] : j.items()) {
    if (!e.is_string()) return pub::Fail(TypeError(e, field, "string"));
    m[k] = e.get<std::string>();
  }
  out = std::move(m);
  return {};
}

using FieldSetter = std::function<Status(const Json&)>;

// Applies the members of an object to the named fields, as Go matches names.
Status Members(const Json& obj, const std::vector<std::pair<std::string_view, FieldSetter>>& fs) {
  // Members are applied in the order of the text, which ordered_json keeps. If both "ServicePort"
  // and "serviceport" occur, each sets the same field and the later one wins.
  for (const auto& [key, val] : obj.items()) {
    const FieldSetter* hit = nullptr;
    for (const auto& [name, set] : fs)
      if (name == key) hit = &set;
    // Ignoring case is the second choice: an exact name always takes precedence, and among folded
    // matches the first in the table is used.
    if (!hit)
      for (const auto& [name, set] : fs)
        if (EqualFold(name, key)) {
          hit = &set;
          break;
        }
    // Unknown keys are skipped without an error.
    if (!hit) continue;
    // The first error stops the loop, but fields set by earlier members keep their new values;
    // nothing is rolled back.
    if (auto st = (*hit)(val); !st) return st;
  }
  return {};
}

}  // namespace

// Both statics are set up on the first call, in this order, so the error id base is registered
// before the logger is fetched. The logger stays the same one for later calls.
log::Logger& Log() {
  static LoadOnce once;
  static auto l = log::GetPackageLogger("[frame]");
  return *l;
}

// Parses the text and hands its members to a table of field setters. A field is written only when
// its key occurs, so absent keys keep what the object held before. A new setting needs its own
// entry in the table, or its key is silently ignored.
Status SystemVars::Decode(std::string_view text) {
  Json j;
  try {
    // Reading from a stream stops after one value, where Json::parse over the whole text would
    // refuse anything that follows it. Empty text still throws and comes back as an error.
    std::istringstream in{std::string(text)};
    in >> j;  // the first value only; what follows it is not read
  } catch (const std::exception& e) {
    return pub::FailText(e.what());
  }
  // A bare null is a success that changes nothing.
  if (j.is_null()) return {};
  if (!j.is_object())
    return pub::FailText(pub::Sprintf("json: cannot unmarshal %s into Go value of type %s",
                                      std::string(KindName(j)), "frame.SystemVars"));
  // Gives the path shown in errors, such as "SystemVars.LAN". The setters receive it as a view of
  // a temporary string, which lives until their call ends.
  auto f = [](std::string_view n) { return "SystemVars." + std::string(n); };
  return Members(
      j,
      {
          {"FixedAddr", [&](const Json& v) { return Text(v, FixedAddr, f("FixedAddr")); }},
          {"ServicePort", [&](const Json& v) { return Int(v, ServicePort, f("ServicePort")); }},
          {"LogAdapter", [&](const Json& v) { return Text(v, LogAdapter, f("LogAdapter")); }},
          {"LogConfig", [&](const Json& v) { return Text(v, LogConfig, f("LogConfig")); }},
          {"ES",
           [&](const Json& v) -> Status {
             // The mail settings go through Members again, so the same matching rules hold one
             // level down: an object naming only SmtpPort leaves the other mail fields alone, and
             // null leaves them all.
             if (v.is_null()) return {};
             if (!v.is_object()) return pub::Fail(TypeError(v, f("ES"), "frame.EmailSetting"));
             auto g = [](std::string_view n) { return "SystemVars.ES." + std::string(n); };
             return Members(
                 v, {
                        {"SmtpHost",
                         [&](const Json& x) { return Text(x, ES.SmtpHost, g("SmtpHost")); }},
                        {"SmtpPort",
                         [&](const Json& x) { return Int(x, ES.SmtpPort, g("SmtpPort")); }},
                        {"ImapHost",
                         [&](const Json& x) { return Text(x, ES.ImapHost, g("ImapHost")); }},
                        {"ImapPort",
                         [&](const Json& x) { return Int(x, ES.ImapPort, g("ImapPort")); }},
                        {"UserName",
                         [&](const Json& x) { return Text(x, ES.UserName, g("UserName")); }},
                        {"PassWord",
                         [&](const Json& x) { return Text(x, ES.PassWord, g("PassWord")); }},
                    });
           }},
          {"UrlSetIP", [&](const Json& v) { return Text(v, UrlSetIP, f("UrlSetIP")); }},
          {"Tunnel", [&](const Json& v) { return Bool(v, Tunnel, f("Tunnel")); }},
          {"TavmiraID", [&](const Json& v) { return Text(v, TavmiraID, f("TavmiraID")); }},
          {"ConfigVar", [&](const Json& v) { return TextMap(v, ConfigVar, f("ConfigVar")); }},
          {"NoStart", [&](const Json& v) { return ReadTexts(v, NoStart, f("NoStart")); }},
          {"ProxyAllow", [&](const Json& v) { return ReadTexts(v, ProxyAllow, f("ProxyAllow")); }},
          {"LAN", [&](const Json& v) { return Text(v, LAN, f("LAN")); }},
          {"Gateway", [&](const Json& v) { return ReadTexts(v, Gateway, f("Gateway")); }},
          {"WebDavRoot", [&](const Json& v) { return Text(v, WebDavRoot, f("WebDavRoot")); }},
          {"TestMac", [&](const Json& v) { return Text(v, TestMac, f("TestMac")); }},
          {"TestMac2", [&](const Json& v) { return Text(v, TestMac2, f("TestMac2")); }},
          {"ListenHost", [&](const Json& v) { return Text(v, ListenHost, f("ListenHost")); }},
          {"RenderOutputLimit",
           [&](const Json& v) { return Int(v, RenderOutputLimit, f("RenderOutputLimit")); }},
          {"HttpMaxConnections",
           [&](const Json& v) { return Int(v, HttpMaxConnections, f("HttpMaxConnections")); }},
          {"HttpMaxConnectionsPerPeer",
           [&](const Json& v) {
             return Int(v, HttpMaxConnectionsPerPeer, f("HttpMaxConnectionsPerPeer"));
           }},
          {"HttpHeadTimeout",
           [&](const Json& v) { return Int(v, HttpHeadTimeout, f("HttpHeadTimeout")); }},
          {"HttpIdleTimeout",
           [&](const Json& v) { return Int(v, HttpIdleTimeout, f("HttpIdleTimeout")); }},
          {"HttpMinBodyRate",
           [&](const Json& v) { return Int(v, HttpMinBodyRate, f("HttpMinBodyRate")); }},
          {"HttpMaxHeadBytes",
           [&](const Json& v) { return Int(v, HttpMaxHeadBytes, f("HttpMaxHeadBytes")); }},
          {"HttpWorkers", [&](const Json& v) { return Int(v, HttpWorkers, f("HttpWorkers")); }},
      });
}

// The name is compared exactly, and "port" is the only one accepted.
Status SystemVars::SetVar(std::string_view name, std::string_view value) {
  if (name == "port") return setPort(value);
  return pub::FailText("invalid value");
}

// ServicePort changes only when every check has passed. For " +8080x" the blank is skipped, start
// stands at the sign, the digits end before the x, and the port becomes 8080; what follows the
// digits is not looked at.
Status SystemVars::setPort(std::string_view value) {
  // One decimal integer after optional blanks, as a scan with "%d" reads it.
  size_t i = 0;
  while (i < value.size() &&
         (value[i] == ' ' || value[i] == '\t' || value[i] == '\n' || value[i] == '\r'))
    i++;
  if (i == value.size()) return pub::FailText("unexpected EOF");
  size_t start = i;
  if (value[i] == '+' || value[i] == '-') i++;
  size_t digits = i;
  while (i < value.size() && value[i] >= '0' && value[i] <= '9') i++;
  // Catches text without a number, such as "abc" or a lone sign, and so guarantees that num is not
  // empty below.
  if (i == digits) return pub::FailText("expected integer");
  std::string_view num = value.substr(start, i - start);
  // std::from_chars takes a leading minus but not a plus.
  if (num[0] == '+') num.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  (void)p;
  // The characters are known to be digits by now, so only a number beyond 64 bits can fail here.
  if (ec != std::errc()) return pub::FailText("strconv.ParseInt: value out of range");
  // The accepted range is 1024 to 65535. A negative number gets this far too: "-5" answers "port
  // too low:-5".
  if (n < 1024) return pub::FailText(pub::Sprintf("port too low:%d", n));
  if (n >= 65536) return pub::FailText(pub::Sprintf("port too large:%d", n));
  ServicePort = n;
  return {};
}

// Works on a parsed copy and returns it as compact JSON with the keys in their original order.
// Text that does not parse, or is not an object, is answered by its size alone, so none of its
// content is printed. Keys are compared without case because Decode accepts them that way.
std::string MaskConfig(std::string_view text) {
  Json j;
  try {
    std::istringstream in{std::string(text)};
    in >> j;
  } catch (const std::exception&) {
    return pub::Sprintf("(%d bytes, not a JSON object)", text.size());
  }
  if (!j.is_object()) return pub::Sprintf("(%d bytes, not a JSON object)", text.size());
  for (auto& [k, v] : j.items()) {
    if (EqualFold(k, "ES") && v.is_object()) {
      // A null password stays null, which shows that none was given; a value of any other type is
      // masked.
      for (auto& [k2, v2] : v.items())
        if (EqualFold(k2, "PassWord") && !v2.is_null()) v2 = "******";
    } else if (EqualFold(k, "LogConfig") && v.is_string()) {
      // The mail log output's account password sits inside the output's settings text.
      Json out = Json::parse(v.get<std::string>(), nullptr, false);
      if (out.is_object() && out.contains("password")) {
        out["password"] = "******";
        // The settings go back as a string, not as a nested object, so the field keeps the type
        // that Decode expects.
        v = out.dump();
      }
    } else if (EqualFold(k, "ConfigVar") && v.is_object()) {
      // The names under ConfigVar are free, so nothing tells which values are secret: all are
      // masked and only the names stay readable.
      for (auto& [k2, v2] : v.items()) {
        (void)k2;
        v2 = "******";
      }
    }
  }
  return j.dump();
}

// The line break is joined to the text first, so that both go out in a single write.
void Println(std::string_view line) {
  std::string s(line);
  s += '\n';
  Print(s);
}

void Print(std::string_view text) { pub::StdoutNow(text); }

}  // namespace tavmira::frame

// Signed records: the text that is signed, signing and checking, the signer's chain, and
// their JSON and binary forms.
#include "cryp/signinfo.h"

#include <fmt/format.h>

#include <charconv>

#include "cryp/cert.h"
#include "cryp/logger.h"
#include "pub/format.h"
#include "pub/json.h"
#include "pub/timefmt.h"

namespace tavmira::cryp {

// Holds a signed record in two forms: the map info_, which callers query by key, and Data, the
// text built from it. mapInfo2Data turns the map into Data, and ParseString fills the map from
// Data once JSON has been read. JSON and binary output carry Data and the base fields but not the
// map, so a change to the map shows up there only after mapInfo2Data. The signer's certificate
// travels as bytes in SignerInfo; GetSigner decodes it on first use and caches it in ca_ for the
// checks, so new SignerInfo bytes call for ResetSigner.
SignInfo::SignInfo(const SignInfo& o)
    : BaseSignInfoV1(o), Encodable(), Data(o.Data), info_(o.info_), ca_(o.ca_.load()) {}

SignInfo& SignInfo::operator=(const SignInfo& o) {
  if (this == &o) return *this;
  static_cast<BaseSignInfoV1&>(*this) = o;
  Data = o.Data;
  info_ = o.info_;
  // The copy shares the certificate already decoded, which fits because SignerInfo was copied with
  // the base. Only this pointer is atomic; the other members need the caller to keep other threads
  // away.
  ca_.store(o.ca_.load());
  return *this;
}

SignInfo::~SignInfo() = default;

std::string SignInfo::Get(const std::string& key) const {
  auto it = info_.find(key);
  return it == info_.end() ? std::string() : it->second;
}

// A missing key gives 0 silently, while malformed text gives 0 with a log entry, so callers cannot
// tell either from a stored "0".
int64_t SignInfo::GetInt(const std::string& key) const {
  auto it = info_.find(key);
  if (it == info_.end()) return 0;
  const std::string& s = it->second;
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty() || d.find_first_not_of("0123456789") != std::string_view::npos) {
    Log().Error("SignInfo:GetInt err=%s",
                pub::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", s));
    return 0;
  }
  int64_t x = 0;
  // from_chars accepts no leading plus, so "+7" is passed on as "7". The minus stays in the text
  // because INT64_MIN could not be parsed as a positive number and then negated.
  std::string text = (neg ? "-" : "") + std::string(d);
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  if (ec == std::errc::result_out_of_range) {
    Log().Error("SignInfo:GetInt err=%s",
                pub::Sprintf("strconv.ParseInt: parsing %q: value out of range", s));
    // Out-of-range text is clamped to the nearest limit, not turned into 0.
    return neg ? INT64_MIN : INT64_MAX;
  }
  return x;
}

// Merges into the map without clearing it, and a later duplicate replaces an earlier one. With ";"
// as separator, "a=1;b=x=y;" sets a to "1" and b to "x=y"; the empty piece at the end has no '='
// and is skipped.
void SignInfo::ParseString(std::string_view text, std::string_view sep) {
  // An empty separator would match at start without moving it, and the loop would never end.
  if (sep.empty()) return;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos)
      info_[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    if (end == std::string_view::npos) break;
    start = end + sep.size();
  }
}

std::string FormatPeriodTime(const Time& t) {
  Time u = t;
  // Dropping the offset makes the text UTC, so signer and checker agree whatever their zones.
  // Fractions of a second are lost.
  u.Offset = 0;
  u.Zone.clear();
  auto c = pub::timefmt::ToCivil(u);
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour, c.min,
                     c.sec);
}

Time ParsePeriodTime(std::string_view s) {
  if (s.size() != 14 || s.find_first_not_of("0123456789") != std::string_view::npos)
    return Time::Zero();
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; i++) v = v * 10 + (s[i] - '0');
    return v;
  };
  int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2), se = num(12, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it indexes kDays, since month 00 would read in front of the
  // table.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 59 || d < 1) return Time::Zero();
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // "20240229120000" passes because February 2024 has 29 days; the same day in 2023 exceeds 28 and
  // gives the zero time.
  int dim = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (d > dim) return Time::Zero();
  return Time{pub::timefmt::FromCivil(y, mo, d, h, mi, se), 0, 0, ""};
}

void SignInfo::SetPeriod(const Time& start, const Time& end) {
  info_["SignTime"] = FormatPeriodTime(start);
  info_["EndTime"] = FormatPeriodTime(end);
}

std::pair<Time, Time> SignInfo::Map2period() const {
  return {ParsePeriodTime(Get("SignTime")), ParsePeriodTime(Get("EndTime"))};
}

bool SignInfo::IsExpired() const {
  Time end = ParsePeriodTime(Get("EndTime"));
  // A zero end time, as a missing entry gives, means the record has no end.
  if (end.IsZero()) return false;
  Time now = Time::Now();
  // The end instant itself already counts as expired. Parsed times have no nanoseconds, so expiry
  // starts with the first moment of that second.
  return now.Unix > end.Unix || (now.Unix == end.Unix && now.Nsec >= end.Nsec);
}

std::string SignInfo::InfoString() const {
  auto j = pub::ToJson(info_);
  return j ? *j : std::string();
}

CertPtr SignInfo::GetSigner() const {
  if (auto c = ca_.load()) return c;
  if (SignerInfo.empty()) return nullptr;
  auto c = std::make_shared<Cert>();
  c->KeyType = "sodium";
  (void)c->CertKey.init("sodium", true);
  if (auto st = c->readSignInfoFromByteArray(SignerInfo); !st) Log().Error("%s", st.error());
  CertPtr expected;
  CertPtr mine = c;
  // two first uses read the same bytes; the first one stored wins
  if (!ca_.compare_exchange_strong(expected, mine)) return expected;
  return mine;
}

void SignInfo::ResetSigner() { ca_.store(nullptr); }

// Checks the signature against the signer's certificate only; whether that signer is trusted is
// CheckCA's question, and CheckCA in turn does not look at the signature.
Status SignInfo::checkSign() const {
  CertPtr ca = GetSigner();
  if (!ca) return pub::FailText("checkSign: ca is nil");
  return ca->verifyCertSign(*this);
}

Status SignInfo::CheckCA(const CertGeter* pool) const {
  CertPtr ca = GetSigner();
  if (!ca) return pub::FailText("checkSign: ca is nil");
  // Without a pool the trust test is skipped and only the presence of a signer is required.
  if (pool && !ca->isCredible(pool)) return pub::FailText("The cert's not to be trusted");
  return {};
}

Status SignInfo::mapInfo2Data() {
  std::string sep = GetSep();
  // Refuses entries that ParseString would split differently: with ";" as separator, the value
  // "1;b=2" would come back as two entries. A '=' inside a value is fine, since the split is at
  // the first one. Checking before building leaves Data untouched on error.
  for (const auto& [k, v] : info_) {
    if (k.find('=') != std::string::npos || k.find(sep) != std::string::npos ||
        v.find(sep) != std::string::npos)
      return pub::Fail(pub::Error::New(pub::Sprintf(
          "SignInfo: the entry %q holds \"=\" in its key or the separator %q", k, sep)));
  }
  std::string d;
  for (const auto& [k, v] : info_) {
    d += k;
    d += '=';
    d += v;
    d += sep;
  }
  Data = std::move(d);
  return {};
}

// Reads on after a bad member and returns the first error, so a failed call may still have changed
// fields. Unknown members are ignored.
Status SignInfo::ReadJsonMembers(const Value& obj, std::string_view goType, SignKey* certKey) {
  std::string_view rec =
      goType.substr(goType.rfind('.') == std::string_view::npos ? 0 : goType.rfind('.') + 1);
  // The order must match the case labels below. CertKey is last so that the shorter span leaves it
  // out when certKey is null, which keeps case 6 from dereferencing null.
  static constexpr std::string_view all[] = {"Signature", "SignerID", "SignerInfo", "KeyType",
                                             "Version",   "Data",     "CertKey"};
  std::span<const std::string_view> names(all, certKey ? 7 : 6);
  Status first;
  auto keep = [&](Status st) {
    if (!st && first) first = st;
  };
  auto text = [&](const Value& e, std::string& out, std::string_view field) -> Status {
    if (e.IsNull()) return {};
    if (!IsJsonString(e)) return pub::Fail(FieldTypeError(e, rec, field, "string"));
    out = std::string(Untag(e));
    return {};
  };
  bool signerChanged = false;
  for (const auto& [k, e] : obj.AsMap()) {
    int at = MatchMember(Untag(k), names);
    switch (at) {
      case 0:
        keep(JsonBytes(e, Signature, rec, "Signature"));
        break;
      case 1:
        keep(text(e, SignerID, "SignerID"));
        break;
      case 2:
        keep(JsonBytes(e, SignerInfo, rec, "SignerInfo"));
        signerChanged = true;
        break;
      case 3:
        keep(text(e, KeyType, "KeyType"));
        break;
      case 4: {
        if (e.IsNull()) break;
        if (!IsJsonNumber(e)) {
          keep(pub::Fail(FieldTypeError(e, rec, "Version", "uint8")));
          break;
        }
        std::string_view s = Untag(e);
        unsigned v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // Refuses "256" by range, "1.0" because parsing stops at the point, and "-1" because an
        // unsigned parse takes no sign.
        if (ec != std::errc() || p != s.data() + s.size() || v > 255) {
          keep(pub::Fail(pub::Errorf(
              "json: cannot unmarshal number %s into Go struct field %s.Version of type uint8",
              s.substr(0, 64), rec)));
          break;
        }
        Version = uint8_t(v);
        break;
      }
      case 5:
        keep(text(e, Data, "Data"));
        break;
      case 6:
        keep(certKey->UnmarshalTagged(e));
        break;
      default:
        break;
    }
  }
  // Drops the cached certificate, which was decoded from the earlier bytes.
  if (signerChanged) ResetSigner();
  return first;
}

Status SignInfo::readSignInfoFromString(std::string_view text, std::string_view goType) {
  auto v = ParseTagged(text);
  if (!v) return pub::Fail(v.error());
  // JSON null changes no field, but the map is still filled from the Data already held.
  if (!v->IsNull()) {
    if (v->kind() != platform::value::Kind::Map) return pub::Fail(ValueTypeError(*v, goType));
    if (auto st = ReadJsonMembers(*v, goType, nullptr); !st) return st;
  }
  ParseString(Data, GetSep());
  return {};
}

Status SignInfo::AppendJson(std::string& out) const {
  out += "{\"Signature\":";
  AppendJsonBytes(out, Signature);
  out += ",\"SignerID\":";
  out += pub::JsonQuote(SignerID);
  out += ",\"SignerInfo\":";
  AppendJsonBytes(out, SignerInfo);
  out += ",\"KeyType\":";
  out += pub::JsonQuote(KeyType);
  out += ",\"Version\":";
  // to_string takes the byte as an integer, so version 1 is written as the digit 1 and not as a
  // raw character.
  out += std::to_string(Version);
  out += ",\"Data\":";
  out += pub::JsonQuote(Data);
  out += '}';
  return {};
}

std::string SignInfo::String() const {
  std::string out;
  if (!AppendJson(out)) return {};
  return out;
}

SignInfoGob SignInfo::ToGob() const {
  SignInfoGob g;
  // The cast copies just the base part, leaving the map and the cached certificate out of the
  // binary form.
  g.Base.V1 = static_cast<const BaseSignInfoV1&>(*this);
  g.Data = Data;
  return g;
}

Result<Bytes> SignInfo::byteArray() const { return pub::Obj2Gob(ToGob()); }

Status SignInfo::EncodeGob(pub::GobEncoder& enc) const { return enc.Encode(ToGob()); }

}  // namespace tavmira::cryp

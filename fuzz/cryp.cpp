// Keys, certificates and PPT tokens as peers and files hand them over: the JSON forms, the
// binary key stream, and signed records with their chains checked against an empty pool.
#include "cryp/cert.h"
#include "fuzz/fuzz.h"

namespace cryp = tavmira::cryp;

TAVMIRA_FUZZ_TARGET(cryp) {
  auto pool = cryp::NewCertPool(4, nullptr);
  if (auto [c, err] = cryp::ReadCertFromString(in); !err) {
    (void)c.isCredible(pool.get());
    (void)c.String();
  }
  if (auto [c, err] = cryp::ReadCertFromRecord(in); !err) (void)c.JsonObject();
  if (auto [p, err] = cryp::ReadPPT(in); !err) (void)p.String();
  (void)cryp::ReadPPTWithCheckCA(in, pool.get());
  (void)cryp::Buf2KeyPair(in);
  {
    cryp::SignKey k;
    if (k.UnmarshalJSON(in)) (void)k.GetKeyID();
    cryp::SignKey s;
    (void)s.ReadFromString(in);
  }
  {
    cryp::GobStreamDecoder dec(tavmira::platform::value::Bytes(in.begin(), in.end()));
    (void)cryp::ReadKeyPair(dec);
  }
  {
    cryp::Cert c;
    (void)c.readSignInfoFromByteArray(
        std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
  }
  cryp::SignInfo si;
  si.ParseString(in, ";");
  (void)cryp::ParsePeriodTime(in);
}

// The information record of a user: its information map, text and binary forms, and its row.
#include "api/adapters.h"
#include "pub/format.h"
#include "pub/json.h"
#include "user/logger.h"
#include "user/user.h"

namespace tavmira::user {

namespace {

// The stored subset as a value of a key stream.
struct BaseManValue final : cryp::Encodable, cryp::Decodable {
  baseMan b;
  // Appends after the conversion has succeeded, so a failure leaves out as it was.
  Status AppendJson(std::string& out) const override {
    auto j = pub::ToJson(b);
    if (!j) return pub::Fail(j.error());
    out += *j;
    return {};
  }
  Status EncodeGob(pub::GobEncoder& enc) const override { return enc.Encode(b); }
  Status DecodeJson(const platform::value::Value&) override {
    return pub::FailText("baseMan: tagged JSON is not read");  // read with FromJson instead
  }
  Status DecodeGob(pub::GobDecoder& dec) override { return dec.Decode(b); }
};

// Reads the key stream that follows the record into the public key ("null" gives none).
Status ReadPublicKey(cryp::Decoder& dec, cryp::KeyPairPtr& out) {
  auto [kp, err] = cryp::ReadKeyPair(dec);
  // The key is replaced before the error is looked at, so a failed read does not keep the old one.
  // Here err is true on failure, the reverse of a Status.
  out = kp;
  if (err) return pub::Fail(err);
  return {};
}

}  // namespace

// The values are given by position, so their order must follow the fields of baseMan. The public
// key is not part of it either; the marshal methods write it as a second value.
baseMan Man::ToBase() const {
  // Node is not copied: the stored form never carries it.
  return baseMan{Id, Contacts, Name, Father, Factor, Last, Meno, Type, std::nullopt};
}

// Leaves Node and publicKey as they were, since baseMan brings no value for them here.
void Man::FromBase(const baseMan& b) {
  Id = b.Id;
  Contacts = b.Contacts;
  Name = b.Name;
  Father = b.Father;
  Factor = b.Factor;
  Last = b.Last;
  Meno = b.Meno;
  Type = b.Type;
}

cryp::InfoMap Man::Info2Map() const {
  cryp::InfoMap m{{"id", Id}, {"name", Name}, {"Father", Father}};
  if (Contacts) {
    for (size_t i = 0; i < Contacts->size(); ++i) {
      // Keys count from 1: contacts {"a", "b"} become Contacts1 = "a" and Contacts2 = "b".
      m[pub::Sprintf("%s%d", "Contacts", i + 1)] = (*Contacts)[i];
    }
  }
  return m;
}

// Writes two values in one stream, the record and then the public key. UnmarshalText must read
// them in that order.
Result<std::string> Man::MarshalText() const {
  cryp::JsonEncoder enc;
  BaseManValue v;
  v.b = ToBase();
  if (auto st = enc.Encode(v); !st) return pub::Fail(st.error());
  if (auto st = cryp::WriteKeyPair(enc, publicKey.get()); !st) return pub::Fail(st.error());
  return enc.Take();
}

// A record that does not parse changes nothing, but FromBase runs before the key is read, so a
// failure there leaves the new fields in place. readUserInfo relies on this when the stream ends
// early.
Status Man::UnmarshalText(std::string_view text) {
  cryp::JsonDecoder dec(text);
  auto first = dec.Next();
  if (!first) return pub::Fail(first.error());
  baseMan b;
  if (auto st = pub::FromJson(*first, b); !st) return st;
  FromBase(b);
  return ReadPublicKey(dec, publicKey);
}

// The same two values in the same order as MarshalText, in gob form.
Result<platform::value::Bytes> Man::MarshalBinary() const {
  cryp::GobStreamEncoder enc;
  BaseManValue v;
  v.b = ToBase();
  if (auto st = enc.Encode(v); !st) return pub::Fail(st.error());
  if (auto st = cryp::WriteKeyPair(enc, publicKey.get()); !st) return pub::Fail(st.error());
  return enc.Take();
}

Status Man::UnmarshalBinary(const platform::value::Bytes& data) {
  cryp::GobStreamDecoder dec(data);
  BaseManValue v;
  if (auto st = dec.Decode(v); !st) return st;
  FromBase(v.b);
  return ReadPublicKey(dec, publicKey);
}

Status Man::SaveUserInfo(api::RedisDataer& db) const {
  Log().Debug("SaveUserInfo [%s]", Id);
  auto text = MarshalText();
  if (!text) return pub::Fail(text.error());
  // The text is two JSON values in a row, so it is quoted into one JSON string for the row.
  // readUserInfo undoes this layer first.
  std::string lit = pub::JsonQuote(*text);
  platform::value::Bytes raw(lit.begin(), lit.end());
  return api::ObjHset(nullptr, db, kOwnersHash, Id, raw);
}

Status Man::readUserInfo(const std::string& id, api::RedisDataer& db) {
  platform::value::Bytes raw;
  if (auto st = api::ObjHget(raw, db, kOwnersHash, id); !st) {
    Log().Debug("readUserInfo err=[%v], b=%s", st.error().Error_(), "");
    return st;
  }
  std::string_view lit(reinterpret_cast<const char*>(raw.data()), raw.size());
  std::string text;
  auto st = pub::FromJson(lit, text);
  if (st) st = UnmarshalText(text);
  // ErrEOF counts as success, so a text that ends before the public key still loads with the
  // fields already set.
  if (!st && !st.error().Is(cryp::ErrEOF)) {
    // The record is public information (no private key in it).
    Log().Debug("readUserInfo err=[%s], b=%s", st.error().Error_(), lit);
    return st;
  }
  return {};
}

// The index counts from 0 and gaps are filled with empty strings: index 2 on an unset list gives
// {"", "", text}, which Info2Map shows as Contacts3.
Status Man::SetContacts(const std::string& text, size_t index) {
  if (!Contacts) Contacts.emplace();
  if (Contacts->size() <= index) Contacts->resize(index + 1);
  (*Contacts)[index] = text;
  return {};
}

}  // namespace tavmira::user

// Writing the binary record encoding: integers and basic values, self-encoded forms (times,
// big integers), the values a writer is given, and the encoder.
#include "pub/gob_internal.h"

namespace tavmira::pub {

using namespace gobdetail;

namespace gobdetail {

// ---- integers and basic values ----

void AppendUint(Bytes& b, uint64_t x) {
  // Values up to 127 take one byte as they are. Larger ones get a byte holding 256 minus the byte
  // count, then the big-endian bytes without leading zeros: 300 is 0x12C, two bytes, so it goes
  // out as FE 01 2C.
  if (x < 0x80) {
    b.push_back(uint8_t(x));
    return;
  }
  uint8_t tmp[8];
  int n = 0;
  // Collects the bytes lowest first, so the closing loop walks tmp backwards to put the highest
  // byte out first. Eight slots cover the full 64 bits.
  while (x) {
    tmp[n++] = uint8_t(x);
    x >>= 8;
  }
  b.push_back(uint8_t(256 - n));
  while (n) b.push_back(tmp[--n]);
}
// Moves the sign into the lowest bit so that small negative numbers stay short: 3 becomes 6 and -3
// becomes 5. Complementing rather than negating keeps the lowest int64 from overflowing.
void AppendInt(Bytes& b, int64_t i) {
  uint64_t u = i < 0 ? (~uint64_t(i) << 1) | 1 : uint64_t(i) << 1;
  AppendUint(b, u);
}
// Reverses the bytes of the double so that the zeros usual at the end of its mantissa become
// leading zeros, which AppendUint drops. 1.0 is 0x3FF0000000000000, reversed 0xF03F, and takes
// three bytes: FE F0 3F.
void AppendFloat(Bytes& b, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  AppendUint(b, __builtin_bswap64(bits));
}
void AppendRaw(Bytes& b, const void* p, size_t n) {
  AppendUint(b, n);
  const auto* c = static_cast<const uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}
void AppendText(Bytes& b, std::string_view s) { AppendRaw(b, s.data(), s.size()); }

// Fixed width with leading zeros kept and no length byte, unlike AppendUint. The self-encoded
// forms rely on this for their fixed offsets.
void PutBE(Bytes& b, uint64_t x, int n) {
  for (int i = n - 1; i >= 0; i--) b.push_back(uint8_t(x >> (8 * i)));
}

// ---- self-encoded forms ----

Result<Bytes> TimeForm(const Time& t) {
  if (t.Nsec < 0 || t.Nsec >= 1000000000)
    return FailText("Time.MarshalBinary: nanoseconds out of range");
  // Tested before the addition further down, because signed overflow there would be undefined.
  if (t.Unix > std::numeric_limits<int64_t>::max() - kUnixToInternal)
    return FailText("Time.MarshalBinary: time out of range");
  // In this form -1 minute is the mark for UTC, not an offset, which is why a real offset of -60
  // seconds is refused below. A named zone at offset 0 is written as 0, not as this mark. The
  // zone's name itself is not written.
  int16_t offset_min = -1;  // UTC
  if (!(t.Zone.empty() && t.Offset == 0)) {
    if (t.Offset % 60 != 0)
      return FailText("Time.MarshalBinary: zone offset has fractional minute");
    int32_t m = t.Offset / 60;
    if (m < -32768 || m == -1 || m > 32767)
      return FailText("Time.MarshalBinary: unexpected zone offset");
    offset_min = int16_t(m);
  }
  // Fifteen bytes: the version, eight of seconds, four of nanoseconds and two of offset in
  // minutes. An offset of 5400 seconds is stored as 90.
  Bytes b;
  b.reserve(15);
  b.push_back(1);
  PutBE(b, uint64_t(t.Unix + kUnixToInternal), 8);
  PutBE(b, uint32_t(t.Nsec), 4);
  PutBE(b, uint16_t(offset_min), 2);
  return b;
}

Result<Time> ParseTimeForm(std::span<const uint8_t> d) {
  if (d.empty()) return FailText("Time.UnmarshalBinary: no data");
  if (d[0] != 1 && d[0] != 2) return FailText("Time.UnmarshalBinary: unsupported version");
  // Version 2 carries one more byte than version 1, the seconds part of the zone offset. TimeForm
  // writes version 1, but both are read.
  if (d.size() != (d[0] == 1 ? 15u : 16u)) return FailText("Time.UnmarshalBinary: invalid length");
  uint64_t sec = 0;
  for (int i = 1; i <= 8; i++) sec = sec << 8 | d[i];
  uint32_t nsec = 0;
  for (int i = 9; i <= 12; i++) nsec = nsec << 8 | d[i];
  int16_t offset_min = int16_t(uint16_t(d[13]) << 8 | d[14]);
  if (nsec >= 1000000000) return FailText("Time.UnmarshalBinary: nanoseconds out of range");
  // Mirrors the range test in TimeForm: the subtraction below must not fall under the lowest
  // int64.
  if (int64_t(sec) < std::numeric_limits<int64_t>::min() + kUnixToInternal)
    return FailText("Time.UnmarshalBinary: time out of range");
  Time t;
  t.Unix = int64_t(sec) - kUnixToInternal;
  t.Nsec = int32_t(nsec);
  // Minute -1 alone means UTC and leaves the offset at its default. In version 2 a nonzero seconds
  // byte makes it a real offset. With minutes 90 and seconds 30 the offset becomes 5430.
  if (offset_min != -1 || (d[0] == 2 && d[15] != 0)) {
    t.Offset = int32_t(offset_min) * 60;
    if (d[0] == 2) t.Offset += int8_t(d[15]);
  }
  return t;
}

// Null gives a default BigInt, integers are converted directly, and records or maps are filled in
// through pv::FromValue, whose failure is passed on.
Result<BigInt> BigIntOf(const Value& v) {
  BigInt b;
  switch (v.kind()) {
    case Kind::Null:
      return b;
    case Kind::Int:
    case Kind::Uint: {
      bool neg = v.kind() == Kind::Int && v.AsInt() < 0;
      // The negation is done on unsigned numbers, so the lowest int64 yields 2^63 instead of
      // overflowing.
      uint64_t mag = v.kind() == Kind::Uint ? v.AsUint()
                     : neg                  ? uint64_t(0) - uint64_t(v.AsInt())
                                            : uint64_t(v.AsInt());
      b.Neg = neg;
      // Leading zero bytes are left in Abs here; BigIntForm skips them when writing.
      PutBE(b.Abs, mag, 8);
      return b;
    }
    case Kind::Record:
    case Kind::Map:
      if (auto st = pv::FromValue(v, b); !st) return Fail(st.error());
      return b;
    default:
      return FailText(
          fmt::format("gob: value of kind {} is not a big integer", pv::KindName(v.kind())));
  }
}
// The first byte holds version 1 shifted left by one, with the sign in the low bit, followed by
// the magnitude without leading zeros. -5 is 03 05 and zero is the single byte 02.
Bytes BigIntForm(const BigInt& b) {
  size_t i = 0;
  while (i < b.Abs.size() && b.Abs[i] == 0) i++;
  Bytes out;
  // A magnitude of only zero bytes, or none, is written as positive even if Neg is set, so zero
  // has one form.
  out.push_back(b.Neg && i < b.Abs.size() ? 3 : 2);
  out.insert(out.end(), b.Abs.begin() + i, b.Abs.end());
  return out;
}
Result<BigInt> ParseBigIntForm(std::span<const uint8_t> d) {
  BigInt b;
  if (d.empty()) return b;  // Go writes a nil *big.Int so
  // The upper seven bits are the version, so just 2 and 3 are accepted as first bytes.
  if (d[0] >> 1 != 1)
    return FailText(fmt::format("Int.GobDecode: encoding version {} not supported", d[0] >> 1));
  size_t i = 1;
  while (i < d.size() && d[i] == 0) i++;
  b.Abs.assign(d.begin() + i, d.end());
  // Set after the magnitude is stripped, so a zero sent with the sign bit does not come back
  // negative.
  b.Neg = (d[0] & 1) && !b.Abs.empty();
  return b;
}

Result<Bytes> SelfForm(Self s, const Value& v) {
  if (s == Self::Time) {
    // Null is written as the zero time, just as a null big integer becomes zero in BigIntOf.
    if (v.IsNull()) return TimeForm(Time::Zero());
    if (v.kind() != Kind::Time)
      return FailText(fmt::format("gob: value of kind {} is not a time", pv::KindName(v.kind())));
    return TimeForm(v.AsTime());
  }
  // Everything other than Time is treated as a big integer, so a caller must rule out Self::None
  // first, as EncodeValue does.
  auto b = BigIntOf(v);
  if (!b) return Fail(b.error());
  return BigIntForm(*b);
}

// ---- reading values the writer is given ----

Error Mismatch(const Value& v, const TypeDesc* t) {
  return GobErr(
      fmt::format("cannot write a value of kind {} as {}", pv::KindName(v.kind()), GoName(t)));
}

// Accepts either integer kind as long as the number fits, so a Uint above the int64 maximum is a
// mismatch. Null counts as 0.
Result<int64_t> SignedOf(const Value& v, const TypeDesc* t) {
  int64_t x;
  if (v.IsNull()) return 0;
  if (v.kind() == Kind::Int)
    x = v.AsInt();
  else if (v.kind() == Kind::Uint && v.AsUint() <= uint64_t(std::numeric_limits<int64_t>::max()))
    x = int64_t(v.AsUint());
  else
    return Fail(Mismatch(v, t));
  int bits = t->kind == TypeKind::Int8    ? 8
             : t->kind == TypeKind::Int16 ? 16
             : t->kind == TypeKind::Int32 ? 32
                                          : 64;
  // The width test comes first because the shift is meant for narrow types; int, like int64, needs
  // no further check. For int8 the accepted range is -128 to 127.
  if (bits < 64 && (x < -(int64_t(1) << (bits - 1)) || x >= (int64_t(1) << (bits - 1))))
    return Fail(GobErr(fmt::format("value {} out of range for {}", x, GoName(t))));
  return x;
}
Result<uint64_t> UnsignedOf(const Value& v, const TypeDesc* t) {
  uint64_t x;
  if (v.IsNull()) return 0;
  if (v.kind() == Kind::Uint)
    x = v.AsUint();
  else if (v.kind() == Kind::Int && v.AsInt() >= 0)
    x = uint64_t(v.AsInt());
  else
    return Fail(Mismatch(v, t));
  int bits = t->kind == TypeKind::Uint8    ? 8
             : t->kind == TypeKind::Uint16 ? 16
             : t->kind == TypeKind::Uint32 ? 32
                                           : 64;
  // A shift by 64 would be undefined, so full-width types skip the comparison. For uint8 the limit
  // is 256, so 255 passes and 256 fails.
  if (bits < 64 && x >= (uint64_t(1) << bits))
    return Fail(GobErr(fmt::format("value {} out of range for {}", x, GoName(t))));
  return x;
}
Result<double> FloatOf(const Value& v, const TypeDesc* t) {
  double d;
  switch (v.kind()) {
    case Kind::Null:
      return 0.0;
    case Kind::Float:
      d = v.AsFloat();
      break;
    case Kind::Int:
      d = double(v.AsInt());
      break;
    case Kind::Uint:
      d = double(v.AsUint());
      break;
    default:
      return Fail(Mismatch(v, t));
  }
  if (t->kind == TypeKind::Float32) d = double(float(d));  // what a float32 holds
  return d;
}
// Text or byte string contents.
Result<std::string_view> RawOf(const Value& v, const TypeDesc* t) {
  // The view borrows the value's bytes rather than copying them, so it must be used while v is
  // still alive. Null gives an empty view.
  switch (v.kind()) {
    case Kind::Null:
      return std::string_view();
    case Kind::Text:
      return std::string_view(v.AsText());
    case Kind::Bytes:
      return std::string_view(reinterpret_cast<const char*>(v.AsBytes().data()),
                              v.AsBytes().size());
    default:
      return Fail(Mismatch(v, t));
  }
}

// Field i of a record described by rd, from a record value (of that description, or by name
// from another) or a map with text keys.
Value FieldOf(const Value& v, const RecordDesc* rd, size_t i) {
  // The index i counts all fields of rd, not just those picked by SentFields.
  const std::string& name = rd->fields[i].name;
  if (v.kind() == Kind::Record) {
    const Record& r = v.AsRecord();
    // With the same description the position is enough. A record described otherwise is matched by
    // field name, and a field it lacks, or one past the end of its values, reads as null.
    if (r.desc == rd) return i < r.fields.size() ? r.fields[i] : Value();
    int at = r.desc ? r.desc->Find(name) : -1;
    return at >= 0 && size_t(at) < r.fields.size() ? r.fields[at] : Value();
  }
  if (v.kind() == Kind::Map) {
    // Exact names are searched through the whole map before case is ignored. With both "id" and
    // "ID" present, field ID gets the value of "ID" whatever the map's order.
    for (const auto& [k, e] : v.AsMap())
      if (k.kind() == Kind::Text && k.AsText() == name) return e;
    for (const auto& [k, e] : v.AsMap())
      if (k.kind() == Kind::Text && pv::EqualFold(k.AsText(), name)) return e;
  }
  return Value();
}

// Whether a record field holding v is left out.
bool IsZeroField(const Value& v, const TypeDesc* t) {
  switch (t->kind) {
    case TypeKind::Pointer: {
      // A pointer to a plain value is dropped when the value is zero, just like the value itself.
      // Pointers to records, arrays, times and big integers are kept unless null, so null and a
      // zero target stay distinct for them.
      if (v.IsNull()) return true;
      const TypeDesc* e = Base(t);
      if (SelfKind(e) != Self::None || e->kind == TypeKind::Record || e->kind == TypeKind::Array)
        return false;
      return IsZeroField(v, e);
    }
    case TypeKind::Record:
    case TypeKind::Array:
      return false;  // always written (a big integer too, as Go does)
    case TypeKind::Time:
      if (v.IsNull()) return true;
      // A value of the wrong kind is reported as not zero here and in the cases below, so that
      // EncodeValue gets to see it and return an error rather than the field vanishing silently.
      if (v.kind() != Kind::Time) return false;
      // The offset and zone must be empty too; otherwise omitting the field would lose them.
      return v.AsTime().IsZero() && v.AsTime().Offset == 0 && v.AsTime().Zone.empty();
    case TypeKind::Map:
      // An empty map that is not null is still written, with count 0, whereas an empty slice is
      // left out.
      return v.IsNull();
    case TypeKind::Any:
    case TypeKind::Func:
      return v.IsNull();
    case TypeKind::Slice:
      if (v.IsNull()) return true;
      if (v.kind() == Kind::List) return v.AsList().empty();
      if (v.kind() == Kind::Bytes) return v.AsBytes().empty();
      if (v.kind() == Kind::Text) return v.AsText().empty();
      return false;
    case TypeKind::String:
    case TypeKind::Bytes:
      if (v.IsNull()) return true;
      if (v.kind() == Kind::Text) return v.AsText().empty();
      if (v.kind() == Kind::Bytes) return v.AsBytes().empty();
      return false;
    case TypeKind::Bool:
      return v.IsNull() || (v.kind() == Kind::Bool && !v.AsBool());
    default:
      switch (v.kind()) {
        case Kind::Null:
          return true;
        case Kind::Int:
          return v.AsInt() == 0;
        case Kind::Uint:
          return v.AsUint() == 0;
        case Kind::Float:
          return v.AsFloat() == 0;  // -0 too
        default:
          return false;
      }
  }
}

// Whether every type reachable from t (values of any type aside) can be written.
Status CheckEncodable(const TypeDesc* t, std::unordered_set<const TypeDesc*>& seen, int depth) {
  t = Base(t);
  // Marking the type before looking at its parts ends the walk on recursive types. A type met
  // again is taken as fine, since any failure found in it already stops the whole check.
  if (!seen.insert(t).second) return {};
  if (depth > kMaxDepth) return Fail(GobErr("type nested too deeply"));
  if (SelfKind(t) != Self::None || IsBytesType(t)) return {};
  switch (t->kind) {
    case TypeKind::Func:
      return Fail(GobErr(fmt::format("can't encode type {}", GoName(t))));
    case TypeKind::Slice:
    case TypeKind::Array:
      return CheckEncodable(Elem(t), seen, depth + 1);
    case TypeKind::Map:
      if (auto st = CheckEncodable(KeyOf(t), seen, depth + 1); !st) return st;
      return CheckEncodable(Elem(t), seen, depth + 1);
    case TypeKind::Record: {
      if (!t->record) return Fail(GobErr("record type without a description"));
      auto sent = SentFields(t->record);
      // A record that has fields but none that can travel is refused, while a record with no
      // fields at all is allowed.
      if (!t->record->fields.empty() && sent.empty())
        return Fail(GobErr(fmt::format("type {} has no exported fields", t->record->name)));
      for (size_t i : sent)
        if (auto st = CheckEncodable(t->record->fields[i].type, seen, depth + 1); !st) return st;
      return {};
    }
    default:
      return {};
  }
}

}  // namespace gobdetail

// ---- writing ----

struct GobWriter {
  GobTypeIds& ids;
  // Shared with the encoder and kept between values, so a description goes out once per stream.
  std::unordered_set<std::string>& sent;
  std::vector<std::string> added;  // types described by this value, undone on failure
  // The bottom entry is the output stream. EncodeInterface pushes the unit it is filling, so a
  // description met deeper down is placed inside that unit.
  std::vector<Bytes*> writers;     // where descriptions met inside values of any type go
  // Counts calls of EncodeValue and EncodeStruct together, so a nested record uses two levels. It
  // carries on through values of any type.
  int depth = 0;

  Status WriteMessage(Bytes& w, Bytes& b) {
    // Checked before w is touched, so a refused message leaves no partial output there. On success
    // b is emptied and the caller can start the next unit in it.
    if (b.size() >= kGobMaxMessage) return Fail(GobErr("encoder: message too big"));
    AppendUint(w, b.size());
    w.insert(w.end(), b.begin(), b.end());
    b.clear();
    return {};
  }

  void AppendCommon(Bytes& b, const std::string& name, int64_t id) {
    // Field numbers are written as steps from the previous one, starting at -1, so the first field
    // is step 1. With name "P" and id 65 the result is 01 01 01 50 01 FF 82 00.
    AppendUint(b, 1);  // the common part is field 0 of every description
    if (!name.empty()) {
      AppendUint(b, 1);
      AppendText(b, name);
    }
    // The id is field 1. Without a name nothing came before it, so the step is 2 rather than 1.
    AppendUint(b, name.empty() ? 2 : 1);
    AppendInt(b, id);
    AppendUint(b, 0);
  }

  void AppendDescription(Bytes& b, const TypeDesc* given, int64_t id) {
    const TypeDesc* t = Base(given);
    // Lookup expects the type to be numbered already, which is why Id is called before any
    // description is sent.
    std::string name = ids.Lookup(t).name;
    if (SelfKind(t) != Self::None) {
      int64_t common = id;
      if (IsPointerToSelf(given)) {  // Go describes the pointer type itself
        common = ids.PointerId(t);
        name.clear();
      }
      AppendUint(b, 5);  // field 4: made for this encoding
      AppendCommon(b, name, common);
    } else {
      // The leading number picks the kind of description, as a step from -1: array is field 0,
      // slice 1, record 2 and map 3, giving 1 to 4.
      switch (t->kind) {
        case TypeKind::Array:
          AppendUint(b, 1);
          AppendCommon(b, name, id);
          AppendUint(b, 1);
          AppendInt(b, ids.Lookup(Elem(t)).id);
          // A zero length is skipped, as zero fields are elsewhere, and so is an empty field list
          // below.
          if (t->len) {
            AppendUint(b, 1);
            AppendInt(b, int64_t(t->len));
          }
          break;
        case TypeKind::Slice:
          AppendUint(b, 2);
          AppendCommon(b, name, id);
          AppendUint(b, 1);
          AppendInt(b, ids.Lookup(Elem(t)).id);
          break;
        case TypeKind::Record: {
          AppendUint(b, 3);
          AppendCommon(b, name, id);
          auto fields = SentFields(t->record);
          if (!fields.empty()) {
            AppendUint(b, 1);
            AppendUint(b, fields.size());
            // Each entry is a small record of its own: name, type number, and a 0 to close it. The
            // order must match SentFields, since EncodeStruct numbers values by the same list.
            for (size_t i : fields) {
              const auto& f = t->record->fields[i];
              AppendUint(b, 1);
              AppendText(b, f.name);
              AppendUint(b, 1);
              AppendInt(b, ids.Lookup(f.type).id);
              AppendUint(b, 0);
            }
          }
          break;
        }
        case TypeKind::Map:
          AppendUint(b, 4);
          AppendCommon(b, name, id);
          AppendUint(b, 1);
          AppendInt(b, ids.Lookup(KeyOf(t)).id);
          AppendUint(b, 1);
          AppendInt(b, ids.Lookup(Elem(t)).id);
          break;
        default:
          break;
      }
    }
    AppendUint(b, 0);  // end of the kind's description
    AppendUint(b, 0);  // end of the type description
  }

  // Describes t and then the types of its parts, each description closing the unit b into w.
  Status SendType(Bytes& w, Bytes& b, const TypeDesc* given, bool& described) {
    const TypeDesc* t = Base(given);
    described = false;
    if (SelfKind(t) == Self::None) {
      // Byte strings and basic kinds have predefined numbers and need no description. described
      // stays false to tell the caller so.
      if (IsBytesType(t)) return {};
      if (t->kind != TypeKind::Slice && t->kind != TypeKind::Array && t->kind != TypeKind::Map &&
          t->kind != TypeKind::Record)
        return {};
    }
    std::string key = TypeKey(t);
    if (sent.contains(key)) return {};
    int64_t id = ids.Lookup(t).id;
    // A negative number marks the message as a type description, while values carry the positive
    // one. Number 65 goes out as -65, encoded FF 81.
    AppendInt(b, -id);
    AppendDescription(b, given, id);
    if (auto st = WriteMessage(w, b); !st) return st;
    // Recorded before the parts are visited, so a type that contains itself is not described again
    // without end.
    sent.insert(key);
    added.push_back(key);
    described = true;
    bool sub;
    if (SelfKind(t) != Self::None) return {};
    switch (t->kind) {
      case TypeKind::Record:
        for (const auto& f : t->record->fields)
          if (IsExported(f.name))
            if (auto st = SendType(w, b, f.type, sub); !st) return st;
        return {};
      case TypeKind::Slice:
      case TypeKind::Array:
        return SendType(w, b, Elem(t), sub);
      case TypeKind::Map:
        if (auto st = SendType(w, b, KeyOf(t), sub); !st) return st;
        return SendType(w, b, Elem(t), sub);
      default:
        return {};
    }
  }

  Status SendTypeDescriptor(Bytes& w, Bytes& b, const TypeDesc* given) {
    std::string key = TypeKey(Base(given));
    if (sent.contains(key)) return {};
    bool described = false;
    if (auto st = SendType(w, b, given, described); !st) return st;
    // Nothing was written for a predefined type. Its key is recorded anyway, so the next value of
    // that type returns at the first test.
    if (!described) {
      sent.insert(key);
      added.push_back(key);
    }
    return {};
  }

  // Restores depth on each early error return as well as on the normal path.
  struct Deeper {
    int& d;
    explicit Deeper(int& x) : d(x) { d++; }
    ~Deeper() { d--; }
  };

  // A value as the top level writes it: a record by the record rule, anything else as a lone
  // field 0.
  Status EncodeTop(Bytes& b, const Value& v, const TypeDesc* t) {
    t = Base(t);
    // Big integers have record kind but are self-encoded, so they go the lone-value way. An int 3
    // written there is 00 06.
    if (t->kind == TypeKind::Record && SelfKind(t) == Self::None)
      return EncodeStruct(b, v, t->record);
    AppendUint(b, 0);
    return EncodeValue(b, v, t);
  }

  Status EncodeStruct(Bytes& b, const Value& v, const RecordDesc* rd) {
    Deeper g(depth);
    if (depth > kMaxDepth) return Fail(GobErr("value nested too deeply"));
    if (!v.IsNull() && v.kind() != Kind::Record && v.kind() != Kind::Map)
      return Fail(GobErr(
          fmt::format("cannot write a value of kind {} as {}", pv::KindName(v.kind()), rd->name)));
    auto fields = SentFields(rd);
    // Steps count positions among the sent fields, not all fields of rd. With three sent fields
    // and the middle one zero, the steps are 1 and 2, then the closing 0. Starting at 0 instead of
    // -1 would make the first step 0, which reads as the end.
    int64_t last = -1;
    for (size_t j = 0; j < fields.size(); j++) {
      size_t i = fields[j];
      const TypeDesc* ft = rd->fields[i].type ? rd->fields[i].type : AnyType();
      Value fv = v.IsNull() ? Value() : FieldOf(v, rd, i);
      if (IsZeroField(fv, ft)) continue;
      AppendUint(b, uint64_t(int64_t(j) - last));
      last = int64_t(j);
      if (auto st = EncodeValue(b, fv, ft); !st) return st;
    }
    AppendUint(b, 0);
    return {};
  }

  // A value of type t, written even when zero.
  Status EncodeValue(Bytes& b, const Value& v, const TypeDesc* t) {
    Deeper g(depth);
    if (depth > kMaxDepth) return Fail(GobErr("value nested too deeply"));
    if (t->kind == TypeKind::Pointer) {
      // The encoding has no form for a nil element in a list, array or map. Null pointer fields do
      // not get here, because EncodeStruct leaves them out.
      if (v.IsNull()) return Fail(GobErr("encodeArray: nil element"));
      return EncodeValue(b, v, Base(t));
    }
    // Must come before the switch: a big integer would otherwise be written field by field, and
    // Time has no case there.
    if (Self s = SelfKind(t); s != Self::None) {
      auto form = SelfForm(s, v);
      if (!form) return Fail(form.error());
      AppendRaw(b, form->data(), form->size());
      return {};
    }
    // Handles []uint8 as well as Bytes, so such slices do not reach the Slice case below. An array
    // of uint8 does, and is written element by element.
    if (IsBytesType(t)) {
      if (v.kind() == Kind::List) {  // a list of small numbers
        Bytes raw;
        const TypeDesc* u8 = pv::detail::Basic(TypeKind::Uint8);
        for (const auto& e : v.AsList()) {
          auto x = UnsignedOf(e, u8);
          if (!x) return Fail(x.error());
          raw.push_back(uint8_t(*x));
        }
        AppendRaw(b, raw.data(), raw.size());
        return {};
      }
      auto r = RawOf(v, t);
      if (!r) return Fail(r.error());
      AppendText(b, *r);
      return {};
    }
    switch (t->kind) {
      case TypeKind::Any:
        return EncodeInterface(b, v);
      case TypeKind::Bool:
        if (!v.IsNull() && v.kind() != Kind::Bool) return Fail(Mismatch(v, t));
        AppendUint(b, !v.IsNull() && v.AsBool() ? 1 : 0);
        return {};
      case TypeKind::String: {
        auto r = RawOf(v, t);
        if (!r) return Fail(r.error());
        AppendText(b, *r);
        return {};
      }
      case TypeKind::Float32:
      case TypeKind::Float64: {
        auto d = FloatOf(v, t);
        if (!d) return Fail(d.error());
        AppendFloat(b, *d);
        return {};
      }
      case TypeKind::Slice:
      case TypeKind::Array: {
        static const List empty;
        if (!v.IsNull() && v.kind() != Kind::List) return Fail(Mismatch(v, t));
        const List& l = v.IsNull() ? empty : v.AsList();
        const TypeDesc* et = Elem(t);
        // A null or empty list stands for an array of zeros: a null array of three ints is 03 00
        // 00 00. Any other length mismatch is an error, since the length is part of the type.
        if (t->kind == TypeKind::Array && l.size() != t->len) {
          if (!l.empty())
            return Fail(
                GobErr(fmt::format("array of {} elements written as {}", l.size(), GoName(t))));
          AppendUint(b, t->len);  // a null array: its zero elements
          Value zero = pv::ZeroOf(et);
          for (size_t i = 0; i < t->len; i++)
            if (auto st = EncodeValue(b, zero, et); !st) return st;
          return {};
        }
        AppendUint(b, l.size());
        for (const auto& e : l)
          if (auto st = EncodeValue(b, e, et); !st) return st;
        return {};
      }
      case TypeKind::Map: {
        if (v.IsNull()) {
          AppendUint(b, 0);
          return {};
        }
        if (v.kind() != Kind::Map) return Fail(Mismatch(v, t));
        // The count promises that many pairs, so zero keys and values are written too and none may
        // be skipped.
        AppendUint(b, v.AsMap().size());
        for (const auto& [k, e] : v.AsMap()) {
          if (auto st = EncodeValue(b, k, KeyOf(t)); !st) return st;
          if (auto st = EncodeValue(b, e, Elem(t)); !st) return st;
        }
        return {};
      }
      case TypeKind::Record:
        if (!t->record) return Fail(GobErr("record type without a description"));
        return EncodeStruct(b, v, t->record);
      case TypeKind::Func:
        return Fail(GobErr(fmt::format("can't encode type {}", GoName(t))));
      default:
        break;
    }
    if (IsSignedKind(t->kind)) {
      auto x = SignedOf(v, t);
      if (!x) return Fail(x.error());
      AppendInt(b, *x);
      return {};
    }
    if (IsUnsignedKind(t->kind)) {
      auto x = UnsignedOf(v, t);
      if (!x) return Fail(x.error());
      AppendUint(b, *x);
      return {};
    }
    return Fail(Mismatch(v, t));
  }

  // A value of any type: its registered name, the descriptions its type still needs (each
  // closing the unit under construction), its type number, then its counted encoding.
  Status EncodeInterface(Bytes& b, const Value& v) {
    // An empty name stands for nil and nothing follows it. This serves list elements and map
    // entries; a null field is omitted before it gets here.
    if (v.IsNull()) {
      AppendUint(b, 0);
      return {};
    }
    const TypeDesc* it = Infer(v);
    if (!it) return Fail(GobErr("cannot write a record without a description"));
    // The registered name is what lets a reader choose the type, so a value whose inferred type
    // has no name cannot be written. A list is looked up as []interface {}, whatever its elements
    // are.
    auto name = NameOf(it);
    if (!name) return Fail(GobErr("type not registered for interface: " + GoName(it)));
    // The check made in Encode stops at values of any type, so the type found here has to be
    // checked on its own.
    std::unordered_set<const TypeDesc*> seen;
    if (auto st = CheckEncodable(it, seen, 0); !st) return st;
    AppendText(b, *name);
    // Numbers the type and its parts before the descriptions, which refer to parts by number.
    int64_t id = ids.Id(it);
    // If a description is needed, what b holds so far, including the name just written, is closed
    // into the enclosing writer as one unit. b is then empty and the number below starts the next
    // unit.
    if (auto st = SendTypeDescriptor(*writers.back(), b, it); !st) return st;
    AppendInt(b, id);
    // While the contents are encoded, b is where units closed by inner values go. The entry is
    // popped before the status is tested, so a failure leaves the stack balanced.
    writers.push_back(&b);
    Bytes data;
    auto st = EncodeTop(data, v, it);
    writers.pop_back();
    if (!st) return st;
    // The contents are built apart because their byte count has to come first.
    return WriteMessage(b, data);
  }
};

// Without a numbering of its own the encoder shares the process-wide one. A numbering passed in is
// held by pointer and must outlive the encoder.
GobEncoder::GobEncoder(GobTypeIds* ids) : ids_(ids ? ids : &GobTypeIds::Process()) {}

Status GobEncoder::Encode(const Value& v, const TypeDesc* t) {
  if (!t || Base(t)->kind == TypeKind::Any) {
    if (v.IsNull()) return Fail(GobErr("cannot encode nil value"));
    t = Infer(v);
    if (!t) return Fail(GobErr("cannot write a record without a description"));
  }
  if (v.IsNull() && t->kind == TypeKind::Pointer)
    return Fail(GobErr("cannot encode nil pointer of type " + GoName(t)));
  // Kept beside the base type because a pointer to a time or big integer is named and described
  // differently from the type itself.
  const TypeDesc* given = t;
  t = Base(t);
  std::unordered_set<const TypeDesc*> seen;
  // Done before numbering, so a type that cannot be written takes no number and leaves the stream
  // untouched.
  if (auto st = CheckEncodable(t, seen, 0); !st) return st;
  int64_t id = ids_->Id(given);

  std::lock_guard lk(mu_);
  size_t start = out_.size();
  GobWriter w{*ids_, sent_, {}, {&out_}};
  Bytes b;
  // Descriptions go to the stream as messages of their own, ahead of the message with the value,
  // so a reader knows the type by the time it meets the number.
  Status st = w.SendTypeDescriptor(out_, b, given);
  if (st) {
    AppendInt(b, id);
    st = w.EncodeTop(b, v, t);
  }
  if (st) st = w.WriteMessage(out_, b);
  // Undoes everything this call appended and forgets the descriptions cut off with it; otherwise
  // later values would rely on descriptions no reader got. Numbers handed out stay taken, so a
  // retry uses the same ones.
  if (!st) {
    out_.resize(start);
    for (const auto& k : w.added) sent_.erase(k);
  }
  return st;
}

// Returns a copy and leaves the stream open, so later values still build on the descriptions
// already sent.
Bytes GobEncoder::Data() const {
  std::lock_guard lk(mu_);
  return out_;
}
Bytes GobEncoder::Take() {
  std::lock_guard lk(mu_);
  Bytes out = std::move(out_);
  // A moved-from vector has unspecified contents, so it is emptied explicitly before reuse.
  out_.clear();
  sent_.clear();  // the taken bytes carried the descriptions; a new stream starts
  return out;
}

}  // namespace tavmira::pub

// Reading the binary record encoding: type descriptions off the wire, values into their
// target types, and the three wrappers over encoder and decoder.
#include "pub/gob_internal.h"

namespace tavmira::pub {

using namespace gobdetail;

// ---- reading ----

namespace {
// One type description as received. Which of the numbers matter depends on the form: elem for
// arrays, slices and maps, key for maps, len for arrays, and fields for structs, as pairs of field
// name and type number.
struct WireType {
  enum Form { Array, Slice, Struct, Map, SelfGob, SelfBinary, SelfText } form = Struct;
  std::string name;
  int64_t elem = 0;
  int64_t key = 0;
  int64_t len = 0;
  std::vector<std::pair<std::string, int64_t>> fields;
};

// Gives a map key a text under which DecodeMap finds duplicates. The first letter keeps kinds
// apart, so text "1" becomes "s1" and the number 1 becomes "u1". Non-negative signed and unsigned
// integers share "u" on purpose of equality: Int 3 and Uint 3 are one key. An empty result means
// the key has no such text, and its entry is appended without a duplicate check.
std::string KeyText(const Value& k) {
  switch (k.kind()) {
    case Kind::Null:
      return "n";
    case Kind::Bool:
      return k.AsBool() ? "t" : "f";
    case Kind::Int:
      return k.AsInt() >= 0 ? fmt::format("u{}", k.AsInt()) : fmt::format("i{}", k.AsInt());
    case Kind::Uint:
      return fmt::format("u{}", k.AsUint());
    case Kind::Float:
      return fmt::format("d{}", k.AsFloat());
    case Kind::Text:
      return "s" + k.AsText();
    case Kind::Bytes:
      return "b" + std::string(k.AsBytes().begin(), k.AsBytes().end());
    case Kind::Time:
      return fmt::format("T{}.{}", k.AsTime().Unix, k.AsTime().Nsec);
    default:
      return {};
  }
}
}  // namespace

// Holds the state of one stream across several Decode calls. Reading methods return false, -1 or
// nullptr on failure, with the reason left in err, so callers just pass the failure up.
struct GobReader {
  std::span<const uint8_t> in;
  size_t max_input;
  size_t pos = 0;  // next unread byte of the stream
  size_t end = 0;  // end of the current message
  Error err;       // the first failure; the reader stays failed
  // Nesting level, counted by Deeper in DecodeValue, DecodeStruct and Skip. A record inside
  // another value passes through both DecodeValue and DecodeStruct and so uses two levels.
  int depth = 0;
  size_t budget = kMaxElements;  // elements this read may still build
  // Descriptions learnt so far, kept from one value to the next because a stream describes a type
  // once. References into this map stay valid when a nested value adds types, which the decoding
  // methods rely on while they hold a WireType.
  std::unordered_map<int64_t, WireType> types;
  // Per value read: what was found out about wire types against local ones.
  std::map<std::pair<int64_t, const TypeDesc*>, bool> compat;
  // Field plans by wire type and local record. Plan hands out pointers into this map; nodes of a
  // std::map do not move when nested records add their own plans.
  std::map<std::pair<int64_t, const RecordDesc*>, std::vector<int>> plans;

  // Returns false so that a caller can write "return Failed(...)". A later failure does not
  // replace the message of the first.
  bool Failed(std::string msg) {
    if (!err) err = GobErr(std::move(msg));
    return false;
  }

  // Counts one nesting level for the lifetime of the object, so each return path gives the level
  // back. ok() must be asked right after construction, before recursing further.
  struct Deeper {
    GobReader& r;
    explicit Deeper(GobReader& x) : r(x) { r.depth++; }
    ~Deeper() { r.depth--; }
    bool ok() const { return r.depth <= kMaxDepth || r.Failed("data nested too deeply"); }
  };

  // A byte below 128 is the number itself. Otherwise the byte is the negated count of the
  // big-endian bytes that follow: FE is 254, 256 - 254 = 2, so FE 01 00 reads as 256. Nothing is
  // read beyond the current message.
  bool ReadUint(uint64_t& x) {
    if (pos >= end) return Failed("unexpected EOF");
    uint8_t b = in[pos++];
    if (b < 0x80) {
      x = b;
      return true;
    }
    size_t n = 256 - b;
    if (n > 8) return Failed("invalid uint data length");
    if (end - pos < n) return Failed("unexpected EOF");
    x = 0;
    for (size_t i = 0; i < n; i++) x = x << 8 | in[pos++];
    return true;
  }
  // The lowest bit is the sign and the rest the magnitude, complemented for negatives: 02 gives 1,
  // 01 gives -1, and FF 81 (129) gives ~64 = -65.
  bool ReadInt(int64_t& x) {
    uint64_t u;
    if (!ReadUint(u)) return false;
    x = (u & 1) ? int64_t(~(u >> 1)) : int64_t(u >> 1);
    return true;
  }
  // A byte count: the bytes must lie in the current message.
  bool ReadLen(size_t& n, const char* what) {
    uint64_t u;
    if (!ReadUint(u)) return false;
    // The comparison is made in 64 bits before narrowing to size_t, and pos never passes end, so
    // the subtraction cannot wrap.
    if (u > end - pos) return Failed(fmt::format("{} data too long for buffer: {}", what, u));
    n = size_t(u);
    return true;
  }
  // The result is a view into the input, not a copy; callers that keep the bytes must copy them.
  bool ReadRaw(std::span<const uint8_t>& out, const char* what) {
    size_t n;
    if (!ReadLen(n, what)) return false;
    out = in.subspan(pos, n);
    pos += n;
    return true;
  }
  // An element count: every element takes at least one byte of what is left of the stream.
  bool ReadCount(size_t& n, const char* what) {
    uint64_t u;
    if (!ReadUint(u)) return false;
    // Measured against the whole stream instead of the current message, because a list holding
    // values of any type may continue in following messages.
    if (u > in.size() - pos) return Failed(fmt::format("{} too big: {} elements", what, u));
    n = size_t(u);
    return true;
  }

  // Steps into the next message. The end is first widened to the whole input, since the count lies
  // outside the previous message and ReadUint would otherwise refuse it; it is then narrowed to
  // the new message.
  bool NextMessage() {
    end = in.size();
    uint64_t n;
    if (!ReadUint(n)) return false;
    if (n >= kGobMaxMessage) return Failed("message too big");
    if (n > in.size() - pos) return Failed("unexpected EOF");
    end = pos + size_t(n);
    return true;
  }

  // Gives nullptr both for predefined numbers and for numbers not yet described; callers have to
  // tell the two apart.
  const WireType* Find(int64_t id) {
    auto it = types.find(id);
    return it == types.end() ? nullptr : &it->second;
  }
  std::string WireTypeName(int64_t id) {
    static const char* names[] = {"",       "bool",   "int",     "uint",     "float",
                                  "[]byte", "string", "complex", "interface"};
    if (id > 0 && id <= kIdInterface) return names[id];
    const WireType* w = Find(id);
    return w ? w->name : fmt::format("type {}", id);
  }

  // Reads the fields of a fixed description, handing each field number to on_field.
  template <class F>
  bool ReadFixed(int64_t max_field, F&& on_field) {
    // Field numbers travel as differences, and 0 ends the list. Starting at -1 makes a difference
    // of 1 mean field 0. Since differences are positive, a field cannot come twice, and the bound
    // keeps f within the cases that on_field handles.
    int64_t f = -1;
    for (;;) {
      uint64_t delta;
      if (!ReadUint(delta)) return false;
      if (delta == 0) return true;
      if (delta > uint64_t(max_field - f)) return Failed("field number out of range");
      f += int64_t(delta);
      if (!on_field(f)) return false;
    }
  }
  bool ReadText(std::string& s) {
    std::span<const uint8_t> raw;
    if (!ReadRaw(raw, "string")) return false;
    s.assign(raw.begin(), raw.end());
    return true;
  }
  // Reads the name and the number inside the description. The number is read only to move past it,
  // as the type is filed under the number that introduced the description.
  bool ReadCommon(WireType& w) {
    return ReadFixed(1, [&](int64_t f) {
      int64_t id;
      return f == 0 ? ReadText(w.name) : ReadInt(id);
    });
  }

  // Takes the positive number of the type and stores the description only once it has been read
  // completely. Element and field numbers are not checked here, since they may point to types
  // described later; DecodeValue and Skip refuse the ones still unknown.
  bool RecvType(int64_t id) {
    if (id < kFirstUserId || types.contains(id)) return Failed("duplicate type received");
    WireType w;
    int forms = 0;
    bool ok = ReadFixed(6, [&](int64_t f) {
      forms++;
      switch (f) {
        case 0:
          w.form = WireType::Array;
          return ReadFixed(2, [&](int64_t g) {
            return g == 0 ? ReadCommon(w) : g == 1 ? ReadInt(w.elem) : ReadInt(w.len);
          });
        case 1:
          w.form = WireType::Slice;
          return ReadFixed(1, [&](int64_t g) { return g == 0 ? ReadCommon(w) : ReadInt(w.elem); });
        case 2:
          w.form = WireType::Struct;
          return ReadFixed(1, [&](int64_t g) {
            if (g == 0) return ReadCommon(w);
            size_t n;
            if (!ReadCount(n, "field list")) return false;
            // The vector grows as fields are read and is not reserved from n, so a large count
            // costs memory only for fields that are really there.
            for (size_t i = 0; i < n; i++) {
              std::pair<std::string, int64_t> field;
              if (!ReadFixed(1, [&](int64_t h) {
                    return h == 0 ? ReadText(field.first) : ReadInt(field.second);
                  }))
                return false;
              // A field entry consisting of just its end mark passes ReadFixed with nothing set,
              // so the missing name is caught here.
              if (field.first.empty())
                return Failed("empty name for remote field of type " + w.name);
              w.fields.push_back(std::move(field));
            }
            return true;
          });
        case 3:
          w.form = WireType::Map;
          return ReadFixed(2, [&](int64_t g) {
            return g == 0 ? ReadCommon(w) : g == 1 ? ReadInt(w.key) : ReadInt(w.elem);
          });
        // The three self-encoded forms carry nothing but the common part, which is why their field
        // limit is 0.
        default:
          w.form = f == 4 ? WireType::SelfGob : f == 5 ? WireType::SelfBinary : WireType::SelfText;
          return ReadFixed(0, [&](int64_t) { return ReadCommon(w); });
      }
    });
    if (!ok) return false;
    // Exactly one form must be given. A description without any would otherwise pass as an empty
    // struct, the default form.
    if (forms != 1) return Failed("invalid type description");
    // Later checks cast the length to unsigned, where a negative one would turn into a huge
    // number.
    if (w.form == WireType::Array && w.len < 0) return Failed("negative array length");
    types.emplace(id, std::move(w));
    return true;
  }

  // Reads descriptions up to the next type number of a value; -1 on failure.
  int64_t TypeSequence(bool in_interface) {
    // A negative number announces a description of the type with that number negated; zero or
    // above is the type of a value and ends the loop. Messages are entered as needed, including in
    // the middle of a value of any type.
    for (;;) {
      if (pos == end && !NextMessage()) return -1;
      int64_t id;
      if (!ReadInt(id)) return -1;
      if (id >= 0) return id;
      // The smallest int64 has no positive counterpart, so it must be refused before the negation
      // below.
      if (id == std::numeric_limits<int64_t>::min()) return Failed("invalid type number"), -1;
      if (!RecvType(-id)) return -1;
      if (pos < end) {
        // At the top level a description fills its message. Inside a value of any type the same
        // message may go on after it.
        if (!in_interface) return Failed("extra data in buffer"), -1;
        uint64_t skip;
        if (!ReadUint(skip)) return -1;  // the count of the piece that follows
      }
    }
  }

  bool IsDynamic(const TypeDesc* t) { return !t || Base(t)->kind == TypeKind::Any; }

  // Tells whether wire type id can be read into t. Entering true before the element types are
  // examined lets a type that contains itself end its recursion instead of looping.
  bool Compatible(int64_t id, const TypeDesc* t) {
    if (IsDynamic(t)) return true;
    t = Base(t);
    auto [it, fresh] = compat.emplace(std::pair{id, t}, true);  // true while in progress
    if (!fresh) return it->second;
    bool ok = false;
    const WireType* w = Find(id);
    // Self-encoded types are tested ahead of the kind tests, whatever their kind. Only the form is
    // compared; whether the bytes suit the local type shows when they are parsed.
    if (SelfKind(t) != Self::None) {
      ok = w && (w->form == WireType::SelfGob || w->form == WireType::SelfBinary);
    } else if (IsBytesType(t)) {
      ok = id == kIdBytes;
    } else if (t->kind == TypeKind::Bool) {
      ok = id == kIdBool;
    } else if (t->kind == TypeKind::String) {
      ok = id == kIdString;
    } else if (IsSignedKind(t->kind)) {
      ok = id == kIdInt;
    } else if (IsUnsignedKind(t->kind)) {
      ok = id == kIdUint;
    } else if (IsFloatKind(t->kind)) {
      ok = id == kIdFloat;
    } else if (w) {
      switch (t->kind) {
        case TypeKind::Slice:
          ok = w->form == WireType::Slice && Compatible(w->elem, Elem(t));
          break;
        case TypeKind::Array:
          ok = w->form == WireType::Array && uint64_t(w->len) == t->len &&
               Compatible(w->elem, Elem(t));
          break;
        case TypeKind::Map:
          ok = w->form == WireType::Map && Compatible(w->key, KeyOf(t)) &&
               Compatible(w->elem, Elem(t));
          break;
        case TypeKind::Record:
          // Fields are not compared here; Plan does that when a value of the record is read.
          ok = w->form == WireType::Struct && t->record;
          break;
        default:
          break;
      }
    }
    // Replaces the provisional true with the real answer.
    compat[{id, t}] = ok;
    return ok;
  }

  // Which local field each wire field goes to (-1: skipped).
  const std::vector<int>* Plan(int64_t id, const WireType& w, const RecordDesc* rd) {
    // Fields are matched by name, not by position. Unknown, unexported and function fields are
    // skipped, but a matched field of an unsuitable type fails the read even if the value never
    // sends it.
    auto key = std::pair{id, rd};
    if (auto it = plans.find(key); it != plans.end()) return &it->second;
    std::vector<int> plan(w.fields.size(), -1);
    size_t matched = 0;
    for (size_t f = 0; f < w.fields.size(); f++) {
      const auto& [name, fid] = w.fields[f];
      int at = rd->Find(name);
      if (at < 0 || !IsExported(name)) continue;
      const TypeDesc* ft = rd->fields[at].type ? rd->fields[at].type : AnyType();
      if (Base(ft)->kind == TypeKind::Func) continue;
      if (!Compatible(fid, ft))
        return Failed(fmt::format("wrong type ({}) for received field {}.{}", GoName(ft), w.name,
                                  name)),
               nullptr;
      plan[f] = at;
      matched++;
    }
    // Two records without a common field are taken for a mix-up. The read still goes through when
    // the wire type has no fields or the local record has none that are sent.
    if (matched == 0 && !SentFields(rd).empty() && !w.fields.empty())
      return Failed("type mismatch: no fields matched compiling decoder for " + rd->name), nullptr;
    return &(plans[key] = std::move(plan));
  }

  // A value as the top level (or a value of any type) carries it.
  bool DecodeTop(int64_t id, const TypeDesc* t, Value& out) {
    if (!Compatible(id, t))
      return Failed(fmt::format("decoding into local type {}, received remote type {}", GoName(t),
                                WireTypeName(id)));
    const WireType* w = Find(id);
    // A struct begins directly with its field differences. Other values have a single 0 in front:
    // in 06 0C 00 03 61 62 63 the 00 stands between type number 6 and the text "abc".
    if (w && w->form == WireType::Struct) return DecodeStruct(id, *w, t, out);
    uint64_t delta;
    if (!ReadUint(delta)) return false;
    if (delta != 0) return Failed("decode: corrupted data: non-zero delta for singleton");
    return DecodeValue(id, t, out);
  }

  // Reads the sent fields over what out already holds, so fields that were not sent keep their
  // values. Without a local record the result is a map from name to value with just the sent
  // fields.
  bool DecodeStruct(int64_t id, const WireType& w, const TypeDesc* t, Value& out) {
    Deeper g(*this);
    if (!g.ok()) return false;
    const RecordDesc* rd = IsDynamic(t) ? nullptr : Base(t)->record;
    const std::vector<int>* plan = nullptr;
    std::shared_ptr<Record> rec;
    Map fields;
    if (rd) {
      if (!(plan = Plan(id, w, rd))) return false;
      // Works on a copy, so a failure halfway leaves the caller's record unchanged.
      if (out.kind() == Kind::Record && out.AsRecord().desc == rd)
        rec = std::make_shared<Record>(out.AsRecord());
      else
        rec = pv::NewRecord(rd);
      rec->fields.resize(rd->fields.size());
    }
    int64_t f = -1;
    for (;;) {
      uint64_t delta;
      if (!ReadUint(delta)) return false;
      if (delta == 0) break;
      // f + 1 fields are already passed, so this is what remains: with three fields and f at 0, a
      // difference of at most 2 is accepted. It also keeps the index below within bounds.
      if (delta > w.fields.size() - size_t(f + 1)) return Failed("field number out of range");
      f += int64_t(delta);
      int64_t fid = w.fields[f].second;
      if (!rd) {
        Value v;
        if (!DecodeValue(fid, nullptr, v)) return false;
        fields.emplace_back(Value(w.fields[f].first), std::move(v));
      } else if (int at = (*plan)[f]; at < 0) {
        if (!Skip(fid)) return false;
      } else if (!DecodeValue(fid, rd->fields[at].type, rec->fields[at])) {
        return false;
      }
    }
    out = rd ? Value(std::move(rec)) : Value(std::move(fields));
    return true;
  }

  // Reads the type's name, any descriptions, the type number, a byte count and then the value. An
  // empty name stands for null. With skip set the value is walked without being built, yet its
  // descriptions are still stored.
  bool DecodeInterface(Value& out, bool skip) {
    std::span<const uint8_t> name;
    if (!ReadRaw(name, "interface name")) return false;
    if (name.empty()) {
      out = Value();
      return true;
    }
    if (name.size() > kMaxNameLen)
      return Failed(fmt::format("name too long ({} bytes)", name.size()));
    std::string_view n(reinterpret_cast<const char*>(name.data()), name.size());
    // A name without a registration gives no local type, and the value is then built as the wire
    // describes it.
    const TypeDesc* reg = skip ? nullptr : GobRegistered(n);
    int64_t id = TypeSequence(true);
    if (id < 0) return false;
    uint64_t count;
    if (!ReadUint(count)) return false;
    if (skip) return SkipTop(id);
    // A fresh value is used, so nothing held by out is merged into the new one.
    Value v;
    if (!DecodeTop(id, reg, v)) return false;
    out = std::move(v);
    return true;
  }

  // Handles self-encoded values without a local type. The bytes are consumed before any parsing,
  // so the stream position is right whichever result is chosen.
  bool DecodeSelf(int64_t id, const WireType* w, Value& out) {
    std::span<const uint8_t> raw;
    if (!ReadRaw(raw, "self-encoded value")) return false;
    if (w->form == WireType::SelfText) {
      out = Value(std::string(raw.begin(), raw.end()));
      return true;
    }
    (void)id;
    // Only the description's name tells what the bytes are; what does not parse stays bytes.
    if (w->name == "Time")
      if (auto t = ParseTimeForm(raw)) {
        out = Value(*t);
        return true;
      }
    if (w->name == "Int")
      if (auto b = ParseBigIntForm(raw)) {
        out = pv::ToValue(*b);
        return true;
      }
    out = Value(Bytes(raw.begin(), raw.end()));
    return true;
  }

  // Charges elements to the budget shared by all nested lists and maps of one Decode. A one-byte
  // element on the wire becomes a whole Value in memory, so the length of the input alone does not
  // bound the memory used.
  bool Spend(size_t n) {
    if (n > budget) return Failed(fmt::format("more than {} elements", kMaxElements));
    budget -= n;
    return true;
  }

  bool DecodeList(const WireType& w, const TypeDesc* et, Value& out) {
    size_t n;
    // Both limits are tested before the reserve below. Unlike a map, a list replaces the old
    // content of out.
    if (!ReadCount(n, "slice") || !Spend(n)) return false;
    if (w.form == WireType::Array && n != uint64_t(w.len))
      return Failed(fmt::format("array length mismatch: {} != {}", n, w.len));
    List l;
    l.reserve(n);
    for (size_t i = 0; i < n; i++) {
      // Elements start from the zero of their type, so record fields that were not sent end up
      // zero.
      Value e = et ? pv::ZeroOf(et) : Value();
      if (!DecodeValue(w.elem, et, e)) return false;
      l.push_back(std::move(e));
    }
    out = Value(std::move(l));
    return true;
  }

  bool DecodeMap(const WireType& w, const TypeDesc* kt, const TypeDesc* et, Value& out) {
    size_t n;
    if (!ReadCount(n, "map") || !Spend(n)) return false;
    Map m;
    // Index in m by key text. Keys without a text are left out and never match.
    std::unordered_map<std::string, size_t> at;
    if (out.kind() == Kind::Map) {  // the sent entries join what is there
      m = out.AsMap();
      for (size_t i = 0; i < m.size(); i++)
        if (auto k = KeyText(m[i].first); !k.empty()) at.emplace(k, i);
    }
    for (size_t i = 0; i < n; i++) {
      Value k = kt ? pv::ZeroOf(kt) : Value();
      Value e = et ? pv::ZeroOf(et) : Value();
      if (!DecodeValue(w.key, kt, k) || !DecodeValue(w.elem, et, e)) return false;
      std::string kx = KeyText(k);
      if (!kx.empty()) {
        // m.size() is the index the entry gets if it is new, as it is appended in this same pass.
        // For a known key the later value wins and the entry keeps its place.
        auto [it, fresh] = at.emplace(kx, m.size());
        if (!fresh) {
          m[it->second].second = std::move(e);
          continue;
        }
      }
      m.emplace_back(std::move(k), std::move(e));
    }
    out = Value(std::move(m));
    return true;
  }

  // A value of wire type id into out, as local type t (nullptr: as the wire describes it).
  bool DecodeValue(int64_t id, const TypeDesc* t, Value& out) {
    Deeper g(*this);
    if (!g.ok()) return false;
    if (IsDynamic(t)) t = nullptr;
    if (t) t = Base(t);
    if (id == kIdInterface) {
      if (t) return Failed("interface value for a typed field");
      return DecodeInterface(out, false);
    }
    const WireType* w = nullptr;
    // Predefined numbers have no description and leave w null; numbers above them must have been
    // described by now.
    if (id > kIdInterface && !(w = Find(id))) return Failed(fmt::format("unknown type id {}", id));
    if (t && !Compatible(id, t))
      return Failed(fmt::format("type mismatch: {} for {}", WireTypeName(id), GoName(t)));
    uint64_t u;
    switch (id) {
      case kIdBool:
        if (!ReadUint(u)) return false;
        out = Value(u != 0);
        return true;
      case kIdInt: {
        int64_t x;
        if (!ReadInt(x)) return false;
        // Narrower kinds are range-checked instead of being cut off: for int8 the bounds are -128
        // and 127, so 300 is an error.
        if (t && t->kind != TypeKind::Int && t->kind != TypeKind::Int64) {
          int bits = t->kind == TypeKind::Int8 ? 8 : t->kind == TypeKind::Int16 ? 16 : 32;
          if (x < -(int64_t(1) << (bits - 1)) || x >= (int64_t(1) << (bits - 1)))
            return Failed(fmt::format("value {} out of range for {}", x, GoName(t)));
        }
        out = Value(x);
        return true;
      }
      case kIdUint: {
        if (!ReadUint(u)) return false;
        if (t && t->kind != TypeKind::Uint && t->kind != TypeKind::Uint64) {
          int bits = t->kind == TypeKind::Uint8 ? 8 : t->kind == TypeKind::Uint16 ? 16 : 32;
          if (u >= (uint64_t(1) << bits))
            return Failed(fmt::format("value {} out of range for {}", u, GoName(t)));
        }
        out = Value(u);
        return true;
      }
      case kIdFloat: {
        if (!ReadUint(u)) return false;
        // The bytes of the double travel reversed, so the zero bytes at the end of a mantissa
        // become leading zeros and are dropped. 17.0 is 4031000000000000 in hex and travels as FE
        // 31 40.
        uint64_t bits = __builtin_bswap64(u);
        double d;
        std::memcpy(&d, &bits, 8);
        if (t && t->kind == TypeKind::Float32) {
          // Infinities and NaN pass for float32; only finite values too large for it are refused.
          // The cast afterwards rounds to float precision.
          if (std::isfinite(d) && std::fabs(d) > double(std::numeric_limits<float>::max()))
            return Failed(fmt::format("value {} out of range for float32", d));
          d = double(float(d));
        }
        out = Value(d);
        return true;
      }
      case kIdBytes:
      case kIdString: {
        std::span<const uint8_t> raw;
        if (!ReadRaw(raw, id == kIdBytes ? "[]byte" : "string")) return false;
        if (id == kIdBytes)
          out = Value(Bytes(raw.begin(), raw.end()));
        else
          out = Value(std::string(raw.begin(), raw.end()));
        return true;
      }
      // Compatible accepts no local type for complex numbers, so this serves untyped reads and
      // gives a list of the real and the imaginary part.
      case kIdComplex: {
        uint64_t re, im;
        if (!ReadUint(re) || !ReadUint(im)) return false;
        double parts[2];
        for (int i = 0; i < 2; i++) {
          uint64_t bits = __builtin_bswap64(i ? im : re);
          std::memcpy(&parts[i], &bits, 8);
        }
        out = Value(List{Value(parts[0]), Value(parts[1])});
        return true;
      }
      default:
        break;
    }
    // Reached by numbers of zero or below, which have neither a case above nor a description.
    if (!w) return Failed(fmt::format("unsupported type id {}", id));
    switch (w->form) {
      case WireType::Array:
      case WireType::Slice:
        return DecodeList(*w, t ? Elem(t) : nullptr, out);
      case WireType::Map:
        return DecodeMap(*w, t ? KeyOf(t) : nullptr, t ? Elem(t) : nullptr, out);
      case WireType::Struct:
        return DecodeStruct(id, *w, t, out);
      default:
        break;
    }
    // With a local type, Compatible has let only self-encoded types through to this point. Here
    // bytes that do not parse are an error, whereas DecodeSelf keeps them.
    if (!t) return DecodeSelf(id, w, out);
    std::span<const uint8_t> raw;
    if (!ReadRaw(raw, "self-encoded value")) return false;
    if (SelfKind(t) == Self::Time) {
      auto tm = ParseTimeForm(raw);
      if (!tm) return Failed(tm.error().String());
      out = Value(*tm);
    } else {
      auto b = ParseBigIntForm(raw);
      if (!b) return Failed(b.error().String());
      out = pv::ToValue(*b);
    }
    return true;
  }

  // Counterpart of DecodeTop: consumes the single 0 in front of values that are not structs.
  bool SkipTop(int64_t id) {
    const WireType* w = Find(id);
    if (w && w->form == WireType::Struct) return Skip(id);
    uint64_t delta;
    if (!ReadUint(delta)) return false;
    if (delta != 0) return Failed("decode: corrupted data: non-zero delta for singleton");
    return Skip(id);
  }

  // Passes over a value of wire type id. Values of any type are walked, not jumped over, so
  // that descriptions inside them are still learnt.
  bool Skip(int64_t id) {
    Deeper g(*this);
    if (!g.ok()) return false;
    uint64_t u;
    std::span<const uint8_t> raw;
    switch (id) {
      case kIdBool:
      case kIdInt:
      case kIdUint:
      case kIdFloat:
        return ReadUint(u);
      case kIdBytes:
      case kIdString:
        return ReadRaw(raw, "string");
      case kIdComplex:
        return ReadUint(u) && ReadUint(u);
      case kIdInterface: {
        Value ignored;
        return DecodeInterface(ignored, true);
      }
      default:
        break;
    }
    const WireType* w = Find(id);
    if (!w) return Failed(fmt::format("unknown type id {}", id));
    size_t n;
    switch (w->form) {
      case WireType::Array:
      case WireType::Slice:
        // The budget is not charged, because nothing is built.
        if (!ReadCount(n, "slice")) return false;
        if (w->form == WireType::Array && n != uint64_t(w->len))
          return Failed("length mismatch in ignoreArray");
        for (size_t i = 0; i < n; i++)
          if (!Skip(w->elem)) return false;
        return true;
      case WireType::Map:
        if (!ReadCount(n, "map")) return false;
        for (size_t i = 0; i < n; i++)
          if (!Skip(w->key) || !Skip(w->elem)) return false;
        return true;
      case WireType::Struct: {
        int64_t f = -1;
        for (;;) {
          if (!ReadUint(u)) return false;
          if (u == 0) return true;
          if (u > w->fields.size() - size_t(f + 1)) return Failed("field number out of range");
          f += int64_t(u);
          if (!Skip(w->fields[f].second)) return false;
        }
      }
      default:
        return ReadRaw(raw, "self-encoded value");
    }
  }
};

// An input over the limit is recorded as the reader's error, so the constructor does not fail and
// the first Decode reports it.
GobDecoder::GobDecoder(std::span<const uint8_t> in, size_t max_input)
    : r_(std::make_unique<GobReader>()) {
  r_->in = in;
  r_->max_input = max_input;
  if (in.size() > max_input)
    r_->err =
        GobErr(fmt::format("input of {} bytes is over the limit of {}", in.size(), max_input));
}
// Defined here because deleting through the unique_ptr needs the complete GobReader.
GobDecoder::~GobDecoder() = default;

// The unread rest of the current message counts as consumed, since the next Decode drops it. Empty
// input is at its end from the start.
bool GobDecoder::AtEnd() const { return std::max(r_->pos, r_->end) >= r_->in.size(); }

// Reads one value. After a failure the position in the stream can't be relied on, so each later
// call returns the same error. Type descriptions survive between calls, while the other per-value
// state is reset.
Status GobDecoder::Decode(Value& out, const TypeDesc* t) {
  GobReader& r = *r_;
  if (r.err) return Fail(r.err);
  r.compat.clear();
  r.plans.clear();
  r.depth = 0;
  r.budget = kMaxElements;
  r.pos = r.end;  // what a previous value left of its message is dropped
  // Running out exactly between messages is reported as ErrGobEOF and not stored, which tells a
  // finished stream from a cut one.
  if (r.pos == r.in.size()) return Fail(ErrGobEOF);
  int64_t id = r.TypeSequence(false);
  // Decoding starts from a copy of out, which supplies the values of fields not sent and leaves
  // out untouched on failure.
  Value v = out;
  if (id < 0 || !r.DecodeTop(id, t, v)) {
    if (!r.err) r.err = GobErr("unexpected EOF");
    return Fail(r.err);
  }
  out = std::move(v);
  return {};
}

// ---- the three wrappers ----

Result<Bytes> Obj2Gob(const Value& v, const TypeDesc* t) {
  if (v.IsNull()) return Fail(ErrGobDataNil);
  // A new encoder per call makes the result a complete stream that carries its own descriptions.
  GobEncoder enc;
  if (auto st = enc.Encode(v, t); !st) return Fail(st.error());
  return enc.Take();
}

// Reads the first value of data and does not look at what follows it.
Status Gob2Obj(std::span<const uint8_t> data, Value& out, const TypeDesc* t) {
  GobDecoder d(data);
  return d.Decode(out, t);
}

// Writes the encoding as base64 with the URL alphabet and padding. The 7 bytes for "abc" make (7 +
// 2) / 3 * 4 = 12 characters; the last group holds just 63 hex and becomes "Yw==".
Result<std::string> Obj2Txt(const Value& v, const TypeDesc* t) {
  auto b = Obj2Gob(v, t);
  if (!b) return Fail(b.error());
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const Bytes& d = *b;
  std::string s;
  s.reserve((d.size() + 2) / 3 * 4);
  for (size_t i = 0; i < d.size(); i += 3) {
    uint32_t x = uint32_t(d[i]) << 16;
    if (i + 1 < d.size()) x |= uint32_t(d[i + 1]) << 8;
    if (i + 2 < d.size()) x |= d[i + 2];
    s += kAlphabet[x >> 18 & 63];
    s += kAlphabet[x >> 12 & 63];
    s += i + 1 < d.size() ? kAlphabet[x >> 6 & 63] : '=';
    s += i + 2 < d.size() ? kAlphabet[x & 63] : '=';
  }
  return s;
}

}  // namespace tavmira::pub

// The binary record encoding from other nodes: a stream read as the wire describes it, and
// read again into a record of every field kind.
#include "pub/gob.h"

#include <map>
#include <optional>

#include "fuzz/fuzz.h"

namespace {
struct Inner {
  std::string Name;
  int64_t N = 0;
};
struct Sample {
  std::string S;
  int64_t I = 0;
  int32_t I32 = 0;
  uint64_t U = 0;
  uint8_t U8 = 0;
  double F = 0;
  bool B = false;
  tavmira::platform::value::Bytes Y;
  tavmira::platform::value::Time T;
  std::vector<std::string> L;
  std::map<std::string, int64_t> M;
  std::optional<Inner> P;
  std::vector<Inner> R;
  tavmira::platform::value::Value V;
  tavmira::pub::BigInt Big;
};
}  // namespace

// Both specializations must come before the first Decode into a Sample, since the language wants
// them declared before use. A member added to either struct needs its own entry in the tuple.
template <>
struct tavmira::platform::value::Describe<Inner> {
  static constexpr const char* name = "Inner";
  static constexpr auto fields =
      std::make_tuple(Field("Name", &Inner::Name), Field("N", &Inner::N));
};
template <>
struct tavmira::platform::value::Describe<Sample> {
  static constexpr const char* name = "Sample";
  static constexpr auto fields =
      std::make_tuple(Field("S", &Sample::S), Field("I", &Sample::I), Field("I32", &Sample::I32),
                      Field("U", &Sample::U), Field("U8", &Sample::U8), Field("F", &Sample::F),
                      Field("B", &Sample::B), Field("Y", &Sample::Y), Field("T", &Sample::T),
                      Field("L", &Sample::L), Field("M", &Sample::M), Field("P", &Sample::P),
                      Field("R", &Sample::R), Field("V", &Sample::V), Field("Big", &Sample::Big));
};

TAVMIRA_FUZZ_TARGET(gob) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  {
    tavmira::pub::GobDecoder d(bytes);
    tavmira::platform::value::Value v;
    // Stops at the first failed Decode or after 16 values, so a stream of three ends on the fourth
    // call.
    for (int i = 0; i < 16 && d.Decode(v); i++) {
    }
  }
  {
    // A fresh decoder starts again at the first byte, with nothing carried over from the pass
    // above. The one Sample serves all rounds, so later records are decoded over fields that may
    // already be filled.
    tavmira::pub::GobDecoder d(bytes);
    Sample s;
    for (int i = 0; i < 16 && d.Decode(s); i++) {
    }
  }
}

// JSON from clients and peers, untyped and shaped for a record of every field kind.
#include "pub/json.h"

#include <cstdlib>
#include <map>
#include <optional>

#include "fuzz/fuzz.h"

namespace {
struct Inner {
  std::string Name;
  int64_t N = 0;
};
// One member for each kind of field, so a single input can meet every conversion a record has.
struct Sample {
  std::string S;
  int64_t I = 0;
  uint32_t U = 0;
  double F = 0;
  bool B = false;
  tavmira::platform::value::Bytes Y;
  std::vector<int64_t> L;
  std::map<std::string, std::string> M;
  std::optional<Inner> P;
  tavmira::platform::value::Value V;
};
}  // namespace

template <>
struct tavmira::platform::value::Describe<Inner> {
  static constexpr const char* name = "Inner";
  // Name is given its own JSON name, "name", while N has none, so both ways of naming a field are
  // used.
  static constexpr auto fields =
      std::make_tuple(Field("Name", &Inner::Name).Json("name"), Field("N", &Inner::N));
};
template <>
struct tavmira::platform::value::Describe<Sample> {
  static constexpr const char* name = "Sample";
  static constexpr auto fields =
      std::make_tuple(Field("S", &Sample::S), Field("I", &Sample::I), Field("U", &Sample::U),
                      Field("F", &Sample::F), Field("B", &Sample::B), Field("Y", &Sample::Y),
                      Field("L", &Sample::L), Field("M", &Sample::M),
                      Field("P", &Sample::P).Json("p"), Field("V", &Sample::V));
};

TAVMIRA_FUZZ_TARGET(json) {
  namespace pub = tavmira::pub;
  if (auto v = pub::ParseJson(in)) {
    // What was read can be written again and read back.
    auto again = pub::MarshalJson(*v);
    // A value that cannot be written is accepted. Only text that was written and then fails to
    // parse aborts, and the two values are not compared.
    if (again && !pub::ParseJson(*again)) std::abort();
  }
  (void)pub::ParseJson(in, pub::ParseOptions{.numbers = pub::NumberMode::Text});
  (void)pub::ParseJson(in,
                       pub::ParseOptions{.numbers = pub::NumberMode::Exact, .allowTrailing = true});
  // The record is new for each input, so no field keeps a value from an earlier one. A refusal by
  // FromJson is an ordinary outcome.
  Sample s;
  (void)pub::FromJson(in, s);
}

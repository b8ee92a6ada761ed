// Application templates from users: parsed and executed as text and as HTML against data of
// every kind, with one function from the program.
#include "platform/tmpl/tmpl.h"

#include "fuzz/fuzz.h"
#include "platform/value/record.h"

namespace tmpl = tavmira::platform::tmpl;
namespace value = tavmira::platform::value;
using value::Value;

namespace {
std::shared_ptr<value::Callable> Twice() {
  static const auto fn = value::MakeCallable(
      "twice", std::function<tavmira::pub::Result<std::string>(std::string)>(
                   [](std::string s) -> tavmira::pub::Result<std::string> { return s + s; }));
  return fn;
}

const Value& Data() {
  static const Value d = Value(value::Map{
      {Value("s"), Value("<a href='x'>&</a>")},
      {Value("i"), Value(int64_t(-7))},
      {Value("u"), Value(uint64_t(9))},
      {Value("f"), Value(2.5)},
      {Value("b"), Value(true)},
      {Value("n"), Value()},
      {Value("y"), Value(value::Bytes{1, 2, 255})},
      {Value("l"), Value(value::List{Value(1), Value("two"), Value(value::List{})})},
      {Value("m"), Value(value::Map{{Value("k"), Value("v")}, {Value("z"), Value(0)}})},
      {Value("h"), tmpl::HTML("<b>x</b>")},
      {Value("fn"), Value(Twice())},
  });
  return d;
}
}  // namespace

TAVMIRA_FUZZ_TARGET(tmpl) {
  if (in.size() > 4096) return;  // a template is read whole; longer ones only cost time
  static const tmpl::FuncMap funcs{{"twice", Twice()}};
  for (bool html : {false, true}) {
    auto t = html ? tmpl::Template::NewHTML("t") : tmpl::Template::New("t");
    t.Funcs(funcs);
    if (!t.Parse(in)) continue;
    std::string out;
    (void)t.Execute(out, Data());
  }
}

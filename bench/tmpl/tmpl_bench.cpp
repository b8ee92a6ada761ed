// Parsing and executing an HTML template of K kilobytes whose range runs over 10*K items
// (100 KB and 1,000 items at K=100). Time per kilobyte should stay flat as K grows.
#include <benchmark/benchmark.h>

#include "platform/tmpl/tmpl.h"

namespace tmpl = tavmira::platform::tmpl;
using tavmira::platform::value::List;
using tavmira::platform::value::Map;
using tavmira::platform::value::Value;

namespace {

// Generates a template of a chosen size and matching data, then times the template engine on them
// in two ways. BM_ParseEscapeExecute starts from a new template in every iteration, so parsing is
// part of the cost. BM_ExecuteOnly parses and executes once before timing, leaving only repeated
// execution in the loop. Source and Data must agree on field names, both at the top level and
// inside each item.
std::string Source(int kb) {
  const std::string line =
      "<li class=\"{{.c}}\" title='{{$.title}}'><a href=\"/x?q={{.q}}\">{{.name}}</a>"
      " {{if .b}}yes{{else}}no{{end}}</li>\n";
  std::string s =
      "<html><head><title>{{.title}}</title><script>var t = {{.title}};</script></head><body>";
  s += "{{range .items}}<p>{{.name}}</p>{{end}}<ul>";
  while (s.size() < size_t(kb) * 1024) s += line;
  s += "</ul></body></html>";
  return s;
}

// Items vary so that output is not uniform: item 9 gets class c2 (9 % 7) and b false. The angle
// brackets, ampersands, quotes and spaces in the values give the escaper work to do.
Value Data(int items) {
  List l;
  for (int i = 0; i < items; i++)
    l.push_back(Value(Map{{Value("name"), Value("<item " + std::to_string(i) + ">")},
                          {Value("c"), Value("c" + std::to_string(i % 7))},
                          {Value("q"), Value("a b&c")},
                          {Value("b"), Value(i % 2 == 0)}}));
  // The list lines in Source stand outside the range, so their .c, .q, .name and .b resolve here
  // and not in an item.
  return Value(Map{{Value("title"), Value("T & \"q\"")},
                   {Value("items"), Value(std::move(l))},
                   {Value("c"), Value("top")},
                   {Value("q"), Value("x")},
                   {Value("name"), Value("n")},
                   {Value("b"), Value(true)}});
}

void BM_ParseEscapeExecute(benchmark::State& state) {
  int kb = int(state.range(0));
  std::string src = Source(kb);
  Value data = Data(kb * 10);
  size_t outBytes = 0;
  for (auto _ : state) {
    auto t = tmpl::Template::NewHTML("entry");
    if (!t.Parse(src)) state.SkipWithError("parse");
    std::string out;
    if (!t.Execute(out, data)) state.SkipWithError("execute");
    outBytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Throughput here counts template source bytes, which slightly exceed kb * 1024 because the
  // closing tags follow the size check. BM_ExecuteOnly counts output bytes instead, so the two
  // rates do not compare directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
  state.counters["out_KB"] = double(outBytes) / 1024;
}
BENCHMARK(BM_ParseEscapeExecute)
    ->Arg(25)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Arg(400)
    ->Unit(benchmark::kMillisecond);

void BM_ExecuteOnly(benchmark::State& state) {
  int kb = int(state.range(0));
  auto t = tmpl::Template::NewHTML("entry");
  if (!t.Parse(Source(kb))) state.SkipWithError("parse");
  Value data = Data(kb * 10);
  std::string out;
  if (!t.Execute(out, data)) state.SkipWithError("execute");  // escapes once
  for (auto _ : state) {
    // Emptying the string before each pass keeps output from piling up, so out.size() after the
    // loop is the size of one rendering.
    out.clear();
    if (!t.Execute(out, data)) state.SkipWithError("execute");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_ExecuteOnly)->Arg(25)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

}  // namespace

// Renders one table of templates and JSON data through our engine and through Go's
// text/template and html/template (a checker under tests/go/tmpl), and compares the bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tmpl/tmpl.h"
#include "platform/value/record.h"
#include "tests/common/helpers.h"

namespace tmpl = tavmira::platform::tmpl;
namespace value = tavmira::platform::value;
using value::Value;

namespace {

// A row goes to the Go checker and to our engine under the same template name "t", and the two
// answers are paired by index, so the checker must answer in table order. The rows share one
// function set but no templates, so a name defined in one row is unknown to the next.
struct Case {
  // Any string other than "html" selects the text engine on our side, since the test compares only
  // against that word.
  const char* mode;  // "text" or "html"
  const char* tmpl;
  const char* data;       // JSON
  // Read only when Go reports an error, so it changes nothing for a row that Go renders without
  // one. Rows that leave it out still need an error at the same position, but the wording after
  // the position may differ.
  bool exactErr = false;  // compare error texts whole, not only their position
};

// clang-format off
const Case kCases[] = {
  // values and fields
  {"text", "{{.}}", R"~("hi")~"},
  {"text", "{{.}}", "42"},
  {"text", "{{.}}", "-1.5"},
  {"text", "{{.}} {{.}}", "1e21"},
  {"text", "{{.}}", "1234567.0"},
  {"text", "{{.}}", "0.000012"},
  {"text", "{{.}}", "true"},
  {"text", "{{.}}", "null"},
  {"text", "{{.}}", R"~([1,"a",null,2.5,[true]])~"},
  {"text", "{{.}}", R"~({"b":1,"a":[1,2],"c":{"z":null}})~"},
  {"text", "{{.a.b}} {{.a.c}} {{.x}} {{.x.y}}", R"~({"a":{"b":"deep"}})~"},
  {"text", "{{.a.b}}", R"~({"a":null})~"},
  {"text", "{{.a.b}}", R"~({"a":3})~"},
  {"text", "{{.Name}}", R"~({"name":"x"})~"},
  // variables, pipelines, parentheses
  {"text", "{{$x := .a}}{{$x}}-{{$x = 7}}{{$x}}-{{$.a}}-{{$}}", R"~({"a":5})~"},
  {"text", "{{with $x := .a}}{{$x}}{{end}}{{$y := 1}}{{if true}}{{$y = 2}}{{end}}{{$y}}", R"~({"a":"w"})~"},
  {"text", "{{.a | printf \"%s!\"}} {{printf \"%d-%d\" (add 1 2) 3}} {{(index .l 1)}}", R"~({"a":"x","l":[10,20]})~"},
  {"text", "{{\"a\\tb\\u00e9\\x41\"}} {{`raw\\n`}} {{'a'}} {{0x1F}} {{1e3}} {{1.5}} {{-3}} {{true}} {{print nil}} {{0o17}} {{1_000}}", "null"},
  {"text", "{{printf \"%v|%5d|%-4s|%05.2f|%x|%X|%q|%t|%c|%U|%e|%g|%8.3g|%+d|%o|%b|%%\" . 42 \"ab\" 3.14159 255 \"hi\" \"q\\\"\" true 65 9731 123456.789 0.00001234 2.0 5 8 5}}", R"~("v")~"},
  {"text", "{{printf \"%s %d\" 1}} {{printf \"%d\" \"x\"}} {{printf \"x\" 1 2}} {{printf \"%v %v\" .l .m}}", R"~({"l":[1,2],"m":{"k":"v"}})~"},
  {"text", "{{print 1 2 \"a\" \"b\" 3}}|{{println 1 \"a\"}}|{{print}}|{{print .}}", R"~([1])~"},
  // control structures
  {"text", "{{if .a}}A{{else if .b}}B{{else}}C{{end}}{{if .b}}B{{else if .a}}A{{end}}{{if .c}}X{{else}}Y{{end}}", R"~({"a":0,"b":"s","c":[]})~"},
  {"text", "{{range $i, $e := .}}{{$i}}={{$e}};{{end}}{{range .}}[{{.}}]{{end}}", R"~(["x","y","z"])~"},
  {"text", "{{range $k, $v := .}}{{$k}}:{{$v}} {{end}}", R"~({"b":2,"a":1,"c":3})~"},
  {"text", "{{range .}}x{{else}}empty{{end}}|{{range .m}}{{else}}none{{end}}", R"~([])~"},
  {"text", "{{range .}}{{if eq . 3}}{{continue}}{{end}}{{if gt . 5}}{{break}}{{end}}{{.}}{{end}}", R"~([1,2,3,4,5,6,7])~"},
  {"text", "{{with .a}}[{{.}}]{{else}}none{{end}}{{with .b}}[{{.}}]{{else}}none{{end}}", R"~({"a":"here"})~"},
  {"text", "{{range $i, $e := .}}{{range $e}}{{$i}}{{.}} {{end}}{{end}}", R"~([[1,2],[3]])~"},
  {"text", "{{$x := 0}}{{range .}}{{$x = .}}{{end}}{{$x}}", R"~([4,5,6])~"},
  // define, template, block
  {"text", "{{define \"T\"}}<{{.}}>{{end}}{{template \"T\" .a}}{{template \"T\"}}{{template \"T\" \"lit\"}}", R"~({"a":"A"})~"},
  {"text", "{{block \"B\" .}}default {{.}}{{end}}|{{template \"B\" 2}}", "1"},
  {"text", "{{define \"R\"}}{{if .}}{{index . 0}}{{template \"R\" (slice . 1)}}{{end}}{{end}}{{template \"R\" .}}", R"~([1,2,3])~"},
  // comments and trimming
  {"text", "a {{/* comment */}} b {{- /* trimmed */ -}} c\n  {{- .}}  \n {{- \" \" -}}  \n d", R"~("v")~"},
  {"text", "x  {{- 3 -}}  y {{3}} {{- 4}}", "null"},
  // builtins
  {"text", "{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" 3}} {{or 0 false}} {{not 0}} {{not .}} {{and .missing .x}}", R"~({"x":1})~"},
  {"text", "{{len .s}} {{len .l}} {{len .m}} {{index .l 2}} {{index .m \"k\"}} {{index .n 1 0}} {{index .s 1}} {{index .m \"nope\"}}", R"~({"s":"héllo","l":[1,2,3],"m":{"k":"v"},"n":[[0],["x","y"]]})~"},
  {"text", "{{slice .s 1 3}} {{slice .s 2}} {{slice .l 1}} {{slice .l}} {{slice .l 0 1}}", R"~({"s":"abcdef","l":[1,2,3]})~"},
  {"text", "{{html .}} {{js .}} {{urlquery .}} {{html 1 2}} {{. | html}} {{html .missing}}", R"~("<a href='x'>&\"é\u2028 ?=/")~"},
  {"text", "{{js \"a\\x00b\\u00a0c=\"}} {{urlquery \"a b\" \"c\"}}", "null"},
  {"text", "{{eq 1 1}} {{eq 1 2 3 1}} {{eq \"a\" \"a\"}} {{ne 1 2}} {{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2.5}} {{eq .x \"a\"}} {{eq true true}}", "{}"},
  {"text", "{{Find \"hello\" \"ll\"}} {{Find \"hello\" \"z\"}} {{upper .}}", R"~("abc")~"},
  // errors
  {"text", "a{{fail \"boom\"}}b", "null", true},
  {"text", "line1\n{{.a | fail}}", R"~({"a":"from data"})~", true},
  {"text", "{{nofunc 1}}", "null", true},
  {"text", "{{.a", "null", true},
  {"text", "{{if .}}x", "null", true},
  {"text", "{{end}}", "null", true},
  {"text", "{{index .l 5}}", R"~({"l":[1]})~", true},
  {"text", "{{len 3}}", "null", true},
  {"text", "{{eq 1 \"a\"}}", "null", true},
  {"text", "{{lt true false}}", "null", true},
  {"text", "{{template \"nope\"}}", "null", true},
  {"text", "{{add 1}}", "null", true},
  {"text", "{{.a 1}}", R"~({"a":1})~", true},
  {"text", "{{range 3}}x{{end}}", "null", true},
  {"text", "{{$u}}", "null", true},
  {"text", "{{break}}", "null", true},
  {"text", "{{\"unterminated}}", "null", true},
  {"text", "{{1 | 2}}", "null", true},
  {"text", "{{nil}}", "null", true},
  {"text", "{{/* open", "null", true},
  {"text", "{{3x}}", "null", true},
  {"text", "{{(1}}", "null", true},
  {"text", "{{.x.y.z}}", R"~({"x":{"y":"s"}})~", true},
  // HTML: text and RCDATA
  {"html", "<b>{{.}}</b>", R"~("<script>alert('x&y')</script> +\u0000")~"},
  {"html", "<title>{{.}}</title><textarea>{{.}}</textarea>", R"~("</title><b>&amp;")~"},
  {"html", "<p>{{.}}</p>{{.a}}|{{.}}", R"~({"a":null})~"},
  {"html", "{{.}}", R"~([1,"<x>",null])~"},
  {"html", "a < b {{.}} <!DOCTYPE html> 1<2", R"~("c")~"},
  // attributes
  {"html", "<a title=\"{{.}}\" class='{{.}}' id={{.}}>x</a>", R"~("a \"b\" 'c' <d> & e=f`")~"},
  {"html", "<a title={{.}}>", R"~("")~"},
  {"html", "<input {{.}}><input {{.b}}=\"1\">", R"~({"b":"onclick"})~"},
  {"html", "<input {{.}}>", R"~("checked")~"},
  {"html", "<input {{.}}>", R"~({"$attr":"onclick=\"x()\""})~"},
  {"html", "<div data-x=\"{{.}}\" data-url=\"{{.}}\">", R"~("javascript:alert(1)")~"},
  // URLs
  {"html", "<a href=\"{{.}}\">x</a><a href='{{.}}'>y</a><a href={{.}}>z</a>", R"~("javascript:alert('x')")~"},
  {"html", "<a href=\"{{.}}\">x</a>", R"~("http://example.com/a b/é?q=1&r=<2>#f")~"},
  {"html", "<a href=\"/search?q={{.}}&x=1#{{.}}\">x</a>", R"~("a b&c=d/é'\"")~"},
  {"html", "<a href=\"{{.}}\">x</a><img src=\"{{.}}\">", R"~("MAILTO:me@x.org")~"},
  {"html", "<a href=\"{{.}}\">x</a>", R"~({"$url":"javascript:trusted()"})~"},
  {"html", "<a href=\"/p/{{.a}}/{{.b}}\">x</a>", R"~({"a":"x%20y","b":"%zz 100%"})~"},
  {"html", "<img srcset=\"{{.}}\">", R"~("/a.png 1x, javascript:x 2x, /b c.png 3x")~"},
  // JavaScript
  {"html", "<script>var x = {{.}};</script>", R"~("</script><b>\"q\" 'a' & \u2028")~"},
  {"html", "<script>var a = {{.a}}, b = {{.b}}, c = {{.c}}, d = {{.d}}, e = {{.e}}, f = {{.f}};</script>", R"~({"a":1,"b":2.5,"c":true,"d":null,"e":[1,"<x>"],"f":{"k":"</script>"}})~"},
  {"html", "<script>var s = \"{{.}}\"; var t = '{{.}}';</script>", R"~("a\"b'c\\d</script>\n+/é\u2028`")~"},
  {"html", "<script>var r = /{{.}}/;</script>", R"~("a.b*c(d)[e]\\/")~"},
  {"html", "<script>var r = /{{.}}/;</script>", R"~("")~"},
  {"html", "<button onclick=\"f({{.}})\" onmouseover='g({{.}})'>x</button>", R"~("it's \"quoted\" <b>")~"},
  {"html", "<script>// line {{.}}\nvar x = 1; /* block\n */ var y = {{.}} /* c */;</script>", R"~("v")~"},
  {"html", "<script>x = a / {{.}}; y = (1) / 2; z = {{.}} / 3</script>", "4"},
  {"html", "<script>{{.}}</script>", R"~({"$js":"alert(1)"})~"},
  {"html", "<script>var s = \"{{.}}\";</script>", R"~({"$jsstr":"a\\u0022\"b"})~"},
  {"html", "<script type=\"text/template\"><b>{{.}}</b></script>", R"~("<i>")~"},
  {"html", "<script type=\"application/json\">{{.}}</script>", R"~({"a":"<b>"})~"},
  {"html", "<script>var s = `{{.}}`;</script>", R"~("x")~"},
  {"html", "<script>var s = \"</script>\";</script><p>{{.}}</p>", R"~("<x>")~"},
  // CSS
  {"html", "<p style=\"color: {{.}}\">x</p>", R"~("red")~"},
  {"html", "<p style=\"color: {{.}}\">x</p><p style=\"width: {{.}}\">", R"~("expression(alert(1))")~"},
  {"html", "<style>p { color: {{.a}}; font-family: \"{{.b}}\"; background: url({{.c}}) }</style>", R"~({"a":"#fff","b":"a\"b<c>:;","c":"javascript:x"})~"},
  {"html", "<style>p { background: url('/img/{{.}}') }</style>", R"~("a b(c).png")~"},
  {"html", "<p style=\"{{.}}\">", R"~({"$css":"color: red"})~"},
  {"html", "<style>/* {{.}} */ p {}</style>", R"~("x")~"},
  // comments
  {"html", "a<!-- secret {{.}} -->b<!-- -->c", R"~("v")~"},
  // trusted HTML and predefined escapers
  {"html", "<div>{{.}}</div><a title=\"{{.}}\">", R"~({"$html":"<b>bold</b> &amp; \"q\""})~"},
  {"html", "<div>{{safe .}}</div>", R"~("<i>it</i>")~"},
  {"html", "<p>{{. | html}}</p><p>{{html .}}</p><a href=\"/q?{{. | urlquery}}\">", R"~("<a b>")~"},
  {"html", "{{html . | printf \"%s\"}}", R"~("x")~", true},
  // templates in contexts, control flow
  {"html", "{{define \"x\"}}{{.}}{{end}}<a title=\"{{template \"x\" .}}\">{{template \"x\" .}}</a><a href=\"{{template \"x\" .}}\">", R"~("javascript:<b>")~"},
  {"html", "{{range .}}<li>{{.}}</li>{{else}}<p>none</p>{{end}}", R"~(["<a>","b"])~"},
  {"html", "{{range .}}{{if eq . \"stop\"}}{{break}}{{end}}<i>{{.}}</i>{{end}}", R"~(["a","stop","b"])~"},
  {"html", "<a href=\"{{if .}}/x?a={{.}}{{else}}/y{{end}}\">", R"~("1 2")~"},
  {"html", "<a href=\"{{if .a}}/x?{{end}}{{.b}}\">", R"~({"a":true,"b":"c"})~", true},
  {"html", "<p class=\"{{if .}}a{{end}}\">{{with .}}{{.}}{{end}}</p>", R"~("<")~"},
  // more edges
  {"text", "{{printf \"%6.2f|%-8v|%08d|%x|% x|%#x|%q|%v|%s\" 3.14159 \"ab\" -42 \"hi\" \"hi\" 255 65 nil nil}}", "null"},
  {"text", "{{printf \"%v %v %v %v\" 1e6 123456.0 1e-5 100.0}} {{printf \"%.3e %G %.0f %5.1f%%\" 1234.5678 1e-7 2.5 99.95}}", "null"},
  {"text", "{{printf \"%T %T %T %T %T %T\" 1 1.5 \"s\" true .l .m}}", R"~({"l":[],"m":{}})~"},
  {"text", "{{index . \"a\" | len}} {{len (slice \"héllo\" 1)}}", R"~({"a":[1,2]})~"},
  {"text", "{{range $i, $c := \"ab\"}}{{$i}}{{end}}", "null", true},
  {"text", "{{range .}}{{.}}{{end}}", "null"},
  {"text", "{{if and .a (not .b)}}yes{{end}} {{or .missing \"dflt\"}} {{and}}", R"~({"a":1})~", true},
  {"text", "{{with .a}}{{with .b}}{{$.c}}{{.}}{{end}}{{end}}", R"~({"a":{"b":"B"},"c":"C"})~"},
  {"text", "{{define \"a\"}}A{{.}}{{end}}{{define \"b\"}}B{{template \"a\" .}}{{end}}{{template \"b\" 1}}", "null"},
  {"text", "{{- /* c */ -}}\n x {{- if true -}} \n y \n {{- end -}} \n z", "null"},
  {"text", "{{.a}}{{\"{{\"}}}}", R"~({"a":"}}"})~"},
  {"text", "{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "null"},
  {"text", "{{eq .a .b}} {{ne .s \"x\"}} {{lt .a 3}} {{eq 2 .a 1}}", R"~({"a":1,"b":1,"s":"x"})~"},
  {"text", "{{lt 1.5 2}}", "null", true},
  {"text", "{{index .m 1}}", R"~({"m":{"a":1}})~"},
  {"text", "{{slice .s 3 1}}", R"~({"s":"abcd"})~", true},
  {"text", "{{print 1.0 2.50 -0.0 3e-7 12345678.0}}", "null"},
  {"text", "{{else}}", "null", true},
  {"text", "{{if}}{{end}}", "null", true},
  {"text", "{{range $a, $b, $c := .}}{{end}}", "null", true},
  {"text", "{{define \"x\"}}a{{end}}{{define \"x\"}}b{{end}}", "null", true},
  {"text", "{{.a.b | printf \"%v\"}}", R"~({"a":{"b":[1,{"c":2}]}})~"},
  {"text", "{{\"a\" | printf \"%s-%s\" \"b\"}}", "null"},
  {"text", "{{template \"T\" .}}{{define \"T\"}}{{range .}}{{template \"T\" .}}{{else}}leaf{{end}}{{end}}", R"~([[[]],[]])~"},
  {"html", "<a href=\"{{.}}\">", R"~(" http://x.com/  ")~"},
  {"html", "<a href=\"{{.}}\">", R"~("/path?a=b#frag<")~"},
  {"html", "<a href=\"http://x.com/{{.}}\">", R"~("javascript:x")~"},
  {"html", "<a href=\"{{.a}}{{.b}}\">", R"~({"a":"/x","b":"?y z"})~"},
  {"html", "<a onclick=\"var s='{{.}}'\">", R"~("'; alert(1); '")~"},
  {"html", "<a onclick={{.}}>", R"~("x y")~"},
  {"html", "<a style=\"background: url('{{.}}')\">", R"~("javascript:x")~"},
  {"html", "<a style=\"background: url('/{{.}}')\">", R"~("a b'c")~"},
  {"html", "<a style=\"font-family: '{{.}}'\">", R"~("Times New Roman</style>")~"},
  {"html", "<textarea>{{.}}</textarea><title>{{.}}</title>", R"~({"$html":"<b>x</b>&amp;"})~"},
  {"html", "<img alt=\"{{.}}\" src=x>", R"~({"$html":"a <b title=\"x>y\">bold</b> c"})~"},
  {"html", "<img alt={{.}}>", R"~({"$html":"a <b>b</b>"})~"},
  {"html", "<script>var x = {{.}}</script>", R"~(["\u2028", "\u0000", "\ud83d\ude00", 1e21, 0.000001, 1e-7])~"},
  {"html", "<script>var x = {{.}}</script>", "-0.0"},
  {"html", "<script>var x = {{.a}}{{.b}}</script>", R"~({"a":1,"b":2})~"},
  {"html", "<script>if (x) { y = {{.}} } else /re/.test(z)</script>", "1"},
  {"html", "<script>var x = {{.}} + '{{.}}'</script>", R"~("<!-- -->")~"},
  {"html", "<script>var a = '{{.}}'</script>", R"~({"$jsstr":"a'b"})~"},
  {"html", "<p title=\"{{html .}}\">", R"~("<a'>")~"},
  {"html", "<a href=\"{{urlquery .}}\">", R"~("a b/c")~"},
  {"html", "<p title={{html .}}>", R"~("x")~"},
  {"html", "<p>{{print 1 \"<\" 2}} {{printf \"%d<%s\" 3 .}}</p>", R"~("&")~"},
  {"html", "<{{.}}>", R"~("b")~"},
  {"html", "<p {{.}}>", R"~("")~"},
  {"html", "<a href=x{{.}}>", R"~("y z")~"},
  {"html", "{{range .}}<a href=\"{{.}}\">{{end}}", R"~(["a","b"])~", true},
  {"html", "<a title=\"{{.a}}\" {{if .b}}checked{{end}}>", R"~({"a":"x","b":true})~"},
  {"html", "<svg><a xlink:href=\"{{.}}\"></svg>", R"~("javascript:x")~"},
  {"html", "<meta http-equiv=\"refresh\" content=\"{{.}}\">", R"~("0; url=javascript:x")~"},
  {"html", "<a href='{{.}}' title=\"{{.}}\">", R"~("a'b\"c")~"},
  {"html", "<p>\u2028{{.}}</p><!-- {{.}} --><p>", R"~("v")~"},
  {"html", "<style>a{color:{{.}}}</style>", R"~({"$css":"red}</style>"})~"},
  {"html", "<script>var s = \"x\\\\\"; var t = {{.}}</script>", "1"},
  {"html", "<script>var r = /[/]{{.}}/</script>", R"~("a")~"},
  {"html", "<a href=\"{{.}}\">", "12"},
  {"html", "<a href=\"{{.}}\">", R"~(["a","b"])~"},
  {"html", "{{.}}", R"~({"$url":"<b>"})~"},
  {"html", "<input value=\"{{.}}\" type=\"{{.}}\">", R"~("x\" y")~"},
  {"html", "<div data-src=\"{{.}}\" data-uri=\"{{.}}\" data-foo=\"{{.}}\">", R"~("javascript:x")~"},
  {"html", "<a onclick=\"{{.}}\">", R"~({"$js":"go()"})~"},
  // errors
  {"html", "{{if .}}<a href=\"{{else}}<b>{{end}}x\">", "true", true},
  {"html", "<a href=\"{{.}}", R"~("x")~", true},
  {"html", "<p>{{fail \"bad\"}}</p>", "null", true},
  {"html", "<a href=\"x\" {{.}}=\"y\" b=\"{{.}}\">", R"~("c")~"},
  {"html", "<a title={{.}}\"x\">", R"~("c")~", true},
  {"html", "<script>var x = 1 {{if .}}/{{end}} 2</script>", "true"},
  {"html", "{{define \"a\"}}<a href=\"{{end}}{{template \"a\"}}x\">", "null"},
  // builtins at the head of a field chain get no arguments
  {"text", "{{printf.T}}", "{}", true},
  {"text", "{{index.T}}", "{}", true},
  {"text", "{{slice.T}}", "{}", true},
  {"text", "{{call.T}}", "{}", true},
  {"text", "{{and.T}}", "{}", true},
  {"text", "{{or.T}}", "{}", true},
  {"text", "{{len.T}}", "{}", true},
  {"text", "{{not.T}}", "{}", true},
  {"text", "{{eq.T}}", "{}", true},
  {"text", "{{lt.T}}", "{}", true},
  {"text", "{{html.T}}", "{}", true},
  {"text", "{{print.T}}", "{}", true},
  {"text", "{{urlquery.T}}", "{}", true},
  {"text", "{{1 | printf.T}}", "{}", true},
  {"text", "{{(printf).T}}", "{}", true},
  {"html", "{{printf.T}}", "{}", true},
};
// clang-format on

Value FromJSON(const nlohmann::json& j) {
  // The JSON number kind decides the value kind: 42 becomes an int64 and 1234567.0 a double. Rows
  // on number printing and on comparing numbers depend on this difference, so the two must not be
  // merged.
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<int64_t>());
    // nlohmann parses a non-negative whole number such as 42 as unsigned and only a negative one
    // such as -42 as a signed integer. Both cases end in int64_t, so a template sees one integer
    // kind whatever the sign.
    case nlohmann::json::value_t::number_unsigned:
      return Value(int64_t(j.get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    // Elements are converted in order and recursively, so a marked object inside a list is
    // recognised just as one at the top is.
    case nlohmann::json::value_t::array: {
      value::List l;
      for (const auto& e : j) l.push_back(FromJSON(e));
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      // An object with one string member may be a marker for content of a known kind:
      // {"$html":"<b>"} becomes HTML content. {"b":"onclick"} passes this test too but matches no
      // marker and stays a map, while {"a":5} and objects with two or more members skip the
      // lookup. The checker gets the same marked JSON unchanged, so it has to know the same
      // markers.
      if (j.size() == 1 && j.begin().value().is_string()) {
        static const std::pair<const char*, tmpl::Content> kinds[] = {
            {"$html", tmpl::Content::HTML},    {"$js", tmpl::Content::JS},
            {"$jsstr", tmpl::Content::JSStr},  {"$url", tmpl::Content::URL},
            {"$css", tmpl::Content::CSS},      {"$attr", tmpl::Content::HTMLAttr},
            {"$srcset", tmpl::Content::Srcset}};
        // Without a match the loop simply ends and control falls through to the plain map below. A
        // new marker needs an entry in the table above and the same meaning in the Go checker.
        for (const auto& [k, c] : kinds)
          if (j.begin().key() == k) return tmpl::Trusted(c, j.begin().value().get<std::string>());
      }
      // nlohmann keeps object members sorted by key, so the order written in a row is already lost
      // here: {"b":1,"a":[1,2]} is inserted as a, then b.
      value::Map m;
      for (auto it = j.begin(); it != j.end(); ++it)
        m.emplace_back(Value(it.key()), FromJSON(it.value()));
      return Value(std::move(m));
    }
    // Covers the binary and discarded kinds, which parsing JSON text in its throwing form does not
    // produce. They would become null.
    default:
      return Value();
  }
}

// Builds the functions the rows may call besides the builtins. A row that calls one can pass only
// if the checker registers the same name with the same results and error texts, so a change here
// needs the same change on the Go side.
tmpl::FuncMap Funcs() {
  using tavmira::pub::Result;
  tmpl::FuncMap f;
  // Fails with its argument as the error text. The rows that call it from text templates compare
  // the whole error, so the wrapping that the engine puts around this text is checked too.
  f["fail"] = value::MakeCallable(
      "fail", std::function<Result<std::string>(std::string)>(
                  [](std::string m) -> Result<std::string> { return tavmira::pub::FailText(m); }));
  // Gives the byte offset of the first match, or -1 if there is none: "hello" with "ll" gives 2,
  // and with "z" gives -1. The offset counts bytes rather than characters, as Go's strings.Index
  // does.
  f["Find"] = value::MakeCallable(
      "Find",
      std::function<Result<int64_t>(std::string, std::string)>([](std::string s, std::string sub) {
        size_t p = s.find(sub);
        return Result<int64_t>(p == std::string::npos ? -1 : int64_t(p));
      }));
  // The signature asks for exactly two integers, and the table uses both sides of that: {{add 1
  // 2}} feeds a printf with 3, while {{add 1}} is an error row for the missing argument.
  f["add"] =
      value::MakeCallable("add", std::function<Result<int64_t>(int64_t, int64_t)>(
                                     [](int64_t a, int64_t b) { return Result<int64_t>(a + b); }));
  f["upper"] = value::MakeCallable(
      "upper", std::function<Result<std::string>(std::string)>([](std::string s) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which bytes above 127 become where char is signed. The change works byte by byte, so it
        // suits ASCII input like the "abc" in the table.
        for (auto& c : s) c = char(std::toupper((unsigned char)c));
        return Result<std::string>(s);
      }));
  // Filled in field by field instead of through MakeCallable. The declared types say one string in
  // and one Value out; the result is a Value and not a string so that it can carry the HTML mark.
  auto safe = std::make_shared<value::Callable>();
  safe->name = "safe";
  safe->params = {value::TypeOf<std::string>()};
  safe->results = {value::TypeOf<Value>()};
  safe->fn = [](std::span<const Value> a) -> Result<std::vector<Value>> {
    // Marks the text as HTML content, the same kind that a "$html" object in the data gets. A
    // missing argument, or one that has no text form, gives empty HTML instead of an error.
    return std::vector<Value>{tmpl::HTML(a.empty() ? "" : a[0].ToText().value_or(""))};
  };
  f["safe"] = safe;
  return f;
}

// "template: t:1:2: ..." -> "template: t:1:2:"; the position part of an error.
std::string Position(const std::string& err) {
  // The search has to start behind the prefix, because "template: " itself contains the ": " being
  // looked for. The skipped lengths are 14 for "html/template:", which has no space after it, and
  // 10 for "template: ". For "template: t:1:2: unexpected" the search starts at 10 and finds the
  // colon at 15, so the first 16 characters are kept.
  size_t start = err.starts_with("html/template:") ? 14 : err.starts_with("template: ") ? 10 : 0;
  size_t colon = err.find(": ", start);
  // The colon is kept and the space dropped. An error without ": " after its prefix comes back
  // whole, so for such errors the full texts are compared even when exactErr is false.
  return colon == std::string::npos ? err : err.substr(0, colon + 1);
}

TEST(TmplGo, SameBytesAsGo) {
  // Without Go there is nothing to compare with, so the test is skipped rather than failed.
  // GTEST_SKIP returns from the test at once.
  if (tavmira::tests::FindTool("go").empty())
    GTEST_SKIP() << "go is not installed: cannot compare with Go's templates";
  std::string dir = tavmira::tests::ScratchDir("tmpl");
  std::string checker = dir + "/tmplcheck";
  auto built = tavmira::tests::BuildGoChecker("tmpl", checker, dir + "/gocache");
  // Everything below needs the checker binary, so a failed build stops the test here and shows the
  // build output.
  ASSERT_TRUE(built.ok()) << built.output;

  nlohmann::json in = nlohmann::json::array();
  // All rows travel in one request, so the checker runs once for the whole table. The name must
  // stay equal to the one given to our templates below, because it is part of error texts such as
  // "template: t:1:2:".
  for (const auto& c : kCases)
    in.push_back({{"mode", c.mode},
                  {"name", "t"},
                  {"tmpl", c.tmpl},
                  {"data", nlohmann::json::parse(c.data)}});
  std::string inFile = dir + "/cases.json";
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before the checker reads it. A named stream would still be open, perhaps with
  // unwritten data, when the command starts. dump() throws on invalid UTF-8, so the templates in
  // the table must be valid UTF-8.
  std::ofstream(inFile) << in.dump();
  std::string raw = tavmira::tests::RunCommand("'" + checker + "' < '" + inFile + "'").output;
  // With exceptions turned off, output that is not JSON gives a discarded value instead of
  // throwing. The is_array check then fails and prints what the checker really wrote.
  auto res = nlohmann::json::parse(raw, nullptr, false);
  ASSERT_TRUE(res.is_array()) << raw;
  // Results carry no key of their own here and are matched by position, so a missing or extra one
  // would shift the comparison. The loop below also relies on this size when it indexes res.
  ASSERT_EQ(res.size(), std::size(kCases));

  auto funcs = Funcs();
  for (size_t i = 0; i < std::size(kCases); i++) {
    const Case& c = kCases[i];
    // Both members must be strings, as the conversion throws on anything else, a missing member
    // included. An empty err stands for success.
    std::string goOut = res[i]["out"], goErr = res[i]["err"];
    // Each row gets a new template, so definitions such as "T" or "x", which several rows repeat,
    // do not meet each other.
    auto t =
        std::string(c.mode) == "html" ? tmpl::Template::NewHTML("t") : tmpl::Template::New("t");
    // The functions are registered before parsing, the order that Go's packages require because
    // they reject an unknown function name while parsing.
    t.Funcs(funcs);
    std::string out, err;
    // A parse error skips execution, so out stays empty and Go's output for that row must be empty
    // as well. Only one of the two errors can be set for a row.
    if (auto st = t.Parse(c.tmpl); !st) {
      err = st.error().String();
    } else if (auto st2 = t.Execute(out, FromJSON(nlohmann::json::parse(c.data))); !st2) {
      err = st2.error().String();
    }
    // All rows share one test, so this note is what tells which row a failed check belongs to. The
    // checks in this loop are EXPECT, not ASSERT, so one bad row does not hide those after it.
    SCOPED_TRACE(testing::Message()
                 << "case " << i << " [" << c.mode << "] " << c.tmpl << "  data " << c.data);
    // Output is compared for failing rows too. In a{{fail "boom"}}b the text before the call may
    // already be written when the error comes, and both engines must leave the same bytes behind.
    EXPECT_EQ(out, goOut);
    // Go succeeded, so any error of ours is a mismatch, whatever exactErr says.
    if (goErr.empty()) {
      EXPECT_EQ(err, "");
    } else if (c.exactErr) {
      EXPECT_EQ(err, goErr);
    } else {
      EXPECT_NE(err, "") << "Go: " << goErr;
      // Both errors are cut after their position, so "template: t:1:2: one text" and "template:
      // t:1:2: another" count as equal, while another line, column or prefix does not.
      EXPECT_EQ(Position(err), Position(goErr)) << "Go: " << goErr << "\nus: " << err;
    }
  }
}

}  // namespace

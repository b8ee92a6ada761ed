// Tests of the templates: parsing, execution, functions and the contextual escaping of
// HTML templates.
#include "platform/tmpl/tmpl.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "platform/value/record.h"

namespace tavmira::platform::tmpl {
namespace {

using pub::Result;
using value::MakeCallable;

// Exercises the templates through their public handle and compares exact output and error texts.
// Most cases go through Render, which parses and executes one source as "entry" and returns both
// the output and the error; those about shared sets, depth, bounds, threads and random data drive
// a Template directly. Data comes as maps, lists, texts and the User record, whose callable field
// plays the part of a method.
struct User {
  std::string Name;
  int64_t Age = 0;
  Value Greet;  // a method: a callable field
};
}  // namespace
}  // namespace tavmira::platform::tmpl

// A specialization has to stand in a namespace enclosing the primary template, so the test's
// namespaces close before it and reopen after it.
template <>
struct tavmira::platform::value::Describe<tavmira::platform::tmpl::User> {
  // Shows up in error texts, as in "can't evaluate field Missing in type User".
  static constexpr const char* name = "User";
  // The first names are what templates write (.Name), the Json ones what scripts receive (name).
  // The "-" keeps the callable out of the JSON.
  static constexpr auto fields =
      std::make_tuple(Field("Name", &tavmira::platform::tmpl::User::Name).Json("name"),
                      Field("Age", &tavmira::platform::tmpl::User::Age).Json("age"),
                      Field("Greet", &tavmira::platform::tmpl::User::Greet).Json("-"));
};

namespace tavmira::platform::tmpl {
namespace {

Value UserValue(std::string name, int64_t age) {
  User u{name, age, Value()};
  // Captures name by value, because the local User is gone by the time a template calls the
  // method.
  u.Greet = Value(MakeCallable("Greet", std::function<Result<std::string>(std::string)>(
                                            [name](std::string who) -> Result<std::string> {
                                              // Gives tests a method that fails on demand, by
                                              // passing an empty text.
                                              if (who.empty())
                                                return pub::FailText("nobody to greet");
                                              return "hello " + who + " from " + name;
                                            })));
  return value::ToValue(u);
}

// Both can be filled at once: output written before a failure stays in out.
struct Run {
  std::string out;
  std::string err;
};

Run Render(Mode mode, std::string_view src, const Value& data, const FuncMap& funcs = {}) {
  Template t = mode == Mode::HTML ? Template::NewHTML("entry") : Template::New("entry");
  // Has to come before Parse, which rejects function names it doesn't know.
  t.Funcs(funcs);
  Run r;
  // A parse failure returns with out still empty, as nothing was executed.
  if (auto st = t.Parse(src); !st) {
    r.err = st.error().String();
    return r;
  }
  if (auto st = t.Execute(r.out, data); !st) r.err = st.error().String();
  return r;
}

TEST(Tmpl, RecordFieldsAndMethods) {
  // User sits under a map key, so .User.Name crosses a map lookup and then a record field.
  Value data = Value(value::Map{{Value("User"), UserValue("ann", 41)}});
  // print puts a space between two operands just when neither is text, so (print "c" 1) passes
  // "c1".
  auto r = Render(
      Mode::Text,
      "{{.User.Name}} {{.User.Age}} {{.User.Greet \"bob\"}} {{.User.Greet (print \"c\" 1)}}", data);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "ann 41 hello bob from ann hello c1 from ann");

  // A method's error stops the execution where it happened, with the template's position.
  r = Render(Mode::Text, "a\n{{.User.Greet \"\"}}b", data);
  // The text before the failing action is kept, and the "b" after it isn't reached.
  EXPECT_EQ(r.out, "a\n");
  EXPECT_EQ(r.err,
            "template: entry:2:7: executing \"entry\" at <.User.Greet>: error calling Greet: "
            "nobody to greet");

  r = Render(Mode::Text, "{{.User.Missing}}", data);
  EXPECT_EQ(r.err,
            "template: entry:1:7: executing \"entry\" at <.User.Missing>: can't evaluate field "
            "Missing in type interface {}");
  // A record reached directly (not through a map) is named by its type.
  auto direct = Render(Mode::Text, "{{.Missing}}", UserValue("x", 1));
  EXPECT_NE(direct.err.find("can't evaluate field Missing in type User"), std::string::npos)
      << direct.err;
  // Name holds a text, not a callable, so giving it an argument is an error rather than being
  // ignored.
  r = Render(Mode::Text, "{{.User.Name 1}}", data);
  EXPECT_NE(r.err.find("Name has arguments but cannot be invoked as function"), std::string::npos)
      << r.err;
  // index reaches record fields by name too; JSON in scripts uses the JSON names.
  r = Render(Mode::HTML, "{{index .User \"Name\"}}<script>var u = {{.User}};</script>", data);
  EXPECT_EQ(r.err, "");
  // The script gets a JSON object with the lower-case names and without Greet, while the same data
  // outside it prints as plain text.
  EXPECT_EQ(r.out, "ann<script>var u = {\"name\":\"ann\",\"age\":41};</script>");
}

TEST(Tmpl, FunctionMapAndErrors) {
  FuncMap f;
  f["Find"] = MakeCallable("Find", std::function<Result<int64_t>(std::string, std::string)>(
                                       [](std::string s, std::string sub) -> Result<int64_t> {
                                         size_t p = s.find(sub);
                                         return p == std::string::npos ? -1 : int64_t(p);
                                       }));
  f["Hget"] =
      MakeCallable("Hget", std::function<Result<std::string>(std::string, std::string)>(
                               [](std::string key, std::string field) -> Result<std::string> {
                                 if (key == "bad") return pub::FailText("no such key");
                                 return key + "." + field;
                               }));
  // Checks that a C++ exception leaving a function ends as an execution error instead of escaping
  // from Execute.
  f["Throws"] = MakeCallable("Throws", std::function<Result<int64_t>()>([]() -> Result<int64_t> {
                               throw std::runtime_error("thrown");
                             }));
  // The data is nil, which is fine because these sources don't use the dot. "c" is at index 2 of
  // "abc".
  auto r = Render(Mode::HTML, "<p>{{Find \"abc\" \"c\"}} {{Hget \"k\" \"f\"}}</p>", Value(), f);
  EXPECT_EQ(r.out, "<p>2 k.f</p>");
  r = Render(Mode::HTML, "<p>{{Hget \"bad\" \"f\"}}</p><p>never</p>", Value(), f);
  // Output stops at the failing action: neither the closing tag nor the second paragraph appears.
  EXPECT_EQ(r.out, "<p>");
  EXPECT_EQ(r.err,
            "template: entry:1:5: executing \"entry\" at <Hget \"bad\" \"f\">: error calling Hget: "
            "no such key");
  r = Render(Mode::Text, "{{Throws}}", Value(), f);
  EXPECT_NE(r.err.find("error calling Throws: thrown"), std::string::npos) << r.err;
  r = Render(Mode::Text, "{{Hget \"a\"}}", Value(), f);
  EXPECT_NE(r.err.find("wrong number of args for Hget: want 2 got 1"), std::string::npos) << r.err;
  // A function of the map replaces a builtin of the same name.
  FuncMap g{{"len", MakeCallable("len", std::function<Result<int64_t>(Value)>(
                                            [](Value) -> Result<int64_t> { return 99; }))}};
  // The builtin would give 2 for "ab"; 99 shows that the map's function was called.
  EXPECT_EQ(Render(Mode::Text, "{{len \"ab\"}}", Value(), g).out, "99");
  // call takes a callable from the data.
  Value data = Value(value::Map{{Value("f"), f["Find"]}});
  EXPECT_EQ(Render(Mode::Text, "{{call .f \"xyz\" \"z\"}}", data).out, "2");
  EXPECT_NE(Render(Mode::Text, "{{call .f 1}}", data).err.find("wrong number of args"),
            std::string::npos);
  // The map has no "x"; the missing entry arrives at call as nil and is reported, not invoked.
  EXPECT_NE(Render(Mode::Text, "{{call .x}}", data).err.find("call of nil"), std::string::npos);
}

// In {{printf.T}} the builtin runs first, with no arguments, and T is then looked up in its
// result. Most of these fail on the argument count before the field matters; html accepts zero
// arguments and returns a string, so its error is about the field.
TEST(Tmpl, BuiltinHeadingAFieldChainHasNoArguments) {
  // Go's texts for a builtin evaluated with no argument at all.
  const std::pair<const char*, const char*> cases[] = {
      {"{{printf.T}}", "at <printf>: wrong number of args for printf: want at least 1 got 0"},
      {"{{index.T}}", "at <index>: wrong number of args for index: want at least 1 got 0"},
      {"{{slice.T}}", "at <slice>: wrong number of args for slice: want at least 1 got 0"},
      {"{{call.T}}", "at <call>: wrong number of args for call: want at least 1 got 0"},
      {"{{and.T}}", "at <and>: wrong number of args for and: want at least 1 got 0"},
      {"{{len.T}}", "at <len>: wrong number of args for len: want 1 got 0"},
      {"{{lt.T}}", "at <lt>: wrong number of args for lt: want 2 got 0"},
      {"{{html.T}}", "at <html>: can't evaluate field T in type string"},
  };
  for (const auto& [src, want] : cases) {
    // The two modes must report alike, so the rewriting done for HTML must not show in the message
    // or its position.
    for (Mode m : {Mode::Text, Mode::HTML}) {
      auto r = Render(m, src, Value(value::Map{}));
      // 1:2 is the offset just after "{{", where the builtin's name starts.
      EXPECT_EQ(r.err, std::string("template: entry:1:2: executing \"entry\" ") + want) << src;
    }
  }
}

TEST(Tmpl, ParseErrorsNameTheLine) {
  auto r = Render(Mode::HTML, "a\nb\n{{if .x}}\n{{nofunc}}{{end}}", Value());
  EXPECT_EQ(r.err, "template: entry:4: function \"nofunc\" not defined");
  r = Render(Mode::HTML, "a\n\n{{.x", Value());
  EXPECT_EQ(r.err, "template: entry:3: unclosed action");
}

TEST(Tmpl, RecursionIsBounded) {
  auto r =
      Render(Mode::Text,
             "{{define \"loop\"}}x{{template \"loop\" .}}{{end}}{{template \"loop\" .}}", Value());
  EXPECT_NE(r.err.find("exceeded maximum template depth (1000)"), std::string::npos) << r.err;
  // Each level writes one "x" before calling the next, so the size equals the number of levels
  // that ran.
  EXPECT_EQ(r.out.size(), 1000u);

  Template t = Template::New("t");
  // d calls itself once per element and once more for the empty list, so two elements need three
  // levels: [1 2], [2] and [].
  t.SetMaxDepth(3);
  ASSERT_TRUE(
      t.Parse("{{define \"d\"}}{{if .}}<{{template \"d\" (slice . 1)}}>{{end}}{{end}}{{template "
              "\"d\" .}}"));
  std::string out;
  EXPECT_TRUE(t.Execute(out, Value(value::List{1, 2})));
  EXPECT_EQ(out, "<<>>");
  out.clear();
  // Four elements would need five levels, past the limit of 3.
  EXPECT_FALSE(t.Execute(out, Value(value::List{1, 2, 3, 4})));

  // Deep nesting in the source is refused, not a stack overflow.
  std::string deep(20000, '(');
  // The parentheses and the {{end}}s below are balanced, so depth is the one thing wrong with
  // either source.
  deep = "{{" + deep + "1" + std::string(20000, ')') + "}}";
  EXPECT_NE(Render(Mode::Text, deep, Value()).err.find("max nesting depth exceeded"),
            std::string::npos);
  std::string ifs;
  for (int i = 0; i < 20000; i++) ifs += "{{if 1}}";
  for (int i = 0; i < 20000; i++) ifs += "{{end}}";
  EXPECT_NE(Render(Mode::HTML, ifs, Value()).err.find("max nesting depth exceeded"),
            std::string::npos);
  // Self-recursive HTML templates are escaped once per context.
  r = Render(
      Mode::HTML,
      "{{define \"r\"}}{{if .}}<i>{{index . 0}}</i>{{template \"r\" (slice . 1)}}{{end}}{{end}}"
      "{{template \"r\" .}}",
      Value(value::List{"<a>", "b"}));
  EXPECT_EQ(r.err, "");
  // The calls handle ["<a>", "b"], ["b"] and the empty list, which counts as false and ends the
  // recursion. The escaping added to r applies at every level.
  EXPECT_EQ(r.out, "<i>&lt;a&gt;</i><i>b</i>");
}

// Nested ranges multiply the work a small template and small data ask for: the bounds cut
// the execution as it writes, never after the whole page is built.
TEST(Tmpl, BoundsCutTheExecutionAsItWrites) {
  // Ten texts of 100 bytes each, from a run of "a" to a run of "j"; every nested range multiplies
  // the work by ten.
  value::List ten;
  for (int i = 0; i < 10; i++) ten.push_back(Value(std::string(100, 'a' + i)));
  // 10^6 items of 100 bytes: 100 MB unbounded
  const std::string nested =
      "{{range .}}{{range $}}{{range $}}{{range $}}{{range $}}{{range $}}{{.}}"
      "{{end}}{{end}}{{end}}{{end}}{{end}}{{end}}";
  struct Case {
    const char* name;
    Mode mode;
    std::string src;
    size_t maxOutput;
    int stopAfter;     // calls of stop before it says stop; -1: never
    std::string want;  // a part of the error; empty: none
    // Allows one write past the limit: 100 bytes more for an item, 10 more for the text node. The
    // case that stops by request gets the looser 4 MB, since stop is asked at intervals and not at
    // each write.
    size_t outAtMost;
  } cases[] = {
      {"output limit, text", Mode::Text, nested, 1 << 20, -1,
       "output exceeds the limit of 1048576 bytes", (1 << 20) + 100},
      {"output limit, html", Mode::HTML, nested, 1 << 20, -1,
       "output exceeds the limit of 1048576 bytes", (1 << 20) + 100},
      {"output limit, plain text nodes", Mode::Text,
       "{{range .}}{{range $}}{{range $}}{{range $}}xxxxxxxxxx{{end}}{{end}}{{end}}{{end}}", 5000,
       -1, "output exceeds the limit of 5000 bytes", 5010},
      {"stop asked", Mode::HTML, nested, 0, 3, "client gone", 4 << 20},
      {"stop with no output", Mode::Text,
       "{{range .}}{{range $}}{{range $}}{{range $}}{{range $}}{{range $}}{{end}}{{end}}"
       "{{end}}{{end}}{{end}}{{end}}",
       0, 3, "client gone", 0},
      {"within bounds", Mode::Text, "{{range .}}{{.}}{{end}}", 1000, 1 << 30, "", 1000},
      {"at the limit exactly", Mode::Text, "{{range .}}{{.}}{{end}}", 1000, -1, "", 1000},
  };
  for (const auto& c : cases) {
    Template t = c.mode == Mode::HTML ? Template::NewHTML("page") : Template::New("page");
    ASSERT_TRUE(t.Parse(c.src)) << c.name;
    int calls = 0;
    Bounds b;
    b.maxOutput = c.maxOutput;
    // With -1 the function stays empty, which also covers executions that have no stop. With 3 the
    // first three calls return an empty text and the fourth ends the run.
    if (c.stopAfter >= 0)
      b.stop = [&calls, &c]() -> std::string { return ++calls > c.stopAfter ? "client gone" : ""; };
    std::string out;
    auto st = t.Execute(out, Value(ten), b);
    // These runs write 10 * 100 = 1000 bytes, exactly the limit: reaching it is allowed, passing
    // it is not.
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().String();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().String().find(c.want), std::string::npos)
          << c.name << ": " << st.error().String();
      // Errors caused by a bound still name the template, like other execution errors.
      EXPECT_NE(st.error().String().find("template: page: "), std::string::npos) << c.name;
    }
    // Tells an early cut from a late one: a page built in full and then refused would pass the
    // error checks but hold far more bytes.
    EXPECT_LE(out.size(), c.outAtMost) << c.name;
  }
}

TEST(Tmpl, TrustedContent) {
  // One value of each of five kinds. h is used in three places, to show that a kind goes through
  // unescaped just in its own context.
  Value data = Value(value::Map{{Value("h"), HTML("<b>x</b>")},
                                {Value("u"), URL("javascript:ok()")},
                                {Value("j"), JS("f(1)")},
                                {Value("c"), CSS("color:red")},
                                {Value("a"), HTMLAttr("checked")}});
  auto r = Render(
      Mode::HTML,
      "{{.h}}<p title=\"{{.h}}\"><a href=\"{{.u}}\" onclick=\"{{.j}}\" style=\"{{.c}}\" {{.a}}>"
      "<script>{{.h}}</script>",
      data);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "<b>x</b><p title=\"x\"><a href=\"javascript:ok%28%29\" onclick=\"f(1)\" "
            "style=\"color:red\" checked>"
            "<script>\"\\u003cb\\u003ex\\u003c/b\\u003e\"</script>");
  // Text templates print trusted values as their text.
  EXPECT_EQ(Render(Mode::Text, "{{.h}} {{len .h}} {{eq .h \"<b>x</b>\"}}", data).out,
            "<b>x</b> 8 true");
}

TEST(Tmpl, SetOfTemplates) {
  Template t = Template::New("main");
  ASSERT_TRUE(t.Parse("{{define \"a\"}}A{{end}}[{{template \"a\"}}]"));
  // Parsing through the other handle gives "extra" the body "x" and redefines "a" for the whole
  // set.
  ASSERT_TRUE(t.Named("extra").Parse("{{define \"a\"}}B{{end}}x"));  // replaces "a"
  std::string out;
  ASSERT_TRUE(t.Execute(out, Value()));
  // main's own body is unchanged, but its call now finds the new "a".
  EXPECT_EQ(out, "[B]");
  out.clear();
  ASSERT_TRUE(t.ExecuteTemplate(out, "extra", Value()));
  EXPECT_EQ(out, "x");
  // Holds the bodies parsed under each handle's name as well as the one from {{define}}.
  EXPECT_EQ(t.DefinedTemplates(), (std::vector<std::string>{"a", "extra", "main"}));
  auto st = t.ExecuteTemplate(out, "nope", Value());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().String(),
            "template: no template \"nope\" associated with template \"main\"");
  // A template may have the empty name (the script runner's).
  Template e = Template::NewHTML("");
  ASSERT_TRUE(e.Parse("<b>{{.a}}</b>"));
  out.clear();
  ASSERT_TRUE(e.Execute(out, Value(value::Map{{Value("a"), Value("<")}})));
  EXPECT_EQ(out, "<b>&lt;</b>");
  // An HTML template that fails to escape keeps failing, and never runs.
  Template h = Template::NewHTML("h");
  // The source ends inside an open attribute value. That is no parse error; it comes to light when
  // the first execution escapes the tree.
  ASSERT_TRUE(h.Parse("<a href=\"{{.}}"));
  out.clear();
  EXPECT_FALSE(h.Execute(out, Value("x")));
  // The first call recorded the failure, and this one must return it again rather than run
  // unescaped trees.
  EXPECT_FALSE(h.Execute(out, Value("x")));
  // Not even the leading "<a href=" is written, as escaping precedes any output.
  EXPECT_EQ(out, "");
}

TEST(Tmpl, ConcurrentExecution) {
  Template t = Template::NewHTML("c");
  // x is called from an attribute and from text, so a single execution needs it escaped for two
  // contexts.
  ASSERT_TRUE(t.Parse(
      "{{define \"x\"}}{{.}}{{end}}<a title=\"{{template \"x\" .}}\">{{template \"x\" .}}</a>"));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  // No execution precedes the threads, so all four may arrive while the trees are still unescaped.
  // Sharing t is allowed because nothing parses or adds functions meanwhile.
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&] {
      for (int k = 0; k < 50; k++) {
        std::string out;
        if (!t.Execute(out, Value("<\">")) || out != "<a title=\"&lt;&#34;&gt;\">&lt;&#34;&gt;</a>")
          bad++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Random data never opens a tag in text, nor leaves the attribute it is put in.
TEST(Tmpl, FuzzedDataStaysInItsContext) {
  Template t = Template::NewHTML("f");
  // One action per context, with "|" and fixed markup between them, so that each rendered piece
  // can be cut out again below.
  ASSERT_TRUE(
      t.Parse("<p>{{.}}</p>|<p title=\"{{.}}\">|<p title='{{.}}'>|<p "
              "title={{.}}>|<textarea>{{.}}</textarea>|"
              "<a href=\"{{.}}\">|<script>var s = \"{{.}}\", v = {{.}};</script>|<p "
              "onclick=\"f({{.}})\">"));
  // The fixed seed makes a failing input come back on the next run.
  std::mt19937 rng(7);
  const std::string alphabet = "<>\"'`=&; \t\n/\\abc:()-!?%#\x00\xC3\xA9{}*+";
  for (int iter = 0; iter < 3000; iter++) {
    std::string s;
    // Lengths run from 0 to 23, so the empty text is tried too.
    int n = rng() % 24;
    for (int i = 0; i < n; i++) s += alphabet[rng() % alphabet.size()];
    std::string out;
    ASSERT_TRUE(t.Execute(out, Value(s)));
    // 3 is the length of "<p>". The cut ends at markup from the template that the data would have
    // to break out to imitate.
    std::string body = out.substr(3, out.find("</p>|<p title=\"") - 3);
    EXPECT_EQ(body.find_first_of("<>"), std::string::npos) << s;
    size_t a = out.find("<p title=\"") + 10;
    std::string dq = out.substr(a, out.find("\">|<p title='", a) - a);
    // Inside double quotes just the double quote can end the value, so the other delimiters are
    // not tested here.
    EXPECT_EQ(dq.find('"'), std::string::npos) << s;
    size_t b = out.find("<p title='") + 10;
    std::string sq = out.substr(b, out.find("'>|<p title=", b) - b);
    EXPECT_EQ(sq.find('\''), std::string::npos) << s;
    // Searching from b skips the two quoted titles, which start with the same nine characters.
    size_t c = out.find("<p title=", b) + 9;
    std::string uq = out.substr(c, out.find(">|<textarea>", c) - c);
    // With no quotes around the value, white space or ">" would end it, so the list of barred
    // characters is longer.
    EXPECT_EQ(uq.find_first_of(" \t\n\"'<>=`"), std::string::npos) << s;
    size_t d = out.find("<textarea>") + 10;
    std::string ta = out.substr(d, out.find("</textarea>", d) - d);
    // Leaving a textarea takes a closing tag, which can't start without "<".
    EXPECT_EQ(ta.find('<'), std::string::npos) << s;
    size_t e = out.find("<script>") + 8;
    // rfind takes the last closing tag, so one smuggled in by the data would stay inside the cut
    // and fail the check for angle brackets.
    std::string js = out.substr(e, out.rfind("</script>") - e);
    EXPECT_EQ(js.find_first_of("<>"), std::string::npos) << s;
  }
}

TEST(Tmpl, HostPageData) {
  // The page of a hosted domain: a record of texts, IPS a list text written by the caller.
  Template t = Template::NewHTML("dnsTemplate");
  ASSERT_TRUE(
      t.Parse("<script>var ips = {{.IPS}}; var me = \"{{.RemoteIP}}\";</script>"
              "<a href=\"/mf/{{.Mid}}\">{{.AppName}}</a>"));
  // IPS looks like a JSON list, but to the template it is a plain text.
  Value data = Value(value::Map{{Value("IPS"), Value("[\"1.2.3.4:80\",\"5.6.7.8:80\"]")},
                                {Value("RemoteIP"), Value("9.9.9.9")},
                                {Value("Mid"), Value("abc def")},
                                {Value("AppName"), Value("<app>")}});
  std::string out;
  ASSERT_TRUE(t.Execute(out, data));
  // So the script receives IPS as one quoted string with its inner quotes escaped, not as an
  // array. RemoteIP already stands between quotes and gets no second pair, and the space in Mid
  // becomes %20 in the link's path.
  EXPECT_EQ(out,
            "<script>var ips = \"[\\\"1.2.3.4:80\\\",\\\"5.6.7.8:80\\\"]\"; var me = "
            "\"9.9.9.9\";</script>"
            "<a href=\"/mf/abc%20def\">&lt;app&gt;</a>");
}

}  // namespace
}  // namespace tavmira::platform::tmpl

// Text templates, and HTML templates that escape every action for the context it appears in.
//
//   auto t = tmpl::Template::NewHTML("entry");
//   t.Funcs({{"Find", find}});
//   if (auto st = t.Parse(src); !st) ...;
//   std::string out;
//   if (auto st = t.Execute(out, data); !st) ...;
//
// The language is Go's text/template language; data and functions are dynamic Values. A record
// field or map entry holding a Callable is called as a method of its record, with the
// arguments that follow it. A function whose call fails stops the execution with its error.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/value.h"
#include "pub/err.h"

namespace tavmira::platform::tmpl {

using value::Callable;
using value::Value;

using FuncMap = std::map<std::string, std::shared_ptr<Callable>, std::less<>>;

enum class Mode : uint8_t { Text, HTML };

// Kinds of content that an HTML template trusts in their own context, passed unescaped there.
enum class Content : uint8_t { Plain, CSS, HTML, HTMLAttr, JS, JSStr, URL, Srcset };

// A value of trusted content (a record of a fixed description with the one field "Text").
Value Trusted(Content kind, std::string text);
inline Value HTML(std::string s) { return Trusted(Content::HTML, std::move(s)); }
inline Value HTMLAttr(std::string s) { return Trusted(Content::HTMLAttr, std::move(s)); }
inline Value JS(std::string s) { return Trusted(Content::JS, std::move(s)); }
inline Value JSStr(std::string s) { return Trusted(Content::JSStr, std::move(s)); }
inline Value URL(std::string s) { return Trusted(Content::URL, std::move(s)); }
inline Value CSS(std::string s) { return Trusted(Content::CSS, std::move(s)); }
inline Value Srcset(std::string s) { return Trusted(Content::Srcset, std::move(s)); }
// The kind of a value (Plain for anything not trusted) and, for trusted ones, its text.
Content ContentOf(const Value& v, const std::string** text = nullptr);

// Escaping functions of Go's text/template, also the builtins html, js and urlquery.
std::string HTMLEscapeString(std::string_view s);
std::string JSEscapeString(std::string_view s);
std::string QueryEscape(std::string_view s);

// Bounds of one execution. Past maxOutput bytes written (0: no limit) it ends with an error;
// stop is asked every few hundred steps and ends it with its text when that is not empty (a
// deadline passed, a client gone).
struct Bounds {
  size_t maxOutput = 0;
  std::function<std::string()> stop;
};

namespace detail {
struct Set;
}

// A handle on a named template within a set of templates that can call each other. Copies
// share the set. Parse and Funcs must not run at the same time as Execute; several Executes
// may run at once.
class Template {
 public:
  static Template New(std::string name);
  static Template NewHTML(std::string name);

  const std::string& Name() const { return name_; }
  Mode mode() const;

  // Adds functions (replacing those of the same name); names must be known before Parse.
  Template& Funcs(const FuncMap& funcs);
  // Parses src as the body of this template; {{define}} and {{block}} add named templates,
  // replacing earlier ones of the same name.
  pub::Status Parse(std::string_view src);
  // A handle on another template of the set (it need not be defined yet).
  Template Named(std::string name) const;
  bool Defined(std::string_view name) const;
  // Names of the defined templates, sorted.
  std::vector<std::string> DefinedTemplates() const;

  // Executes this template with data as its dot, appending to out. On an error, out holds
  // what was written before it.
  pub::Status Execute(std::string& out, const Value& data) const;
  pub::Status ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const;
  // The same within bounds.
  pub::Status Execute(std::string& out, const Value& data, const Bounds& bounds) const;
  pub::Status ExecuteTemplate(std::string& out, std::string_view name, const Value& data,
                              const Bounds& bounds) const;

  // Template calls nest at most this deep (the default is 1000).
  void SetMaxDepth(int depth);

 private:
  Template(std::shared_ptr<detail::Set> set, std::string name)
      : set_(std::move(set)), name_(std::move(name)) {}
  std::shared_ptr<detail::Set> set_;
  std::string name_;
};

}  // namespace tavmira::platform::tmpl

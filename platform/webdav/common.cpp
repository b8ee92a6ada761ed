// Small shared pieces of the public interface: errors, context, header fields.
#include <strings.h>

#include "platform/webdav/webdav.h"

namespace tavmira::platform::webdav {

namespace {

// Classifies errors and keeps the request's context values and header fields. An error is first
// compared by identity with the known ones, then by the ending of its text, because PathError puts
// an operation and a path in front and carries the cause on only as text. Header names compare
// without case, and fields stay in the order they were added.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The sizes are compared first, so strncasecmp reads no further than either view, which need not
// end in a null byte.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, const Error& cause) {
  std::string text;
  text.reserve(op.size() + path.size() + 32);
  text.append(op).append(" ").append(path).append(": ").append(cause.String());
  return Error::New(std::move(text));
}

bool IsNotExist(const Error& e) {
  if (e.Is(ErrNotExist)) return true;
  if (e.ok()) return false;
  std::string t = e.String();
  return EndsWith(t, ErrNotExist.String()) || EndsWith(t, ": no such file or directory");
}

bool IsExist(const Error& e) {
  if (e.Is(ErrExist)) return true;
  if (e.ok()) return false;
  std::string t = e.String();
  // A directory that is not empty counts as existing too, so StatusOf answers 405 for both.
  return EndsWith(t, ErrExist.String()) || EndsWith(t, ": file exists") ||
         EndsWith(t, ": directory not empty");
}

bool IsPermission(const Error& e) {
  if (e.Is(ErrPermission)) return true;
  if (e.ok()) return false;
  std::string t = e.String();
  return EndsWith(t, "Permission denied") || EndsWith(t, "permission denied") ||
         EndsWith(t, "operation not permitted");
}

bool IsNoSpace(const Error& e) {
  if (e.Is(ErrNoSpace)) return true;
  if (e.ok()) return false;
  std::string t = e.String();
  return EndsWith(t, ErrNoSpace.String()) || EndsWith(t, "No space left on device");
}

bool IsNameTooLong(const Error& e) {
  if (e.Is(ErrNameTooLong)) return true;
  if (e.ok()) return false;
  std::string t = e.String();
  return EndsWith(t, ErrNameTooLong.String()) || EndsWith(t, "File name too long");
}

const value::Value& Context::Get(std::string_view key) const {
  // Get returns a reference, so a missing key needs a null value that outlives the call.
  static const value::Value null;
  auto it = values_.find(key);
  return it == values_.end() ? null : it->second;
}

std::string Context::Text(std::string_view key) const {
  const value::Value& v = Get(key);
  return v.kind() == value::Kind::Text ? v.AsText() : std::string();
}

// The first match wins. The view points into the stored field, so do not keep it across Set, Add
// or Del.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (SameName(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Headers::Set(std::string name, std::string value) {
  // Removes every field of that name, whatever its case, so exactly one remains, now last. It must
  // run before name is moved from.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

}  // namespace tavmira::platform::webdav

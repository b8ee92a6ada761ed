// Manifests: the package form built from an archive's names, the folder form built from a
// folder, the stored and exchange forms, the entry lookups and the inlining of named scripts.
//
// Invariant after a successful initName2ID: no two keys of Name2ID share a stem, and name2ID
// holds one key per key of Name2ID.
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "pub/format.h"
#include "pub/gob.h"
#include "pub/json.h"
#include "pub/store.h"

namespace tavmira::app {

namespace fs = std::filesystem;

namespace {

// The patterns of scriptName2Src, compiled once right after the logger; a failure is fatal.
struct Patterns {
  // The content may not contain '<', so an element with one inside its text is not matched and
  // passes through unchanged.
  re2::RE2 element{"<script[^>]*>([^<]*)</script>"};
  re2::RE2 name{"name\\s*=\\s*\"(\\S*)\""};
  // Matches from the '>' that ends the opening tag through the closing tag, so a replacement has
  // to write both again.
  re2::RE2 body{">([\\s|\\S]*)</script>"};
  Patterns() {
    if (!element.ok() || !name.ok() || !body.ok()) pub::Fatal("app: bad script pattern");
  }
};

const Patterns& P() {
  // Allocated once and not freed, so the patterns stay usable while other static objects are
  // destroyed at exit.
  static const Patterns* p = [] {
    (void)Log();
    return new Patterns();
  }();
  return *p;
}

// Go's path.Clean of a relative or absolute slash path.
std::string CleanRel(std::string_view p) {
  // "a/./b/../c/" becomes "a/c", and the empty path becomes ".".
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound is inclusive so that a path ending in '/' gets one last, empty part, which is
  // skipped; i then passes the size and the loop ends.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string part(p.substr(i, j - i));
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it unless that is itself a kept "..". With nothing to remove,
      // a relative path keeps it ("../a"), while a rooted one drops it, so "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The last element of a cleaned path ("/" stays "/").
std::string LastElem(const std::string& p) {
  if (p == "/") return p;
  size_t k = p.rfind('/');
  return k == std::string::npos ? p : p.substr(k + 1);
}

std::string BaseName(std::string_view name) {
  size_t k = name.rfind('/');
  return std::string(k == std::string_view::npos ? name : name.substr(k + 1));
}

// A map as Go's %v prints it: map[k:v k:v], keys ascending.
std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

// Appends files depth first, each folder's entries in name order, because the order of a directory
// listing is unspecified. A folder that cannot be read adds what was listed so far, without an
// error.
void WalkSorted(const fs::path& dir, std::vector<fs::path>& files) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& e : entries) {
    std::error_code sec;
    // Links are not followed: a linked folder is added like a file and not descended into, so a
    // link cycle cannot cause endless recursion.
    auto st = e.symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st))
      WalkSorted(e.path(), files);
    else
      files.push_back(e.path());
  }
}

}  // namespace

log::Logger& Log() {
  static auto* l = new std::shared_ptr<log::Logger>(log::GetPackageLogger("[app]"));
  return **l;
}

const pub::ErrPtr ErrNoTemplate = pub::NewErr(3000, "Entry[%s], no Template [%v]");

bool IsEntryExt(std::string_view ext) {
  return ext == ".htm" || ext == ".html" || ext == ".lua" || ext == ".tml";
}

// Splits at the last dot of the last path element and leaves the dot with the extension:
// "lib/x.tar.gz" gives "lib/x.tar" and ".gz". The stop at '/' keeps "a.b/c" whole, with an empty
// extension.
std::pair<std::string, std::string> splitNameExt(std::string_view s) {
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == '/') break;
    if (s[i] == '.') return {std::string(s.substr(0, i)), std::string(s.substr(i))};
  }
  return {std::string(s), ""};
}

// Folders are dropped from the name: "shop/index.lua" with id "7f3" sets EntryTemplate["index"] to
// "7f3.lua", and "shop/logo.png" with id "9a" sets Name2ID["logo.png"] to "9a". name2ID is not
// updated here, so initName2ID has to follow.
Status Manifest::addRes(const std::string& name, const std::string& id) {
  if (id.empty()) return pub::FailText("addres id is empty");
  std::string base = BaseName(name);
  if (Name2ID.count(base)) return pub::Fail(pub::Errorf("name [%s]repeat", base));
  auto [stem, ext] = splitNameExt(base);
  // Applies to resources too: "index.css" is refused once an entry "index" is present.
  if (EntryTemplate.count(stem)) return pub::Fail(pub::Errorf("entry [%s]repeat", stem));
  if (ext.empty()) return pub::Fail(pub::Errorf("can not find entry name=%s", stem));
  if (IsEntryExt(ext)) {
    if (id == "del")
      EntryTemplate.erase(stem);
    else if (id != name)
      EntryTemplate[stem] = id + ext;
    return {};
  }
  if (id == "del")
    Name2ID.erase(base);
  else
    Name2ID[base] = id;
  return {};
}

// Returns the id that was taken out, without its extension, or "" when the name is not known.
std::string Manifest::delRes(const std::string& name) {
  std::string base = BaseName(name);
  std::string stem = splitNameExt(base).first;
  if (Name2ID.count(base)) {
    std::string id;
    // The id comes from name2ID, so initName2ID must have run before; otherwise the file is
    // removed but "" is returned.
    if (auto it = name2ID.find(stem); it != name2ID.end()) id = it->second;
    Name2ID.erase(base);
    name2ID.erase(stem);
    return id;
  }
  if (auto it = EntryTemplate.find(stem); it != EntryTemplate.end()) {
    std::string v = it->second;
    // An entry whose value is its own file name is reported but stays in the manifest.
    if (v == name) return v;
    EntryTemplate.erase(it);
    return splitNameExt(v).first;
  }
  return "";
}

Status Manifest::initName2ID() {
  name2ID.clear();
  for (const auto& [k, v] : Name2ID) {
    std::string stem = splitNameExt(k).first;
    // "a.css" and "a.js" clash, since both have the stem "a". On this error name2ID is left partly
    // filled, so the manifest should not be used for lookups.
    if (name2ID.count(stem)) return pub::Fail(pub::Errorf("file[%s]:name[%s] exist", k, stem));
    name2ID[stem] = v;
  }
  return {};
}

// Expects the stem, "logo" and not "logo.png", because name2ID is keyed without extensions.
std::string Manifest::GetIdByName(const std::string& name) const {
  auto it = name2ID.find(name);
  return it == name2ID.end() ? "" : it->second;
}

Result<std::pair<std::string, std::string>> Manifest::getEntryInfo(const std::string& entry) const {
  auto find = [this](const std::string& k) {
    auto it = EntryTemplate.find(k);
    return it == EntryTemplate.end() ? std::string() : it->second;
  };
  std::string key = entry;
  std::string v = find(entry);
  // The empty entry means "index" and, failing that, "main"; key remembers which one was found for
  // the comparison below.
  if (entry.empty()) {
    key = "index";
    v = find(key);
    if (v.empty()) {
      key = "main";
      v = find(key);
    }
  }
  if (v.empty()) return pub::Fail(ErrNoTemplate->Format(entry, MapText(EntryTemplate)));
  auto [stem, ext] = splitNameExt(v);
  // A folder-form value is the path of the entry's own file; compared with the entry that was
  // found, so that the default entry of a folder reads its file too.
  if (stem == key) return std::pair{v, ext};
  // Package form: "7f3.lua" gives the id "7f3" and the extension ".lua". In the folder form
  // "index.lua" under the entry "index" is returned whole by the test above.
  return std::pair{stem, ext};
}

Texts Manifest::getEntrys() const {
  Texts out;
  for (const auto& [k, v] : EntryTemplate) out.push_back(k);
  return out;
}

// Visits the ids of the entries, stripped of their extension, then those of the named files, and
// stops at the first failure. An id used twice is visited twice.
Status Manifest::Travel(const std::function<Status(const std::string&)>& f) const {
  for (const auto& [k, v] : EntryTemplate)
    if (auto st = f(splitNameExt(v).first); !st) return st;
  for (const auto& [k, v] : Name2ID)
    if (auto st = f(v); !st) return st;
  return {};
}

void Manifest::delRefs(std::map<std::string, int64_t>& counts) const {
  (void)Travel([&counts](const std::string& id) {
    // Lowers the count once per use, and an id not yet in counts starts at 0 and becomes -1.
    counts[id]--;
    return Status{};
  });
}

void Manifest::Trace() const {
  for (const auto& [k, v] : EntryTemplate) Log().Debug("entry=%s id=%s", k, v);
  for (const auto& [k, v] : Name2ID) Log().Debug("name=%s id=%s", k, v);
}

std::string Manifest::Stored() const {
  auto j = pub::ToJson(*this);
  // Two maps of texts always encode.
  return (j ? *j : std::string(R"({"Name2ID":{},"EntryTemplate":{}})")) + "\n";
}

Result<Manifest> Manifest::FromStored(std::string_view data) {
  Manifest m;
  if (auto st = pub::Json2JsObj2(data, m); !st) return pub::Fail(st.error());
  return m;
}

Result<pv::Bytes> Manifest::Exchange() const { return pub::Obj2Gob(*this); }

Result<Manifest> Manifest::FromExchange(std::span<const uint8_t> data) {
  Manifest m;
  if (auto st = pub::Gob2Obj(data, m); !st) return pub::Fail(st.error());
  return m;
}

Result<std::string> getAppName(const Texts& names) {
  std::string candidate;
  bool first = true;
  for (const auto& n : names) {
    size_t k = n.rfind('/');
    std::string folder = k == std::string::npos ? "" : n.substr(0, k + 1);
    // A name without a folder cleans to ".", which then counts as its folder name.
    std::string cleaned = CleanRel(folder);
    std::string last = LastElem(cleaned);
    if (first) {
      candidate = last;
      // Only the last folder is compared, so "a/shop/x.lua" and "b/shop/y.lua" agree on "shop",
      // while "shop/x.lua" and "shop/css/y.css" do not.
      first = false;
    } else if (last != candidate) {
      return pub::Fail(pub::Errorf("2 dir[%s][%s]", candidate, cleaned));
    }
  }
  if (candidate.empty()) return pub::FailText("app name is empty");
  // Counted in bytes: 26 pass, 27 are refused.
  if (candidate.size() >= 27)
    return pub::Fail(pub::Errorf("app name[%s] too long, want < %d", candidate, 27));
  return candidate;
}

std::pair<Manifest, Error> initManifest(const Texts& names, const Texts& ids) {
  Manifest m;
  for (size_t i = 0; i < names.size() && i < ids.size(); i++) {
    // A name that addRes refuses is logged and left out while the rest go on; only a stem clash
    // found by initName2ID reaches the caller as an error.
    if (auto st = m.addRes(names[i], ids[i]); !st)
      Log().Debug("initManifest %s: %s", names[i], st.error().String());
  }
  auto st = m.initName2ID();
  return {std::move(m), st ? Error() : st.error()};
}

std::pair<Manifest, Error> Path2Manifest(const std::string& folder) {
  Manifest m;
  std::vector<fs::path> files;
  WalkSorted(fs::path(folder), files);
  std::string prefix = fs::path(folder).string();
  for (const auto& f : files) {
    std::string p = f.string();
    // The walk builds its paths on the folder as given, so cutting that prefix leaves the relative
    // path: "service/shop/css/a.css" becomes "css/a.css" once the leading slash is gone.
    std::string rel = p.substr(std::min(p.size(), prefix.size()));
    while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    std::string base = BaseName(rel);
    // Entries are keyed by the bare stem, and a later file of the walk replaces an earlier one:
    // index.lua wins over index.html in the same folder. Other files keep their relative path as
    // key, so equal names in different folders do not clash.
    auto [stem, ext] = splitNameExt(base);
    if (ext.empty() || IsEntryExt(ext))
      m.EntryTemplate[stem] = rel;
    else
      m.Name2ID[rel] = rel;
  }
  auto st = m.initName2ID();
  // The manifest is returned even with an error, because FileApps::RefusedApplication reads its
  // Name2ID to name the two clashing files.
  return {std::move(m), st ? Error() : st.error()};
}

// Copies the text through and replaces the content of script elements that carry a name attribute
// with the source the resolver gives. The search continues behind the element in the original
// text, so script elements inside an inserted source are not expanded.
std::string scriptName2Src(const std::string& text, const ScriptResolver& resolver) {
  const auto& p = P();
  std::string out;
  re2::StringPiece in(text);
  re2::StringPiece whole;
  size_t pos = 0;
  while (pos <= text.size() &&
         p.element.Match(in, pos, text.size(), re2::RE2::UNANCHORED, &whole, 1)) {
    // The match points into text itself, so the pointer difference is its offset.
    size_t start = size_t(whole.data() - text.data());
    size_t end = start + whole.size();
    out.append(text, pos, start - pos);
    std::string elem(whole.data(), whole.size());
    std::string name;
    if (re2::RE2::PartialMatch(elem, p.name, &name)) {
      auto [id, src] = resolver(name);
      re2::StringPiece body;
      re2::StringPiece e(elem);
      if (p.body.Match(e, 0, elem.size(), re2::RE2::UNANCHORED, &body, 1)) {
        size_t bs = size_t(body.data() - elem.data());
        // The part before bs stops short of the tag's '>', which is why the insert starts with
        // one: <script name="a">x</script> with source S becomes the same tag, S on a line of its
        // own and the closing tag.
        elem = elem.substr(0, bs) + ">\n" + src + "\n</script>" + elem.substr(bs + body.size());
      }
    }
    out += elem;
    // An empty match would not move pos, so one character is copied and stepped over to keep the
    // loop going forward.
    if (end == start) {
      if (end < text.size()) out += text[end];
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace tavmira::app

// PROPFIND and PROPPATCH: the live properties of a resource, the multi-status reply streamed
// over a tree, and the refusal of every property change.
#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "platform/webdav/handler_internal.h"

namespace tavmira::platform::webdav::detail {

namespace {

// A PROPFIND reply leaves in pieces of about this size rather than one write per member.
constexpr size_t kXmlBlock = 64 * 1024;

std::string PropElement(const PropName& p, std::string_view inner = {}) {
  if (p.Space == "DAV:") {
    if (inner.empty()) return fmt::format("<D:{}/>", p.Local);
    return fmt::format("<D:{0}>{1}</D:{0}>", p.Local, inner);
  }
  std::string open = p.Space.empty()
                         ? fmt::format("<{} xmlns=\"\"", p.Local)
                         : fmt::format("<X:{} xmlns:X=\"{}\"", p.Local, XmlEscape(p.Space));
  if (inner.empty()) return open + "/>";
  return open + ">" + std::string(inner) +
         (p.Space.empty() ? fmt::format("</{}>", p.Local) : fmt::format("</X:{}>", p.Local));
}

// Appends the element of a live property, its value written in place by fill; false, and
// out as it was, when fill finds no such property. An empty value closes the element at once.
template <class Fill>
bool AppendLive(std::string& out, std::string_view local, bool bare, Fill&& fill) {
  const size_t start = out.size();
  out.append("<D:").append(local).append(">");
  const size_t at = out.size();
  if (!fill(out)) {
    out.resize(start);
    return false;
  }
  if (bare) out.resize(at);
  if (out.size() == at) {
    out.back() = '/';
    out += '>';
  } else {
    out.append("</D:").append(local).append(">");
  }
  return true;
}

// The live properties in the order an allprop or propname reply lists them.
constexpr std::string_view kLiveNames[] = {"resourcetype",    "displayname",   "getcontentlength",
                                           "getlastmodified", "creationdate",  "getcontenttype",
                                           "getetag",         "supportedlock", "lockdiscovery"};
enum Live : int {
  kResourceType,
  kDisplayName,
  kContentLength,
  kLastModified,
  kCreationDate,
  kContentType,
  kETag,
  kSupportedLock,
  kLockDiscovery,
  kNotLive
};

Live LiveOf(std::string_view local) {
  for (int i = 0; i < kNotLive; i++)
    if (kLiveNames[i] == local) return Live(i);
  return kNotLive;
}

}  // namespace

// Collects small writes and passes them on in blocks of about kXmlBlock bytes.
class BlockWriter {
 public:
  explicit BlockWriter(ResponseWriter& w) : w_(w) {}
  Status Write(std::string_view data) {
    buf_.append(data);
    return Written();
  }
  // The buffer to append to in place; Written passes it on once it holds a block.
  std::string& Buffer() { return buf_; }
  Status Written() {
    if (buf_.size() >= kXmlBlock) return Flush();
    return {};
  }
  Status Flush() {
    if (buf_.empty()) return {};
    auto st = w_.Write(buf_);
    buf_.clear();
    return st;
  }

 private:
  ResponseWriter& w_;
  std::string buf_;
};

bool Session::LiveProp(std::string& out, int live, const std::string& name, const FileInfo& fi,
                       bool locks) {
  switch (live) {
    case kResourceType:
      if (fi.IsDir()) out += "<D:collection/>";
      return true;
    case kDisplayName:
      AppendXmlEscaped(out, std::string_view(name).substr(name.rfind('/') + 1));
      return true;
    case kLastModified:
      AppendHttpDate(out, fi.ModTime.Unix);
      return true;
    case kCreationDate:
      AppendRfc3339(out, fi.ModTime.Unix);
      return true;
    case kSupportedLock:
      out +=
          "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
          "</D:locktype></D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope>"
          "<D:locktype><D:write/></D:locktype></D:lockentry>";
      return true;
    case kLockDiscovery:
      if (locks)
        for (const auto& l : h_.Locks->Discover(now_, name)) out += ActiveLockXml(l);
      return true;
    case kContentLength: {
      if (fi.IsDir()) return false;
      char digits[24];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, fi.Size);
      out.append(digits, end);
      return true;
    }
    case kContentType:
      if (fi.IsDir()) return false;
      AppendXmlEscaped(out, ContentTypeOf(name));
      return true;
    case kETag:
      if (fi.IsDir()) return false;
      // Hex digits between quotes: only the quotes need escaping.
      AppendETag(out, fi, "&quot;");
      return true;
    default:
      return false;
  }
}

void Session::AppendHref(std::string& out, std::string_view name, bool dir) const {
  // The escaped path holds no character that XML would escape.
  const size_t start = out.size();
  AppendPercentEncoded(out, prefix_);
  AppendPercentEncoded(out, name == "/" ? std::string_view("/") : name);
  if (dir && (out.size() == start || out.back() != '/')) out += '/';
}

void Session::ResponseXml(std::string& out, const std::string& name, const FileInfo& fi, Want want,
                          const std::vector<PropName>& props, bool locks) {
  out += "<D:response><D:href>";
  AppendHref(out, name, fi.IsDir());
  out += "</D:href><D:propstat><D:prop>";
  const size_t props0 = out.size();
  std::string missing;
  if (want == Want::Some) {
    for (const auto& p : props) {
      if (p.Space == "DAV:" && AppendLive(out, p.Local, false, [&](std::string& o) {
            return LiveProp(o, LiveOf(p.Local), name, fi, locks);
          }))
        continue;
      missing += PropElement(p);
    }
  } else {
    for (int live = 0; live < kNotLive; live++)
      AppendLive(out, kLiveNames[live], want == Want::Names,
                 [&](std::string& o) { return LiveProp(o, live, name, fi, locks); });
  }
  if (out.size() == props0)
    out.resize(props0 - std::string_view("<D:propstat><D:prop>").size());
  else
    out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
  if (!missing.empty())
    out.append("<D:propstat><D:prop>")
        .append(missing)
        .append("</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>");
  out += "</D:response>";
}

// The members of the target down to depth levels (-1: infinity, as far as kMaxWalkDepth). A
// collection at that bound whose members an infinite depth asked for is answered with 507
// in place of its properties, so that a client sees where the listing stops.
Status Session::Walk(BlockWriter& out, const FileInfo& fi, int depth, Want want,
                     const std::vector<PropName>& props) {
  const int levels = depth < 0 ? kMaxWalkDepth : depth;
  // With no lock held anywhere, no member needs a lookup of its locks.
  const bool locks = !h_.Locks->Idle(now_);
  return WalkTree(*h_.FS, req_.Ctx, name_, fi, levels, false,
                  [&](const std::string& name, const FileInfo& c, int level) {
                    if (depth < 0 && level == kMaxWalkDepth && c.IsDir())
                      CutResponseXml(out.Buffer(), name);
                    else
                      ResponseXml(out.Buffer(), name, c, want, props, locks);
                    return out.Written();
                  });
}

void Session::CutResponseXml(std::string& out, const std::string& name) {
  out += "<D:response><D:href>";
  AppendHref(out, name, true);
  out +=
      "</D:href><D:status>HTTP/1.1 507 Insufficient Storage</D:status>"
      "<D:responsedescription>members deeper than " +
      std::to_string(kMaxWalkDepth) + " levels are not listed</D:responsedescription></D:response>";
}

Reply Session::Propfind() {
  auto fi = Stat(name_);
  if (!fi) return Code(StatusOf(fi.error()), fi.error());
  int depth = -1;
  if (auto d = Hdr("Depth")) {
    std::string_view v = Trim(*d);
    if (v == "0")
      depth = 0;
    else if (v == "1")
      depth = 1;
    else if (!SameText(v, "infinity"))
      return Code(400, Error::New("bad Depth"));
  }
  auto body = ReadBody(req_, kMaxXmlBody);
  if (!body) return Code(body.error().Is(ErrBodyTooLarge) ? 413 : 400, body.error());
  Want want = Want::All;
  std::vector<PropName> props;
  if (!Trim(*body).empty()) {
    auto doc = ParseXml(*body);
    if (!doc) return Code(400, doc.error());
    if (!doc->Is("DAV:", "propfind")) return Code(400, Error::New("no DAV:propfind"));
    auto kids = doc->Elements();
    if (kids.empty()) return Code(400, Error::New("empty DAV:propfind"));
    if (kids[0]->Is("DAV:", "propname")) {
      want = Want::Names;
    } else if (kids[0]->Is("DAV:", "prop")) {
      want = Want::Some;
      for (const XmlNode* p : kids[0]->Elements()) props.push_back({p->Space, p->Local});
    } else if (!kids[0]->Is("DAV:", "allprop")) {
      return Code(400, Error::New("bad DAV:propfind"));
    }
  }
  w_.Header().Set("Content-Type", "application/xml; charset=utf-8");
  w_.WriteHeader(207);
  BlockWriter out(w_);
  if (auto st = out.Write(std::string(kXmlHead) + "<D:multistatus xmlns:D=\"DAV:\">"); !st)
    return Code(0, st.error());
  if (auto st = Walk(out, *fi, depth, want, props); !st) return Code(0, st.error());
  if (auto st = out.Write("</D:multistatus>\n"); !st) return Code(0, st.error());
  if (auto st = out.Flush(); !st) return Code(0, st.error());
  return Done();
}

// Every property set or removed is refused: no dead-property store, and the live ones
// are protected.
Reply Session::Proppatch() {
  if (auto r = CheckLocks({{name_, false}}); r.Status) return r;
  auto fi = Stat(name_);
  if (!fi) return Code(StatusOf(fi.error()), fi.error());
  auto body = ReadBody(req_, kMaxXmlBody);
  if (!body) return Code(body.error().Is(ErrBodyTooLarge) ? 413 : 400, body.error());
  auto doc = ParseXml(*body);
  if (!doc) return Code(400, doc.error());
  if (!doc->Is("DAV:", "propertyupdate")) return Code(400, Error::New("no DAV:propertyupdate"));
  std::string refused;
  for (const XmlNode* op : doc->Elements()) {
    if (!op->Is("DAV:", "set") && !op->Is("DAV:", "remove")) continue;
    for (const XmlNode* prop : op->Elements()) {
      if (!prop->Is("DAV:", "prop")) continue;
      for (const XmlNode* p : prop->Elements()) refused += PropElement({p->Space, p->Local});
    }
  }
  if (refused.empty()) return Code(400, Error::New("PROPPATCH without properties"));
  WriteXml(207, std::string(kXmlHead) + "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" +
                    Href(name_, fi->IsDir()) + "</D:href><D:propstat><D:prop>" + refused +
                    "</D:prop><D:status>HTTP/1.1 403 Forbidden</D:status>"
                    "<D:responsedescription>properties are not stored here"
                    "</D:responsedescription></D:propstat></D:response></D:multistatus>\n");
  return Done();
}

}  // namespace tavmira::platform::webdav::detail

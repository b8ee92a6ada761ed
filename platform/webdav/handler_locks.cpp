// Locking: the If header checked against the named resources and their locks, LOCK (new
// locks and refreshes), UNLOCK, and the XML that describes an active lock.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/webdav/handler_internal.h"

namespace tavmira::platform::webdav::detail {

namespace {

// Connects the handler's lock table, h_.Locks, with the headers and XML of the protocol. Changing
// methods elsewhere go through CheckLocks, which gathers the submitted tokens and lets Confirm
// decide. ListHolds judges one If list, both there and as a precondition of a new lock. Lock
// refreshes on an empty body and otherwise creates a lock, then an empty file if the name is
// missing. The same now_ serves the table calls and the times in replies, so one request sees one
// moment.
constexpr std::chrono::seconds kMaxTimeout{7 * 24 * 3600};
constexpr std::chrono::seconds kDefaultTimeout{3600};

}  // namespace

// ---- If header ----

// Evaluates the If header against the named resources and confirms that the locks on the
// targets are held. 0 when the request may go on.
Reply Session::CheckLocks(std::vector<LockTarget> targets) {
  // Stays empty without an If header; Confirm is asked all the same, so leaving the header out
  // does not get round a lock.
  std::vector<std::string> tokens;
  if (auto ifh = Hdr("If")) {
    auto lists = ParseIf(*ifh);
    if (!lists) return Code(400, lists.error());
    // Every list is evaluated against the resource it names (the request's for an
    // untagged one); a tag naming another server leaves its list out. Every state token
    // in the header counts as submitted.
    bool applicable = false, passed = false;
    for (const IfList& l : *lists) {
      // Tokens are gathered before the list's resource is resolved, so a list that is then left
      // out still submits its tokens.
      for (const auto& c : l.Conditions) {
        if (!c.Token.empty()) tokens.push_back(c.Token);
      }
      std::string res = name_;
      if (!l.Resource.empty()) {
        auto n = NameOfURL(l.Resource, h_.Prefix, Hdr("Host").value_or(""));
        if (!n) continue;
        res = *n;
      }
      applicable = true;
      // One list that holds is enough. The loop goes on after that because later lists may still
      // bring tokens.
      if (!passed && ListHolds(l, res)) passed = true;
    }
    // When every list named another server there was nothing to judge, and the request goes on to
    // Confirm.
    if (applicable && !passed) return Code(412, ErrConfirmationFailed);
  }
  auto st = h_.Locks->Confirm(now_, user_, targets, tokens);
  if (!st) return Code(423, st.error());
  return {};
}

// All conditions of the list must hold; the first that does not ends it.
bool Session::ListHolds(const IfList& l, const std::string& res) {
  std::optional<std::string> etag;
  bool etagRead = false;
  for (const auto& c : l.Conditions) {
    bool v;
    if (!c.Token.empty()) {
      v = h_.Locks->Covers(now_, c.Token, res);
    } else {
      // The resource is looked up at most once, and only if the list has an ETag condition. If
      // Stat fails, etag stays empty: a plain ETag condition is then false and a negated one true.
      if (!etagRead) {
        etagRead = true;
        auto fi = Stat(res);
        if (fi) etag = ETagOf(*fi);
      }
      std::string_view want = c.ETag;
      if (want.substr(0, 2) == "W/") want.remove_prefix(2);
      v = etag && *etag == want;
    }
    // A condition fails when its value equals its Not flag: a token that covers res fails under
    // Not, and one that does not cover it fails without Not.
    if (v == c.Not) return false;
  }
  return true;
}

// ---- LOCK, UNLOCK ----

std::string Session::ActiveLockXml(const ActiveLock& l) {
  std::string timeout = "Infinite";
  if (l.Expiry) {
    // Rounded up, so a lock with 59.2 seconds left says Second-60 and a live one does not read as
    // 0. An expiry already past is held at 0.
    auto left = std::chrono::ceil<std::chrono::seconds>(*l.Expiry - now_).count();
    timeout = fmt::format("Second-{}", std::max<int64_t>(left, 0));
  }
  // OwnerXML goes in unescaped because Lock fills it with serialized XML, while the token is plain
  // text.
  return fmt::format(
      "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>{}</D:lockscope>"
      "<D:depth>{}</D:depth>{}<D:timeout>{}</D:timeout>"
      "<D:locktoken><D:href>{}</D:href></D:locktoken>"
      "<D:lockroot><D:href>{}</D:href></D:lockroot></D:activelock>",
      l.Details.Shared ? "<D:shared/>" : "<D:exclusive/>", l.Details.ZeroDepth ? "0" : "infinity",
      l.Details.OwnerXML, timeout, XmlEscape(l.Token), Href(l.Details.Root, false));
}

// Takes the first usable entry of the comma-separated list and skips the others: "Foo, Second-600"
// gives 600 seconds. With none usable, as for "Second-0", the default applies.
std::chrono::seconds Session::Timeout() {
  auto t = Hdr("Timeout");
  if (!t) return kDefaultTimeout;
  std::string_view s = *t;
  while (!s.empty()) {
    auto j = s.find(',');
    std::string_view v = Trim(s.substr(0, j));
    s = j == std::string_view::npos ? std::string_view() : s.substr(j + 1);
    // Capped like a long numeric timeout: a lock without end could only be removed by its
    // maker or a restart.
    if (SameText(v, "Infinite")) return kMaxTimeout;
    if (v.size() > 7 && SameText(v.substr(0, 7), "Second-")) {
      int64_t n = 0;
      bool ok = true;
      // n stops growing once it reaches the cap, so it stays below ten times kMaxTimeout and
      // cannot overflow however many digits come. The remaining characters are still checked:
      // "Second-99999999999" gives the cap, "Second-99999999x" is skipped.
      for (char c : v.substr(7)) {
        if (c < '0' || c > '9')
          ok = false;
        else if (n < kMaxTimeout.count())
          n = n * 10 + (c - '0');
      }
      if (ok && n > 0) return std::min(std::chrono::seconds(n), kMaxTimeout);
    }
  }
  return kDefaultTimeout;
}

// Used for new locks only, as a refresh sends no Lock-Token header. The angle brackets are the
// form that Unlock expects back.
void Session::WriteLockReply(int status, const ActiveLock& l) {
  w_.Header().Set("Lock-Token", "<" + l.Token + ">");
  WriteXml(status, std::string(kXmlHead) + "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
                       ActiveLockXml(l) + "</D:lockdiscovery></D:prop>\n");
}

Reply Session::Lock() {
  auto duration = Timeout();
  auto body = ReadBody(req_, kMaxXmlBody);
  if (!body) return Code(body.error().Is(ErrBodyTooLarge) ? 413 : 400, body.error());
  // A body of nothing but white space counts as empty too.
  if (Trim(*body).empty()) {  // a refresh
    auto ifh = Hdr("If");
    if (!ifh) return Code(400, Error::New("LOCK refresh without If"));
    auto lists = ParseIf(*ifh);
    if (!lists) return Code(400, lists.error());
    for (const auto& l : *lists) {
      for (const auto& c : l.Conditions) {
        // Only a token stated without Not that covers this name can pick the lock to refresh.
        if (c.Token.empty() || c.Not || !h_.Locks->Covers(now_, c.Token, name_)) continue;
        auto al = h_.Locks->Refresh(now_, user_, c.Token, duration);
        // A token that cannot be refreshed does not end the search; 412 follows only when no token
        // in the header worked.
        if (!al) continue;
        w_.Header().Set("Content-Type", "application/xml; charset=utf-8");
        std::string xml = std::string(kXmlHead) + "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
                          ActiveLockXml(*al) + "</D:lockdiscovery></D:prop>\n";
        WriteXml(200, xml);
        return Done();
      }
    }
    return Code(412, ErrNoSuchLock);
  }
  auto doc = ParseXml(*body);
  if (!doc) return Code(400, doc.error());
  if (!doc->Is("DAV:", "lockinfo")) return Code(400, Error::New("no DAV:lockinfo"));
  LockDetails d;
  d.Root = name_;
  d.Duration = duration;
  d.User = user_;
  const XmlNode* scope = doc->Child("DAV:", "lockscope");
  const XmlNode* type = doc->Child("DAV:", "locktype");
  if (!scope || !type || !type->Child("DAV:", "write"))
    return Code(400, Error::New("bad lockinfo"));
  // Shared is looked for first, so a scope that names both kinds gives a shared lock.
  if (scope->Child("DAV:", "shared"))
    d.Shared = true;
  else if (!scope->Child("DAV:", "exclusive"))
    return Code(400, Error::New("bad lockscope"));
  if (const XmlNode* owner = doc->Child("DAV:", "owner")) d.OwnerXML = SerializeXml(*owner);
  if (auto dh = Hdr("Depth")) {
    std::string_view v = Trim(*dh);
    if (v == "0")
      d.ZeroDepth = true;
    else if (!SameText(v, "infinity"))
      return Code(400, Error::New("bad Depth"));
  }
  if (Hdr("If")) {
    // As a precondition only: a new lock needs no token.
    auto lists = ParseIf(*Hdr("If"));
    if (!lists) return Code(400, lists.error());
    bool passed = false;
    for (const auto& l : *lists) passed = passed || ListHolds(l, name_);
    if (!passed) return Code(412, ErrConfirmationFailed);
  }
  // The lock is taken before the file is looked at or made, so each failure from here on has to
  // give it back.
  auto token = h_.Locks->Create(now_, d);
  if (!token) return Code(423, token.error());
  bool created = false;
  if (auto fi = Stat(name_); !fi) {
    Reply r;
    if (!webdav::IsNotExist(fi.error()))
      r = Code(StatusOf(fi.error()), fi.error());
    else
      r = NeedParent(name_);
    if (!r.Status) {
      // Opened without OpenTrunc: a file that another request made since the Stat keeps its
      // content.
      auto f = h_.FS->OpenFile(req_.Ctx, name_, OpenWriteOnly | OpenCreate, 0666);
      if (f) {
        (void)(*f)->Close();
        created = true;
      } else {
        int s = StatusOf(f.error());
        r = Code(s == 404 ? 409 : s, f.error());
      }
    }
    // The client never learns the token of a failed LOCK, so a lock left in place could not be
    // released by it.
    if (r.Status) {
      (void)h_.Locks->Unlock(now_, user_, *token, name_);
      return r;
    }
  }
  ActiveLock al{*token, d, std::nullopt};
  // Without an Expiry, ActiveLockXml writes the timeout as Infinite.
  if (duration != InfiniteTimeout) al.Expiry = now_ + duration;
  WriteLockReply(created ? 201 : 200, al);
  return Done();
}

Reply Session::Unlock() {
  auto t = Hdr("Lock-Token");
  if (!t) return Code(400, Error::New("no Lock-Token"));
  std::string_view v = Trim(*t);
  // Three characters are the least that hold both brackets and something between them, so "<>" is
  // refused.
  if (v.size() < 3 || v.front() != '<' || v.back() != '>')
    return Code(400, Error::New("bad Lock-Token"));
  v = v.substr(1, v.size() - 2);
  auto st = h_.Locks->Unlock(now_, user_, v, name_);
  if (!st) return Code(409, st.error());
  w_.WriteHeader(204);
  return Done();
}

}  // namespace tavmira::platform::webdav::detail

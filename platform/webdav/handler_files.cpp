// The methods over files and collections themselves: OPTIONS, GET and HEAD with their
// conditional and range requests, PUT, DELETE, MKCOL, COPY and MOVE.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <span>

#include "platform/webdav/handler_internal.h"

namespace tavmira::platform::webdav::detail {

namespace {

// Works by turning request headers into calls on h_.FS and answering through w_. While nothing has
// been sent, a method ends with Code(status, error) and leaves the answer to its caller; once it
// has written its own header it returns status 0. The methods that change something ask CheckLocks
// first, then look at the target and, except for MKCOL, at Preconditions, so a refused request
// leaves the tree as it was. GET streams through FileReader, and COPY uses the same reader for
// each file that CopyTree meets.
constexpr size_t kChunk = 64 * 1024;
// PUT and GET bodies move in blocks this large: few calls per MiB, while 1 MiB writes went
// several times slower into the page cache (larger folios to find).
constexpr size_t kBlock = 256 << 10;

// Reads a pub file as a stream that gives 0 at its end; an error that came with bytes is
// reported by the next call.
class FileReader {
 public:
  explicit FileReader(File& f) : f_(f) {}
  // Returns 0 only at the end of the file or for an empty buf, so callers must pass a buffer with
  // room or they stop early. Once the end or an error has been seen, the file is not read again.
  Result<size_t> Read(std::span<char> buf) {
    if (!pending_.ok()) return pub::Fail(pending_);
    if (ended_ || buf.empty()) return size_t(0);
    // A read that gives neither bytes nor an error is tried again, since returning its 0 would
    // look like the end of the file. The bound keeps a file that never progresses from hanging the
    // request.
    for (int tries = 0; tries < 100; ++tries) {
      auto r = f_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
      if (r.err.Is(pub::ErrEOF))
        ended_ = true;
      else if (!r.err.ok())
        pending_ = r.err;
      // Bytes go out before any error that came with them; pending_ then fails the next call, so
      // no data is lost.
      if (r.n > 0 || ended_) return r.n;
      if (!pending_.ok()) return pub::Fail(pending_);
    }
    return pub::FailText("read: no progress");
  }

 private:
  File& f_;
  Error pending_;
  bool ended_ = false;
};

// A write that takes fewer bytes than it was given counts as a failure even when it reports no
// error; the rest is not retried.
Status WriteAll(File& f, std::string_view data) {
  auto r =
      f.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  if (!r.err.ok()) return pub::Fail(r.err);
  if (r.n != data.size()) return pub::FailText("short write");
  return {};
}

// Copies from src to dst until src ends.
Status CopyStream(File& src, File& dst) {
  std::vector<char> buf(kChunk);
  FileReader in(src);
  while (true) {
    auto n = in.Read(buf);
    if (!n) return pub::Fail(n.error());
    if (*n == 0) return {};
    if (auto st = WriteAll(dst, std::string_view(buf.data(), *n)); !st) return st;
  }
}

// Compares etag with each comma-separated entry. With weak set, a W/ prefix in the list is
// ignored: for the list W/"a", "b" the tag "a" matches only then. Callers test that the resource
// exists first, so etag is not empty here.
bool EtagListHas(std::string_view list, std::string_view etag, bool weak) {
  size_t i = 0;
  while (i < list.size()) {
    auto j = list.find(',', i);
    std::string_view t =
        Trim(list.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    i = j == std::string_view::npos ? list.size() : j + 1;
    if (t == "*") return true;
    if (weak && t.substr(0, 2) == "W/") t.remove_prefix(2);
    if (t == etag) return true;
  }
  return false;
}

}  // namespace

// ---- OPTIONS ----

Reply Session::Options() {
  // This list stands for every name that Stat fails on, where PUT or MKCOL could still create
  // something.
  std::string allow = "OPTIONS, LOCK, PUT, MKCOL";
  if (auto fi = Stat(name_)) {
    allow = fi->IsDir() ? "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"
                        : "OPTIONS, LOCK, GET, HEAD, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, "
                          "PROPFIND, PUT";
  }
  w_.Header().Set("Allow", allow);
  w_.Header().Set("DAV", "1, 2");
  w_.Header().Set("MS-Author-Via", "DAV");
  w_.Header().Set("Content-Length", "0");
  w_.WriteHeader(200);
  return Done();
}

// ---- GET, HEAD ----

// 0, 304 or 412 for the conditional headers of RFC 7232.
int Session::Preconditions(const std::optional<FileInfo>& fi, bool read) {
  // No fi means that the name does not exist: If-Match then fails even for "*", while
  // If-None-Match passes. A PUT with If-None-Match: * can therefore create a file but not replace
  // one.
  std::string etag = fi ? ETagOf(*fi) : "";
  if (auto im = Hdr("If-Match")) {
    if (!fi || (Trim(*im) != "*" && !EtagListHas(*im, etag, false))) return 412;
  } else if (auto ius = Hdr("If-Unmodified-Since"); ius && fi) {
    auto d = ParseHttpDate(*ius);
    // The date headers count only when the tag header of their pair is absent, and a date that
    // does not parse is ignored. Equal times mean unchanged: a file modified at second 100 passes
    // If-Unmodified-Since for 100 and gives 304 for If-Modified-Since 100.
    if (d && fi->ModTime.Unix > *d) return 412;
  }
  if (auto inm = Hdr("If-None-Match")) {
    // A reader is told that its copy is still current; a method that would change the resource has
    // to be refused instead.
    if (fi && (Trim(*inm) == "*" || EtagListHas(*inm, etag, true))) return read ? 304 : 412;
  } else if (auto ims = Hdr("If-Modified-Since"); ims && fi && read) {
    auto d = ParseHttpDate(*ims);
    if (d && fi->ModTime.Unix <= *d) return 304;
  }
  return 0;
}

// A single byte range of size bytes: [start, end). None for no (or an ignored) range;
// start > end marks an unsatisfiable one.
std::optional<std::pair<int64_t, int64_t>> Session::RangeOf(const FileInfo& fi) {
  auto r = Hdr("Range");
  if (!r) return std::nullopt;
  // The client wants to complete a copy it partly has. If the tag or date differs from the current
  // file, the range is dropped and the whole file sent, as bytes of two versions must not be
  // joined.
  if (auto ir = Hdr("If-Range")) {
    std::string_view v = Trim(*ir);
    if (!v.empty() && v[0] == '"') {
      if (v != ETagOf(fi)) return std::nullopt;
    } else {
      auto d = ParseHttpDate(v);
      if (!d || *d != fi.ModTime.Unix) return std::nullopt;
    }
  }
  std::string_view s = Trim(*r);
  if (s.substr(0, 6) != "bytes=") return std::nullopt;
  s.remove_prefix(6);
  if (s.find(',') != std::string_view::npos) return std::nullopt;  // several: send all
  auto dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view t) -> std::optional<int64_t> {
    t = Trim(t);
    // At most 18 digits keep v below 10^18, so the sum cannot overflow int64_t. A longer number
    // makes the whole range ignored.
    if (t.empty() || t.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  int64_t size = fi.Size;
  std::string_view a = Trim(s.substr(0, dash)), b = Trim(s.substr(dash + 1));
  // No first position means the last n bytes: for a size of 2000, "-500" gives {1500, 2000} and
  // "-5000" is cut to {0, 2000}.
  if (a.empty()) {
    auto n = num(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return std::pair<int64_t, int64_t>{1, 0};  // no byte to give
    return std::pair<int64_t, int64_t>{std::max<int64_t>(0, size - *n), size};
  }
  auto first = num(a);
  if (!first) return std::nullopt;
  int64_t last = size - 1;
  if (!b.empty()) {
    auto l = num(b);
    if (!l || *l < *first) return std::nullopt;
    // An end past the file is cut to its last byte: "100-9999" of 1000 bytes gives last = 999 and
    // the pair {100, 1000}. With nothing after the dash, last already is the final byte.
    last = std::min(*l, size - 1);
  }
  // {1, 0} is the start > end mark that GetHead turns into 416. An empty file ends here for every
  // first position.
  if (*first >= size) return std::pair<int64_t, int64_t>{1, 0};
  return std::pair<int64_t, int64_t>{*first, last + 1};
}

// HEAD takes the same path as GET up to the header, so both report the same status and headers.
// Everything that can still choose a status, opening the file included, comes before WriteHeader;
// later failures can only return Code(0, error).
Reply Session::GetHead(bool head) {
  auto fi = Stat(name_);
  if (!fi) return Code(StatusOf(fi.error()), fi.error());
  if (fi->IsDir()) {
    w_.Header().Set("Allow", "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND");
    return Code(405, Error::New("GET of a collection"));
  }
  auto f = h_.FS->OpenFile(req_.Ctx, name_, OpenReadOnly, 0);
  if (!f) return Code(StatusOf(f.error()), f.error());
  auto& hd = w_.Header();
  // Set ahead of the preconditions so that a 304 carries them too.
  hd.Set("ETag", ETagOf(*fi));
  hd.Set("Last-Modified", HttpDate(fi->ModTime.Unix));
  if (int pc = Preconditions(*fi, true); pc != 0) {
    if (pc == 304) {
      w_.WriteHeader(304);
      return Done();
    }
    return Code(pc, ErrConfirmationFailed);
  }
  hd.Set("Content-Type", std::string(ContentTypeOf(name_)));
  hd.Set("Accept-Ranges", "bytes");
  int64_t start = 0, end = fi->Size;
  int status = 200;
  if (auto r = RangeOf(*fi)) {
    if (r->first > r->second) {
      hd.Set("Content-Range", fmt::format("bytes */{}", fi->Size));
      // The type describes the file, and no part of the file is sent with a 416.
      hd.Del("Content-Type");
      return Code(416, Error::New("range not satisfiable"));
    }
    start = r->first;
    end = r->second;
    status = 206;
    // The header names the last byte inclusively while end is exclusive: {100, 1000} of 1000 bytes
    // becomes "bytes 100-999/1000" with a Content-Length of 900.
    hd.Set("Content-Range", fmt::format("bytes {}-{}/{}", start, end - 1, fi->Size));
  }
  hd.Set("Content-Length", std::to_string(end - start));
  w_.WriteHeader(status);
  if (head) return Done();
  if (start > 0) {
    auto s = (*f)->Seek(start, 0);
    if (!s) return Code(0, s.error());
  }
  auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
  FileReader in(**f);
  int64_t left = end - start;
  while (left > 0) {
    // Asking for no more than left keeps the body within the announced Content-Length even if the
    // file has grown. 300000 bytes go as at most 262144 at a time, so a full first read leaves
    // 37856.
    auto n = in.Read(std::span<char>(buf.get(), size_t(std::min<int64_t>(left, kBlock))));
    if (!n) return Code(0, n.error());
    // The file shrank after Stat. The promised length can no longer be met, so the error is handed
    // back instead of ending as a complete reply.
    if (*n == 0) return Code(0, Error::New("file shorter than its size"));
    auto w = w_.Write(std::string_view(buf.get(), *n));
    if (!w) return Code(0, w.error());
    left -= int64_t(*n);
  }
  return Done();
}

// ---- PUT ----

Reply Session::Put() {
  // Without this check the fragment would be stored as the whole file.
  if (Hdr("Content-Range")) return Code(400, Error::New("partial PUT is not supported"));
  if (auto r = CheckLocks({{name_, false}}); r.Status) return r;
  std::optional<FileInfo> old;
  if (auto fi = Stat(name_)) {
    if (fi->IsDir()) return Code(405, Error::New("PUT to a collection"));
    // old stays empty only when the name does not exist; any other Stat failure ends the request.
    // It later decides the parent check and the choice between 204 and 201.
    old = *fi;
  } else if (!webdav::IsNotExist(fi.error())) {
    return Code(StatusOf(fi.error()), fi.error());
  }
  // Must come before OpenFile, whose OpenTrunc would already have emptied the file that the
  // condition protects.
  if (int pc = Preconditions(old, false); pc != 0) return Code(412, ErrConfirmationFailed);
  if (!old) {
    if (auto r = NeedParent(name_); r.Status) return r;
  }
  auto f = h_.FS->OpenFile(req_.Ctx, name_, OpenReadWrite | OpenCreate | OpenTrunc, 0666);
  if (!f) {
    int s = StatusOf(f.error());
    // The open may create the file itself, so not found points to the collection above it, which
    // is a conflict (409) and not a missing target.
    return Code(s == 404 ? 409 : s, f.error());
  }
  if (req_.BodyReader) {
    // Each block is filled before it is written: the body comes in socket-sized pieces.
    auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
    for (bool end = false; !end;) {
      size_t have = 0;
      Error failed;
      while (have < kBlock) {
        auto n = req_.BodyReader->Read(std::span<char>(buf.get() + have, kBlock - have));
        if (!n) {
          failed = n.error();
          break;
        }
        if (*n == 0) {
          end = true;
          break;
        }
        have += *n;
      }
      // Nothing is left to write when the body ends exactly on a block boundary. A body of 600000
      // bytes makes two writes of 262144 and one of 75712.
      if (have > 0) {
        auto w = WriteAll(**f, std::string_view(buf.get(), have));
        if (!w) return Code(IsPermission(w.error()) ? 403 : 507, w.error());
      }
      if (!failed.ok()) return Code(400, failed);
    }
  }
  // The handle has to be asked before it is closed. A failure here only costs the ETag header, not
  // the request.
  auto fi = (*f)->Stat();
  // Some write errors show up only on closing, so success is not reported until Close has passed.
  if (auto c = (*f)->Close(); !c) return Code(500, c.error());
  if (fi) w_.Header().Set("ETag", ETagOf(*fi));
  w_.Header().Set("Content-Length", "0");
  w_.WriteHeader(old ? 204 : 201);
  return Done();
}

// ---- DELETE ----

Reply Session::Delete() {
  if (auto d = Hdr("Depth"); d && !SameText(Trim(*d), "infinity"))
    return Code(400, Error::New("DELETE needs depth infinity"));
  if (auto r = CheckLocks({{name_, true}}); r.Status) return r;
  auto fi = Stat(name_);
  if (!fi) return Code(StatusOf(fi.error()), fi.error());
  if (Preconditions(*fi, false) != 0) return Code(412, ErrConfirmationFailed);
  if (auto st = h_.FS->RemoveAll(req_.Ctx, name_); !st)
    return Code(StatusOf(st.error()), st.error());
  // Reached only after the removal succeeded, so a failed DELETE does not touch the lock table
  // here.
  h_.Locks->Forget(name_);
  w_.WriteHeader(204);
  return Done();
}

// ---- MKCOL ----

Reply Session::Mkcol() {
  if (auto r = CheckLocks({{name_, false}}); r.Status) return r;
  // One byte is enough to tell whether there is a body, and the rest need not be read.
  if (req_.BodyReader) {
    char b[1];
    auto n = req_.BodyReader->Read(b);
    if (!n) return Code(400, n.error());
    if (*n > 0) return Code(415, Error::New("MKCOL with a body"));
  }
  if (auto fi = Stat(name_)) return Code(405, PathError("mkcol", name_, ErrExist));
  if (auto r = NeedParent(name_); r.Status) return r;
  if (auto st = h_.FS->Mkdir(req_.Ctx, name_, 0777); !st) {
    int s = StatusOf(st.error());
    return Code(s == 404 ? 409 : s, st.error());
  }
  w_.Header().Set("Content-Length", "0");
  w_.WriteHeader(201);
  return Done();
}

// ---- COPY, MOVE ----

Status Session::CopyFile(const std::string& src, const std::string& dst, const FileInfo& fi) {
  // Both ends are opened before any data moves. Of the source's mode only the low nine permission
  // bits are passed on, with 0666 in place of zero.
  auto in = h_.FS->OpenFile(req_.Ctx, src, OpenReadOnly, 0);
  if (!in) return pub::Fail(in.error());
  auto out = h_.FS->OpenFile(req_.Ctx, dst, OpenWriteOnly | OpenCreate | OpenTrunc,
                             (fi.Mode & 0777) ? (fi.Mode & 0777) : 0666);
  if (!out) return pub::Fail(out.error());
  if (auto st = CopyStream(**in, **out); !st) return st;
  return (*out)->Close();
}

// Parents are made before their members, so that a walk can make each as it visits it; made
// tells whether dst itself was made.
Status Session::CopyTree(const std::string& src, const std::string& dst, const FileInfo& fi,
                         bool deep, bool& made) {
  // A shallow copy has a maximum level of 0 and so makes the collection without its members. The
  // strict walk turns an unreadable collection into a failed copy rather than one with gaps.
  return WalkTree(*h_.FS, req_.Ctx, src, fi, deep ? kMaxWalkDepth : 0, true,
                  [&](const std::string& name, const FileInfo& c, int level) -> Status {
                    // The part of name below src is put behind dst: with src "/a" and dst "/b",
                    // "/a/x/y" becomes "/b/x/y". For src "/" the whole name is that part, since
                    // cutting one character would lose its slash.
                    std::string to =
                        level == 0 ? dst : dst + (src == "/" ? name : name.substr(src.size()));
                    Status st;
                    if (c.IsDir()) {
                      uint32_t perm = c.Mode & 0777;
                      st = h_.FS->Mkdir(req_.Ctx, to, perm ? perm : 0777);
                    } else {
                      st = CopyFile(name, to, c);
                    }
                    if (st && level == 0) made = true;
                    return st;
                  });
}

// A dry run of the walk that CopyTree makes. A collection at the last level is visited but not
// entered, so a copy would silently lack its members; a plain file at that level is fine.
Status Session::WithinWalkDepth(const std::string& name, const FileInfo& fi) {
  return WalkTree(*h_.FS, req_.Ctx, name, fi, kMaxWalkDepth, true,
                  [](const std::string&, const FileInfo& c, int level) -> Status {
                    if (level == kMaxWalkDepth && c.IsDir()) return pub::Fail(ErrTreeTooDeep);
                    return {};
                  });
}

// All checks of headers, locks, conditions, parent and depth come before RemoveAll on the
// destination, the first step that changes anything. A new check belongs above it, or a refusal
// would cost the client the old destination.
Reply Session::CopyMove(bool move) {
  auto dh = Hdr("Destination");
  if (!dh) return Code(400, Error::New("no Destination"));
  auto dst = NameOfURL(Trim(*dh), h_.Prefix, Hdr("Host").value_or(""));
  if (!dst) return Code(502, Error::New("Destination outside this server"));
  if (HasLongName(*dst)) return Code(400, PathError("Destination", *dst, ErrNameTooLong));
  if (*dst == name_) return Code(403, Error::New("source and destination are the same"));
  bool overwrite = true;
  if (auto o = Hdr("Overwrite")) {
    std::string_view v = Trim(*o);
    if (v == "F" || v == "f")
      overwrite = false;
    else if (v != "T" && v != "t")
      return Code(400, Error::New("bad Overwrite"));
  }
  bool deep = true;
  if (auto d = Hdr("Depth")) {
    std::string_view v = Trim(*d);
    if (v == "0" && !move)
      deep = false;
    else if (!SameText(v, "infinity"))
      return Code(400, Error::New("bad Depth"));
  }
  std::vector<LockTarget> targets;
  // A move takes the source away and needs its locks as well; a copy only reads it.
  if (move) targets.push_back({name_, true});
  targets.push_back({*dst, true});
  if (auto r = CheckLocks(targets); r.Status) return r;
  auto fi = Stat(name_);
  if (!fi) return Code(StatusOf(fi.error()), fi.error());
  if (Preconditions(*fi, false) != 0) return Code(412, ErrConfirmationFailed);
  // For "/a" to "/a/b" the walk would meet its own output, and a rename would put the tree inside
  // itself.
  if (fi->IsDir() && IsBelow(*dst, name_))
    return Code(403, Error::New("destination inside source"));
  if (auto r = NeedParent(*dst); r.Status) return r;
  if (!move && deep && fi->IsDir()) {
    if (auto st = WithinWalkDepth(name_, *fi); !st) {
      int s = st.error().Is(ErrTreeTooDeep) ? 507 : StatusOf(st.error());
      return Code(s, st.error());
    }
  }
  bool existed = false;
  if (auto dfi = Stat(*dst)) {
    if (!overwrite) return Code(412, PathError(move ? "move" : "copy", *dst, ErrExist));
    // Removing a destination that holds the source would take the source with it.
    if (IsBelow(name_, *dst)) return Code(403, Error::New("destination holds the source"));
    // The old destination goes as a whole, so members found only there do not survive; the result
    // is a replacement, not a merge.
    if (auto st = h_.FS->RemoveAll(req_.Ctx, *dst); !st)
      return Code(StatusOf(st.error()), st.error());
    existed = true;
  }
  if (move) {
    if (auto st = h_.FS->Rename(req_.Ctx, name_, *dst); !st)
      return Code(StatusOf(st.error()), st.error());
    // Only the source name is forgotten, and only after the rename succeeded.
    h_.Locks->Forget(name_);
  } else {
    bool made = false;
    if (auto st = CopyTree(name_, *dst, *fi, deep, made); !st) {
      // No half copy stays behind.
      if (made) (void)h_.FS->RemoveAll(req_.Ctx, *dst);
      int s = StatusOf(st.error());
      return Code(s == 404 ? 409 : s, st.error());
    }
  }
  w_.Header().Set("Content-Length", "0");
  w_.WriteHeader(existed ? 204 : 201);
  return Done();
}

}  // namespace tavmira::platform::webdav::detail

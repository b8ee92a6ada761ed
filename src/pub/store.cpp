// The stored-value encoding, JSON files written atomically, and conversions of lists.
#include "pub/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "pub/format.h"
#include "pub/iface.h"
#include "pub/stdout.h"
#include "pub/utf8.h"

namespace tavmira::pub {

using platform::value::Kind;
using platform::value::Value;

namespace {
// guards the log sink; set once by the logger at start-up, read on every pub log line
std::mutex sink_mu;
// Built on first use and never destroyed, so lines logged while other statics are set up or torn
// down still find it. Callers hold sink_mu while they touch it.
LogSink& Sink() {
  static auto* s = new LogSink();
  return *s;
}
}  // namespace

// An empty sink turns logging off again. A WriteLog that has already copied the old sink may still
// call it after this returns, so what that sink refers to must live long enough.
void SetLogSink(LogSink sink) {
  std::lock_guard lk(sink_mu);
  Sink() = std::move(sink);
}

void WriteLog(int level, const std::string& text) {
  LogSink s;
  {
    // Only the copy is made under the lock. The sink runs after it is released, so it may log or
    // set a sink itself without deadlock, and a slow one does not block other threads.
    std::lock_guard lk(sink_mu);
    s = Sink();
  }
  if (s) s(level, text);
}

Result<Bytes> Obj2Json(const Value& v) {
  // Byte strings go to the template overload, which writes the "(" form; MarshalJson would turn
  // them into base64 text.
  if (v.kind() == Kind::Bytes) return Obj2Json(v.AsBytes());
  auto j = MarshalJson(v);
  if (!j) return Fail(j.error());
  return storedetail::ToBytes(*j);
}

Result<Value> Json2JsObj(std::string_view b) {
  if (b.empty()) return Value();
  // No JSON text begins with "(", so the first byte is enough to tell the two forms apart.
  if (b[0] == '(') return Value(Bytes(b.begin() + 1, b.end()));
  return ParseJson(b);
}

Result<int64_t> StrLenInJsonByte(std::string_view b) {
  // Besides protecting b[0], this gives 0 for a lone "(" and for a one-digit number such as 7,
  // which is not refused as 12 is.
  if (b.size() < 2) return 0;
  auto bad = [&]() { return Fail(ErrValue->Format(Value(storedetail::ToBytes(b)))); };
  switch (b[0]) {
    case '"': {
      // the characters of the text the JSON string stands for, not of its escapes
      auto v = ParseJson(b);
      // A malformed JSON string gets the same ErrValue as a value of the wrong kind.
      if (!v || v->kind() != Kind::Text) return bad();
      return int64_t(utf8::RuneCount(v->AsText()));
    }
    case '(':
      return int64_t(b.size() - 1);
    case '{':
      return bad();
    // Numbers, arrays, true, null and leading blanks come here. The cast through uint8_t keeps a
    // byte from 0x80 up from being sign-extended into a huge character value.
    default: {
      std::string line = Sprintf("StrLenInJsonByte char[%c]\r\n", uint64_t(uint8_t(b[0])));
      StdoutNow(line);
      return bad();
    }
  }
}

Bytes SerializeToArray(const Value& v) {
  auto j = MarshalJson(v);
  if (j) return storedetail::ToBytes(*j);
  return SerializeRefusal(j.error());
}

// The literal is the last resort for when even the reply cannot be encoded, so the caller gets a
// JSON object in any case.
Bytes SerializeRefusal(const Error& e) {
  auto j = ToJson(Response{-1, Value(e.String())});
  return storedetail::ToBytes(j ? *j : std::string(R"({"code":-1,"msg":null})"));
}

// An absent file and an empty one both return an empty string; missing is what tells them apart.
Result<std::string> ReadWholeFile(const std::string& path, bool& missing) {
  missing = false;
  auto f = OsFile::Open(path, O_RDONLY);
  if (!f) {
    if (IsNotExist(f.error())) {
      missing = true;
      return std::string();
    }
    return Fail(f.error());
  }
  std::string out;
  uint8_t buf[65536];
  for (;;) {
    IoResult r = (*f)->Read(buf);
    // The bytes are taken before the error is looked at, so data that arrives together with an end
    // or error is not skipped.
    out.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) {
      if (r.err.Is(ErrEOF)) break;
      return Fail(r.err);
    }
  }
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  static std::atomic<uint64_t> seq{0};
  // The process id separates processes and seq separates calls within one: process 812 writes
  // conf.json through conf.json.tmp812.0, then conf.json.tmp812.1. Staying in the same directory
  // keeps the rename within one file system.
  std::string tmp = Sprintf("%s.tmp%d.%d", path, int64_t(::getpid()), seq.fetch_add(1));
  // O_EXCL refuses a file that already has this name, and the early return below leaves that file
  // alone.
  auto f = OsFile::Open(tmp, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, int(mode));
  if (!f) return Fail(f.error());
  // For failures while the file is open: closes it and removes the temporary file. After the Close
  // below, the paths unlink by hand so as not to close twice.
  auto fail = [&](Error e) {
    (*f)->Close();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // the umask can only narrow a private mode, but be sure such a file is never readable by others
  if ((mode & 077) == 0 && ::fchmod((*f)->fd(), mode) != 0)
    return fail(Errorf("chmod %s: %s", tmp, std::strerror(errno)));
  IoResult w = (*f)->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  if (w.err) return fail(w.err);
  if (w.n != data.size()) return fail(Errorf("write %s: short write", tmp));
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on incomplete content.
  if (auto s = (*f)->Sync(); !s) return fail(s.error());
  if (auto s = (*f)->Close(); !s) {
    ::unlink(tmp.c_str());
    return s;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The message is built before the unlink, which may change errno.
    Error e = Error::New("rename " + tmp + " " + path + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  // make the rename itself durable; a directory that cannot be synced is not an error
  std::string dir = path.rfind('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  // "/conf.json" has its only slash at 0, which leaves an empty directory name; a bare "conf.json"
  // got "." above.
  if (dir.empty()) dir = "/";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::vector<Bytes> StringArray2ByteArray(const std::vector<std::string>& list) {
  std::vector<Bytes> out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s.begin(), s.end());
  return out;
}

std::vector<std::string> ByteArray2StringArray(const std::vector<Bytes>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& b : list) out.emplace_back(b.begin(), b.end());
  return out;
}

// Uses MarshalJson and not Obj2Json, so no element gets the "(" form. On a refusal the elements
// already converted are dropped.
Result<std::vector<Bytes>> ObjectArray2ByteArray(const std::vector<Value>& list) {
  std::vector<Bytes> out;
  out.reserve(list.size());
  for (const auto& v : list) {
    auto j = MarshalJson(v);
    if (!j) return Fail(j.error());
    out.push_back(storedetail::ToBytes(*j));
  }
  return out;
}

bool FindStringInArray(std::string_view s, const std::vector<std::string>& list) {
  for (const auto& e : list)
    if (e == s) return true;
  return false;
}

std::vector<std::string>& RemoveStringFromArray(std::string_view s,
                                                std::vector<std::string>& list) {
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i] == s) {
      // Removing "b" from a, b, c, b moves c and the last b forward one place, then drops the
      // emptied end. s is not read after the first move, so it may view an element of list.
      for (size_t j = i + 1; j < list.size(); j++) list[j - 1] = std::move(list[j]);
      list.pop_back();
      break;
    }
  }
  return list;
}

}  // namespace tavmira::pub

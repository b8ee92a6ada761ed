// The error value of the whole system and the Result alias over std::expected.
//
// An Error is either empty (no error), a reference to an Err record (code + message), or a
// plain error (message only) that callers compare by identity with its declared value.
// This header depends on nothing but the standard library so that every layer, the dynamic
// value included, can return errors.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tavmira::pub {

class Error;

// Err is the coded error record; handled only by reference (ErrPtr).
struct Err {
  uint64_t Code = 0;
  std::string Msg;

  // "%d:%s", the message inserted unchanged.
  std::string Error() const { return std::to_string(Code) + ":" + Msg; }

  // A new record with the same code and the message used as a format filled with args.
  // Defined in pub/format.h (include it to call Format).
  template <class... Args>
  std::shared_ptr<const Err> Format(const Args&... args) const;

  // True when e is an Err with the same code.
  bool Is(const tavmira::pub::Error& e) const;

  // Parses text with ReadErrorFromString and compares its code.
  bool IsErrString(std::string_view text) const;
};
using ErrPtr = std::shared_ptr<const Err>;

// A plain error: a message only. Declared values are compared by identity.
struct PlainError {
  std::string Msg;
};

class Error {
 public:
  Error() = default;
  Error(ErrPtr e) : err_(std::move(e)) {}
  Error(std::shared_ptr<const PlainError> p) : plain_(std::move(p)) {}

  // A new plain error with this text (a fresh identity every call).
  static Error New(std::string msg) {
    return Error(std::make_shared<const PlainError>(PlainError{std::move(msg)}));
  }

  explicit operator bool() const { return err_ || plain_; }
  bool ok() const { return !err_ && !plain_; }

  // The error's text: "%d:%s" for an Err, the message for a plain error, "" for none.
  std::string Error_() const {
    if (err_) return err_->Error();
    if (plain_) return plain_->Msg;
    return {};
  }
  std::string String() const { return Error_(); }
  std::string message() const { return Error_(); }

  const ErrPtr& AsErr() const { return err_; }
  const std::shared_ptr<const PlainError>& AsPlain() const { return plain_; }

  // Identity for plain errors, code equality for Err records.
  bool Is(const Error& declared) const {
    if (declared.err_) return err_ && err_->Code == declared.err_->Code;
    if (declared.plain_) return plain_ == declared.plain_;
    return ok();
  }
  friend bool operator==(const Error& a, const Error& b) { return a.Is(b); }

 private:
  ErrPtr err_;
  std::shared_ptr<const PlainError> plain_;
};

inline bool Err::Is(const tavmira::pub::Error& e) const {
  return e.AsErr() && e.AsErr()->Code == Code;
}

// Declares a coded error value.
inline ErrPtr NewErr(uint64_t code, std::string msg) {
  return std::make_shared<const Err>(Err{code, std::move(msg)});
}
// Declares a plain error value compared by identity.
inline Error NewPlain(std::string msg) { return Error::New(std::move(msg)); }
// The same for a value that lives as long as the program and is copied on hot paths by many
// threads: its copies share no reference count (the record is never freed).
inline Error DeclarePlain(std::string msg) {
  const auto* p = new PlainError{std::move(msg)};
  return Error(std::shared_ptr<const PlainError>(std::shared_ptr<const PlainError>(), p));
}

template <class T>
using Result = std::expected<T, Error>;

// Status is the result of an operation without a value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(ErrPtr e) { return std::unexpected<Error>(Error(std::move(e))); }
inline std::unexpected<Error> FailText(std::string msg) {
  return std::unexpected<Error>(Error::New(std::move(msg)));
}

// The error of a Status or Result, or no error.
template <class T>
Error ErrOf(const std::expected<T, Error>& r) {
  return r ? Error() : r.error();
}

// Stops the program on a broken invariant (a programming error, never bad input): writes the
// message to standard error and aborts.
[[noreturn]] inline void Fatal(std::string_view msg) {
  std::fprintf(stderr, "%.*s\n", int(msg.size()), msg.data());
  std::fflush(stderr);
  std::abort();
}

// ---- coded errors as text ----

// Scans text by "%d:%s" as Go's Sscanf does: an unsigned decimal code, a colon, then the first
// run of non-blank characters. Scanning stops at the first mismatch; what was not reached
// keeps code 0 and an empty message. Never fails.
inline ErrPtr ReadErrorFromString(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  size_t i = 0;
  while (i < text.size() && blank(text[i])) i++;
  size_t start = i;
  uint64_t code = 0;
  bool overflow = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    uint64_t d = uint64_t(text[i] - '0');
    if (code > (UINT64_MAX - d) / 10) overflow = true;
    code = code * 10 + d;
    i++;
  }
  if (i == start || overflow) return NewErr(0, "");  // no code: nothing assigned
  if (i >= text.size() || text[i] != ':') return NewErr(code, "");
  i++;
  while (i < text.size() && blank(text[i])) i++;
  // a line break before the message ends the scan (Sscanf treats it as unexpected)
  size_t m = i;
  while (m < text.size() && !blank(text[m]) && text[m] != '\n') m++;
  return NewErr(code, std::string(text.substr(i, m - i)));
}

inline bool Err::IsErrString(std::string_view text) const {
  return ReadErrorFromString(text)->Code == Code;
}

// Records the base code of a package's error range. A base registered twice (under any name)
// is fatal: "RegisterBaseErrorID pkgName[%s] code[%d], has pkg [%s]". "pub" holds base 0.
inline void RegisterBaseErrorID(std::string_view pkgName, uint64_t base) {
  // Written only by package start-up steps, before any task runs; read by nothing else.
  static auto* bases = new std::unordered_map<uint64_t, std::string>{{0, "pub"}};
  auto it = bases->find(base);
  if (it != bases->end())
    Fatal("RegisterBaseErrorID pkgName[" + std::string(pkgName) + "] code[" + std::to_string(base) +
          "], has pkg [" + it->second + "]");
  bases->emplace(base, std::string(pkgName));
}

// ---- the error values of pub ----
// Created once and never changed; Format gives new records. Use them only after static
// initialisation (they are dynamically initialised).

// pub's access errors start here; ErrPermissionDenied is the first of them.
inline constexpr uint64_t kAccessErrBase = 1100;

inline const ErrPtr ErrValue = NewErr(1, "Value=[%v]");
inline const ErrPtr ErrSidNotSafe = NewErr(2, "sid is not safe!");
inline const ErrPtr ErrArgsCount = NewErr(3, "error args count:%d");
inline const ErrPtr ErrToBeContinued = NewErr(5, "To be continued");
inline const ErrPtr ErrTimeout = NewErr(7, "Timeout");
inline const ErrPtr ErrBadUrl = NewErr(8, "url[%s] error!");
inline const ErrPtr ErrArgs = NewErr(10, "args error");
inline const ErrPtr ErrPermissionDenied = NewErr(kAccessErrBase + 1, "Permission denied");

}  // namespace tavmira::pub

// Errors of the table layer: typed plain errors (corruption with its file, not-exist) that
// callers recognise without string matching, and the fixed plain errors of the layer.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pub/err.h"

namespace tavmira::platform::table {

using pub::Error;
using pub::Result;
using pub::Status;

// Typed plain errors: the concrete record is found again through the deleter type of the
// shared pointer, so pub's PlainError needs no virtual functions.
template <class T>
struct TypedDeleter {
  void operator()(const pub::PlainError* p) const { delete static_cast<const T*>(p); }
};

template <class T>
Error MakeTyped(T v) {
  return Error(std::shared_ptr<const pub::PlainError>(new T(std::move(v)), TypedDeleter<T>{}));
}

template <class T>
const T* AsTyped(const Error& e) {
  const auto& p = e.AsPlain();
  if (!p || !std::get_deleter<TypedDeleter<T>>(p)) return nullptr;
  return static_cast<const T*>(p.get());
}

inline const Error ErrNotFound = pub::DeclarePlain("leveldb: not found");
inline const Error ErrEOF = pub::NewPlain("EOF");
inline const Error ErrUnexpectedEOF = pub::NewPlain("unexpected EOF");
inline const Error ErrInvalidArgument = pub::NewPlain("invalid argument");
inline const Error ErrFileExist = pub::NewPlain("file already exists");
inline const Error ErrCacheClosed = pub::NewPlain("leveldb/cache: closed");
inline const Error ErrIterReleased = pub::NewPlain("leveldb/iterator: iterator released");

}  // namespace tavmira::platform::table

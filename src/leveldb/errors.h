// The engine's error values (compared by identity) and its fatal stop for broken invariants.
#pragma once

#include <string>
#include <string_view>

#include "mimei/mmdb/dbpub/dbpub.h"
#include "platform/table/errors.h"
#include "platform/table/storage.h"
#include "pub/err.h"
#include "pub/quote.h"

namespace tavmira::leveldb {

namespace ptable = tavmira::platform::table;
using pub::Error;
using pub::Result;
using pub::Status;

inline const Error ErrEngineClosed = pub::NewPlain("leveldb: closed");
inline const Error ErrEngineReadOnly = pub::NewPlain("leveldb: read-only mode");
inline const Error ErrReleasedSnapshot = pub::NewPlain("leveldb: snapshot released");
inline const Error ErrReleasedIterator = pub::NewPlain("leveldb: iterator released");
// The not-found value of the table layer, used as the engine's own.
inline const Error& ErrEngineNotFound = ptable::ErrNotFound;
inline const Error& errTransactionClosed = mimei::mmdb::dbpub::ErrTransactionClosed;
inline const Error errFrozenMemPresent = pub::NewPlain("has frozen mem");
inline const Error errCompactionExit = pub::NewPlain("leveldb: compaction transact exiting");

// A broken internal invariant: prints the message and stops the program.
[[noreturn]] void panicf(std::string_view msg);

// Go's %q of a byte string (keys and errors in messages).
inline std::string quote(std::string_view s) { return pub::strconv::Quote(s); }

}  // namespace tavmira::leveldb

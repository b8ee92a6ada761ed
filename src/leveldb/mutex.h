// The engine's lock for short sections that every reader or writer passes (the write queue,
// snapshots, the current version, the pool of private tables): the table layer's adaptive one.
#pragma once

#include "platform/table/mutex.h"

namespace tavmira::leveldb {

using adaptiveMutex = platform::table::AdaptiveMutex;

}  // namespace tavmira::leveldb

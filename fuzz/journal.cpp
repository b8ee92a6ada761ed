// Journal files after a crash or damage: records read strictly and leniently, each record
// replayed as a batch into a memory table.
#include "platform/table/journal.h"

#include "fuzz/fuzz.h"
#include "fuzz/memfile.h"
#include "leveldb/batch.h"
#include "leveldb/hook.h"
#include "leveldb/key.h"
#include "platform/table/memdb.h"

namespace ldb = tavmira::leveldb;
namespace ptable = tavmira::platform::table;

TAVMIRA_FUZZ_TARGET(journal) {
  ldb::iComparer icmp(
      std::shared_ptr<const ptable::Comparer>(std::shared_ptr<void>(), ptable::BytewiseComparer()));
  for (bool strict : {false, true}) {
    tavmira::fuzz::MemReader r(in);
    // Checksums are left unverified on the lenient pass so that mutated records reach the
    // batch decoder, as damage under a matching checksum would.
    ptable::JournalReader jr(
        &r, [](const tavmira::pub::Error&) {}, strict, strict);
    ptable::MemDB mem(&icmp, 1 << 16);
    ldb::emptyLevelHook none;
    uint64_t seq = 0;
    for (int n = 0; n < 1000; n++) {
      auto rec = jr.Next();
      if (!rec) break;
      if (strict) continue;
      auto res = ldb::decodeBatchToMem(*rec, seq, &none, &mem);
      if (!res.err) seq = res.seq + res.count;
    }
  }
}

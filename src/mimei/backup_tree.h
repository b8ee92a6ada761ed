// The hash tree of a database object's backup file: SHA-256 nodes of fan-out 5 over the
// backed-up sequences, kept in the bucket beside the copied changes.
//
// Invariants:
//  - the node of level k at position p (a multiple of 5^(k+1)) covers the sequences p + 1 to
//    p + 5^(k+1); its children are the leaves p + 1 .. p + 5 (k = 0) or the level-(k-1) nodes at
//    p + j * 5^k, j = 0..4, taking only those that cover a sequence below the end;
//  - one record 0x02 S(p) holds the hashes of every level that has a node at p, entry k for
//    level k, encoded as a gob [][]byte;
//  - the leaf of sequence s is the digest ending the data record of s's key at s (SHA-256 of
//    the empty text for an empty record), 32 zero bytes when s has no update record;
//  - the root is entry K of the record at 0, K the first level whose span reaches the end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/bolt/bolt.h"
#include "pub/err.h"

namespace tavmira::mimei {

using Macs = std::vector<std::string>;

// Brings the tree up to date for sequences start .. end - 1 (the earlier nodes stand) and
// gives the root. start is the last sequence of the previous update (0 for the first).
// With renew, the nodes go in batches: every so many nodes renew commits what was written
// and gives the bucket in a new transaction.
pub::Result<std::string> travelMac(
    platform::bolt::Bucket& b, uint64_t start, uint64_t end,
    const std::function<pub::Result<platform::bolt::Bucket>()>& renew = {});
// Level 0: the leaf of the sequence pos; level k >= 1: entry k - 1 of the record at pos.
pub::Result<std::string> getLevelMac(platform::bolt::Bucket& b, int level, uint64_t pos);
pub::Result<std::string> getLeafMac(platform::bolt::Bucket& b, uint64_t seq);
pub::Status setMacs(platform::bolt::Bucket& b, uint64_t pos, const Macs& macs);
// A position without a record gives an empty list.
pub::Result<Macs> getMacs(platform::bolt::Bucket& b, uint64_t pos);

}  // namespace tavmira::mimei

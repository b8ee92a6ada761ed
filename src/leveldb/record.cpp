// Manifest records: the setters of a version edit and its encoding and decoding, with the
// corruption errors of a bad field.
#include "leveldb/record.h"

#include <fmt/format.h>

#include "leveldb/table.h"
#include "platform/table/coding.h"

namespace tavmira::leveldb {

// Copies both texts, so the error does not depend on the caller's buffers. The file is left empty
// because a record does not know where it was read from; session::recover adds it with
// SetCorruptedFd.
Error newErrManifestCorrupted(std::string_view field, std::string_view reason) {
  ErrManifestCorrupted e;
  e.Field.assign(field);
  e.Reason.assign(reason);
  e.Msg = fmt::format("leveldb: manifest corrupted (field '{}'): {}", field, reason);
  return ptable::NewErrCorrupted(ptable::FileDesc(), ptable::MakeTyped(std::move(e)));
}

void sessionRecord::setComparer(std::string_view name) {
  // Each tag has its own bit, 1 << tag: the comparer's is 2, the sequence number's 16. The bit
  // records presence apart from the value, so an empty name or a zero is still encoded.
  hasRec |= 1u << recComparer;
  comparer.assign(name);
}
void sessionRecord::setJournalNum(int64_t num) {
  hasRec |= 1u << recJournalNum;
  journalNum = num;
}
void sessionRecord::setPrevJournalNum(int64_t num) {
  hasRec |= 1u << recPrevJournalNum;
  prevJournalNum = num;
}
void sessionRecord::setNextFileNum(int64_t num) {
  hasRec |= 1u << recNextFileNum;
  nextFileNum = num;
}
void sessionRecord::setSeqNum(uint64_t num) {
  hasRec |= 1u << recSeqNum;
  seqNum = num;
}
void sessionRecord::addCompPtr(int level, internalKey ikey) {
  hasRec |= 1u << recCompPtr;
  // Entries are appended, not replaced. For two pointers of one level, session::setCompPtr keeps
  // the later one.
  compPtrs.push_back(cpRecord{level, std::move(ikey)});
}
// Clears the bit together with the list so that has() stays true to it. session::recover decodes a
// whole manifest into one record and resets the three lists between edits, while the single fields
// carry over and the last value wins.
void sessionRecord::resetCompPtrs() {
  hasRec &= ~(1u << recCompPtr);
  compPtrs.clear();
}
void sessionRecord::addTable(int level, int64_t num, int64_t size, internalKey imin,
                             internalKey imax) {
  hasRec |= 1u << recAddTable;
  addedTables.push_back(atRecord{level, num, size, std::move(imin), std::move(imax)});
}
void sessionRecord::addTableFile(int level, const tFile& t) {
  // Both bounds are copied; t keeps its own.
  addTable(level, t.fd.Num, t.size, t.imin, t.imax);
}
void sessionRecord::resetAddedTables() {
  hasRec &= ~(1u << recAddTable);
  addedTables.clear();
}
void sessionRecord::delTable(int level, int64_t num) {
  hasRec |= 1u << recDelTable;
  deletedTables.push_back(dtRecord{level, num});
}
void sessionRecord::resetDeletedTables() {
  hasRec &= ~(1u << recDelTable);
  deletedTables.clear();
}

namespace {
void putUvarint(std::string* out, uint64_t v) { ptable::PutVarint(out, v); }
void putVarint(std::string* out, int64_t v) {
  // Cast to unsigned, -5 would become 18446744073709551611, which the decoder refuses as negative.
  // Stopping here keeps such a record from being written.
  if (v < 0) panicf("invalid negative value");
  ptable::PutVarint(out, static_cast<uint64_t>(v));
}
void putBytes(std::string* out, std::string_view b) {
  // The length goes first because the bytes may hold any value, zeros included: "abc" becomes 03
  // 61 62 63.
  ptable::PutVarint(out, b.size());
  out->append(b);
}
}  // namespace

// Single fields are written when their bit is set, lists by their contents with the tag repeated
// for each entry. A journal number of 4 gives the bytes 02 04. The order within a list is kept.
std::string sessionRecord::encode() const {
  std::string out;
  if (has(recComparer)) {
    putUvarint(&out, recComparer);
    putBytes(&out, comparer);
  }
  if (has(recJournalNum)) {
    putUvarint(&out, recJournalNum);
    putVarint(&out, journalNum);
  }
  if (has(recNextFileNum)) {
    putUvarint(&out, recNextFileNum);
    putVarint(&out, nextFileNum);
  }
  if (has(recSeqNum)) {
    putUvarint(&out, recSeqNum);
    // The sequence number is unsigned, so it skips the sign check that file numbers and sizes get.
    putUvarint(&out, seqNum);
  }
  for (auto& r : compPtrs) {
    putUvarint(&out, recCompPtr);
    putUvarint(&out, static_cast<uint64_t>(r.level));
    putBytes(&out, r.ikey.bytes());
  }
  for (auto& r : deletedTables) {
    putUvarint(&out, recDelTable);
    putUvarint(&out, static_cast<uint64_t>(r.level));
    putVarint(&out, r.num);
  }
  for (auto& r : addedTables) {
    putUvarint(&out, recAddTable);
    putUvarint(&out, static_cast<uint64_t>(r.level));
    putVarint(&out, r.num);
    putVarint(&out, r.size);
    putBytes(&out, r.imin.bytes());
    putBytes(&out, r.imax.bytes());
  }
  return out;
}

namespace {

// One decode over a record's bytes; the first error sticks.
struct decoder {
  // The part not read yet; it views the caller's buffer, which must outlive the decoder.
  std::string_view in;
  Error err;

  uint64_t uvarint(std::string_view field) {
    // After an error each read returns zero or empty and consumes nothing. A caller can thus read
    // a whole group of fields and test err once, and the error still names the field that failed
    // first.
    if (err) return 0;
    uint64_t v = 0;
    switch (ptable::GetVarint(&in, &v)) {
      case ptable::VarintStatus::Ok:
        return v;
      case ptable::VarintStatus::Short:
        err = newErrManifestCorrupted(field, "short read");
        return 0;
      case ptable::VarintStatus::Overflow:
        err = newErrManifestCorrupted(field, "binary: varint overflows a 64-bit integer");
        return 0;
    }
    return 0;
  }
  int64_t varint(std::string_view field) {
    uint64_t v = uvarint(field);
    if (err) return 0;
    // The counterpart of putVarint's check: from 2^63 on, the cast would give a negative number.
    // The largest value let through is 9223372036854775807.
    if (v >= (uint64_t(1) << 63)) {
      err = newErrManifestCorrupted(field, "invalid negative value");
      return 0;
    }
    return static_cast<int64_t>(v);
  }
  std::string bytes(std::string_view field) {
    uint64_t n = uvarint(field);
    if (err) return {};
    // substr would quietly clip a length that is too large and return a shortened key. With the
    // bytes 01 7f 61 62, the length asks for 127 bytes where 2 are left.
    if (n > in.size()) {
      err = newErrManifestCorrupted(field, "short read");
      return {};
    }
    std::string b(in.substr(0, n));
    in.remove_prefix(n);
    return b;
  }
  int level(std::string_view field) {
    uint64_t v = uvarint(field);
    if (err) return 0;
    // Levels are small; a huge number is damage, not a level.
    if (v > 1u << 20) {
      err = newErrManifestCorrupted(field, "invalid level");
      return 0;
    }
    // At most 1048576 here, so the cast cannot lose anything. session::recover then applies the
    // stricter limit of the options' maximum level.
    return static_cast<int>(v);
  }
};

}  // namespace

// Reads tag and payload in turn until the input ends or a field fails. Tags may come in any order;
// a repeated single field overwrites the earlier value, a repeated list field adds an entry.
Status sessionRecord::decode(std::string_view in) {
  decoder d{in, {}};
  while (!d.err) {
    // A clean end before a field header ends the record; a header cut short is damage.
    if (d.in.empty()) return {};
    uint64_t tag = d.uvarint("field-header");
    if (d.err) break;
    switch (tag) {
      case recComparer: {
        auto x = d.bytes("comparer");
        // Setting after the check leaves an earlier value and its bit untouched when this field is
        // damaged.
        if (!d.err) setComparer(x);
        break;
      }
      case recJournalNum: {
        auto x = d.varint("journal-num");
        if (!d.err) setJournalNum(x);
        break;
      }
      case recPrevJournalNum: {
        auto x = d.varint("prev-journal-num");
        if (!d.err) setPrevJournalNum(x);
        break;
      }
      case recNextFileNum: {
        auto x = d.varint("next-file-num");
        if (!d.err) setNextFileNum(x);
        break;
      }
      case recSeqNum: {
        auto x = d.uvarint("seq-num");
        if (!d.err) setSeqNum(x);
        break;
      }
      case recCompPtr: {
        int level = d.level("comp-ptr.level");
        auto ikey = d.bytes("comp-ptr.ikey");
        if (!d.err) addCompPtr(level, internalKey(std::move(ikey)));
        break;
      }
      case recAddTable: {
        // Separate statements fix the reading order. As arguments of one call, the reads could run
        // in any order and take each other's bytes.
        int level = d.level("add-table.level");
        auto num = d.varint("add-table.num");
        auto size = d.varint("add-table.size");
        auto imin = d.bytes("add-table.imin");
        auto imax = d.bytes("add-table.imax");
        // A table goes in whole or not at all: if its largest key is cut short, the level, number
        // and size read before it are dropped.
        if (!d.err)
          addTable(level, num, size, internalKey(std::move(imin)), internalKey(std::move(imax)));
        break;
      }
      case recDelTable: {
        int level = d.level("del-table.level");
        auto num = d.varint("del-table.num");
        if (!d.err) delTable(level, num);
        break;
      }
      default:
        // Reading on would take payload bytes for field headers.
        d.err = newErrManifestCorrupted("field-header", fmt::format("unknown field tag {}", tag));
        break;
    }
  }
  // Reached with an error set, since a clean end returns from inside the loop.
  return pub::Fail(d.err);
}

}  // namespace tavmira::leveldb

// Manifest records (LevelDB's version edits) with extended internal keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/errors.h"
#include "leveldb/key.h"

namespace tavmira::leveldb {

class tFile;

enum recTag : int {
  recComparer = 1,
  recJournalNum = 2,
  recNextFileNum = 3,
  recSeqNum = 4,
  recCompPtr = 5,
  recDelTable = 6,
  recAddTable = 7,
  // 8 was LevelDB's large-value reference, never used here
  recPrevJournalNum = 9,
};

struct ErrManifestCorrupted : pub::PlainError {
  std::string Field;
  std::string Reason;
};
// The engine's corruption error (no file) carrying an ErrManifestCorrupted.
Error newErrManifestCorrupted(std::string_view field, std::string_view reason);

struct cpRecord {
  int level = 0;
  internalKey ikey;
};
struct atRecord {
  int level = 0;
  int64_t num = 0;
  int64_t size = 0;
  internalKey imin, imax;
};
struct dtRecord {
  int level = 0;
  int64_t num = 0;
};

class sessionRecord {
 public:
  bool has(int tag) const { return (hasRec & (1u << tag)) != 0; }
  void setComparer(std::string_view name);
  void setJournalNum(int64_t num);
  void setPrevJournalNum(int64_t num);
  void setNextFileNum(int64_t num);
  void setSeqNum(uint64_t num);
  void addCompPtr(int level, internalKey ikey);
  void resetCompPtrs();
  void addTable(int level, int64_t num, int64_t size, internalKey imin, internalKey imax);
  void addTableFile(int level, const tFile& t);
  void resetAddedTables();
  void delTable(int level, int64_t num);
  void resetDeletedTables();

  // Writes the fields in their fixed order (tag 9 is never written).
  std::string encode() const;
  // Adds the fields of one record to this one; the first error ends it.
  Status decode(std::string_view in);

  unsigned hasRec = 0;
  std::string comparer;
  int64_t journalNum = 0;
  int64_t prevJournalNum = 0;
  int64_t nextFileNum = 0;
  uint64_t seqNum = 0;
  std::vector<cpRecord> compPtrs;
  std::vector<atRecord> addedTables;
  std::vector<dtRecord> deletedTables;
};

}  // namespace tavmira::leveldb

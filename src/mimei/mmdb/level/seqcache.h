// Per-database sub-sequence counters of a level store and their file "keepseq.ini".
//
// The file is an array of 8-byte big-endian slots, slot i at offset 8*i holding the last
// written sub-sequence of database index i; missing slots read as 0. Counters live in memory
// (live, then frozen at the engine's freeze) and reach the file when the engine's records that
// used them are durable in a table. Every write replaces the whole file through a synced temp
// file and a rename, so a crash leaves either the old or the new counters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pub/err.h"

namespace tavmira::mimei::mmdb::level {

inline constexpr const char* kSeqFileName = "keepseq.ini";

// Which map a flush writes out.
inline constexpr int kFlushLive = 0;
inline constexpr int kFlushFrozen = 1;

class SeqCache {
 public:
  // Creates dir if needed (an error there is ignored) and loads or creates the file.
  static pub::Result<std::unique_ptr<SeqCache>> Open(const std::string& dir);

  // The next sub-sequence of database idx (seq2Cache). A pending restore value is consumed
  // first; an unreadable slot fails the request rather than guess a value.
  pub::Result<uint64_t> Next(uint64_t idx);
  // Live counter, else frozen counter, else the slot.
  pub::Result<uint64_t> GetLastSeq(uint64_t idx);
  // The engine froze its memory table: frozen := live, live := empty.
  void Freeze();
  // Writes the live (0) or frozen (1) counters to the file and drops them; on a write error
  // nothing is dropped.
  pub::Status Flush(int which);
  // A rolled-back engine transaction: its counters are forgotten.
  void DiscardLive();
  // Makes the last sub-sequence of idx at least v (numbers read back from the store).
  pub::Status Raise(uint64_t idx, uint64_t v);
  // The live counters, and putting them back (a transaction's rollback restores the
  // counters it began with, keeping what others were given before).
  std::map<uint64_t, uint64_t> Live();
  void RestoreLive(std::map<uint64_t, uint64_t> m);
  // Records the value the next change of idx receives; a second pending value is fatal.
  void SetRestoreSeq(uint64_t idx, uint64_t v);
  // Writes slot idx directly; counters or a pending value in memory for idx are fatal.
  pub::Status SetLastSeq(uint64_t idx, uint64_t v);
  pub::Status Close();

 private:
  explicit SeqCache(std::string dir) : dir_(std::move(dir)) {}
  pub::Result<uint64_t> readSlot(uint64_t idx) const;    // lock_ held
  pub::Result<uint64_t> lastLocked(uint64_t idx) const;  // lock_ held
  pub::Status writeFile(const std::string& image);       // lock_ held

  std::string dir_;
  // Guards the three maps, image_ and the file.
  std::mutex lock_;
  std::string image_;  // the file's bytes as last written
  std::map<uint64_t, uint64_t> subSeqs_;
  std::map<uint64_t, uint64_t> froSeqs_;
  std::map<uint64_t, uint64_t> restoreSeqs_;
  bool closed_ = false;
};

}  // namespace tavmira::mimei::mmdb::level

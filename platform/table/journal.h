// Journals in the LevelDB log format: 32 KiB blocks of chunks, each with a 7-byte header
// (masked CRC-32C of type and data, 16-bit length, type FULL/FIRST/MIDDLE/LAST). The same
// format serves the write-ahead journal and the manifest.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/table/storage.h"

namespace tavmira::platform::table {

inline constexpr size_t kJournalBlockSize = 32768;
inline constexpr size_t kJournalHeaderSize = 7;

// What the reader dropped: the byte count and why.
struct ErrJournalCorrupted : pub::PlainError {
  int64_t Size = 0;
  std::string Reason;
};
const ErrJournalCorrupted* AsJournalCorrupted(const Error& e);

// Receives every dropped chunk (non-strict reading).
using JournalDropper = std::function<void(const Error&)>;

class JournalWriter {
 public:
  // w is not owned; it must outlive the writer or be replaced by Reset.
  explicit JournalWriter(Writer* w) : w_(w) {}
  // Begins a new record (the previous one, if any, is complete).
  void Next();
  // Appends bytes to the current record.
  void Write(std::string_view data);
  // Writes every complete and the current record to the file.
  Status Flush();
  // Flushes and continues on another file, from the start of a block.
  Status Reset(Writer* w);
  // Flushes; the file stays open (its owner closes it).
  Status Close();
  // One whole record at once: Next, Write, Flush.
  Status WriteRecord(std::string_view data);

 private:
  // Cuts the current record into chunks: into room when given, else onto out_. Returns
  // where room's next record goes (nullptr when writing onto out_).
  char* EmitPending(char* room);
  // One chunk; where room's next chunk goes (nullptr when writing onto out_).
  char* EmitChunk(int type, std::string_view data, char* room);

  Writer* w_;
  std::string out_;      // encoded chunks not yet written
  std::string pending_;  // the current record
  bool hasPending_ = false;
  size_t blockOff_ = 0;
  Error err_;  // a failed write to this file: later records are refused with it
};

class JournalReader {
 public:
  // strict: a corruption is returned as an error instead of being dropped;
  // checksum: chunk checksums are verified.
  JournalReader(Reader* r, JournalDropper dropper, bool strict, bool checksum)
      : r_(r), dropper_(std::move(dropper)), strict_(strict), checksum_(checksum) {}
  void Reset(Reader* r, JournalDropper dropper, bool strict, bool checksum);
  // The next record, valid until the next call; ErrEOF at the end of the journal.
  Result<std::string_view> Next();

 private:
  enum ChunkResult { Chunk, Eof, Bad };
  ChunkResult ReadChunk(int* type, std::string_view* data, Error* err);
  bool Corrupt(int64_t size, std::string reason, Error* err);

  Reader* r_;
  JournalDropper dropper_;
  bool strict_, checksum_;
  std::string buf_;
  size_t pos_ = 0;  // in buf_
  bool eof_ = false;
  std::string record_;
  Error err_;
};

}  // namespace tavmira::platform::table

// The journal writer and reader in the LevelDB log format: records cut into chunks of
// 32 KiB blocks, checksummed, and read back with corruption reported and skipped.
#include "platform/table/journal.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/table/coding.h"
#include "platform/table/crc32c.h"

namespace tavmira::platform::table {

namespace {
enum : int { kFull = 1, kFirst = 2, kMiddle = 3, kLast = 4 };

// Eight bytes at p in one store instruction, after every store before it, whatever the
// build's optimisation or instrumentation: a process dies before it or after it.
inline void StoreWord(char* p, uint64_t w) {
#if defined(__x86_64__)
  asm volatile("movq %1, %0" : "=m"(*reinterpret_cast<uint64_t*>(p)) : "r"(w) : "memory");
#elif defined(__aarch64__)
  asm volatile("str %x1, %0" : "=m"(*reinterpret_cast<uint64_t*>(p)) : "r"(w) : "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(p, &w, sizeof w);
#endif
}
}  // namespace

const ErrJournalCorrupted* AsJournalCorrupted(const Error& e) {
  return AsTyped<ErrJournalCorrupted>(e);
}

void JournalWriter::Next() {
  EmitPending(nullptr);
  hasPending_ = true;
}

void JournalWriter::Write(std::string_view data) {
  if (!hasPending_) hasPending_ = true;
  pending_.append(data);
}

char* JournalWriter::EmitChunk(int type, std::string_view data, char* room) {
  char h[8];
  char t = static_cast<char>(type);
  uint32_t c = crc32c::Extend(0, &t, 1);
  c = crc32c::Extend(c, data.data(), data.size());
  EncodeFixed32(h, crc32c::Mask(c));
  h[4] = static_cast<char>(data.size() & 0xff);
  h[5] = static_cast<char>(data.size() >> 8);
  h[6] = t;
  blockOff_ += kJournalHeaderSize + data.size();
  if (!room) {
    out_.append(h, kJournalHeaderSize);
    out_.append(data);
    return nullptr;
  }
  // In place: the data first, then the header in one 8-byte store (with the byte after it
  // as it already is), so that a process dying here leaves the whole chunk or a zero
  // header, which readers skip as unused room. A record's chunks go in order: one cut short
  // ends the journal inside a record, which is no corruption either.
  std::memcpy(room + kJournalHeaderSize, data.data(), data.size());
  h[7] = room[kJournalHeaderSize];
  uint64_t word;
  std::memcpy(&word, h, sizeof word);
  StoreWord(room, word);
  return room + kJournalHeaderSize + data.size();
}

char* JournalWriter::EmitPending(char* room) {
  if (!hasPending_) return room;
  std::string_view rest = pending_;
  bool first = true;
  do {
    size_t left = kJournalBlockSize - blockOff_;
    if (left < kJournalHeaderSize) {
      if (room) {
        std::memset(room, 0, left);
        room += left;
      } else {
        out_.append(left, '\0');
      }
      blockOff_ = 0;
      left = kJournalBlockSize;
    }
    size_t avail = left - kJournalHeaderSize;
    size_t n = std::min(avail, rest.size());
    bool last = n == rest.size();
    int type = first && last ? kFull : first ? kFirst : last ? kLast : kMiddle;
    room = EmitChunk(type, rest.substr(0, n), room);
    rest.remove_prefix(n);
    first = false;
  } while (!rest.empty());
  pending_.clear();
  hasPending_ = false;
  return room;
}

Status JournalWriter::Flush() {
  if (err_) {
    // A write failed with an unknown part of it on the file, while the blocks were counted
    // as if all of it was: records after it would not read back. The next file starts anew.
    pending_.clear();
    hasPending_ = false;
    out_.clear();
    return pub::Fail(err_);
  }
  if (hasPending_ && out_.empty()) {
    // The record goes straight into the file's room when the writer offers it: no copy to
    // send and no system call. Room for the most it can take: its chunks (one per block it
    // touches) with their headers, and a block's end padding before each of them.
    size_t chunks = pending_.size() / (kJournalBlockSize - kJournalHeaderSize) + 2;
    auto room = w_->Room(pending_.size() + chunks * (2 * kJournalHeaderSize - 1));
    if (!room) {
      // Not written, and not to be written with the next record either.
      pending_.clear();
      hasPending_ = false;
      return pub::Fail(room.error());
    }
    if (*room) {
      w_->Appended(static_cast<size_t>(EmitPending(*room) - *room));
      return {};
    }
  }
  EmitPending(nullptr);
  if (out_.empty()) return {};
  auto st = w_->Write(out_);
  out_.clear();
  if (!st) err_ = st.error();
  return st;
}

Status JournalWriter::Reset(Writer* w) {
  auto st = Flush();
  w_ = w;
  blockOff_ = 0;
  out_.clear();
  err_ = Error();
  return st;
}

Status JournalWriter::Close() { return Flush(); }

Status JournalWriter::WriteRecord(std::string_view data) {
  Next();
  Write(data);
  return Flush();
}

void JournalReader::Reset(Reader* r, JournalDropper dropper, bool strict, bool checksum) {
  r_ = r;
  dropper_ = std::move(dropper);
  strict_ = strict;
  checksum_ = checksum;
  buf_.clear();
  pos_ = 0;
  eof_ = false;
  record_.clear();
  err_ = Error();
}

bool JournalReader::Corrupt(int64_t size, std::string reason, Error* err) {
  ErrJournalCorrupted c;
  c.Size = size;
  c.Msg = fmt::format("leveldb/journal: block/chunk corrupted: {} ({} bytes)", reason, size);
  c.Reason = std::move(reason);
  Error e = NewErrCorrupted(FileDesc(), MakeTyped(std::move(c)));
  if (strict_) {
    *err = e;
    return true;
  }
  if (dropper_) dropper_(e);
  return false;
}

JournalReader::ChunkResult JournalReader::ReadChunk(int* type, std::string_view* data, Error* err) {
  for (;;) {
    if (buf_.size() - pos_ < kJournalHeaderSize) {
      // The rest of a block is padding; a short last block ends the journal.
      if (eof_) return Eof;
      buf_.resize(kJournalBlockSize);
      auto n = r_->Read(buf_.data(), kJournalBlockSize);
      if (!n) {
        *err = n.error();
        return Bad;
      }
      buf_.resize(*n);
      pos_ = 0;
      if (*n < kJournalBlockSize) eof_ = true;
      if (*n == 0) return Eof;
      continue;
    }
    const char* h = buf_.data() + pos_;
    size_t len = uint8_t(h[4]) | (size_t(uint8_t(h[5])) << 8);
    int t = uint8_t(h[6]);
    if (t == 0 && len == 0) {
      // Zeroed space (a pre-allocated file): skip the block.
      pos_ = buf_.size();
      continue;
    }
    if (kJournalHeaderSize + len > buf_.size() - pos_) {
      int64_t dropped = static_cast<int64_t>(buf_.size() - pos_);
      pos_ = buf_.size();
      if (eof_) return Eof;  // the writer stopped inside this chunk
      if (Corrupt(dropped, "chunk length overflows block", err)) return Bad;
      continue;
    }
    if (checksum_) {
      uint32_t want = crc32c::Unmask(DecodeFixed32(h));
      uint32_t got = crc32c::Extend(0, h + 6, 1 + len);
      if (want != got) {
        int64_t dropped = static_cast<int64_t>(buf_.size() - pos_);
        pos_ = buf_.size();
        if (Corrupt(dropped, "checksum mismatch", err)) return Bad;
        continue;
      }
    }
    *type = t;
    *data = std::string_view(h + kJournalHeaderSize, len);
    pos_ += kJournalHeaderSize + len;
    return Chunk;
  }
}

Result<std::string_view> JournalReader::Next() {
  if (err_) return pub::Fail(err_);
  record_.clear();
  bool inRecord = false;
  for (;;) {
    int type = 0;
    std::string_view data;
    Error err;
    switch (ReadChunk(&type, &data, &err)) {
      case Eof:
        // A record the writer did not finish is not a corruption.
        err_ = ErrEOF;
        return pub::Fail(err_);
      case Bad:
        err_ = err;
        return pub::Fail(err_);
      case Chunk:
        break;
    }
    switch (type) {
      case kFull:
        if (inRecord &&
            Corrupt(static_cast<int64_t>(record_.size()), "partial record without end", &err)) {
          err_ = err;
          return pub::Fail(err_);
        }
        record_.assign(data);
        return std::string_view(record_);
      case kFirst:
        if (inRecord &&
            Corrupt(static_cast<int64_t>(record_.size()), "partial record without end", &err)) {
          err_ = err;
          return pub::Fail(err_);
        }
        record_.assign(data);
        inRecord = true;
        break;
      case kMiddle:
      case kLast:
        if (!inRecord) {
          if (Corrupt(static_cast<int64_t>(data.size()), "orphan chunk", &err)) {
            err_ = err;
            return pub::Fail(err_);
          }
          break;
        }
        record_.append(data);
        if (type == kLast) return std::string_view(record_);
        break;
      default:
        if (Corrupt(static_cast<int64_t>(data.size()),
                    fmt::format("invalid chunk type {:#x}", type), &err)) {
          err_ = err;
          return pub::Fail(err_);
        }
        record_.clear();
        inRecord = false;
        break;
    }
  }
}

}  // namespace tavmira::platform::table

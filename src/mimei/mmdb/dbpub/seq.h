// The sequence field and the keys of the versioned backup store.
//
// Sequence field: a value below 2^54 as 4 to 7 bytes big-endian, the two top bits of the first
// byte holding the length minus 4. Short for small numbers, self-delimiting from its first
// byte, and byte-wise order equals numeric order, across lengths too. It is used in engine
// keys, change-log keys and backup keys.
//
// Backup keys:
//   update key    0x00, field(seq)                       -> the user key changed at seq
//   data key      0x01, user key, field(seq), len(field) -> the user key's value as of seq
//   MAC node key  0x02, field(seq)                       -> the hash-tree nodes at seq
// Data keys do NOT sort by user key first when one user key is a prefix of another: the
// records of "a" and "ab" interleave in byte order (the field of "a" follows 'a' directly).
// Readers compare the parsed (user key, sequence) with CompareBackupDataKey.
//
// Backup keys come from files, so the parsers report malformed keys as errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pub/err.h"

namespace tavmira::mimei::mmdb::dbpub {

// Largest value a sequence field holds: 2^54 - 1.
inline constexpr uint64_t kMaxSeqField = (uint64_t(1) << 54) - 1;

// The field of v (4 to 7 bytes). v > kMaxSeqField is a programming error: stops the program.
std::string Seq2BufWithLen(uint64_t v);
// Appends the field of v to dst; returns its length.
int AppendSeqWithLen(std::string& dst, uint64_t v);
// Length of the field of v (4 to 7).
int SeqFieldLen(uint64_t v);

struct SeqField {
  uint64_t Seq = 0;
  int Len = 0;  // 4 to 7
};
// Reads one field from the front of in and advances in past it. Input that ends inside the
// field is an error and leaves in unchanged.
pub::Result<SeqField> Buf2SeqWithLen(std::string_view& in);

// The makers build the key in buf (its capacity reused) and return it.
std::string MakeBackupDBUpdateKey(uint64_t seq, std::string buf = {});
std::string MakeBackupDBDataKey(std::string_view userKey, uint64_t seq, std::string buf = {});
std::string MakeMacNodeKey(uint64_t seq, std::string buf = {});

// The sequence of an update key; bytes after the field are ignored.
pub::Result<uint64_t> ParseMakeBackupDBUpdateKey(std::string_view key);

struct BackupDataKey {
  std::string_view Key;  // shares the data key's storage
  uint64_t Seq = 0;
};
// The user key and sequence of a data key. A key shorter than 2 bytes gives an empty user key
// and sequence 0.
pub::Result<BackupDataKey> ParseMakeBackupDBDataKey(std::string_view key);

// Orders two data keys by user key, then sequence: <0, 0 or >0.
pub::Result<int> CompareBackupDataKey(std::string_view a, std::string_view b);

}  // namespace tavmira::mimei::mmdb::dbpub

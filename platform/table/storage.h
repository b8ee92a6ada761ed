// The storage directory in LevelDB's layout: numbered manifest, journal, table and temporary
// files, the LOCK file held exclusively, CURRENT naming the manifest, and the LOG file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/table/errors.h"

namespace tavmira::platform::table {

enum FileType : int {
  TypeManifest = 1 << 0,
  TypeJournal = 1 << 1,
  TypeTable = 1 << 2,
  TypeTemp = 1 << 3,
  TypeAll = TypeManifest | TypeJournal | TypeTable | TypeTemp,
};

// "manifest", "journal", "table", "temp".
std::string_view FileTypeName(FileType t);

struct FileDesc {
  FileType Type = TypeManifest;
  int64_t Num = 0;
  bool zero = true;  // the zero description (no file)

  FileDesc() = default;
  FileDesc(FileType t, int64_t n) : Type(t), Num(n), zero(false) {}
  bool Zero() const { return zero; }
  // The file name in the directory: MANIFEST-000001, 000002.log, 000003.ldb, 000004.dbtmp.
  std::string Name() const;
  friend bool operator==(const FileDesc& a, const FileDesc& b) {
    return a.zero == b.zero && (a.zero || (a.Type == b.Type && a.Num == b.Num));
  }
};

// Parses a file name of the directory; false for names outside the four kinds.
bool ParseFileName(std::string_view name, FileDesc* fd);

// A corruption: an inner error and, once known, the file. Its text is the inner text, or
// "<inner> [file=<name>]" with a file.
struct ErrCorrupted : pub::PlainError {
  FileDesc Fd;
  Error Err;
};
Error NewErrCorrupted(FileDesc fd, Error inner);
const ErrCorrupted* AsCorrupted(const Error& e);
inline bool IsCorrupted(const Error& e) { return AsCorrupted(e) != nullptr; }
// The same corruption with the file attached; other errors unchanged.
Error SetCorruptedFd(const Error& e, FileDesc fd);

// A file or the CURRENT pointer that does not exist.
struct ErrNotExist : pub::PlainError {
  std::string Path;
  FileDesc Fd;
};
bool IsNotExist(const Error& e);

// The storage is locked by another holder.
inline const Error ErrLocked = pub::NewPlain("leveldb/storage: locked");
inline const Error ErrStorageClosed = pub::NewPlain("leveldb/storage: closed");
inline const Error ErrReadOnly = pub::NewPlain("leveldb/storage: storage is read-only");

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes at off; fewer only at the end of the file.
  virtual Result<size_t> ReadAt(char* buf, size_t n, uint64_t off) = 0;
  // Sequential read from the current position; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Result<uint64_t> Size() = 0;
  virtual Status Close() = 0;
  // The whole file in memory when the reader maps it: the bytes stay valid and unchanged
  // until the reader is closed or destroyed (tables are never written again once complete).
  // Empty when the reader reads through system calls.
  virtual std::string_view Mapped() const { return {}; }
  // Notes n bytes used straight from the mapping, for readers that count what is read.
  virtual void NoteMappedRead(size_t n) { (void)n; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
  // Writers that append in place (the journal's, on a host file) offer room at the end of
  // the file: n bytes, then 8 more, all zero, valid until the next call on the writer. What
  // is stored there is part of the file once Appended(n) is called, and is in the system's
  // page cache as it is stored: a process that dies leaves what it stored, in program order.
  // nullptr: no room is offered, use Write. An error: the room could not be had (disk full).
  virtual Result<char*> Room(size_t n) {
    (void)n;
    return nullptr;
  }
  virtual void Appended(size_t n) { (void)n; }
};

// The held lock; releasing it (or destroying it) gives the LOCK back.
class Locker {
 public:
  virtual ~Locker() = default;
  virtual void Unlock() = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;
  virtual Result<std::unique_ptr<Locker>> Lock() = 0;
  // Appends a line to the LOG file.
  virtual void Log(std::string_view line) = 0;
  // Makes CURRENT name the manifest fd: written to a temporary file, synced, renamed over
  // CURRENT and the directory synced, so that CURRENT is durable when this returns.
  virtual Status SetMeta(FileDesc fd) = 0;
  // The manifest that CURRENT names.
  virtual Result<FileDesc> GetMeta() = 0;
  virtual Result<std::vector<FileDesc>> List(int typeMask) = 0;
  virtual Result<std::unique_ptr<Reader>> Open(FileDesc fd) = 0;
  virtual Result<std::unique_ptr<Writer>> Create(FileDesc fd) = 0;
  virtual Status Remove(FileDesc fd) = 0;
  virtual Status Rename(FileDesc oldfd, FileDesc newfd) = 0;
  virtual Status Close() = 0;
};

// A storage directory on the host's file system; created when missing unless read-only.
Result<std::unique_ptr<Storage>> OpenFileStorage(const std::string& path, bool readOnly);

// Drops the pages of every table the process maps from its resident memory, for long scans
// (a backup) that would otherwise keep each table they passed. Reads stay correct at any
// time, during the call too: a dropped page is read again from the page cache. Gives the
// number of mapped tables.
size_t ReleaseMappedTables();

// Opens a plain file of the host for reading (for tools and tests).
Result<std::unique_ptr<Reader>> OpenFileReader(const std::string& path);

}  // namespace tavmira::platform::table

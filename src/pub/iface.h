// The interfaces through which other subsystems meet in pub: the server state, open files of
// any kind, directory readers, and the operating-system file that satisfies them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/value/value.h"
#include "pub/err.h"

namespace tavmira::pub {

// The end of a stream, as Go's io.EOF: compared by identity.
inline const Error ErrEOF = NewPlain("EOF");

// The outcome of a read or write: a count and an error, both meaningful at once (a reader may
// deliver bytes together with ErrEOF).
struct IoResult {
  size_t n = 0;
  Error err;
};

// File information as a directory listing or a stat gives it. Mode holds Go's os.FileMode
// bits (permission bits, ModeDir = 1 << 31, ModeSymlink = 1 << 27, ...).
struct FileStat {
  std::string Name;  // the last path element
  int64_t Size = 0;
  uint32_t Mode = 0;
  platform::value::Time ModTime;

  static constexpr uint32_t ModeDir = 1u << 31;
  static constexpr uint32_t ModeSymlink = 1u << 27;
  static constexpr uint32_t ModeNamedPipe = 1u << 25;
  static constexpr uint32_t ModeSocket = 1u << 24;
  static constexpr uint32_t ModeDevice = 1u << 26;
  static constexpr uint32_t ModeCharDevice = 1u << 21;
  static constexpr uint32_t ModeIrregular = 1u << 19;
  static constexpr uint32_t ModeType = ModeDir | ModeSymlink | ModeNamedPipe | ModeSocket |
                                       ModeDevice | ModeCharDevice | ModeIrregular;

  bool IsDir() const { return (Mode & ModeDir) != 0; }
  bool IsRegular() const { return (Mode & ModeType) == 0; }
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; at the end of the stream err is ErrEOF.
  virtual IoResult Read(std::span<uint8_t> buf) = 0;
};

class DirReader {
 public:
  virtual ~DirReader() = default;
  // The next n entries, or all of them when n <= 0.
  virtual Result<std::vector<FileStat>> Readdir(int n) = 0;
};

// An open file of any kind: operating-system files, files of MiMei objects, file trees and
// remote nodes.
class File : public Reader, public DirReader {
 public:
  virtual Status Close() = 0;
  virtual IoResult ReadAt(std::span<uint8_t> buf, int64_t off) = 0;
  // whence: 0 from the start, 1 from the current position, 2 from the end
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual Result<FileStat> Stat() = 0;
  virtual Status Truncate(int64_t size) = 0;
  virtual IoResult Write(std::span<const uint8_t> data) = 0;
};

// The server's state: 0 "Idle", 1 "Starting", 2 "Running", 3 "Stopping".
class ServerState {
 public:
  virtual ~ServerState() = default;
  virtual uint8_t GetState() = 0;
  virtual void SetState(uint8_t state) = 0;
  virtual std::string String() = 0;
  // Looks at the state up to tries times, one second apart; true as soon as it equals state.
  virtual bool Wait(uint8_t state, int tries) = 0;
};

// An operating-system file (or directory) opened by path; closed at destruction at the
// latest. Errors read as Go's *PathError texts ("open x: no such file or directory").
class OsFile : public File {
 public:
  // flags and perm as open(2); perm is filtered by the umask.
  static Result<std::unique_ptr<OsFile>> Open(const std::string& path, int flags,
                                              unsigned perm = 0);
  ~OsFile() override;
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  IoResult Read(std::span<uint8_t> buf) override;
  Result<std::vector<FileStat>> Readdir(int n) override;
  Status Close() override;
  IoResult ReadAt(std::span<uint8_t> buf, int64_t off) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<FileStat> Stat() override;
  Status Truncate(int64_t size) override;
  IoResult Write(std::span<const uint8_t> data) override;
  // Flushes the file's data to the disk.
  Status Sync();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  OsFile(int fd, std::string path);
  Error PathError(const char* op, int err) const;

  int fd_;
  std::string path_;
  struct DirState;
  std::unique_ptr<DirState> dir_;  // open directory stream while Readdir is in progress
};

// Whether e is a path error for a missing file (ENOENT), as Go's os.IsNotExist.
bool IsNotExist(const Error& e);

// Go's os.Stat (follows links) and os.Lstat, with Go's error texts.
Result<FileStat> StatPath(const std::string& path);
Result<FileStat> LstatPath(const std::string& path);

}  // namespace tavmira::pub

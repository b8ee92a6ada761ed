// Host disk files: the drives of the machine, directory listings, byte reads and writes at an
// offset, deletes, directories, and the "/dfile" download, outside every MiMei object.
//
// Every path is resolved before it is used: a NUL byte is refused, a relative path is taken
// from the working directory, and ".." parts and links are resolved (a final link is followed
// by reads and writes, not by DeleteDFile). A resolved path that is one of the node's own
// files (its databases, object and content stores, temporary folder, host key, variables) or
// lies below one is refused to every operation; DeleteDFile also refuses "/" and any folder
// that holds the working directory or one of those files.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "platform/http/http.h"
#include "pub/err.h"
#include "pub/iface.h"
#include "pub/webtext.h"

namespace tavmira::filesystem {

using pub::Result;
using pub::Status;

// The largest read GetDFileData answers in one call.
inline constexpr uint64_t kMaxRead = uint64_t(64) << 20;

inline const pub::Error ErrProtected = pub::NewPlain("path is protected");
inline const pub::Error ErrBadPath = pub::NewPlain("bad path");

// The node's own files, relative to the working directory.
const std::vector<std::string>& NodeFiles();

// Drive names of a drive bit mask (bit j: drive 'A' + j), in letter order, without excluded.
std::vector<std::string> DrivesOfMask(uint32_t mask, const std::set<std::string>& excluded);
// The drives of a host without letters: the mount points of block devices in a mounts table
// (the text of /proc/self/mounts), "/" left out, in table order, each once.
std::vector<std::string> MountedDrives(std::string_view mounts);

class FileSystem {
 public:
  // workDir: the node's working directory ("" for the process's current one).
  explicit FileSystem(std::string workDir = {});

  // The host's drives, "C:" left out (on Linux: block-device mount points but "/").
  Result<std::vector<std::string>> GetDiskName() const;
  // Entries sorted by name in byte order; FMode stays 0.
  Result<std::vector<api::FileInfo>> ReadDFileDir(const std::string& path) const;
  // With every missing parent, mode 0777; an existing directory is no error.
  Status MkDiskDir(const std::string& path) const;
  // A directory with everything below it; a file or link alone (a final link is not followed).
  Status DeleteDFile(const std::string& path) const;
  // Writes at offset (never truncating; the gap past the end reads as zeros); creates a
  // missing file (0666) but not a missing parent. A negative offset is refused.
  Result<int64_t> SetDFileData(const std::string& path, int64_t offset,
                               std::span<const uint8_t> data) const;
  // Reads count bytes at offset; 0, a count negative as a signed number, or one past the end
  // read to the end. More than kMaxRead, or a negative offset: an error. Past the end: empty.
  Result<std::vector<uint8_t>> GetDFileData(const std::string& path, int64_t offset,
                                            uint64_t count) const;
  // "/dfile": the file named by the query "path" as an attachment; the caller checks who asks.
  void ActionGetDFile(platform::http::ResponseWriter& w, platform::http::Request& r) const;

  // The resolved form of a host path, or ErrBadPath / ErrProtected. With followLast false a
  // final link stays itself.
  Result<std::string> Resolve(const std::string& path, bool followLast = true) const;

 private:
  std::string work_;                    // canonical working directory
  std::vector<std::string> protected_;  // canonical node files
};

// ---- serving file contents over HTTP (also used by the WebDAV front end's static side) ----

// The content type by the name's extension ("" when unknown).
using pub::TypeByExtension;
// "attachment; filename="<ASCII, quotes and backslashes escaped, controls dropped>";
// filename*=UTF-8''<percent-encoded>".
std::string ContentDisposition(std::string_view name);
// A single byte range of a file of size bytes: (first, length). None when the header holds
// several ranges (or more than 16): the whole file is sent. Unsatisfiable: *bad is set.
std::optional<std::pair<uint64_t, uint64_t>> ParseRange(std::string_view header, uint64_t size,
                                                        bool* bad);
// A name as one path segment of a link: unreserved bytes and sub-delimiters as they are,
// the rest percent-encoded.
inline std::string PathEscape(std::string_view s) {
  return pub::PercentEncoded(s, pub::kSegmentBytes);
}
// Answers GET or HEAD with the content of f (positioned anywhere): Last-Modified, one byte
// range (206, never compressed; 416 for a bad one), and with compress gzip for whole files of
// a known type from 1400 bytes on when the client accepts it.
void ServeContent(platform::http::ResponseWriter& w, const platform::http::Request& r, pub::File& f,
                  std::string_view name, uint64_t size, const platform::value::Time& mtime,
                  bool compress);

}  // namespace tavmira::filesystem

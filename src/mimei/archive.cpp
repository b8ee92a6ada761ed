// Unpacking tar and zip archives that are content files into content files of their own.
// Each entry is streamed to a file beside the store while it is hashed, so no entry is ever
// held whole in memory; entry names are only returned, never used as paths.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <cstdio>
#include <filesystem>

#include "mimei/internal.h"
#include "mimei/mimei.h"
#include "pub/format.h"
#include "pub/id.h"

namespace tavmira::mimei {

namespace fs = std::filesystem;

namespace {
struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

pub::Error ArchiveError(struct archive* a, const char* what) {
  // libarchive gives null when no error text is set, hence the fallback.
  const char* s = archive_error_string(a);
  return pub::Errorf("%s: %s", what, std::string(s ? s : "archive error"));
}

// Reads the current entry's data and writes every byte read to out, buffered.
class TeeEntry final : public pub::Reader {
 public:
  // Borrows both the archive and the output file, so they must outlive the reader.
  TeeEntry(struct archive* a, pub::File& out, bool hasData) : a_(a), out_(out), data_(hasData) {
    buf_.reserve(1 << 20);
  }
  pub::IoResult Read(std::span<uint8_t> b) override {
    if (!data_) return {0, pub::ErrEOF};
    la_ssize_t n = archive_read_data(a_, b.data(), b.size());
    if (n < 0) {
      err_ = ArchiveError(a_, "read entry");
      return {0, err_};
    }
    if (n == 0) {
      // The rest of the buffer is written before end of data is reported; the caller only syncs
      // and closes, so without this the tail would be missing from the file.
      if (auto e = Flush(); e) return {0, e};
      return {0, pub::ErrEOF};
    }
    buf_.insert(buf_.end(), b.data(), b.data() + n);
    // The buffer may pass 1 MiB by part of a read: 1,048,000 bytes held plus 32,768 read makes
    // 1,080,768, written in one go.
    if (buf_.size() >= (1 << 20))
      if (auto e = Flush(); e) return {0, e};
    return {size_t(n), pub::Error()};
  }
  pub::Error Flush() {
    if (buf_.empty()) return {};
    auto w = out_.Write(buf_);
    if (w.err || w.n != buf_.size()) return w.err ? w.err : pub::Error::New("short write");
    buf_.clear();
    return {};
  }

 private:
  struct archive* a_;
  pub::File& out_;
  bool data_;
  std::vector<uint8_t> buf_;
  pub::Error err_;
};
}  // namespace

// names[i] belongs to ids[i]. On an error the pair still carries the entries placed before it.
std::pair<MiMeiCenter::Unpacked, pub::Error> MiMeiCenter::Archive2MacFiles(
    const std::string& /*uid*/, const std::string& id, const std::string& kind) {
  Unpacked out;
  auto path = macFileStore_->CheckedPath(id);
  if (!path) return {out, path.error()};
  // A file that cannot be opened is reported here with the store's own error, before libarchive
  // opens the path itself.
  auto probe = macFileStore_->OpenFile(id, kORdOnly, 0);
  if (!probe) return {out, probe.error()};
  (void)(*probe)->Close();
  bool zip;
  if (kind == "" || kind == "." || kind == "tar" || kind == ".tar") {
    zip = false;
  } else if (kind == "zip" || kind == ".zip") {
    zip = true;
  } else {
    return {out, pub::Errorf("bad type %s", kind)};
  }
  ArchivePtr a(archive_read_new());
  if (!a) return {out, pub::Error::New("archive_read_new failed")};
  if (zip) {
    // Just the requested format is enabled, and no decompression filter, so a gzipped tar is not
    // unpacked.
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
  }
  if (archive_read_open_filename(a.get(), path->c_str(), 1 << 16) != ARCHIVE_OK)
    return {out, ArchiveError(a.get(), "open")};
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return {out, pub::Error()};
    // After ARCHIVE_WARN the entry is still usable; any other code ends the whole unpacking.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      auto err = ArchiveError(a.get(), zip ? "zip" : "tr.Next()");
      Log().Error("tr.Next() %s", err.String());
      return {out, err};
    }
    const char* nm = archive_entry_pathname(e);
    std::string name = nm ? nm : "";
    // Data of a skipped entry needs no reading, since the next header call moves past it.
    if (archive_entry_filetype(e) == AE_IFDIR || (zip && name.ends_with("/"))) continue;
    // Stream the entry's data (links and other entries without data: the empty content).
    std::string tmp = (fs::path(macFileStore_->String()) /
                       (std::string(kBesidePrefix) + pub::Sprintf("%x", pub::SecureRandom63())))
                          .string();
    // O_EXCL makes a name clash an error instead of overwriting a file. The prefix lets
    // RemoveStaleBeside find what a killed process leaves.
    auto f = pub::OsFile::Open(tmp, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!f) return {out, f.error()};
    TeeEntry tee(a.get(), **f, archive_entry_filetype(e) == AE_IFREG);
    // Draws the reader to its end, which hashes the entry and fills the file in the same pass.
    auto cid = pub::GetStreamMacID(tee);
    pub::Error err = cid ? pub::Error() : cid.error();
    // Synced before placeLocked, so the bytes are on disk before the file stands under its content
    // id.
    if (!err)
      if (auto s = (*f)->Sync(); !s) err = s.error();
    if (auto s = (*f)->Close(); !s && !err) err = s.error();
    if (err) {
      ::remove(tmp.c_str());
      return {out, err};
    }
    // Taken per entry and only for placing, so reading and hashing a large entry does not hold up
    // other users of the lock.
    std::lock_guard lk(lock_);
    auto placed = placeLocked(tmp, *cid, "");
    if (!placed) return {out, placed.error()};
    out.names.push_back(name);
    out.ids.push_back(*cid);
  }
}
}  // namespace tavmira::mimei

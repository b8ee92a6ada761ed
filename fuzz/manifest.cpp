// Manifest files: each record decoded alone, then the whole file recovered by a session from
// a store directory holding only it and CURRENT.
#include <filesystem>

#include "fuzz/fuzz.h"
#include "fuzz/memfile.h"
#include "leveldb/record.h"
#include "leveldb/session.h"
#include "platform/table/journal.h"

namespace ldb = tavmira::leveldb;
namespace ptable = tavmira::platform::table;

TAVMIRA_FUZZ_TARGET(manifest) {
  {
    tavmira::fuzz::MemReader r(in);
    // Checksums unverified: mutated records reach the record decoder.
    ptable::JournalReader jr(
        &r, [](const tavmira::pub::Error&) {}, false, false);
    for (int n = 0; n < 1000; n++) {
      auto rec = jr.Next();
      if (!rec) break;
      ldb::sessionRecord sr;
      (void)sr.decode(*rec);
    }
  }
  std::string dir = tavmira::fuzz::ScratchDir() + "/store";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  tavmira::fuzz::WriteFile(dir + "/MANIFEST-000001", in);
  tavmira::fuzz::WriteFile(dir + "/CURRENT", "MANIFEST-000001\n");
  auto stor = ptable::OpenFileStorage(dir, false);
  if (!stor) return;
  {
    auto s = ldb::session::newSession(stor->get(), nullptr);
    if (!s) return;
    (void)(*s)->recover();
    (*s)->close();
  }
  (void)(*stor)->Close();
}

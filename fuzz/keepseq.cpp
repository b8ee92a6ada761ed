// The sub-sequence counter file "keepseq.ini" as a damaged disk may leave it: loaded, read
// slot by slot, advanced and written back.
#include <filesystem>

#include "fuzz/fuzz.h"
#include "mimei/mmdb/level/seqcache.h"

namespace level = tavmira::mimei::mmdb::level;

TAVMIRA_FUZZ_TARGET(keepseq) {
  std::string dir = tavmira::fuzz::ScratchDir() + "/keepseq";
  std::filesystem::create_directories(dir);
  tavmira::fuzz::WriteFile(dir + "/" + level::kSeqFileName, in);
  auto c = level::SeqCache::Open(dir);
  if (!c) return;
  for (uint64_t idx : {uint64_t(0), uint64_t(1), uint64_t(in.size() / 8), uint64_t(1) << 40})
    (void)(*c)->GetLastSeq(idx);
  (void)(*c)->Next(0);
  (void)(*c)->Next(in.size() / 8);
  (void)(*c)->Flush(level::kFlushLive);
  (void)(*c)->Close();
}

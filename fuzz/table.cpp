// Table files from disk: opened with a filter, walked both ways, sought and searched.
#include "platform/table/table.h"

#include "fuzz/fuzz.h"
#include "fuzz/memfile.h"

namespace ptable = tavmira::platform::table;

TAVMIRA_FUZZ_TARGET(table) {
  // Shared by all inputs and never destroyed before a reader, which holds only a bare pointer to
  // it.
  static const auto bloom = ptable::NewBloomFilter(10);
  // Every input is opened as file number 1, so a cache kept between inputs could serve blocks of
  // an earlier one.
  auto cache = std::make_shared<ptable::Cache>(1 << 20);
  ptable::ReaderOptions ro;
  ro.Filter = bloom.get();
  auto t = ptable::TableReader::Open(std::make_unique<tavmira::fuzz::MemReader>(in),
                                     static_cast<int64_t>(in.size()),
                                     ptable::FileDesc(ptable::TypeTable, 1), cache, 1,
                                     std::make_shared<ptable::BufferPool>(4096), ro);
  if (!t) return;
  for (bool strict : {false, true}) {
    ptable::TableReadOptions rdo{.Strict = strict};
    auto it = (*t)->NewIterator(nullptr, rdo);
    std::string last;
    int n = 0;
    // The bound ends walks that damage has made endless. last keeps the final key reached, or
    // stays empty, for the searches below.
    for (bool ok = it->First(); ok && n < 10000; ok = it->Next(), n++) last = it->Key();
    n = 0;
    for (bool ok = it->Last(); ok && n < 10000; ok = it->Prev(), n++) {
    }
    (void)it->Seek(last);
    (void)it->Seek("m");
    for (std::string_view k : {std::string_view("a"), std::string_view(last)}) {
      (void)(*t)->Find(k, true, rdo, false);
      (void)(*t)->Find(k, false, rdo, true);
      (void)(*t)->OffsetOf(k);
    }
  }
}

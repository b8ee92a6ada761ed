// Versions: look-ups through the levels, compaction scores and seek candidates, reference
// counts, and the staging that applies a version edit to make the next version.
#include "leveldb/version.h"

#include <fmt/format.h>

#include <algorithm>

#include "leveldb/session.h"

namespace tavmira::leveldb {

namespace {
// An internal key that fails to parse is used whole as the user key, so comparisons still get
// something to work with instead of an error.
std::string_view lenientUkey(std::string_view k) {
  auto p = parseInternalKeyExt(k);
  return p ? p->ukey : k;
}
}  // namespace

version::version(session* sess, int64_t vid) : id(vid), s(sess) {}

// The candidate belongs to the version, so a pointer from seekCandidate() is good for as long as
// the version lives.
version::~version() { delete cSeek.load(); }

bool version::setSeekCandidate(int level, const tFilePtr& t) {
  auto* n = new tSet{level, t};
  tSet* expected = nullptr;
  // The first caller to swap out the null wins and its candidate stays for the version's life. A
  // loser frees its own copy and returns false, so of several racing readers one reports the new
  // candidate.
  if (cSeek.compare_exchange_strong(expected, n)) return true;
  delete n;
  return false;
}

void version::incref() {
  if (released) panicf("already released");
  ref++;
  // Only the step from 0 to 1 is reported, with a copy of the file lists; three increfs and three
  // releases thus send one vTask each way. A version whose count fell back to zero cannot be
  // revived: released makes the next incref panic.
  if (ref == 1) {
    if (!s->sendRef(vTask{id, levels, std::chrono::steady_clock::now()}))
      s->log("reference loop already exist");
  }
}

void version::releaseNB() {
  ref--;
  if (ref > 0) return;
  if (ref < 0) panicf("negative version ref");
  if (!s->sendRel(vTask{id, levels, std::chrono::steady_clock::now()}))
    s->log("reference loop already exist");
  released = true;
}

// Takes vmu itself, so code that already holds it calls releaseNB instead.
void version::release() {
  std::lock_guard<adaptiveMutex> g(s->vmu);
  releaseNB();
}

void versionReleaser::Release() {
  if (!v) return;
  std::lock_guard<adaptiveMutex> g(v->s->vmu);
  // once is tested under vmu, so repeated or concurrent calls on the same releaser give back a
  // single reference.
  if (!once) {
    v->releaseNB();
    once = true;
  }
}

template <class F, class LF>
void version::walkOverlapping(const tFiles* aux, std::string_view ikey, F&& f, LF&& lf) const {
  // Visits tables from newest data to oldest: the extra ones, level 0, then the deeper levels. An
  // empty level is skipped without a call of lf, while a non-null aux gets its lf(-1) even when it
  // holds no table.
  const iComparer* icmp = s->icmp.get();
  std::string_view ukey = lenientUkey(ikey);
  if (aux) {
    for (auto& t : *aux) {
      if (t->overlaps(icmp, ukey, ukey) && !f(-1, t)) return;
    }
    if (!lf(-1)) return;
  }
  for (size_t level = 0; level < levels.size(); level++) {
    const tFiles& tables = levels[level];
    if (tables.empty()) continue;
    if (level == 0) {
      for (auto& t : tables) {
        if (t->overlaps(icmp, ukey, ukey) && !f(0, t)) return;
      }
    } else {
      // Below level 0 the tables are sorted and do not overlap, so a search yields the one table
      // that can hold the key.
      int i = tables.searchMax(icmp, ikey);
      if (i < tables.Len()) {
        const auto& t = tables[i];
        // The key may still lie in the gap before that table: with tables a-c and p-r, a search
        // for f ends at p-r and is turned away here.
        if (icmp->uCompare(ukey, lenientUkey(t->imin.bytes())) >= 0 &&
            !f(static_cast<int>(level), t))
          return;
      }
    }
    if (!lf(static_cast<int>(level))) return;
  }
}

version::getResult version::get(const tFiles* aux, std::string_view ikey,
                                const opt::ReadOptions* ro, bool noValue, tOps::heldTables* held) {
  getResult res;
  if (closing) {
    res.err = ErrEngineClosed;
    return res;
  }
  const iComparer* icmp = s->icmp.get();
  std::string_view ukey = lenientUkey(ikey);
  bool sampling = !s->o->GetDisableSeeksCompaction();
  // The first table visited in levels is remembered, and more is set once a second one is needed.
  // Extra tables (level -1) take no part.
  tSet first;
  bool haveFirst = false, more = false;
  // Set at the end only: a copy of the shared error is a count that every reading thread
  // would write.
  bool missing = true;
  // Best entry so far from the extra tables or level 0. Those tables may overlap, so the first hit
  // proves nothing and the highest sequence number is kept.
  bool zfound = false;
  uint64_t zseq = 0, zsub = 0;
  keyType zkt = keyTypeDel;
  std::string zval;
  // Kept across the tables, so that their room is reused.
  std::string fkey, fval;

  walkOverlapping(
      aux, ikey,
      [&](int level, const tFilePtr& t) -> bool {
        if (sampling && level >= 0 && !more) {
          if (!haveFirst) {
            first = tSet{level, t};
            haveFirst = true;
          } else {
            more = true;
          }
        }
        if (auto st = s->tops->findInto(*t, ikey, ro, &fkey, noValue ? nullptr : &fval, held);
            !st) {
          // Not found in this table just moves the walk on; other errors end the read.
          if (st.error().Is(ErrEngineNotFound)) return true;
          res.err = st.error();
          return false;
        }
        auto p = parseInternalKeyExt(fkey);
        if (!p) {
          res.err = p.error();
          return false;
        }
        // The look-up may land on an entry of a neighbouring user key, which counts as no hit.
        if (icmp->uCompare(p->ukey, ukey) != 0) return true;
        if (level <= 0) {
          // If one table has the key at 7 and another has a deletion at 9, the deletion wins and
          // the key is missing.
          if (!zfound || p->seq >= zseq) {
            zfound = true;
            zseq = p->seq;
            zsub = p->subSeq;
            zkt = p->kt;
            zval = std::move(fval);
          }
          return true;
        }
        // A deeper level holds older data than the ones above it, so the first hit decides. A
        // deletion also stops the walk: missing stays true, but seq and subSeq are filled in.
        res.seq = p->seq;
        res.subSeq = p->subSeq;
        if (p->kt == keyTypeVal) {
          res.value = std::move(fval);
          missing = false;
        }
        return false;
      },
      [&](int) -> bool {
        // Runs after the extra tables and again after level 0, so a hit in the extra tables ends
        // the read before level 0 is searched.
        if (!zfound) return true;
        res.seq = zseq;
        res.subSeq = zsub;
        if (zkt == keyTypeVal) {
          res.value = std::move(zval);
          missing = false;
        }
        return false;
      });

  if (missing && !res.err) res.err = ErrEngineNotFound;
  // A seek is charged to the first table only when the read had to go on to another one. When its
  // allowance is used up, the table is proposed for compaction.
  if (more && haveFirst && first.table->consumeSeek() <= 0) {
    res.tcomp = setSeekCandidate(first.level, first.table);
  }
  return res;
}

// Charges a seek as get does, but reads no table: the second overlapping table triggers the charge
// to the first and ends the walk. With fewer than two, nothing is charged.
bool version::sampleSeek(std::string_view ikey) {
  tSet first;
  bool haveFirst = false, set = false;
  walkOverlapping(
      nullptr, ikey,
      [&](int level, const tFilePtr& t) -> bool {
        if (!haveFirst) {
          first = tSet{level, t};
          haveFirst = true;
          return true;
        }
        if (first.table->consumeSeek() <= 0) set = setSeekCandidate(first.level, first.table);
        return false;
      },
      [](int) { return true; });
  return set;
}

std::vector<ptable::IteratorPtr> version::getIterators(const ptable::Range* slice,
                                                       const opt::ReadOptions* ro) {
  std::vector<ptable::IteratorPtr> its;
  bool strict = opt::GetStrict(&s->o.o, ro, opt::StrictReader);
  for (size_t level = 0; level < levels.size(); level++) {
    const tFiles& tables = levels[level];
    if (level == 0) {
      // Level 0 tables may overlap, so each needs an iterator of its own; a deeper level is in key
      // order and gets one iterator over all its tables.
      for (auto& t : tables) its.push_back(s->tops->newIterator(*t, slice, ro));
    } else if (!tables.empty()) {
      its.push_back(ptable::NewIndexedIterator(
          ptable::NewArrayIndexer(tables.newIndexIterator(s->tops.get(), s->icmp.get(), slice, ro)),
          strict));
    }
  }
  return its;
}

// Leaves this version unchanged. The result starts with a reference count of zero, so the caller
// takes the first reference.
versionPtr version::spawn(const sessionRecord& r, bool trivial) {
  // The staging keeps the base alive without a reference of its own.
  versionPtr self(versionPtr(), this);
  versionStaging st(self);
  st.commit(r);
  return st.finish(trivial);
}

void versionStaging::commit(const sessionRecord& r) {
  // Deletions go before additions, so a table that a record both deletes and adds at one level
  // ends up present. The sets are per level: moving table 12 from level 1 to 2 deletes it in one
  // and adds it in the other.
  for (auto& d : r.deletedTables) {
    if (static_cast<size_t>(d.level) >= levels_.size())
      levels_.resize(static_cast<size_t>(d.level) + 1);
    auto& sc = levels_[static_cast<size_t>(d.level)];
    if (static_cast<size_t>(d.level) < base_->levels.size() &&
        !base_->levels[static_cast<size_t>(d.level)].empty())
      sc.deleted.insert(d.num);
    // Also cancels an addition staged by an earlier commit.
    sc.added.erase(d.num);
  }
  for (auto& a : r.addedTables) {
    if (static_cast<size_t>(a.level) >= levels_.size())
      levels_.resize(static_cast<size_t>(a.level) + 1);
    auto& sc = levels_[static_cast<size_t>(a.level)];
    sc.added[a.num] = a;
    sc.deleted.erase(a.num);
  }
}

versionPtr versionStaging::finish(bool trivial) {
  session* s = base_->s;
  auto nv = std::make_shared<version>(s, s->ntVersionId.fetch_add(1));
  const iComparer* icmp = s->icmp.get();
  size_t numLevel = std::max(levels_.size(), base_->levels.size());
  nv->levels.resize(numLevel);
  for (size_t level = 0; level < numLevel; level++) {
    tFiles baseTabs;
    if (level < base_->levels.size()) baseTabs = base_->levels[level];
    if (level >= levels_.size() ||
        (levels_[level].added.empty() && levels_[level].deleted.empty())) {
      nv->levels[level] = baseTabs;
      continue;
    }
    const auto& sc = levels_[level];
    tFiles nt;
    for (auto& t : baseTabs) {
      // A base table that is added again is left out here, so its number does not appear twice.
      if (sc.deleted.count(t->fd.Num) || sc.added.count(t->fd.Num)) continue;
      nt.push_back(t);
    }
    if (sc.added.empty()) {
      nv->levels[level] = std::move(nt);
      continue;
    }
    tFiles added;
    for (auto& [num, r] : sc.added) added.push_back(tableFileFromRecord(r));
    // Trivial means the added tables fit side by side, with no base table between them, so they go
    // in as one block without sorting the level again. With a-c and p-r in the level and f-h and
    // i-k added, the block goes in at position 1.
    if (trivial) {
      int pos;
      if (level == 0) {
        added.sortByNum();
        pos = nt.searchNumLess(added[added.Len() - 1]->fd.Num);
      } else {
        added.sortByKey(icmp);
        auto range = added.getRange(icmp);
        pos = nt.searchMin(icmp, range.second.bytes());
      }
      std::vector<tFilePtr> merged(nt.v.begin(), nt.v.begin() + pos);
      merged.insert(merged.end(), added.v.begin(), added.v.end());
      merged.insert(merged.end(), nt.v.begin() + pos, nt.v.end());
      nv->levels[level] = tFiles(std::move(merged));
    } else {
      for (auto& t : added) nt.push_back(t);
      if (level == 0) {
        nt.sortByNum();
      } else {
        nt.sortByKey(icmp);
      }
      nv->levels[level] = std::move(nt);
    }
  }
  while (!nv->levels.empty() && nv->levels.back().empty()) nv->levels.pop_back();
  // Needs the final levels, with the empty ones at the end already dropped.
  nv->computeCompaction();
  return nv;
}

void version::fillRecord(sessionRecord* r) const {
  for (size_t level = 0; level < levels.size(); level++)
    for (auto& t : levels[level]) r->addTableFile(static_cast<int>(level), *t);
}

// Estimates the bytes stored before the key, summed over the levels: whole tables below it, plus
// the offset inside tables that span it. Tables of 100, 100 and 50 bytes with the key 30 bytes
// into the second give 130.
Result<int64_t> version::offsetOf(std::string_view ikey) {
  const iComparer* icmp = s->icmp.get();
  int64_t n = 0;
  for (size_t level = 0; level < levels.size(); level++) {
    for (auto& t : levels[level]) {
      if (icmp->Compare(t->imax.bytes(), ikey) <= 0) {
        n = addSize(n, t->size);
      } else if (icmp->Compare(t->imin.bytes(), ikey) > 0) {
        // In a sorted level all later tables start past the key too; level 0 has no such order and
        // is scanned to the end.
        if (level > 0) break;
      } else {
        auto off = s->tops->offsetOf(*t, ikey);
        if (!off) return pub::Fail(off.error());
        n = addSize(n, *off);
      }
    }
  }
  return n;
}

int version::pickMemdbLevel(std::string_view umin, std::string_view umax, int maxLevel) const {
  if (maxLevel <= 0) return 0;
  const iComparer* icmp = s->icmp.get();
  // Reads trust shallower levels first, so a new table placed beneath overlapping level 0 tables
  // would be hidden by their older entries.
  if (!levels.empty() && levels[0].overlaps(icmp, umin, umax, true)) return 0;
  int level = 0;
  tFiles scratch;
  for (; level < maxLevel; level++) {
    size_t next = static_cast<size_t>(level) + 1;
    // The table cannot pass a level it overlaps. With maxLevel 2, level 1 clear and level 2
    // overlapping, the answer is 1.
    if (next < levels.size() && levels[next].overlaps(icmp, umin, umax, false)) break;
    size_t gp = static_cast<size_t>(level) + 2;
    if (gp < levels.size()) {
      // Stops early if the table would overlap too many bytes two levels down, which would make
      // its later compaction costly.
      scratch = levels[gp].getOverlaps(std::move(scratch), icmp, umin, umax, false);
      if (scratch.size() > s->o.GetCompactionGPOverlaps(level)) break;
    }
  }
  return level;
}

void version::computeCompaction() {
  int bestLevel = -1;
  double bestScore = -1;
  std::vector<int> counts;
  std::vector<std::string> sizes, scores;
  int64_t total = 0;
  for (size_t level = 0; level < levels.size(); level++) {
    const tFiles& tables = levels[level];
    double score;
    int64_t size = tables.size();
    if (level == 0) {
      // Level 0 is scored by table count, as a read may have to look into each of its tables;
      // deeper levels are scored by bytes against their limit.
      score = static_cast<double>(tables.Len()) / s->o->GetCompactionL0Trigger();
    } else {
      score = static_cast<double>(size) /
              static_cast<double>(s->o.GetCompactionTotalSize(static_cast<int>(level)));
    }
    // Strictly greater, so a tie goes to the shallower level. Six level 0 tables with a trigger of
    // 4 score 1.5 and beat a level 1 at 1.2. Without levels both results stay -1.
    if (score > bestScore) {
      bestLevel = static_cast<int>(level);
      bestScore = score;
    }
    counts.push_back(tables.Len());
    sizes.push_back(shortenb(size));
    scores.push_back(fmt::format("{:.2f}", score));
    total = addSize(total, size);
  }
  cLevel = bestLevel;
  cScore = bestScore;
  s->logf("version@stat F·[{}] S·{}[{}] Sc·[{}]", fmt::join(counts, " "), shortenb(total),
          fmt::join(sizes, " "), fmt::join(scores, " "));
}

}  // namespace tavmira::leveldb

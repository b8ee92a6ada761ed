// Picking compactions (by score, by seeks, by range), the level a flushed memory table goes
// to, widening the inputs, and where a compaction's output tables are cut.
#include "leveldb/compaction.h"

#include "leveldb/session.h"

namespace tavmira::leveldb {

int session::pickMemdbLevel(std::string_view umin, std::string_view umax, int maxLevel) {
  auto v = currentVersion();
  int level = v->pickMemdbLevel(umin, umax, maxLevel);
  v->release();
  return level;
}

// Writes the memory table out as one table file and notes it in rec at the level chosen from its
// key range. Nothing here installs the file in a version; that is left to whoever applies rec.
Result<int> session::flushMemdb(sessionRecord* rec, ptable::MemDB* mdb, int maxLevel) {
  auto it = mdb->NewIterator(nullptr);
  auto made = tops->createFrom(it.get());
  if (!made) {
    // The iterator has to be released on the failure path as well as at the end.
    it->Release();
    return pub::Fail(made.error());
  }
  auto& [t, n] = *made;
  int level = pickMemdbLevel(lenientUkey(t->imin), lenientUkey(t->imax), maxLevel);
  rec->addTableFile(level, *t);
  logf("memdb@flush created L{}@{} N·{} S·{} {}:{}", level, t->fd.Num, n, shortenb(t->size),
       quote(t->imin.String()), quote(t->imax.String()));
  it->Release();
  return level;
}

// The cursors are sized and the inputs widened before save(), so a restore() made before any later
// save() returns to the very start of the merge.
std::unique_ptr<compaction> newCompaction(session* s, versionPtr v, int sourceLevel, tFiles t0,
                                          int typ) {
  auto c = std::make_unique<compaction>();
  c->s = s;
  c->v = std::move(v);
  c->typ = typ;
  c->sourceLevel = sourceLevel;
  c->levels[0] = std::move(t0);
  c->maxGPOverlaps = s->o.GetCompactionGPOverlaps(sourceLevel);
  c->tPtrs.assign(c->v->levels.size(), 0);
  c->expand();
  c->save();
  return c;
}

// A level whose score has reached 1 goes before a table marked by seeks. Null means there is
// nothing to do, and then the version reference is released here; otherwise the compaction takes
// it over.
std::unique_ptr<compaction> session::pickCompaction() {
  auto v = currentVersion();
  int sourceLevel;
  tFiles t0;
  int typ;
  if (v->cScore >= 1) {
    sourceLevel = v->cLevel;
    internalKey cptr = getCompPtr(sourceLevel);
    const tFiles& tables = v->levels[static_cast<size_t>(sourceLevel)];
    if (!cptr.nil() && sourceLevel > 0) {
      int n = tables.Len();
      int i = tables.searchMax(icmp.get(), cptr.bytes());
      // searchMax gives the first table whose largest key is >= the pointer; the source must
      // lie strictly beyond it.
      while (i < n && icmp->Compare(tables[i]->imax.bytes(), cptr.bytes()) <= 0) i++;
      if (i < n) t0.push_back(tables[i]);
    } else if (!cptr.nil()) {
      // Level 0 tables may overlap, so a binary search on the largest key does not apply; the
      // first table reaching past the pointer is taken.
      for (auto& t : tables) {
        if (icmp->Compare(t->imax.bytes(), cptr.bytes()) > 0) {
          t0.push_back(t);
          break;
        }
      }
    }
    // With no pointer yet, or no table beyond it, picking wraps round to the first table, so
    // repeated compactions move through the whole level.
    if (t0.empty()) t0.push_back(tables[0]);
    typ = sourceLevel == 0 ? level0Compaction : nonLevel0Compaction;
  } else if (auto* cs = v->seekCandidate()) {
    sourceLevel = cs->level;
    t0.push_back(cs->table);
    typ = seekCompaction;
  } else {
    v->release();
    return nullptr;
  }
  return newCompaction(this, std::move(v), sourceLevel, std::move(t0), typ);
}

// Returns null for a level the version does not have and for a range that overlaps no table,
// releasing the version in both cases.
std::unique_ptr<compaction> session::getCompactionRange(int sourceLevel, ukeyBound umin,
                                                        ukeyBound umax, bool noLimit) {
  auto v = currentVersion();
  if (sourceLevel < 0 || sourceLevel >= static_cast<int>(v->levels.size())) {
    v->release();
    return nullptr;
  }
  tFiles t0 = v->levels[static_cast<size_t>(sourceLevel)].getOverlaps(tFiles(), icmp.get(), umin,
                                                                      umax, sourceLevel == 0);
  if (t0.empty()) {
    v->release();
    return nullptr;
  }
  if (!noLimit && sourceLevel > 0) {
    int64_t limit = o.GetCompactionSourceLimit(sourceLevel);
    int64_t total = 0;
    for (int i = 0; i < t0.Len(); i++) {
      total = addSize(total, t0[i]->size);
      // The table that reaches the limit is kept, so at least one remains. With three tables of
      // size 4 and a limit of 8, the total is 8 at the second, and two are kept. Level 0 is not
      // cut, since its overlapping tables have to go together.
      if (total >= limit) {
        logf("table@compaction limiting F·{} -> F·{}", t0.Len(), i + 1);
        t0.v.resize(static_cast<size_t>(i) + 1);
        break;
      }
    }
  }
  int typ = sourceLevel == 0 ? level0Compaction : nonLevel0Compaction;
  return newCompaction(this, std::move(v), sourceLevel, std::move(t0), typ);
}

// Can be called more than once; the destructor calls it again, and the flag keeps the version from
// being released twice.
void compaction::release() {
  if (released) return;
  released = true;
  if (v) v->release();
}

// Settles the inputs: the source tables, the parent tables they overlap, and the grandparent
// tables under both. The grandparents come last because they depend on the final combined range.
void compaction::expand() {
  const iComparer* icmp = s->icmp.get();
  int64_t limit = s->o.GetCompactionExpandLimit(sourceLevel);
  const tFiles& vt0 = v->levels[static_cast<size_t>(sourceLevel)];
  tFiles vt1;
  if (static_cast<size_t>(sourceLevel) + 1 < v->levels.size())
    vt1 = v->levels[static_cast<size_t>(sourceLevel) + 1];
  tFiles t0 = levels[0], t1;
  auto [mn, mx] = t0.getRange(icmp);
  if (sourceLevel == 0) {
    // A level 0 table left behind while a newer overlapping one moves down could answer reads with
    // older data, so tables overlapping the picked range join the input.
    auto widened = vt0.getOverlaps(tFiles(), icmp, lenientUkey(mn), lenientUkey(mx), true);
    if (widened.Len() != t0.Len()) {
      t0 = std::move(widened);
      std::tie(mn, mx) = t0.getRange(icmp);
    } else {
      t0 = std::move(widened);
    }
  }
  t1 = vt1.getOverlaps(tFiles(), icmp, lenientUkey(mn), lenientUkey(mx), false);
  tFiles all = t0;
  for (auto& t : t1) all.push_back(t);
  auto [amin, amax] = all.getRange(icmp);
  if (!t1.empty()) {
    // The parent tables may span more than the source does, so there may be room for more source
    // tables at no extra parent cost.
    tFiles exp0 =
        vt0.getOverlaps(tFiles(), icmp, lenientUkey(amin), lenientUkey(amax), sourceLevel == 0);
    if (exp0.Len() > t0.Len() && addSize(t1.size(), exp0.size()) < limit) {
      auto [xmin, xmax] = exp0.getRange(icmp);
      tFiles exp1 = vt1.getOverlaps(tFiles(), icmp, lenientUkey(xmin), lenientUkey(xmax), false);
      // The wider source is taken only if it pulls in no further parent table; otherwise the first
      // choice stands.
      if (exp1.Len() == t1.Len()) {
        s->logf(
            "table@compaction expanding L{}+L{} (F·{} S·{})+(F·{} S·{}) -> (F·{} S·{})+(F·{} "
            "S·{})",
            sourceLevel, sourceLevel + 1, t0.Len(), shortenb(t0.size()), t1.Len(),
            shortenb(t1.size()), exp0.Len(), shortenb(exp0.size()), exp1.Len(),
            shortenb(exp1.size()));
        t0 = std::move(exp0);
        t1 = std::move(exp1);
        mn = xmin;
        mx = xmax;
        all = t0;
        for (auto& t : t1) all.push_back(t);
        std::tie(amin, amax) = all.getRange(icmp);
      }
    }
  }
  if (static_cast<size_t>(sourceLevel) + 2 < v->levels.size()) {
    gp = v->levels[static_cast<size_t>(sourceLevel) + 2].getOverlaps(
        tFiles(), icmp, lenientUkey(amin), lenientUkey(amax), false);
  }
  levels[0] = std::move(t0);
  levels[1] = std::move(t1);
  imin = mn;
  imax = mx;
}

// One source table, no parent table to merge it with, and grandparent overlap within the bound, so
// moving it as it is would not make a later merge too large.
bool compaction::trivial() const {
  return levels[0].Len() == 1 && levels[1].empty() && gp.size() <= maxGPOverlaps;
}

// True when no level from sourceLevel + 2 down has a table whose range covers the key. The cursors
// in tPtrs only move forward, so keys must come in ascending order, or after restore() from the
// saved point.
bool compaction::baseLevelForKey(std::string_view ukey) {
  const iComparer* icmp = s->icmp.get();
  for (size_t level = static_cast<size_t>(sourceLevel) + 2; level < v->levels.size(); level++) {
    const tFiles& tables = v->levels[level];
    int& p = tPtrs[level];
    while (p < tables.Len()) {
      const auto& t = tables[p];
      if (icmp->uCompare(ukey, lenientUkey(t->imax)) <= 0) {
        if (icmp->uCompare(ukey, lenientUkey(t->imin)) >= 0) return false;
        break;
      }
      p++;
    }
  }
  return true;
}

// Tells whether to cut the output before this key, by adding up the grandparent tables passed
// since the last cut. With a bound of 10 and tables of size 6, a key past the second table gives
// 12 and a cut, and the sum starts again at 0. Tables lying before the first key are skipped
// without counting.
bool compaction::shouldStopBefore(std::string_view ikey) {
  const iComparer* icmp = s->icmp.get();
  while (gpi < gp.Len() && icmp->Compare(ikey, gp[gpi]->imax.bytes()) > 0) {
    if (seenKey) gpOverlappedBytes = addSize(gpOverlappedBytes, gp[gpi]->size);
    gpi++;
  }
  seenKey = true;
  if (gpOverlappedBytes > maxGPOverlaps) {
    gpOverlappedBytes = 0;
    return true;
  }
  return false;
}

// Saves only the moving cursors; the inputs stay as expand() left them. A merge that is retried
// must go back with restore(), or keys would be judged against cursors already past them.
void compaction::save() {
  snapGPI = gpi;
  snapSeenKey = seenKey;
  snapGPOverlappedBytes = gpOverlappedBytes;
  snapTPtrs = tPtrs;
}

void compaction::restore() {
  gpi = snapGPI;
  seenKey = snapSeenKey;
  gpOverlappedBytes = snapGPOverlappedBytes;
  tPtrs = snapTPtrs;
}

ptable::IteratorPtr compaction::newIterator() {
  bool strict = s->o->GetStrict(opt::StrictCompaction);
  opt::ReadOptions ro;
  // A merge reads each input once, so its blocks are kept from pushing useful ones out of the
  // cache.
  ro.DontFillCache = true;
  ro.Strict = opt::StrictOverride | (strict ? opt::StrictReader : 0);
  std::vector<ptable::IteratorPtr> its;
  its.reserve(sourceLevel == 0 ? static_cast<size_t>(levels[0].Len()) + 1 : 2);
  for (int i = 0; i < 2; i++) {
    const tFiles& tables = levels[i];
    if (tables.empty()) continue;
    // Level 0 tables can overlap and each needs its own iterator in the merge. The tables of a
    // deeper level are in key order, so one indexed iterator walks them in turn.
    if (sourceLevel == 0 && i == 0) {
      for (auto& t : tables) its.push_back(s->tops->newIterator(*t, nullptr, &ro));
    } else {
      its.push_back(ptable::NewIndexedIterator(ptable::NewArrayIndexer(tables.newIndexIterator(
                                                   s->tops.get(), s->icmp.get(), nullptr, &ro)),
                                               strict));
    }
  }
  return ptable::NewMergedIterator(std::move(its), s->icmp.get(), strict);
}

}  // namespace tavmira::leveldb

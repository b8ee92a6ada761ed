// The bloom filter policy ("leveldb.BuiltinBloomFilter", byte for byte) and the filter
// block's writer and reader.
#include "platform/table/filter.h"

#include "platform/table/coding.h"

namespace tavmira::platform::table {

uint32_t BloomHash(std::string_view s) {
  const uint32_t m = 0xc6a4a793u, seed = 0xbc9f1d34u;
  const char* p = s.data();
  size_t n = s.size();
  uint32_t h = seed ^ static_cast<uint32_t>(n * m);
  while (n >= 4) {
    h += DecodeFixed32(p);
    h *= m;
    h ^= h >> 16;
    p += 4;
    n -= 4;
  }
  switch (n) {
    case 3:
      h += uint32_t(uint8_t(p[2])) << 16;
      [[fallthrough]];
    case 2:
      h += uint32_t(uint8_t(p[1])) << 8;
      [[fallthrough]];
    case 1:
      h += uint32_t(uint8_t(p[0]));
      h *= m;
      h ^= h >> 24;
  }
  return h;
}

namespace {

// x % d for 32-bit x and a fixed d > 0 by two multiplications, exact for every x (Lemire,
// "Faster remainder by direct computation"): a probe's division was most of the filter's cost.
class Mod32 {
 public:
  explicit Mod32(uint32_t d) : d_(d), m_(UINT64_MAX / d + 1) {}
  uint32_t operator()(uint32_t x) const {
    uint64_t low = m_ * x;
    return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * d_) >> 64);
  }

 private:
  uint64_t d_, m_;
};

class BloomGenerator : public FilterGenerator {
 public:
  BloomGenerator(int bitsPerKey, int k) : bitsPerKey_(bitsPerKey), k_(k) {}
  void Add(std::string_view key) override { hashes_.push_back(BloomHash(key)); }
  void Generate(std::string* dst) override {
    size_t bits = hashes_.size() * static_cast<size_t>(bitsPerKey_);
    if (bits < 64) bits = 64;
    size_t bytes = (bits + 7) / 8;
    bits = bytes * 8;
    size_t start = dst->size();
    dst->resize(start + bytes, '\0');
    dst->push_back(static_cast<char>(k_));
    // Locals: the stores through a char pointer would make the compiler reload members.
    unsigned char* a = reinterpret_cast<unsigned char*>(dst->data() + start);
    const int k = k_;
    if (bits <= UINT32_MAX) {
      const Mod32 mod(static_cast<uint32_t>(bits));
      for (uint32_t h : hashes_) {
        uint32_t delta = (h >> 17) | (h << 15);
        for (int j = 0; j < k; j++) {
          uint32_t pos = mod(h);
          a[pos / 8] |= static_cast<unsigned char>(1 << (pos % 8));
          h += delta;
        }
      }
    } else {
      // Past 2^32 bits every 32-bit hash is its own position.
      for (uint32_t h : hashes_) {
        uint32_t delta = (h >> 17) | (h << 15);
        for (int j = 0; j < k; j++) {
          a[h / 8] |= static_cast<unsigned char>(1 << (h % 8));
          h += delta;
        }
      }
    }
    hashes_.clear();
  }

 private:
  int bitsPerKey_, k_;
  std::vector<uint32_t> hashes_;
};

class Bloom : public FilterPolicy {
 public:
  explicit Bloom(int bitsPerKey) : bitsPerKey_(bitsPerKey) {
    k_ = static_cast<int>(bitsPerKey * 0.69);  // ln 2 keeps false positives lowest
    if (k_ < 1) k_ = 1;
    if (k_ > 30) k_ = 30;
  }
  std::string_view Name() const override { return "leveldb.BuiltinBloomFilter"; }
  bool Contains(std::string_view f, std::string_view key) const override {
    if (f.size() < 2) return false;
    size_t bits = (f.size() - 1) * 8;
    int k = uint8_t(f.back());
    if (k > 30) return true;  // reserved for other encodings: match everything
    uint32_t h = BloomHash(key);
    uint32_t delta = (h >> 17) | (h << 15);
    if (bits > UINT32_MAX) {
      for (int j = 0; j < k; j++) {
        if ((uint8_t(f[h / 8]) & (1 << (h % 8))) == 0) return false;
        h += delta;
      }
      return true;
    }
    const Mod32 mod(static_cast<uint32_t>(bits));
    for (int j = 0; j < k; j++) {
      uint32_t pos = mod(h);
      if ((uint8_t(f[pos / 8]) & (1 << (pos % 8))) == 0) return false;
      h += delta;
    }
    return true;
  }
  std::unique_ptr<FilterGenerator> NewGenerator() const override {
    return std::make_unique<BloomGenerator>(bitsPerKey_, k_);
  }

 private:
  int bitsPerKey_, k_;
};

constexpr int kFilterBaseLg = 11;

}  // namespace

FilterPtr NewBloomFilter(int bitsPerKey) { return std::make_shared<Bloom>(bitsPerKey); }

void FilterBlockWriter::StartBlock(uint64_t blockOffset) {
  uint64_t index = blockOffset >> kFilterBaseLg;
  while (index > offsets_.size()) Generate();
}

void FilterBlockWriter::Add(std::string_view key) {
  gen_->Add(key);
  pendingKeys_++;
}

void FilterBlockWriter::Generate() {
  offsets_.push_back(static_cast<uint32_t>(data_.size()));
  if (pendingKeys_ == 0) return;
  gen_->Generate(&data_);
  pendingKeys_ = 0;
}

std::string FilterBlockWriter::Finish() {
  if (pendingKeys_ > 0) Generate();
  uint32_t arrayOff = static_cast<uint32_t>(data_.size());
  for (uint32_t o : offsets_) PutFixed32(&data_, o);
  PutFixed32(&data_, arrayOff);
  data_.push_back(static_cast<char>(kFilterBaseLg));
  return std::move(data_);
}

FilterBlockReader::FilterBlockReader(const FilterPolicy* p, std::string_view c) : p_(p) {
  if (c.size() < 5) return;
  baseLg_ = uint8_t(c.back());
  uint32_t arrayOff = DecodeFixed32(c.data() + c.size() - 5);
  if (arrayOff > c.size() - 5) return;
  data_ = c;
  offsets_ = c.data() + arrayOff;
  num_ = (c.size() - 5 - arrayOff) / 4;
}

bool FilterBlockReader::Contains(uint64_t blockOffset, std::string_view key) const {
  if (!offsets_ || baseLg_ > 40) return true;
  uint64_t index = blockOffset >> baseLg_;
  if (index >= num_) return true;
  uint32_t start = DecodeFixed32(offsets_ + index * 4);
  // The entry after the last offset is the array's own offset, the end of the last filter.
  uint32_t limit = DecodeFixed32(offsets_ + index * 4 + 4);
  size_t arrayOff = static_cast<size_t>(offsets_ - data_.data());
  if (start <= limit && limit <= arrayOff) {
    if (start == limit) return false;  // no keys in this range
    return p_->Contains(data_.substr(start, limit - start), key);
  }
  return true;
}

}  // namespace tavmira::platform::table

// Writes a first corpus of the binary formats into <dir>/<harness>/: files the program itself
// writes (a store's journal, manifest and tables, a bucket store, keys, certificates, tokens,
// record streams), from which the fuzzers mutate. Run once: fuzz_seeds fuzz/corpus.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "cryp/cert.h"
#include "leveldb/db.h"
#include "platform/bolt/bolt.h"
#include "platform/table/table.h"
#include "pub/gob.h"

namespace fs = std::filesystem;
namespace ptable = tavmira::platform::table;
namespace value = tavmira::platform::value;
using value::Value;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
// The directory is made on demand, and a file of the same name is replaced, not appended to.
void Put(const fs::path& dir, const std::string& name, const std::string& data) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << data;
}

// Lets the table writer fill a string. The string belongs to the caller and must outlive the
// writer. Bytes are in place as soon as Write returns, so Sync and Close have nothing to do.
class StrWriter : public ptable::Writer {
 public:
  explicit StrWriter(std::string* s) : s_(s) {}
  tavmira::pub::Status Write(std::string_view d) override {
    s_->append(d);
    return {};
  }
  tavmira::pub::Status Sync() override { return {}; }
  tavmira::pub::Status Close() override { return {}; }

 private:
  std::string* s_;
};

void Store(const fs::path& out, const fs::path& scratch) {
  fs::path dir = scratch / "store";
  tavmira::leveldb::opt::Options o;
  // The puts below carry 16,800 bytes of values and 2,070 of keys, more than the 16,384 set here,
  // so that the data outgrows the write buffer and tables appear beside the journal.
  o.WriteBuffer = 16 << 10;
  o.Compression = tavmira::leveldb::opt::SnappyCompression;
  o.Filter = ptable::NewBloomFilter(10);
  {
    // The inner scope ends the database before the directory is read, so the files are copied
    // after Close.
    auto db = tavmira::leveldb::OpenFileWithHooker(dir.string(), &o, nullptr);
    if (!db) return;
    // Keys repeat after 150, so key0 to key99 are written three times and key100 to key149 twice,
    // leaving older versions behind. For i = 100 the value is ten times 'w'.
    for (int i = 0; i < 400; i++)
      (void)(*db)->Put("key" + std::to_string(i % 150), std::string(size_t(i % 90), 'a' + i % 26));
    // One batch with both a put and a deletion, so the journal also has a record of more than one
    // operation.
    tavmira::leveldb::Batch b;
    b.Put("b1", "v");
    b.Delete("key3");
    (void)(*db)->Write(&b);
    (void)(*db)->Close();
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    std::string data = Slurp(e.path());
    if (n.starts_with("MANIFEST-")) Put(out / "manifest", n, data);
    // Saved as .journal: the tree ignores *.log as output of runs.
    if (n.ends_with(".log") && !data.empty())
      Put(out / "journal", n.substr(0, n.size() - 4) + ".journal", data);
    // The shift binds before the comparison, so the limit is 65,536 bytes and larger tables are
    // left out.
    if (n.ends_with(".ldb") && data.size() < 64 << 10) Put(out / "table", n, data);
  }
}

void Tables(const fs::path& out) {
  auto bloom = ptable::NewBloomFilter(10);
  for (auto comp : {ptable::BlockCompression::None, ptable::BlockCompression::Snappy}) {
    std::string file;
    StrWriter w(&file);
    // The writer gets a bare pointer to the filter, so bloom is declared outside the loop and
    // outlives both writers. The values alone come to 570 bytes, so blocks of 256 give the table
    // several of them.
    ptable::TableWriter tw(
        &w, ptable::WriterOptions{.Filter = bloom.get(), .BlockSize = 256, .Compression = comp});
    // Zero padding keeps the keys in ascending byte order, as a sorted table needs: k0000, k0003,
    // up to k0177. The step of three leaves absent keys between them.
    for (int i = 0; i < 60; i++) {
      char k[16];
      std::snprintf(k, sizeof k, "k%04d", i * 3);
      (void)tw.Append(k, std::string(size_t(i % 20), 'x'));
    }
    (void)tw.Close();
    Put(out / "table", comp == ptable::BlockCompression::None ? "plain" : "snappy", file);
  }
}

void Bolt(const fs::path& out, const fs::path& scratch) {
  std::string path = (scratch / "bolt.db").string();
  {
    auto db = tavmira::platform::bolt::DB::Open(path, {.PageSize = 4096});
    if (!db) return;
    (void)db->Update([](tavmira::platform::bolt::Tx& tx) -> tavmira::pub::Status {
      auto a = tx.CreateBucket("a");
      if (!a) return tavmira::pub::Fail(a.error());
      for (int i = 0; i < 50; i++) (void)a->Put("k" + std::to_string(i), std::string(40, 'v'));
      auto sub = a->CreateBucket("sub");
      if (sub) (void)sub->Put("x", "y");
      auto big = tx.CreateBucket("big");
      // 6,000 bytes cannot fit in one page of 4,096, so this entry needs a page that runs on into
      // overflow.
      if (big) (void)big->Put("blob", std::string(6000, 'z'));
      return {};
    });
    (void)db->Update([](tavmira::platform::bolt::Tx& tx) -> tavmira::pub::Status {
      // A separate transaction, so these deletions change a tree that is already committed. k20 to
      // k49 and the nested bucket remain.
      auto a = tx.GetBucket("a");
      if (a)
        for (int i = 0; i < 20; i++) (void)a->Delete("k" + std::to_string(i));
      return {};
    });
    (void)db->Close();
  }
  Put(out / "bolt", "nested", Slurp(path));
}

void Gob(const fs::path& out) {
  // A single encoder takes all the values and is emptied once, so the seed is one stream of
  // several messages.
  tavmira::pub::GobEncoder enc;
  (void)enc.Encode(Value(value::Map{{Value("a"), Value(int64_t(1))},
                                    {Value("b"), Value(value::List{Value("x"), Value(2.5)})}}));
  (void)enc.Encode(Value(value::Bytes{1, 2, 3}));
  (void)enc.Encode(Value(value::Time{}));
  // Ten bytes with both end bytes set: the number does not fit in 64 bits.
  tavmira::pub::BigInt big{true, value::Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  (void)enc.Encode(big);
  auto b = enc.Take();
  Put(out / "gob", "values", std::string(b.begin(), b.end()));
}

void Cryp(const fs::path& out) {
  auto root = tavmira::cryp::NewSignKey("sodium");
  auto leaf = tavmira::cryp::NewSignKey("sodium");
  // A failure here or below ends the function but keeps the seeds already saved.
  if (!root || !leaf) return;
  if (auto buf = tavmira::cryp::KeyPair2Buf(root->Pair().get())) Put(out / "cryp", "keypair", *buf);
  Put(out / "cryp", "signkey-json", root->MarshalJSON());
  Put(out / "cryp", "signkey-string", leaf->String());
  auto [r, e1] =
      tavmira::cryp::CreateSignCert(*root, tavmira::cryp::InfoMap{{"Name", "root"}}, nullptr);
  if (e1) return;
  // The root certificate was made with a null last argument; this one is given the root, so the
  // seed is a certificate made from another.
  auto [c, e2] = tavmira::cryp::CreateSignCert(*leaf, tavmira::cryp::InfoMap{{"Name", "leaf"}}, &r);
  if (e2) return;
  Put(out / "cryp", "cert-string", c.String());
  Put(out / "cryp", "cert-json", c.JsonObject());
  auto [p, e3] = c.SignPPT(tavmira::cryp::InfoMap{{"CertFor", "Self"}}, std::chrono::hours(1));
  if (!e3) Put(out / "cryp", "ppt", p.String());
  // Tried last, so a failure to make this key costs only its own file.
  if (auto rsa = tavmira::cryp::NewSignKey("rsa2048"))
    Put(out / "cryp", "rsa-json", rsa->MarshalJSON());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus dir>\n");
    return 2;
  }
  fs::path out = argv[1];
  // The process id keeps two runs at the same time out of each other's files.
  fs::path scratch = fs::temp_directory_path() / ("tavmira-seeds-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left, which Store and Bolt would
  // otherwise open and extend.
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  Store(out, scratch);
  Tables(out);
  Bolt(out, scratch);
  Gob(out);
  Cryp(out);
  fs::remove_all(scratch);
  return 0;
}

// Stored trees: load (read the text into nodes) and save (write the nodes as text) of a
// 10,000-file tree of depth 4 against the Go checker of tests/go/mmfs on the same text, and
// warm path lookups (ours only). Prints one line per case: CASE OURS PEER RATIO (operations
// per second, ratio ours / peer; "-" where there is no peer).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "mimei/mmfs/mmfs.h"
#include "pub/id.h"
#include "tests/common/helpers.h"

using namespace tavmira;
using namespace tavmira::mimei::mmfs;

namespace {

// FindNode takes an initer, and this one refuses every request. A lookup that tried to mount
// something would therefore get an error, not a file system.
struct NoMounts : FSIniter {
  Result<FSPtr> InitFS(uint8_t, const std::string&) override {
    return pub::Fail(Error::New("no mounts"));
  }
  Result<FSPtr> LoadRemoteFS(const std::string&, const std::string&) override {
    return pub::Fail(Error::New("no remote"));
  }
};

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  constexpr int kRounds = 5, kLookups = 10000;
  Time t = Time::Now();
  // Ten entries at each of four levels below the root give 10 + 100 + 1,000 directories and 10,000
  // files. Building them is not timed.
  auto root = NewNode("root", Dir, t);
  for (int a = 0; a < 10; ++a) {
    auto da = NewNode("dir" + std::to_string(a), Dir, t);
    for (int b = 0; b < 10; ++b) {
      auto db = NewNode("sub" + std::to_string(b), Dir, t);
      for (int c = 0; c < 10; ++c) {
        auto dc = NewNode("leaf" + std::to_string(c), Dir, t);
        for (int f = 0; f < 10; ++f) {
          auto n = NewNode("file" + std::to_string(f) + ".txt", MFile, t);
          // The four loop indices form a number that is unique to the file, from 0 to 9999: a=1,
          // b=2, c=3, f=4 gives 1234. No two files thus share the seed of their id.
          n->data.SetFileID(pub::CreateID(std::to_string(a * 1000 + b * 100 + c * 10 + f), 0));
          n->Fsize = 1000 + f;
          (void)dc->data.AppendSon(n);
        }
        (void)db->data.AppendSon(dc);
      }
      (void)da->data.AppendSon(db);
    }
    (void)root->data.AppendSon(da);
  }
  (void)root->verifyNode(true);
  // This text is the input of our load, of the Go checker and of the lookup tree, so all of them
  // work on the same bytes.
  std::string text = StoredTreeText(*root);

  auto t0 = std::chrono::steady_clock::now();
  std::string out;
  for (int i = 0; i < kRounds; ++i) out = StoredTreeText(*root);
  double save = kRounds / Seconds(t0);
  t0 = std::chrono::steady_clock::now();
  // One target serves all rounds, so each round after the first reads into a tree that is already
  // filled.
  MTreeNode back;
  for (int i = 0; i < kRounds; ++i)
    if (auto st = ReadStoredTree(text, back); !st) {
      std::fprintf(stderr, "load: %s\n", st.error().String().c_str());
      return 1;
    }
  double load = kRounds / Seconds(t0);

  // These stay zero if the checker cannot be built or prints no numbers, and the ratios below are
  // then printed as 0.
  double peerLoad = 0, peerSave = 0;
  std::string dir = tests::ScratchDir("mmfs_bench");
  std::string exe = dir + "/mmfs-checker", file = dir + "/tree.txt";
  std::ofstream(file, std::ios::binary) << text;
  auto built = tests::BuildGoChecker("mmfs", exe, dir + "/gocache");
  // The presence of the executable decides whether the peer runs; the build's output is used only
  // for the message. The checker prints its load rate first and its save rate second.
  if (std::filesystem::exists(exe)) {
    auto r = tests::RunCommand("'" + exe + "' bench '" + file + "' " + std::to_string(kRounds));
    std::istringstream(r.output) >> peerLoad >> peerSave;
  } else {
    std::fprintf(stderr, "no Go checker: %s\n", built.output.c_str());
  }

  // The tree is filled before the clock starts, so the lookup figure leaves out the reading of the
  // text.
  auto tree = std::make_shared<MTreeFS>(nullptr, pub::CreateID("bench", 1), "");
  (void)ReadStoredTree(text, *tree->Root());
  NoMounts initer;
  t0 = std::chrono::steady_clock::now();
  size_t found = 0;
  for (int i = 0; i < kLookups; ++i) {
    // The digits of i choose the directories: 1234 gives dir4\sub3\leaf2\file2.txt, the file being
    // 1234 % 7 = 2. The file number stays within 0 to 6, so each path names a file built above.
    std::string p = "dir" + std::to_string(i % 10) + "\\sub" + std::to_string(i / 10 % 10) +
                    "\\leaf" + std::to_string(i / 100 % 10) + "\\file" + std::to_string(i % 7) +
                    ".txt";
    auto r = tree->FindNode(initer, p);
    // A lookup counts only if it succeeded and left no part of the path unresolved.
    found += r && r->Left.empty();
  }
  double lookups = kLookups / Seconds(t0);
  if (found != size_t(kLookups)) std::fprintf(stderr, "lookups missed\n");

  std::printf("CASE OURS PEER RATIO\n");
  std::printf("save_10000_files %.2f %.2f %.2f\n", save, peerSave, peerSave ? save / peerSave : 0);
  std::printf("load_10000_files %.2f %.2f %.2f\n", load, peerLoad, peerLoad ? load / peerLoad : 0);
  std::printf("warm_lookup %.0f - -\n", lookups);
  std::printf("(stored text %zu bytes)\n", text.size());
  return 0;
}

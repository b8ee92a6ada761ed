// File trees over a fake object center: stored text, loading and saving, operations, working
// copies, verification and the manager's records.
#include "mimei/mmfs/mmfs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mimei/mmfs/fixture_test.h"
#include "pub/id.h"
#include "pub/json.h"
#include "pub/timefmt.h"
#include "tests/common/helpers.h"

namespace tavmira::mimei::mmfs {
namespace {

using namespace fixture;
namespace fs = std::filesystem;

// ---- stored text ----

TEST(NodeText, EscapesAndTimesAsStored) {
  MTreeNode n;
  n.data.SetFileID("");
  n.MacID = "m";
  n.Fname = std::string("<a&b>\xe2\x80\xa8\xff\x01\t");
  n.Fsize = 5;
  n.Fmode = 511;
  n.FmodTime = At(0, 500000000);
  EXPECT_EQ(n.MarshalText(),
            "\"1\\n\\\"\\\"\\n\"\n\"m\"\n\"\\u003ca\\u0026b\\u003e\\u2028\\ufffd\\u0001\\t\"\n5\n"
            "511\n\"1970-01-01T00:00:00.5Z\"\n");
  // The third argument of At is the zone offset in seconds. 8 * 3600 gives +08:00, so second 0
  // prints as 08:00 local time and the offset has to survive the round trip.
  n.FmodTime = At(0, 123456789, 8 * 3600);
  EXPECT_NE(n.MarshalText().find("\"1970-01-01T08:00:00.123456789+08:00\""), std::string::npos);

  MTreeNode back;
  ASSERT_TRUE(back.UnmarshalText(n.MarshalText()));
  // A name with invalid UTF-8 does not come back byte for byte: the single byte ff returns as the
  // three bytes of U+FFFD. Valid names are unaffected.
  EXPECT_EQ(back.Fname, "<a&b>\xe2\x80\xa8\xef\xbf\xbd\x01\t");
  EXPECT_EQ(back.FmodTime.Nsec, 123456789);
  EXPECT_EQ(back.FmodTime.Offset, 8 * 3600);
}

TEST(NodeText, NestedLevelsAndAnyWhiteSpace) {
  auto root = NewNode("r", Dir, At(10));
  auto a = NewNode("a<", Dir, At(11));
  auto f = NewNode("f&", MFile, At(12));
  f->data.SetFileID(pub::CreateID("x", 0));
  ASSERT_TRUE(a->data.AppendSon(f));
  ASSERT_TRUE(root->data.AppendSon(a));
  ASSERT_TRUE(root->data.AppendSon(NewNode("e", Dir, At(13))));
  std::string text = StoredTreeText(*root);
  // StoredTreeSize has to agree with the length of the real text, because the size bound is
  // expressed in that number.
  EXPECT_EQ(StoredTreeSize(*root), int64_t(text.size()));
  MTreeNode back;
  ASSERT_TRUE(ReadStoredTree(text, back));
  EXPECT_EQ(StoredTreeText(back), text);
  EXPECT_EQ(back.findSub("a<")->findSub("f&")->data.id, f->data.id);
  // White space between values, and null for an empty son list.
  MTreeNode w;
  // Mode 2147483648 is 2^31, one more than a signed 32-bit integer can hold, so it shows that the
  // mode is parsed as unsigned.
  ASSERT_TRUE(
      w.UnmarshalText(" \"2\\n null \" \r\n\t\"m\" \"n\" 0 2147483648 \"1970-01-01T00:00:00Z\" "));
  EXPECT_EQ(w.GetType(), Dir);
  EXPECT_EQ(w.Fmode, 2147483648u);
}

TEST(NodeText, LoadRefusesBadTypesAndUnsafeFileIDs) {
  // Wraps a payload in otherwise valid fields, so that a refusal can come only from the type
  // number or the data inside the payload.
  auto node = [](const std::string& payload) {
    return pub::JsonQuote(payload) + "\n\"m\"\n\"n\"\n0\n0\n\"1970-01-01T00:00:00Z\"\n";
  };
  for (const char* p : {"3\nnull\n", "4\nnull\n", "6\nnull\n", "7\n\"x\"\n"}) {
    MTreeNode n;
    EXPECT_FALSE(n.UnmarshalText(node(p))) << p;
  }
  std::string v1 = pub::CreateID("x", 1);
  // A file ID read from storage must have the form that CreateID(..., 0) gives. A relative path,
  // an ID made with 1 and a run of dots are all refused, while the last check of this test accepts
  // a proper ID in the same wrapping.
  for (std::string id : {std::string("../../../etc/passwd"), v1, std::string(27, '.')}) {
    MTreeNode n;
    EXPECT_FALSE(n.UnmarshalText(node("1\n" + pub::JsonQuote(id) + "\n"))) << id;
  }
  // Inside a directory the refusal fails the whole read.
  MTreeNode d;
  EXPECT_FALSE(d.UnmarshalText(node("2\n[" + pub::JsonQuote(node("3\nnull\n")) + "]\n")));
  MTreeNode ok;
  EXPECT_TRUE(ok.UnmarshalText(node("1\n" + pub::JsonQuote(pub::CreateID("x", 0)) + "\n")));
}

TEST(MacID, FromNameSizeModeSecondsAndData) {
  auto d = NewNode("docs", Dir, At(1700000000, 999));
  // A fresh node's MacID covers only name, size, mode and seconds; 511 is 0777 in decimal.
  // verifyNode then adds the data part: "0" for an empty directory, or "1", the son's MacID and a
  // newline once f is in it. A change in a son therefore changes the MacID of its parent.
  EXPECT_EQ(d->MacID, pub::CreateID("docs\n0\n511\n1700000000\n", 0));
  ASSERT_TRUE(d->verifyNode(false));
  EXPECT_EQ(d->MacID, pub::CreateID("docs\n0\n511\n1700000000\n0", 0));
  auto same = NewNode("docs", Dir, At(1700000000, 5));
  ASSERT_TRUE(same->verifyNode(false));
  EXPECT_EQ(same->MacID, d->MacID);  // nanoseconds do not count
  auto f = NewNode("f", MFile, At(1));
  ASSERT_TRUE(d->data.AppendSon(f));
  ASSERT_TRUE(d->verifyNode(true));
  // The expected text reads f->MacID after verifyNode(true) has run, so it uses whatever value
  // that call left in the son.
  EXPECT_EQ(d->MacID, pub::CreateID("docs\n0\n511\n1700000000\n1" + f->MacID + "\n", 0));
  MTreeNode none;
  EXPECT_FALSE(none.verifyNode(true));
}

TEST(Paths, SplitCleanAndFindByPath) {
  // SlashClean treats only the forward slash as a separator, roots its result and cannot climb
  // above the root. Tree paths use the backslash instead, and splitPath cuts them at the first
  // one.
  EXPECT_EQ(SlashClean("a/b/../c"), "/a/c");
  EXPECT_EQ(SlashClean(""), "/");
  EXPECT_EQ(SlashClean("/../x"), "/x");
  EXPECT_EQ(SlashClean("\\a"), "\\a");
  EXPECT_EQ(splitPath("a\\b\\c"), (std::pair<std::string, std::string>{"a", "b\\c"}));
  EXPECT_EQ(splitPath("a"), (std::pair<std::string, std::string>{"a", ""}));
  auto root = NewNode("r", Dir, At(1));
  auto a = NewNode("a", Dir, At(1));
  ASSERT_TRUE(root->data.AppendSon(a));
  // The result is a pair of parent and node. A trailing backslash is tolerated, and the root
  // itself comes back with a null parent.
  EXPECT_EQ(root->FindNodeByPath("a\\", root).second, a);
  EXPECT_EQ(root->FindNodeByPath("a\\\\b", root).second, nullptr);
  EXPECT_EQ(root->FindNodeByPath("\\", root), (std::pair<NodePtr, NodePtr>{nullptr, root}));
  // Names are unique among sons whatever their type: a file may not take the name of a directory,
  // and the refused append leaves the list as it was.
  EXPECT_FALSE(root->data.AppendSon(NewNode("a", MFile, At(1))));
  EXPECT_EQ(root->data.sons.size(), 1u);
}

// The description the Go checker reads (tests/go/mmfs).
std::string Describe(const MTreeNode& n) {
  // Writes a node and its sons recursively as JSON on a single line, which lets the checker's
  // input hold one tree per line. The name goes out as hex because it may contain bytes that are
  // not valid UTF-8 and would not survive as a JSON string.
  std::string s = "{\"Type\":" + std::to_string(int(n.data.type)) +
                  ",\"ID\":" + pub::JsonQuote(n.data.id) + ",\"MacID\":" + pub::JsonQuote(n.MacID) +
                  ",\"Name\":\"" + tests::Hex(n.Fname) + "\",\"Size\":" + std::to_string(n.Fsize) +
                  ",\"Mode\":" + std::to_string(n.Fmode) +
                  ",\"Unix\":" + std::to_string(n.FmodTime.Unix) +
                  ",\"Nsec\":" + std::to_string(n.FmodTime.Nsec) +
                  ",\"Offset\":" + std::to_string(n.FmodTime.Offset) + ",\"Sons\":[";
  for (size_t k = 0; k < n.data.sons.size(); ++k) s += (k ? "," : "") + Describe(*n.data.sons[k]);
  return s + "]}";
}

// Reads two digits at a time and ignores an odd digit at the end. std::stoi throws if a pair does
// not start with something it can read as hex.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

TEST(GoChecker, StoredTreesEqualGoEncoding) {
  if (tests::FindTool("go").empty()) GTEST_SKIP() << "go is not installed (Debian's golang-go)";
  std::string dir = tests::ScratchDir("mmfs");
  std::string exe = dir + "/mmfs-checker";
  auto built = tests::BuildGoChecker("mmfs", exe, dir + "/gocache");
  // The build is judged by whether the executable exists, and the build output is printed if it
  // does not.
  ASSERT_TRUE(fs::exists(exe)) << built.output;

  std::vector<NodePtr> table;
  for (std::string name :
       {std::string("<"), std::string("&"), std::string("\xe2\x80\xa8\xe2\x80\xa9"),
        std::string("bad\xff\xfe utf8"), std::string("ctl\x01\x1f\x7f\n\r\t"),
        std::string("q\"b\\s/"), std::string("\xe4\xb8\xad\xe6\x96\x87")}) {
    auto f = NewNode(name, MFile, At(1700000000, 123456789));
    f->data.SetFileID(pub::CreateID(name, 0));
    table.push_back(f);
  }
  table.push_back(NewNode("zone", Dir, At(1700000000, 500000000, 8 * 3600)));
  // A time before 1970 with a negative zone: -5 s and 1 ns at -01:00 is
  // 1969-12-31T22:59:55.000000001-01:00.
  table.push_back(NewNode("neg", MFile, At(-5, 1, -3600)));
  auto mount = NewNode("m", Dir, At(0));
  mount->data.type = MMFSID;
  mount->data.id = pub::CreateID("tree", 1);
  table.push_back(mount);
  table.push_back(std::make_shared<MTreeNode>());  // None
  // Three levels, with every kind inside.
  auto root = NewNode("root<&>", Dir, At(1600000000, 10));
  root->Fmode = FileStat::ModeDir;
  auto sub = NewNode("sub", Dir, At(1600000001));
  // The table has eleven entries here, and the bound k + 2 takes the first nine. The mount is
  // appended separately below, and the None node stays out because verifyNode refuses that type.
  for (size_t k = 0; k + 2 < table.size(); ++k) ASSERT_TRUE(sub->data.AppendSon(table[k]));
  ASSERT_TRUE(sub->data.AppendSon(mount));
  ASSERT_TRUE(root->data.AppendSon(sub));
  ASSERT_TRUE(root->data.AppendSon(NewNode("empty", Dir, At(1))));
  // The nodes under sub are the same objects as the table's rows, so any MacID that verification
  // rewrites changes there too. It has to run before the table is described, or the checker would
  // encode older values than the ones compared later.
  ASSERT_TRUE(root->verifyNode(true));
  table.push_back(root);

  std::string in = dir + "/table.in";
  {
    // The inner block closes the stream, and so flushes the file, before the checker reads it.
    std::ofstream f(in);
    for (auto& n : table) f << Describe(*n) << "\n";
  }
  auto out = tests::RunCommand("'" + exe + "' < '" + in + "'");
  ASSERT_TRUE(out.ok()) << out.output;
  std::istringstream lines(out.output);
  std::string line;
  // The checker answers with one hex line per input line in the same order, so the nth line
  // belongs to the nth node.
  for (auto& n : table) {
    ASSERT_TRUE(std::getline(lines, line));
    std::string go = Unhex(line);
    // The comparison sits inside EXPECT_TRUE so that a mismatch prints at most 400 bytes of each
    // side and not two whole trees.
    EXPECT_TRUE(StoredTreeText(*n) == go)
        << n->Fname << "\nours: " << StoredTreeText(*n).substr(0, 400)
        << "\ngo:   " << go.substr(0, 400);
    EXPECT_EQ(StoredTreeSize(*n), int64_t(go.size())) << n->Fname;
    MTreeNode back;
    ASSERT_TRUE(ReadStoredTree(go, back)) << n->Fname;
    // Invalid UTF-8 was written as \ufffd: it reads back as U+FFFD, written raw again.
    if (go.find("ufffd") == std::string::npos)
      EXPECT_TRUE(StoredTreeText(back) == go) << n->Fname;
    else
      EXPECT_NE(back.MarshalText().find("\xef\xbf\xbd"), std::string::npos);
  }
}

// ---- operations ----

TEST_F(Fixture, FindNodeSplitsExistingAndLeftParts) {
  auto t = DirTree();
  ASSERT_TRUE(t->Mkdir("", "a\\b", 0));
  // When part of the path is missing, FullName holds the existing part with a closing backslash
  // and Left holds the rest. When everything exists, Left is empty and the closing backslash is
  // gone.
  auto r = t->FindNode(*mgr, "a\\b\\c");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FullName, "a\\b\\");
  EXPECT_EQ(r->Left, "c");
  r = t->FindNode(*mgr, "a\\b");
  EXPECT_EQ(r->FullName, "a\\b");
  EXPECT_EQ(r->Left, "");
}

TEST_F(Fixture, FindNodeContinuesIntoMountedTree) {
  auto t = DirTree();
  std::string otherID = center.NewTreeID();
  auto other = *mgr->LoadMTreeFSByID(otherID);
  {
    // Direct changes to Root() are made under the tree's lock. The block releases it before Mkdir
    // is called, as the tests call the tree's own operations without holding the lock.
    std::lock_guard lk(other->Lock());
    other->Root()->initMTreeNode("o", now, FileStat::ModeDir, Dir);
  }
  ASSERT_TRUE(other->Mkdir("", "inner", 0));
  {
    std::lock_guard lk(t->Lock());
    auto m = NewNode("mnt", Dir, now);
    // A mount point is a node whose type is MMFSID and whose id names another tree. FindNode takes
    // the manager as an argument so that it can get that tree by ID.
    m->data.type = MMFSID;
    m->data.id = otherID;
    ASSERT_TRUE(t->Root()->data.AppendSon(m));
  }
  auto r = t->FindNode(*mgr, "mnt\\inner\\x");
  ASSERT_TRUE(r);
  // The result belongs to the mounted tree, and its path starts again at that tree's root:
  // "inner\", without the "mnt\" in front.
  EXPECT_EQ(r->FS.get(), other.get());
  EXPECT_EQ(r->FullName, "inner\\");
  EXPECT_EQ(r->Left, "x");
}

TEST_F(Fixture, MkdirFollowsExistingSonsAndRefusesTakenNames) {
  auto t = DirTree();
  ASSERT_TRUE(t->Mkdir("", "a\\b", 0));
  // Only the missing tail is created: b already exists under a, so this call adds just c below it.
  ASSERT_TRUE(t->Mkdir("a", "b\\c", 0));
  auto e = t->Mkdir("", "a\\b", 0);
  EXPECT_TRUE(IsExistErr(e.error())) << e.error().String();
  EXPECT_EQ(e.error().String(), "Mkdir \\a\\b: file already exists");
  WriteFile(t, "a", "f", "x");
  // A file in the middle of the path stops Mkdir with the same error kind as a taken name, and
  // nothing is added.
  e = t->Mkdir("a", "f\\g", 0);
  EXPECT_TRUE(IsExistErr(e.error()));
  EXPECT_EQ(t->Root()->data.sons.size(), 1u);
  auto a = t->Root()->findSub("a");
  EXPECT_EQ(a->data.sons.size(), 2u);  // b and f, no duplicates
  EXPECT_EQ(a->findSub("b")->data.sons.size(), 1u);
  EXPECT_FALSE(t->Mkdir("", "", 0));
}

TEST_F(Fixture, OpenNeedsCreateFlagAndOneMissingName) {
  auto t = DirTree();
  auto f = t->OpenFileForFind("", "x", kORdOnly, 0);
  ASSERT_FALSE(f);
  EXPECT_TRUE(IsNotExistErr(f.error()));
  EXPECT_EQ(f.error().String(), "openFile : file does not exist");
  // The create flag covers only one missing name. With both x and y missing the open fails, and
  // the next check shows that x was not left behind as a half-made directory.
  EXPECT_FALSE(t->OpenFileForFind("", "x\\y", kORdWr | kOCreate, 0));
  EXPECT_TRUE(t->Root()->data.sons.empty());
  auto g = t->OpenFileForFind("", "x", kORdWr | kOCreate, 0);
  ASSERT_TRUE(g);
  // The permission argument was 0, yet the new node gets 0777.
  EXPECT_EQ(t->Root()->findSub("x")->Fmode, 0777u);
  ASSERT_TRUE((*g)->Close());
  auto st = t->Stat("missing");
  EXPECT_TRUE(IsNotExistErr(st.error()));
}

TEST_F(Fixture, NoneRootRefusesDirectoryOperations) {
  auto t = Tree();  // never stored: type None
  EXPECT_EQ(t->Root()->GetType(), None);
  {
    // Verify is called with the lock held, unlike the operations below it. A None root refuses
    // them all and must keep its type and its empty MacID.
    std::lock_guard lk(t->Lock());
    EXPECT_FALSE(t->Verify());
  }
  EXPECT_FALSE(t->Mkdir("", "a", 0));
  EXPECT_FALSE(t->OpenFileForFind("", "a", kORdWr | kOCreate, 0));
  EXPECT_FALSE(t->RemoveAll(""));
  EXPECT_EQ(t->Root()->GetType(), None);
  EXPECT_TRUE(t->Root()->MacID.empty());
}

TEST_F(Fixture, WrittenFileIsStoredAndVerifiedUpThePath) {
  auto t = DirTree();
  ASSERT_TRUE(t->Mkdir("", "a\\b", 0));
  std::string macA = t->Root()->findSub("a")->MacID, macRoot = t->Root()->MacID;
  auto f = t->OpenFileForFind("a\\b", "c.txt", kOWrOnly | kOCreate, 0666);
  ASSERT_TRUE(f);
  // The notice channel is taken before Close so that the test can watch this file's verify task.
  // It delivers one notice and is then closed, so the second Recv returns nothing instead of
  // waiting.
  auto notices = static_cast<CfgMMFsFile*>(f->get())->Notices();
  std::string data = "hello";
  (*f)->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  ASSERT_TRUE((*f)->Close());
  auto node = t->Root()->findSub("a")->findSub("b")->findSub("c.txt");
  // Close leaves the bytes in a working copy named by node->wc and already sets the size. The
  // content ID comes later, when the queued verify task stores the bytes, deletes the working copy
  // and renews the MacIDs up to the root. The test runs the queue by hand, which makes both states
  // visible.
  std::string wc = t->tempPath(node->wc);
  EXPECT_TRUE(fs::exists(wc));
  EXPECT_EQ(node->Fsize, 5);
  mgr->RunQueuedVerifyTasks();
  EXPECT_EQ(node->data.id, pub::CreateID(data, 0));
  EXPECT_EQ(node->Fsize, 5);
  EXPECT_FALSE(fs::exists(wc));
  EXPECT_NE(t->Root()->findSub("a")->MacID, macA);
  EXPECT_NE(t->Root()->MacID, macRoot);
  EXPECT_TRUE(notices->Recv().has_value());
  EXPECT_FALSE(notices->Recv().has_value());  // closed after one notice
  EXPECT_EQ(ReadNode(t, "a\\b\\c.txt"), "hello");
  // The same bytes in a second file: one content file, references equal node counts.
  WriteFile(t, "a", "d.txt", "hello");
  mgr->RunQueuedVerifyTasks();
  // Ten seconds without a change is long enough for PollSaves to save the tree. The reference
  // counts held by the center must then match a count over the nodes, with 2 for the content that
  // both files share.
  now.Unix += 10;
  mgr->PollSaves();
  EXPECT_EQ(*center.GetRef(treeID), NodeCounts(t));
  EXPECT_EQ(NodeCounts(t)[node->data.id], 2);
  // Overwriting drops the old content's reference.
  WriteFile(t, "a\\b\\c.txt", "", "other");
  mgr->RunQueuedVerifyTasks();
  // The count falls from 2 to 1 as soon as the verify task has run, without another PollSaves,
  // since d.txt still uses the old content.
  EXPECT_EQ((*center.GetRef(treeID))[pub::CreateID("hello", 0)], 1);
  EXPECT_EQ(ReadNode(t, "a\\b\\c.txt"), "other");
}

TEST_F(Fixture, TruncatingOpenWithoutWriteReachesTheTree) {
  auto t = DirTree();
  WriteFile(t, "", "f", "content");
  mgr->RunQueuedVerifyTasks();
  auto f = t->OpenFile("f", kOWrOnly | kOTrunc, 0);
  ASSERT_TRUE(f);
  // Truncation alone counts as a change: Close must queue the node although Write was never
  // called, or the tree would keep the old ID and size.
  ASSERT_TRUE((*f)->Close());
  mgr->RunQueuedVerifyTasks();
  auto n = t->Root()->findSub("f");
  EXPECT_EQ(n->data.id, pub::CreateID("", 0));
  EXPECT_EQ(n->Fsize, 0);
}

TEST_F(Fixture, TwoWritersLastCloseIsStored) {
  auto t = DirTree();
  WriteFile(t, "", "f", "0");
  mgr->RunQueuedVerifyTasks();
  auto a = t->OpenFile("f", kORdWr, 0);
  auto b = t->OpenFile("f", kORdWr, 0);
  ASSERT_TRUE(a && b);
  std::string x = "AAAA", y = "BB";
  (*a)->Write({reinterpret_cast<const uint8_t*>(x.data()), x.size()});
  ASSERT_TRUE((*a)->Close());
  mgr->RunQueuedVerifyTasks();  // nothing queued while b is open
  (*b)->Write({reinterpret_cast<const uint8_t*>(y.data()), y.size()});
  ASSERT_TRUE((*b)->Close());
  mgr->RunQueuedVerifyTasks();
  // Both handles write to one shared working copy, each from its own offset 0. AAAA is written
  // first, then BB covers its first two bytes, giving BBAA.
  EXPECT_EQ(ReadNode(t, "f"), "BBAA");
  EXPECT_EQ(t->Root()->findSub("f")->data.id, pub::CreateID("BBAA", 0));
}

TEST_F(Fixture, RemovedOrMovedWhileOpenChangesNoOtherNode) {
  auto t = DirTree();
  ASSERT_TRUE(t->Mkdir("", "d", 0));
  WriteFile(t, "d", "f", "1");
  mgr->RunQueuedVerifyTasks();
  std::string before = StoredTreeText(*t->Root());
  // Removed while open.
  auto f = t->OpenFile("d\\f", kORdWr, 0);
  ASSERT_TRUE(f);
  ASSERT_TRUE(t->RemoveAll("d\\f"));
  // Taken after the removal, so the late write, the close and the verify task must leave every
  // stored field of the remaining tree as it is here. A task that looked its node up again by path
  // could hit d instead.
  std::string afterRemove = StoredTreeText(*t->Root());
  (*f)->Write({reinterpret_cast<const uint8_t*>("zz"), 2});
  ASSERT_TRUE((*f)->Close());
  mgr->RunQueuedVerifyTasks();
  EXPECT_EQ(StoredTreeText(*t->Root()), afterRemove);
  EXPECT_EQ(t->Root()->findSub("d")->GetType(), Dir);
  now.Unix += 10;
  mgr->PollSaves();
  EXPECT_EQ(*center.GetRef(treeID), NodeCounts(t));
  // Moved while open: the task follows the node.
  WriteFile(t, "d", "g", "1");
  mgr->RunQueuedVerifyTasks();
  auto g = t->OpenFile("d\\g", kORdWr, 0);
  ASSERT_TRUE(t->Rename("d\\g", "", "moved"));
  (*g)->Write({reinterpret_cast<const uint8_t*>("2"), 1});
  ASSERT_TRUE((*g)->Close());
  mgr->RunQueuedVerifyTasks();
  EXPECT_EQ(t->Root()->findSub("moved")->data.id, pub::CreateID("2", 0));
  EXPECT_EQ(t->Root()->findSub("d")->GetType(), Dir);
  EXPECT_TRUE(t->Root()->findSub("d")->data.sons.empty());
}

TEST_F(Fixture, RenameChecksBeforeItMoves) {
  auto t = DirTree();
  ASSERT_TRUE(t->Mkdir("", "a\\b", 0));
  WriteFile(t, "a\\b", "f", "x");
  mgr->RunQueuedVerifyTasks();
  ASSERT_TRUE(t->Mkdir("", "c", 0));
  std::string before = StoredTreeText(*t->Root());
  // The fields are the arguments of Rename: the full old path, the existing destination folder,
  // and the names still to be made below it.
  struct Case {
    std::string oldFull, newFull, newLeft;
  } bad[] = {
      {"", "c", "x"},         // the root
      {"a", "a\\b", "z"},     // into its own subtree
      {"a", "a", "z"},        // into itself
      {"missing", "c", "z"},  // nothing to move
      {"a", "c\\nope", "z"},  // no destination
      {"c", "a\\b", "f"},     // name taken
      {"c", "a\\b\\f", "z"},  // a file as destination
  };
  for (auto& c : bad) {
    EXPECT_FALSE(t->Rename(c.oldFull, c.newFull, c.newLeft)) << c.oldFull << "->" << c.newLeft;
    // Comparing the whole stored text catches partial work too, such as a destination folder made
    // before the refusal or a MacID that was renewed.
    EXPECT_EQ(StoredTreeText(*t->Root()), before) << c.oldFull << "->" << c.newLeft;
  }
  std::string fid = t->Root()->findSub("a")->findSub("b")->findSub("f")->data.id;
  std::string rootMac = t->Root()->MacID;
  // The left part may hold several names: n is created as a folder under c, and a arrives in it as
  // a2 with its subtree and content IDs intact.
  ASSERT_TRUE(t->Rename("a", "c", "n\\a2"));
  auto moved = t->Root()->findSub("c")->findSub("n")->findSub("a2");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->findSub("b")->findSub("f")->data.id, fid);
  EXPECT_EQ(t->Root()->findSub("a"), nullptr);
  EXPECT_NE(t->Root()->MacID, rootMac);
  // Package rename: a target that exists is refused.
  auto o = t->FindNode(*mgr, "c");
  auto n = t->FindNode(*mgr, "c\\n");
  auto e = Rename(&*o, &*n, "c", "c\\n");
  EXPECT_TRUE(IsExistErr(e.error()));
}

// A move between trees opens its targets one after another, long before their verify tasks
// run: two files of one name in two folders (one MacID) both arrive.
TEST_F(Fixture, RenameBetweenTreesCopiesAndRemoves) {
  auto t = DirTree();
  ASSERT_TRUE(t->Mkdir("", "src\\sub", 0));
  WriteFile(t, "src\\sub", "f", "payload");
  ASSERT_TRUE(t->Mkdir("", "src\\a", 0));
  ASSERT_TRUE(t->Mkdir("", "src\\b", 0));
  WriteFile(t, "src\\a", "x.txt", "AAAA");
  mgr->RunQueuedVerifyTasks();
  WriteFile(t, "src\\b", "x.txt", "BB");
  mgr->RunQueuedVerifyTasks();
  auto other = *mgr->LoadMTreeFSByID(center.NewTreeID());
  {
    std::lock_guard lk(other->Lock());
    other->Root()->initMTreeNode("o", now, FileStat::ModeDir, Dir);
  }
  auto o = t->FindNode(*mgr, "src");
  // dst does not exist in the other tree, so it is the left part of this result and becomes the
  // name of the moved folder.
  auto n = other->FindNode(*mgr, "dst");
  ASSERT_TRUE(Rename(&*o, &*n, "src", "dst"));
  mgr->RunQueuedVerifyTasks();
  EXPECT_EQ(t->Root()->findSub("src"), nullptr);
  EXPECT_EQ(ReadNode(other, "dst\\sub\\f"), "payload");
  EXPECT_EQ(ReadNode(other, "dst\\a\\x.txt"), "AAAA");
  EXPECT_EQ(ReadNode(other, "dst\\b\\x.txt"), "BB");
}

// Two new files of one name in two folders, made in the same second, share a MacID: each
// keeps a working copy of its own, before and after the verify worker ran, and a reader of
// one never sees the other's bytes.
TEST_F(Fixture, SameNamedFilesInTwoFoldersKeepTheirOwnBytes) {
  auto t = DirTree();
  ASSERT_TRUE(t->Mkdir("", "a", 0));
  ASSERT_TRUE(t->Mkdir("", "b", 0));
  WriteFile(t, "a", "x.txt", "AAAA");
  WriteFile(t, "b", "x.txt", "BB");
  // No verify task has run yet, so these reads must come from each node's working copy; after the
  // queue has run they go through the stored content.
  EXPECT_EQ(ReadNode(t, "a\\x.txt"), "AAAA");
  EXPECT_EQ(ReadNode(t, "b\\x.txt"), "BB");
  mgr->RunQueuedVerifyTasks();
  EXPECT_EQ(ReadNode(t, "a\\x.txt"), "AAAA");
  EXPECT_EQ(ReadNode(t, "b\\x.txt"), "BB");
}

TEST_F(Fixture, ReaddirSkipsRepeatedNamesAndEndsWithEOF) {
  auto t = DirTree();
  for (auto name : {"a", "b", "a", "c"}) {
    std::lock_guard lk(t->Lock());
    // Pushes past AppendSon, which would refuse the second "a".
    t->Root()->data.sons.push_back(NewNode(name, MFile, now));  // as a stored tree may hold
  }
  auto d = t->OpenFile("", kORdOnly, 0);
  ASSERT_TRUE(d);
  auto all = (*d)->Readdir(0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto d2 = *t->OpenFile("", kORdOnly, 0);
  // Repeats are dropped within one call, not across calls. Reading all four sons at once gives
  // three names, but pages of two give a, b and then a, c, both full.
  EXPECT_EQ(d2->Readdir(2)->size(), 2u);
  EXPECT_EQ(d2->Readdir(2)->size(), 2u);
  auto end = d2->Readdir(2);
  EXPECT_EQ(end.error(), pub::ErrEOF);
  // Reaching the end rewinds the handle, so EOF is reported once and the next call starts over.
  EXPECT_EQ(d2->Readdir(2)->size(), 2u);  // from the start again
  uint8_t b[1];
  EXPECT_EQ(d2->Read(b).err, ErrFileNotOpen);
  auto f = *t->OpenFile("b", kORdWr | kOCreate, 0);
  EXPECT_FALSE(f->Readdir(0));
}

TEST_F(Fixture, SizeBoundRefusesBeforeTheTreeChanges) {
  // A chain of directories d\d\...; at each level a file f is made and removed again.
  auto t = DirTree();
  // Stored text grows steeply with depth because a son's text is quoted in its parent's list and
  // that list is quoted again in the parent's data. A single quote mark becomes 4 characters one
  // level up and 16 two levels up. That is why a chain of nearly empty directories reaches
  // kMaxTreeText after a few levels.
  std::string path;
  int deepest = 0;
  for (int level = 1; level <= 12; ++level) {
    std::string mac = t->Root()->MacID;
    auto f = t->OpenFileForFind(path, "f", kOWrOnly | kOCreate, 0666);
    if (!f) {
      EXPECT_EQ(f.error(), ErrTreeTooLarge);
      // The size has to be checked before the tree is touched. An unchanged root MacID shows that
      // the refused file left no trace.
      EXPECT_EQ(t->Root()->MacID, mac);  // nothing changed
      break;
    }
    ASSERT_TRUE((*f)->Close());
    deepest = level;
    {
      std::lock_guard lk(t->Lock());
      EXPECT_LE(StoredTreeSize(*t->Root()), kMaxTreeText);
    }
    // The file is removed again so that each round measures one file at the end of a bare chain.
    // If the next directory is refused as well, path still names the deepest one that exists.
    ASSERT_TRUE(t->RemoveAll(path.empty() ? "f" : path + "\\f"));
    if (auto st = t->Mkdir(path, "d", 0); !st) {
      EXPECT_EQ(st.error(), ErrTreeTooLarge);
      break;
    }
    path = path.empty() ? "d" : path + "\\d";
  }
  EXPECT_EQ(deepest, 10);  // a file 10 levels deep is accepted, 11 levels are refused
  EXPECT_FALSE(t->Mkdir(path, "deeper\\still", 0));
}

// ---- loading, saving, the saver ----

TEST_F(Fixture, TenChangesOneSecondApartGiveOneSave) {
  auto t = DirTree();
  // Saves are counted from here because setting up the tree may already have caused some.
  int base = center.saves;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(t->Mkdir("", "d" + std::to_string(i), 0));
    now.Unix += 1;
    mgr->PollSaves();
  }
  EXPECT_EQ(center.saves, base);
  // The last change is 1 s old when the loop ends, so this makes it exactly 3 s. The quiet time
  // must be exceeded, not just reached, and the extra nanosecond below is what triggers the single
  // save.
  now.Unix += 2;
  mgr->PollSaves();
  EXPECT_EQ(center.saves, base);  // exactly 3 s is not quiet enough
  now.Nsec += 1;
  mgr->PollSaves();
  EXPECT_EQ(center.saves, base + 1);
  EXPECT_FALSE(t->SavePending());
  mgr->PollSaves();
  EXPECT_EQ(center.saves, base + 1);
  // A failed save stays pending and is retried.
  center.failSaves = 1;
  ASSERT_TRUE(t->Mkdir("", "late", 0));
  now.Unix += 4;
  mgr->PollSaves();
  EXPECT_TRUE(t->SavePending());
  now.Unix += 4;
  mgr->PollSaves();
  EXPECT_FALSE(t->SavePending());
  MTreeNode back;
  // Reads the center's stored bytes and not the tree in memory, so it proves that the retried save
  // wrote the change.
  ASSERT_TRUE(ReadStoredTree(center.Cur(treeID), back));
  EXPECT_TRUE(back.findSub("late"));
}

TEST_F(Fixture, ReferencesReconciledAtLoad) {
  std::string x = pub::CreateID("x", 0), y = pub::CreateID("y", 0);
  auto root = NewNode("r", Dir, now);
  for (auto name : {"a", "b"}) {
    auto f = NewNode(name, MFile, now);
    f->data.SetFileID(x);
    ASSERT_TRUE(root->data.AppendSon(f));
  }
  std::ofstream(dir.Path() + "/mid/" + treeID) << StoredTreeText(*root);
  // The recorded counts disagree with the tree on purpose: x is used by two files but counted
  // once, and y is counted three times but not used. Loading makes the counts follow the tree, so
  // x becomes 2 and y disappears.
  center.refs[treeID] = {{x, 1}, {y, 3}};
  auto t = Tree();
  EXPECT_EQ(*center.GetRef(treeID), (std::map<std::string, int64_t>{{x, 2}}));
  EXPECT_EQ(t->Root()->data.sons.size(), 2u);
}

TEST_F(Fixture, UnreadableStoredTreeFailsTheLoad) {
  std::ofstream(dir.Path() + "/mid/" + treeID) << "\"not a node\"\n";
  auto t = mgr->LoadMTreeFSByID(treeID);
  EXPECT_FALSE(t);
  // A failed load must leave no record in the cache, or a later caller would be handed a tree that
  // was never read.
  EXPECT_FALSE(mgr->GetMTreeFSFromCache(treeID));
}

TEST_F(Fixture, StopAfterWriteKeepsItAcrossRestart) {
  {
    std::stop_source stop;
    ASSERT_TRUE(mgr->StartMMFSVerify(stop.get_token()));
    auto t = DirTree();
    WriteFile(t, "", "f", "kept");
    // The stop comes right after the write, while its verify task may still be waiting.
    // WaitMMFSVerify may return only when that content is stored and the tree saved.
    stop.request_stop();
    mgr->WaitMMFSVerify();
  }
  mgr.reset();
  // With the old manager gone and the center's cache emptied, the second manager can see only what
  // was really stored.
  center.cache.clear();
  MMFSMangaer again(&center);
  auto t = again.LoadMTreeFSByID(treeID);
  ASSERT_TRUE(t);
  auto f = (*t)->Root()->findSub("f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data.id, pub::CreateID("kept", 0));
}

// Run as a child by KilledWhileSavingLeavesALoadableTree: saves one tree over and over.
TEST(SaveLoop, Child) {
  const char* dir = std::getenv("TAVMIRA_MMFS_SAVE_LOOP");
  if (!dir) GTEST_SKIP() << "run by KilledWhileSavingLeavesALoadableTree";
  FakeCenter center{dir};
  std::string id = pub::CreateID("looped tree", 1);
  center.infos[id] = std::make_shared<mmpub::MiMeiInfo>();
  MMFSMangaer mgr(&center);
  auto t = *mgr.LoadMTreeFSByID(id);
  {
    std::lock_guard lk(t->Lock());
    t->Root()->initMTreeNode("loop", Time::Now(), FileStat::ModeDir, Dir);
  }
  // The loop has no end, and the parent kills the process. The 2000 characters in each name make
  // every save longer than the last, which raises the chance that the kill lands during a write.
  for (int i = 0;; ++i) {
    ASSERT_TRUE(t->Mkdir("", "dir" + std::to_string(i) + std::string(2000, 'x'), 0));
    // Passing true asks for a save at once, without the quiet time that the saver otherwise waits
    // for.
    mgr.PollSaves(true);
    // The flush is needed because output to a pipe is buffered and the parent waits for this line.
    // At i == 20, directories 0 to 20 are saved, which is why the parent expects at least 21 sons.
    if (i == 20) std::printf("saved 20\n"), std::fflush(stdout);
  }
}

TEST(SaveLoop, KilledWhileSavingLeavesALoadableTree) {
  tests::TempDir dir{"mmfs-kill"};
  // Starts this same test binary again, limited to the child test. The environment variable hands
  // over the directory and keeps the child from running in a normal pass.
  tests::Process child("/proc/self/exe", {"--gtest_filter=SaveLoop.Child"},
                       {"TAVMIRA_MMFS_SAVE_LOOP=" + dir.Path()});
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitLine("saved 20", std::chrono::seconds(60))) << child.Output();
  child.Kill();
  child.Wait(std::chrono::seconds(10));
  FakeCenter center{dir.Path()};
  std::string id = pub::CreateID("looped tree", 1);
  // The new center knows nothing of the tree, so its record is made again under the same ID before
  // the manager can load the stored file.
  center.infos[id] = std::make_shared<mmpub::MiMeiInfo>();
  MMFSMangaer mgr(&center);
  auto t = mgr.LoadMTreeFSByID(id);
  ASSERT_TRUE(t) << t.error().String();
  EXPECT_GE((*t)->Root()->data.sons.size(), 21u);
}

// ---- the manager ----

TEST_F(Fixture, OneLiveRecordPerTree) {
  EXPECT_TRUE(IsNotExistErr(mgr->LoadMTreeFSByID("short").error()));
  EXPECT_EQ(mgr->LoadMTreeFSByID("short").error().String(),
            "LoadMTreeFS short: file does not exist");
  EXPECT_FALSE(mgr->LoadMTreeFSByID(pub::CreateID("no record", 1)));
  auto a = Tree();
  EXPECT_EQ(Tree(), a);
  // Clearing the cache does not end a record that somebody still holds: the next load must return
  // that same object, or two copies of one tree could be changed and saved side by side.
  ASSERT_TRUE(mgr->ClearMMFSCache(treeID));
  EXPECT_EQ(Tree(), a);  // still held: the same record
  ASSERT_TRUE(mgr->ClearMMFSCache(treeID));
  TreePtr* raw = &a;
  raw->reset();
  auto b = Tree();
  // Checks only that a load works after the last holder let go. Comparing addresses would prove
  // nothing, since a new record may reuse the old one's memory.
  EXPECT_TRUE(b);
}

TEST_F(Fixture, SettingFileMakesAndFindsItsTree) {
  std::string cfg = dir.File("Photos.mmfs");
  std::ofstream(cfg) << "";
  // An empty setting file asks for a new tree. It is named after the file without its extension,
  // and its ID and owner are written back into the file, which is how the second load below finds
  // the same tree.
  auto t = mgr->LoadMMFSByFile(cfg);
  ASSERT_TRUE(t) << t.error().String();
  EXPECT_EQ((*t)->Root()->Fname, "Photos");
  EXPECT_EQ((*t)->Root()->Fmode, FileStat::ModeDir);
  EXPECT_EQ((*t)->Root()->GetType(), Dir);
  EXPECT_EQ((*t)->OwnerID(), center.GetSystemID());
  EXPECT_EQ(ReadFile(cfg), "{\"MTreeID\":\"" + (*t)->MTreeID() + "\",\"OwnerID\":\"" +
                               center.GetSystemID() + "\"}\n");
  EXPECT_EQ(center.infos[(*t)->MTreeID()]->Mark, "{{auto}}");
  EXPECT_EQ(*mgr->LoadMMFSByFile(cfg), *t);
  // An unreadable setting file is an error and stays as it is.
  std::string bad = dir.File("Bad.mmfs");
  std::ofstream(bad) << "{broken";
  EXPECT_FALSE(mgr->LoadMMFSByFile(bad));
  EXPECT_EQ(ReadFile(bad), "{broken");
}

TEST(TempFileStoreTest, NamesEndInTemp) {
  tests::TempDir d{"tfs"};
  TempFileStore s;
  ASSERT_TRUE(s.SetPath(d.Path()));
  // An empty name gives the store's own directory; other names get ".temp" appended when the path
  // is built, so the random name itself does not carry it.
  EXPECT_EQ(s.GetTempFilePath(""), s.String());
  std::string n = s.GetRandTempFileName();
  EXPECT_EQ(n.size(), 27u);
  EXPECT_EQ(s.GetTempFilePath(n), s.GetPath(n + ".temp"));
}

}  // namespace
}  // namespace tavmira::mimei::mmfs

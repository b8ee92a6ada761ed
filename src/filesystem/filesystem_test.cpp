// Host disk files: the operations' edge cases, the node's protected files, the drive lists,
// attachment names, byte ranges and the "/dfile" replies.
#include "filesystem/filesystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/common/expect.h"
#include "tests/common/helpers.h"

namespace tavmira::filesystem {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }
std::string S(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Members are built in the order declared, and all before SetUp runs, so hfs computes its
// protected paths while the node files do not exist yet. The tests therefore also cover resolving
// paths that appear later.
struct HostFixture : ::testing::Test {
  tests::TempDir dir{"hostfs"};
  std::string work = dir.File("node");
  FileSystem hfs{work};
  void SetUp() override {
    fs::create_directories(work + "/db");
    fs::create_directories(dir.File("data/a"));
    std::ofstream(dir.File("data/b.txt")) << "0123456789";
    std::ofstream(work + "/hostkey.cfg") << "key";
  }
};

TEST(HostDrives, MaskAndMounts) {
  // Drives A, C and D: C is never reported.
  EXPECT_EQ(DrivesOfMask(0b1101, {"C:"}), (std::vector<std::string>{"A:", "D:"}));
  // An empty mask gives an empty list, not an error.
  EXPECT_EQ(DrivesOfMask(0, {"C:"}), std::vector<std::string>{});
  // The doubled backslash puts a literal \040 into the table. The dropped rows cover each reason
  // to skip: the root mount, sources not under /dev/, and a repeated mount point.
  std::string mounts =
      "/dev/sda1 / ext4 rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/sdb1 /mnt/my\\040disk ext4 rw 0 0\n"
      "tmpfs /tmp tmpfs rw 0 0\n"
      "/dev/sdb1 /mnt/my\\040disk ext4 rw 0 0\n"
      "/dev/nvme0n1p2 /home ext4 rw 0 0\n";
  EXPECT_EQ(MountedDrives(mounts), (std::vector<std::string>{"/mnt/my disk", "/home"}));
}

TEST_F(HostFixture, OperationEdgeCases) {
  auto list = hfs.ReadDFileDir(dir.File("data"));
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].FName, "a");
  EXPECT_TRUE((*list)[0].FIsDir);
  EXPECT_EQ((*list)[0].FMode, 0u);
  EXPECT_EQ((*list)[1].FName, "b.txt");
  EXPECT_EQ((*list)[1].FSize, 10);

  std::string f = dir.File("data/b.txt");
  struct Read {
    int64_t off;
    uint64_t count;
    std::string want;
  };
  // The file holds ten bytes, so from offset 4 six remain and a count of 100 is cut to 6. Offset
  // 10 is exactly the end and gives an empty result, as does 50. The last count is negative when
  // read as signed, which means up to the end. These reads come before the writes below change the
  // file.
  for (auto c : std::vector<Read>{{4, 0, "456789"},
                                  {4, 3, "456"},
                                  {4, 100, "456789"},
                                  {10, 0, ""},
                                  {50, 5, ""},
                                  {0, uint64_t(-1), "0123456789"}}) {
    auto r = hfs.GetDFileData(f, c.off, c.count);
    ASSERT_OK(r);
    EXPECT_EQ(S(*r), c.want) << c.off << "/" << c.count;
  }
  EXPECT_FALSE(hfs.GetDFileData(f, -1, 3));

  // Writing into a missing file leaves a zero gap; into an existing one it never truncates.
  std::string n = dir.File("data/new.bin");
  // The result counts the bytes written, 3, and not the new file length, which is 5 because of the
  // two-byte gap.
  auto w = hfs.SetDFileData(n, 2, B("xyz"));
  ASSERT_OK(w);
  EXPECT_EQ(*w, 3);
  // The explicit length is needed: built from the literal alone, the string would end at its first
  // NUL and be empty.
  EXPECT_EQ(tests::ReadFile(n), std::string("\0\0xyz", 5));
  ASSERT_OK(hfs.SetDFileData(f, 0, B("abc")));
  EXPECT_EQ(tests::ReadFile(f), "abc3456789");
  EXPECT_FALSE(hfs.SetDFileData(f, -2, B("x")));
  // Opening with O_CREAT makes the file but no folder, so the missing parent is an error, and the
  // next check confirms that none was left behind.
  EXPECT_FALSE(hfs.SetDFileData(dir.File("nodir/x"), 0, B("x")));
  EXPECT_FALSE(fs::exists(dir.File("nodir")));

  ASSERT_OK(hfs.MkDiskDir(dir.File("data/p/q/r")));
  // The repeated call must succeed, as an existing directory already meets the request.
  ASSERT_OK(hfs.MkDiskDir(dir.File("data/p/q/r")));
  EXPECT_TRUE(fs::is_directory(dir.File("data/p/q/r")));
  ASSERT_OK(hfs.DeleteDFile(dir.File("data/p")));
  EXPECT_FALSE(fs::exists(dir.File("data/p")));
  // Unlike creating, deleting twice is an error: the second call finds nothing at the path.
  EXPECT_FALSE(hfs.DeleteDFile(dir.File("data/p")));
  // A final link is removed alone.
  fs::create_directory_symlink(dir.File("data/a"), dir.File("data/link"));
  ASSERT_OK(hfs.DeleteDFile(dir.File("data/link")));
  EXPECT_TRUE(fs::is_directory(dir.File("data/a")));
  // A FIFO holds no call.
  ASSERT_EQ(::mkfifo(dir.File("data/fifo").c_str(), 0600), 0);
  // Nothing holds the other end of the FIFO. The non-blocking open for reading returns at once and
  // the regular-file check refuses it; the open for writing fails at once for lack of a reader.
  EXPECT_FALSE(hfs.GetDFileData(dir.File("data/fifo"), 0, 0));
  EXPECT_FALSE(hfs.SetDFileData(dir.File("data/fifo"), 0, B("x")));
  // A relative path is the working directory's.
  fs::create_directories(work + "/files");
  ASSERT_OK(hfs.SetDFileData("files/rel.txt", 0, B("r")));
  EXPECT_EQ(tests::ReadFile(work + "/files/rel.txt"), "r");
}

TEST_F(HostFixture, NodeFilesAreRefused) {
  // This link lies outside the working directory, so only resolving it can reveal that it leads to
  // a node file.
  fs::create_symlink(work + "/hostkey.cfg", dir.File("data/key"));
  // The list mixes absolute, relative, dotted and linked forms. Several of the files were never
  // created, so the refusal has to come from the path alone and not from a failed lookup.
  std::vector<std::string> paths = {work + "/db",  work + "/db/x",       "db/../db/x",
                                    "hostkey.cfg", dir.File("data/key"), work + "/SystemVars.json",
                                    "./mac/id",    work + "/temp/t"};
  for (const auto& p : paths) {
    EXPECT_TRUE(pub::ErrOf(hfs.GetDFileData(p, 0, 0)).Is(ErrProtected)) << p;
    EXPECT_TRUE(pub::ErrOf(hfs.SetDFileData(p, 0, B("x"))).Is(ErrProtected)) << p;
    EXPECT_TRUE(pub::ErrOf(hfs.MkDiskDir(p + "/sub")).Is(ErrProtected)) << p;
    EXPECT_TRUE(pub::ErrOf(hfs.ReadDFileDir(p)).Is(ErrProtected)) << p;
  }
  // The refused writes above must also have left the content alone, not just returned an error.
  EXPECT_EQ(tests::ReadFile(work + "/hostkey.cfg"), "key");
  // The node's "db" is refused while resolving; the root, the working directory, its parent and
  // "." pass that step and are stopped by DeleteDFile's own checks.
  for (const auto& p : {std::string("/"), work, dir.Path(), work + "/db", std::string(".")})
    EXPECT_TRUE(pub::ErrOf(hfs.DeleteDFile(p)).Is(ErrProtected)) << p;
  EXPECT_TRUE(fs::exists(work + "/db"));
  // The link itself may go; what it points to stays.
  ASSERT_OK(hfs.DeleteDFile(dir.File("data/key")));
  EXPECT_TRUE(fs::exists(work + "/hostkey.cfg"));
  // The length of 3 keeps the NUL inside the string; without it the path would be just "a".
  EXPECT_TRUE(pub::ErrOf(hfs.GetDFileData(std::string("a\0b", 3), 0, 0)).Is(ErrBadPath));
}

TEST(HostServe, ContentDispositionNames) {
  EXPECT_EQ(ContentDisposition("report.pdf"),
            "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf");
  // The plain name escapes the quote and the backslash and loses CR and LF, which would otherwise
  // break the header line. The encoded form keeps all of them as percent codes.
  EXPECT_EQ(ContentDisposition("a\"b;c\r\nd\\.txt"),
            "attachment; filename=\"a\\\"b;cd\\\\.txt\"; filename*=UTF-8''a%22b%3Bc%0D%0Ad%5C.txt");
  // Each of the two Chinese characters takes three bytes in UTF-8 but becomes a single underscore
  // in the plain name; the encoded form shows all six bytes.
  EXPECT_EQ(ContentDisposition("报告.pdf"),
            "attachment; filename=\"__.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf");
}

TEST(HostServe, Ranges) {
  // An empty want has two meanings, told apart by bad: when it is true the range can't be
  // satisfied, when false the header is passed over and the whole file is sent.
  struct Case {
    std::string h;
    uint64_t size;
    bool bad;
    std::optional<std::pair<uint64_t, uint64_t>> want;
  };
  // Builds twenty one-byte ranges, 0-0 to 19-19, which is more than the sixteen the parser
  // accepts.
  std::string many = "bytes=0-0";
  for (int i = 1; i < 20; i++) many += "," + std::to_string(i) + "-" + std::to_string(i);
  // Ends past the file are clipped: "5-100" of 10 bytes gives 5 from offset 5, and "-30" gives all
  // 10. The twenty-digit start does not fit in 64 bits and is bad. The largest 64-bit end is
  // valid, but adding 1 to it before clipping would wrap to 0.
  for (const auto& c : std::vector<Case>{
           {"bytes=0-4", 10, false, std::pair<uint64_t, uint64_t>{0, 5}},
           {"bytes=4-", 10, false, std::pair<uint64_t, uint64_t>{4, 6}},
           {"bytes=-3", 10, false, std::pair<uint64_t, uint64_t>{7, 3}},
           {"bytes=-30", 10, false, std::pair<uint64_t, uint64_t>{0, 10}},
           {"bytes=5-100", 10, false, std::pair<uint64_t, uint64_t>{5, 5}},
           {"bytes=10-", 10, true, std::nullopt},
           {"bytes=5-2", 10, true, std::nullopt},
           {"bytes=x-2", 10, true, std::nullopt},
           {"bytes=99999999999999999999-", 10, true, std::nullopt},
           {"bytes=0-18446744073709551615", 10, false, std::pair<uint64_t, uint64_t>{0, 10}},
           {"bytes=0-1,4-5", 10, false, std::nullopt},
           {many, 100, false, std::nullopt},
           {"items=0-1", 10, false, std::nullopt}}) {
    bool bad = false;
    auto r = ParseRange(c.h, c.size, &bad);
    EXPECT_EQ(bad, c.bad) << c.h;
    EXPECT_EQ(r, c.want) << c.h;
  }
}

// Keeps a reply in memory so that tests can inspect it. The first status wins, and a body written
// before any status implies 200.
class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  pub::Status Write(std::string_view d) override {
    if (!status) status = 200;
    body += d;
    return {};
  }
  http::Headers h;
  int status = 0;
  std::string body;
  std::string Get(std::string_view k) const {
    auto v = h.Get(k);
    // The marker tells an absent header from one that is present but empty.
    return v ? std::string(*v) : std::string("<none>");
  }
};

TEST_F(HostFixture, DownloadRoute) {
  auto get = [&](const std::string& path, std::string range = {}, std::string ifRange = {}) {
    http::Request r;
    r.Method = "GET";
    r.Target = "/dfile?path=" + path;  // the tests' paths need no escaping
    r.RawQuery = "path=" + path;
    r.Path = "/dfile";
    if (!range.empty()) r.Header.Set("Range", range);
    if (!ifRange.empty()) r.Header.Set("If-Range", ifRange);
    // Every request accepts gzip, so the plain bodies below also show that a ten-byte file is too
    // small to be compressed.
    r.Header.Set("Accept-Encoding", "gzip");
    Recorder w;
    hfs.ActionGetDFile(w, r);
    return w;
  };
  auto ok = get(dir.File("data/b.txt"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "0123456789");
  EXPECT_EQ(ok.Get("Content-Disposition"),
            "attachment; filename=\"b.txt\"; filename*=UTF-8''b.txt");
  // Both ends of a range are inclusive, so 2-4 is three bytes.
  auto part = get(dir.File("data/b.txt"), "bytes=2-4");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(part.Get("Content-Range"), "bytes 2-4/10");
  // Offset 20 lies past the ten bytes, so no part of the range can be served.
  EXPECT_EQ(get(dir.File("data/b.txt"), "bytes=20-").status, 416);
  // A resumed download names the version it holds: a range only of that one.
  struct timespec ts[2] = {{1700000000, 0}, {1700000000, 0}};
  // The modification time is pinned because If-Range is compared with it; 1700000000 is 22:13:20
  // GMT on 14 Nov 2023.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.File("data/b.txt").c_str(), ts, 0), 0);
  // Only the exact date yields the part. One second earlier, a day later, an entity tag or
  // unreadable text all fall back to the whole file with 200, so a client never joins pieces of
  // two versions.
  for (auto [ifRange, status] :
       std::vector<std::pair<std::string, int>>{{"Tue, 14 Nov 2023 22:13:20 GMT", 206},
                                                {"Tue, 14 Nov 2023 22:13:19 GMT", 200},
                                                {"Wed, 15 Nov 2023 22:13:20 GMT", 200},
                                                {"\"0123\"", 200},
                                                {"W/\"x\"", 200},
                                                {"yesterday", 200}}) {
    auto w = get(dir.File("data/b.txt"), "bytes=2-4", ifRange);
    EXPECT_EQ(w.status, status) << ifRange;
    EXPECT_EQ(w.body, status == 206 ? "234" : "0123456789") << ifRange;
    EXPECT_EQ(w.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  }
  auto missing = get(dir.File("data/none"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "\u627e\u4e0d\u5230\u5bf9\u5e94\u7684\u8d44\u6e90");
  // A node file answers 403, where a file that is absent answers 404.
  EXPECT_EQ(get(work + "/hostkey.cfg").status, 403);
  // Large files of a known type are compressed whole, never in a range.
  std::string big(5000, 'x');
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // the request reads it. Its 5000 bytes are above the 1400 from which compression starts.
  std::ofstream(dir.File("data/big.txt")) << big;
  auto gz = get(dir.File("data/big.txt"));
  EXPECT_EQ(gz.Get("Content-Encoding"), "gzip");
  EXPECT_LT(gz.body.size(), big.size());
  // Same file and same accepted encodings as before; only the range differs, and its offsets count
  // uncompressed bytes.
  auto gzPart = get(dir.File("data/big.txt"), "bytes=0-9");
  EXPECT_EQ(gzPart.Get("Content-Encoding"), "<none>");
  EXPECT_EQ(gzPart.body, "xxxxxxxxxx");
}

}  // namespace
}  // namespace tavmira::filesystem

// Folders walked with -r: the files taken and their order, links and
// loops, a folder that cannot be read, workers, output trees and in place;
// and the FILE line that a terminal gets by default.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "png_builder.h"
#include "run.h"
#include "sweep.h"
#include "terminal.h"

namespace {

using fx::bytes;

void make_dir(const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// A PNG whose IEND CRC is wrong: read whole, with code 2.
bytes bad_crc_png() {
  bytes png = fx::simple_png(8, 8);
  png.back() ^= 0x01;
  return png;
}

// The program run in `dir`, so that the names it prints are the relative
// names it was given.
fx::result run_in(const std::string &dir, const std::vector<std::string> &args) {
  std::string command = "cd " + fx::quoted(dir) + " && exec $CW_TEST_WRAPPER " + fx::quoted(CHUNKWARDEN_BIN);
  for (const std::string &a : args) command += " " + fx::quoted(a);
  return fx::run_tool({"sh", "-c", command});
}

// The name of each stream's summary line: the files met, in order.
std::vector<std::string> names_of(const std::string &out) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    // The name follows the eighth space, and may hold spaces itself; FILE
    // lines and ERR lines have fewer.
    size_t field = 0;
    for (int i = 0; i < 8 && field != std::string::npos; ++i) field = line.find(' ', field + 1);
    if (field != std::string::npos) names.push_back(line.substr(field + 1));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return names;
}

// photos/ with names that sort in every way that matters, a file that is
// no PNG by name, and a subfolder.
std::string photo_tree() {
  const std::string dir = fx::temp_dir();
  make_dir(dir + "/photos");
  make_dir(dir + "/photos/sub");
  for (const char *name : {"b.png", "a.PNG", "A.png", "c.apng", "z.png", "sub/d.png", "sub0.png"})
    fx::write_file(dir + "/photos/" + name, fx::simple_png(8, 8));
  fx::write_file(dir + "/photos/notes.txt", fx::str("not a picture\n"));
  fx::write_file(dir + "/photos/sub/e.Png", bad_crc_png());
  return dir;
}

TEST(Walk, TakesThePngNamesInBytewiseOrderWithinEachFolder) {
  const std::string dir = photo_tree();
  const fx::result r = run_in(dir, {"-r", "photos"});
  EXPECT_EQ(r.code, 2) << r.err; // e.Png's CRC
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> want = {"photos/A.png",     "photos/a.PNG",     "photos/b.png",
                                         "photos/c.apng",    "photos/sub/d.png", "photos/sub/e.Png",
                                         "photos/sub0.png",  "photos/z.png"};
  EXPECT_EQ(names_of(r.out), want) << r.out;

  // "photos/" as given keeps one slash; --all-files takes notes.txt too,
  // which the signature refuses.
  const fx::result all = run_in(dir, {"-r", "--all-files", "photos/"});
  EXPECT_EQ(all.code, 2 | 16) << all.err;
  EXPECT_NE(all.out.find(" photos/notes.txt\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find(" photos/sub/d.png\n"), std::string::npos) << all.out;
  EXPECT_EQ(all.out.find("//"), std::string::npos) << all.out;

  // Without -r a folder is still a file that cannot be read.
  const fx::result plain = run_in(dir, {"photos"});
  EXPECT_EQ(plain.code, 16);
  EXPECT_NE(plain.out.find("ERR"), std::string::npos) << plain.out;
}

TEST(Walk, FollowsNoLinkToAFolderUnlessAskedAndWalksEachFolderOnce) {
  const std::string dir = fx::temp_dir();
  make_dir(dir + "/photos");
  make_dir(dir + "/other");
  fx::write_file(dir + "/photos/a.png", fx::simple_png(8, 8));
  fx::write_file(dir + "/other/o.png", fx::simple_png(8, 8));
  ASSERT_EQ(symlink("..", (dir + "/photos/loop").c_str()), 0);
  ASSERT_EQ(symlink("../other", (dir + "/photos/link").c_str()), 0);
  ASSERT_EQ(symlink("../other/o.png", (dir + "/photos/file-link.png").c_str()), 0);
  ASSERT_EQ(symlink("../photos", (dir + "/other/back").c_str()), 0);

  const fx::result plain = run_in(dir, {"-r", "photos"});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(names_of(plain.out),
            (std::vector<std::string>{"photos/a.png", "photos/file-link.png"}));

  // The loops lead back to folders already walked, which are not walked
  // again: photos/link/back is photos itself, and photos/loop, the parent,
  // holds only photos and other, both walked by then.
  const fx::result followed = run_in(dir, {"-r", "--follow", "photos"});
  EXPECT_EQ(followed.code, 0) << followed.err;
  EXPECT_EQ(names_of(followed.out),
            (std::vector<std::string>{"photos/a.png", "photos/file-link.png", "photos/link/o.png"}))
      << followed.out;
}

TEST(Walk, AFolderThatCannotBeReadIsReportedAndTheWalkGoesOn) {
  const std::string dir = fx::temp_dir();
  make_dir(dir + "/photos");
  make_dir(dir + "/photos/secret");
  fx::write_file(dir + "/photos/a.png", fx::simple_png(8, 8));
  fx::write_file(dir + "/photos/secret/s.png", fx::simple_png(8, 8));
  fx::write_file(dir + "/photos/z.png", fx::simple_png(8, 8));
  fx::result r;
  if (geteuid() != 0) {
    ASSERT_EQ(chmod((dir + "/photos/secret").c_str(), 0), 0);
    r = run_in(dir, {"-r", "--report", "photos"});
    chmod((dir + "/photos/secret").c_str(), 0755);
  } else {
    // Root reads any folder: the open of this one fails by injection.
    if (fx::shell("command -v strace >/dev/null 2>&1").code != 0)
      GTEST_SKIP() << "strace is not installed";
    r = fx::run_tool({"sh", "-c",
                      "cd " + fx::quoted(dir) +
                          " && ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -o /dev/null -P photos/secret"
                          " -e trace=openat -e inject=openat:error=EACCES " +
                          fx::quoted(CHUNKWARDEN_BIN) + " -r --report photos"});
    // strace's own note on the path it resolved.
    if (r.err.rfind("strace: ", 0) == 0) r.err.erase(0, r.err.find('\n') + 1);
  }
  EXPECT_EQ(r.code, 16) << r.err;
  EXPECT_EQ(r.err, std::string("photos/secret: ") + strerror(EACCES) + "\n");
  EXPECT_NE(r.out.find("FILE 00 ok photos/a.png\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FILE 10 unreadable photos/secret\nIDAT"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FILE 00 ok photos/z.png\n"), std::string::npos) << r.out;
}

TEST(Walk, WorkersPrintWhatASerialRunPrints) {
  const std::string dir = photo_tree();
  for (int i = 0; i < 30; ++i)
    fx::write_file(dir + "/photos/sub/many" + std::to_string(i) + ".png",
                   i % 3 == 0 ? bad_crc_png() : fx::simple_png(8, 8));
  make_dir(dir + "/photos/empty");
  const fx::result serial = run_in(dir, {"-r", "--report", "-e", "photos", "photos/empty"});
  const fx::result workers = run_in(dir, {"-j", "4", "-r", "--report", "-e", "photos", "photos/empty"});
  EXPECT_EQ(serial.code, 2);
  EXPECT_EQ(workers.code, serial.code);
  EXPECT_EQ(workers.out, serial.out);
  EXPECT_EQ(workers.err, serial.err);
  EXPECT_EQ(names_of(serial.out).size(), 38u) << serial.out;
  EXPECT_NE(serial.err.find("warning: no PNG file (.png or .apng) in this folder: photos/empty\n"),
            std::string::npos)
      << serial.err;
}

TEST(Walk, OutputsMirrorTheTreeUnderThePrefix) {
  const std::string dir = photo_tree();
  const fx::result r = run_in(dir, {"-r", "--prefix=fixed/", "photos"});
  EXPECT_EQ(r.code, 2) << r.err;
  for (const char *name : {"A.png", "b.png", "sub/d.png", "sub0.png"})
    EXPECT_EQ(fx::read_file(dir + "/fixed/photos/" + name), fx::simple_png(8, 8)) << name;
  EXPECT_EQ(fx::read_file(dir + "/fixed/photos/sub/e.Png"), fx::simple_png(8, 8));
  EXPECT_FALSE(fx::file_exists(dir + "/fixed/photos/notes.txt"));

  // --out names one file, not a tree.
  const fx::result out = run_in(dir, {"-r", "--out=x.png", "photos"});
  EXPECT_EQ(out.code, 255);
  EXPECT_NE(out.err.find("--out names one file, not a folder that -r walks: photos\n"),
            std::string::npos)
      << out.err;
}

TEST(Walk, InPlaceOverATreeKeepsBackups) {
  const std::string dir = photo_tree();
  const fx::result r = run_in(dir, {"-r", "--in-place", "--backup=.orig", "photos"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(fx::read_file(dir + "/photos/sub/e.Png"), fx::simple_png(8, 8));
  EXPECT_EQ(fx::read_file(dir + "/photos/sub/e.Png.orig"), bad_crc_png());
  const fx::result again = run_in(dir, {"-r", "photos"});
  EXPECT_EQ(again.code, 0) << again.out;
}

TEST(Walk, FoldersInAListAreWalked) {
  const std::string dir = photo_tree();
  fx::write_file(dir + "/list", fx::str("photos/sub\nphotos/b.png\n"));
  const fx::result r = run_in(dir, {"-r", "--files-from=list"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(names_of(r.out),
            (std::vector<std::string>{"photos/sub/d.png", "photos/sub/e.Png", "photos/b.png"}));
}

// The program's output on a terminal, as a person sees it.
fx::result on_terminal(const std::vector<std::string> &args) {
  std::vector<std::string> words = {CHUNKWARDEN_BIN};
  words.insert(words.end(), args.begin(), args.end());
  return fx::run_on_terminal(words);
}

TEST(Verdict, ATerminalGetsTheFileLineAndAPipeDoesNot) {
  const std::string dir = fx::temp_dir();
  const std::string damaged = dir + "/damaged.png";
  fx::write_file(damaged, bad_crc_png());
  const fx::result terminal = on_terminal({damaged});
  EXPECT_EQ(terminal.code, 2);
  EXPECT_NE(terminal.out.find("FILE 02 crc " + damaged), std::string::npos) << terminal.out;

  const fx::result pipe = fx::run({CHUNKWARDEN_BIN, damaged});
  EXPECT_EQ(pipe.code, 2);
  EXPECT_EQ(pipe.out.find("FILE"), std::string::npos) << pipe.out;
  EXPECT_NE(fx::run({CHUNKWARDEN_BIN, "--report", damaged}).out.find("FILE 02 crc "),
            std::string::npos);

  const fx::result off = on_terminal({"--no-report", damaged});
  EXPECT_EQ(off.code, 2);
  EXPECT_EQ(off.out.find("FILE"), std::string::npos) << off.out;
  EXPECT_NE(off.out.find("IDAT OK"), std::string::npos) << off.out;
}

} // namespace

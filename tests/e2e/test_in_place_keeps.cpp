// What a copy keeps of its file: in place its mode, extended attributes and
// ACLs, with --preserve its times (and a copy written elsewhere its times
// too); a step that cannot be taken keeps the file as it was, said with its
// reason; a temporary file that cannot be removed is named.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "png_builder.h"
#include "run.h"
#include "sweep.h"
#include "system_config.h"

namespace {

using fx::bytes;

const std::string program = CHUNKWARDEN_BIN;

bytes clean_stream() { return fx::deflate_with(fx::image_data(16, 16), 15, 6); }
// A text chunk with a wrong CRC: repaired (bit 0x02), so the copy differs
// from the file and replaces it.
bytes crc_png() {
  return fx::png().ihdr(16, 16).chunk_bad_crc("tEXt", fx::str("Title\0x")).idat(clean_stream()).iend();
}
bytes crc_fixed() {
  return fx::png().ihdr(16, 16).chunk("tEXt", fx::str("Title\0x")).idat(clean_stream()).iend();
}

using fx::listing;

using fx::quoted;

using fx::shell;

bool have_tool(const std::string &name) {
  return fx::run_tool({"sh", "-c", "command -v " + name + " >/dev/null"}).code == 0;
}

// The prefix that runs a command under strace with faults injected into
// its system calls; empty when strace is not installed.  LeakSanitizer
// cannot run under ptrace: in a sanitizer build the traced program checks
// everything else.
std::string under_strace(const std::string &injections) {
  static const bool have = have_tool("strace");
  if (!have) return "";
  return "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null " + injections + " ";
}

// Every extended attribute of `path` the caller may list, by name.
std::map<std::string, std::string> attributes(const std::string &path) {
  std::map<std::string, std::string> found;
  char names[65536];
  const ssize_t listed = listxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < listed;) {
    const std::string name(names + at);
    at += ssize_t(name.size()) + 1;
    char value[65536];
    const ssize_t length = getxattr(path.c_str(), name.c_str(), value, sizeof value);
    if (length >= 0) found[name] = std::string(value, size_t(length));
  }
  return found;
}

// setfattr's value syntax: 0x and hex digits, so that any byte goes in.
bool set_attribute(const std::string &path, const std::string &name, const std::string &value) {
  std::string hex = "0x";
  for (unsigned char c : value) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return fx::run_tool({"setfattr", "-n", name, "-v", hex, path}).code == 0;
}

// Why extended attributes cannot be tested here, or "" when they can: the
// tool that sets them is missing, or the file system of the temporary
// folder refuses user.* attributes.
std::string attributes_missing(const std::string &dir) {
  if (!have_tool("setfattr")) return "setfattr (package attr) is not installed";
  const std::string probe = dir + "/probe";
  fx::write_file(probe, {});
  const bool taken = set_attribute(probe, "user.probe", "1");
  unlink(probe.c_str());
  return taken ? "" : "the file system of the temporary folder refuses user.* attributes";
}

// Why ACLs cannot be tested here, or "".
std::string acls_missing(const std::string &dir) {
  if (!have_tool("setfacl")) return "setfacl (package acl) is not installed";
  const std::string probe = dir + "/probe";
  fx::write_file(probe, {});
  const bool taken = fx::run_tool({"setfacl", "-m", "u:65534:r", probe}).code == 0;
  unlink(probe.c_str());
  return taken ? "" : "the file system of the temporary folder refuses ACLs";
}

// Whether this build copies extended attributes: a build without Linux's
// calls for them (CHUNKWARDEN_PORTABLE, or a system that lacks them) gives
// the copy none, ACLs included, and a copy made in a folder with a default
// ACL keeps the one it inherits.
constexpr bool keeps_attributes = CHUNKWARDEN_HAVE_LINUX_XATTR != 0;

// `found` without the attributes the copy keeps only where it copies them.
std::map<std::string, std::string> without_copied(std::map<std::string, std::string> found) {
  for (auto at = found.begin(); at != found.end();)
    at = at->first.rfind("user.", 0) == 0 || at->first.rfind("trusted.", 0) == 0 ||
                 at->first.rfind("system.posix_acl_", 0) == 0
             ? found.erase(at)
             : std::next(at);
  return found;
}

struct stat stat_of(const std::string &path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// The one name in `dir` that is not among `known`, or "".
std::string the_other_name(const std::string &dir, const std::set<std::string> &known) {
  std::string other;
  for (const std::string &n : listing(dir))
    if (known.count(n) == 0) other = other.empty() ? n : "(more than one)";
  return other;
}

} // namespace

// A step that the copy must take before it replaces a file, and cannot,
// keeps the file as it was: its mode (which would otherwise stay
// mkstemp's 0600), its times with --preserve.  The message names the file,
// the step and the reason; bit 0x20; no temporary file stays.  A copy
// written elsewhere is not written either, and its name keeps what stood
// there.
TEST(InPlaceKeeps, AStepTheCopyCannotTakeKeepsTheFile) {
  if (under_strace("").empty()) GTEST_SKIP() << "strace is not installed";
  const std::string eperm = std::strerror(EPERM);
  const struct {
    const char *name;
    std::string injection;
    std::string options; // OUT stands for the output name
    std::string message; // the same, NAME for the file's name
  } cases[] = {
      {"mode in place", "-e inject=fchmod:error=EPERM", "--in-place",
       "NAME: mode 0640 not kept, not replaced: " + eperm},
      {"mode of a copy", "-e inject=fchmod:error=EPERM", "--out=OUT",
       "OUT: mode 0640 not set, not written: " + eperm},
      {"times in place", "-e inject=utimensat:error=EPERM", "--in-place --preserve",
       "NAME: times not kept, not replaced: " + eperm},
      {"times of a copy", "-e inject=utimensat:error=EPERM", "--preserve --out=OUT",
       "OUT: times not set, not written: " + eperm},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fx::temp_dir();
    const std::string name = dir + "/x.png", out = dir + "/out.png";
    fx::write_file(name, crc_png());
    ASSERT_EQ(chmod(name.c_str(), 0640), 0);
    fx::write_file(out, fx::str("what stood here"));
    std::string options = c.options, message = c.message;
    for (std::string *text : {&options, &message}) {
      for (const auto &[from, to] : {std::pair<std::string, std::string>{"OUT", out}, {"NAME", name}})
        if (const size_t at = text->find(from); at != std::string::npos) text->replace(at, from.size(), to);
    }
    const fx::result r = shell("umask 022; " + under_strace(c.injection) + quoted(program) +
                               " --report " + options + " " + quoted(name));
    EXPECT_EQ(r.code, 0x22) << r.err;
    EXPECT_EQ(r.err, message + "\n");
    EXPECT_NE(r.out.find("FILE 22 crc,write-error " + name + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(fx::read_file(name), crc_png());
    EXPECT_EQ(stat_of(name).st_mode & 07777, 0640u);
    EXPECT_EQ(fx::read_file(out), fx::str("what stood here"));
    EXPECT_EQ(listing(dir), (std::set<std::string>{"x.png", "out.png"}));
  }
}

// In place the copy takes every extended attribute of the file, whatever
// bytes its value holds (user.*, and trusted.* where the test runs as
// root), and its mode.
TEST(InPlaceKeeps, ExtendedAttributesAreKept) {
  const std::string dir = fx::temp_dir();
  if (const std::string missing = attributes_missing(dir); !missing.empty()) GTEST_SKIP() << missing;
  const std::string name = dir + "/x.png";
  fx::write_file(name, crc_png());
  ASSERT_EQ(chmod(name.c_str(), 0604), 0);
  ASSERT_TRUE(set_attribute(name, "user.comment", "taken at dusk"));
  ASSERT_TRUE(set_attribute(name, "user.binary", std::string("\0\xff\x01zero", 7)));
  if (geteuid() == 0) {
    ASSERT_TRUE(set_attribute(name, "trusted.origin", "scanner 4"));
  }
  const std::map<std::string, std::string> before = attributes(name);

  const fx::result r = fx::run({program, "--in-place", name});
  EXPECT_EQ(r.code, 0x02) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fx::read_file(name), crc_fixed());
  EXPECT_EQ(attributes(name), keeps_attributes ? before : without_copied(before));
  EXPECT_EQ(stat_of(name).st_mode & 07777, 0604u);
  EXPECT_EQ(listing(dir), std::set<std::string>{"x.png"});
}

// The access ACL is an extended attribute like the others: the copy keeps
// the file's.  A copy made in a folder with a default ACL inherits an
// access ACL that the file does not have, which would let the users it
// names in: it goes, and the mode is the file's, exactly.
TEST(InPlaceKeeps, TheFilesOwnACLIsKeptAndNoOtherIsGiven) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "the file's own ACL" : "a default ACL on the folder");
    const std::string dir = fx::temp_dir();
    if (const std::string missing = acls_missing(dir); !missing.empty()) GTEST_SKIP() << missing;
    const std::string name = dir + "/x.png";
    fx::write_file(name, crc_png());
    ASSERT_EQ(chmod(name.c_str(), 0640), 0);
    const std::string acl = "system.posix_acl_access";
    if (own) {
      ASSERT_EQ(fx::run_tool({"setfacl", "-m", "u:65534:rw,g:65534:r", name}).code, 0);
    } else {
      ASSERT_EQ(fx::run_tool({"setfacl", "-d", "-m", "u:65534:rwx", dir}).code, 0);
      ASSERT_EQ(attributes(name).count(acl), 0u);
    }
    const std::map<std::string, std::string> before = attributes(name);
    const unsigned mode = stat_of(name).st_mode & 07777;

    const fx::result r = fx::run({program, "--in-place", name});
    EXPECT_EQ(r.code, 0x02) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fx::read_file(name), crc_fixed());
    if (keeps_attributes) {
      EXPECT_EQ(attributes(name), before);
      EXPECT_EQ(attributes(name).count(acl), own ? 1u : 0u);
    } else {
      // The file's own ACL is lost; the folder's default gives the copy one.
      EXPECT_EQ(attributes(name).count(acl), own ? 0u : 1u);
    }
    EXPECT_EQ(stat_of(name).st_mode & 07777, mode);
  }
}

// An attribute that cannot be set on the copy, or a list of them that
// cannot be read, keeps the file as it was, with the attribute named.  A
// file system that supports none (ENOTSUP on the list, which strace names
// EOPNOTSUPP, the same number) has none to copy: no failure.
TEST(InPlaceKeeps, AnAttributeThatCannotBeCopiedKeepsTheFile) {
  if (under_strace("").empty()) GTEST_SKIP() << "strace is not installed";
  if (!keeps_attributes) GTEST_SKIP() << "this build copies no extended attribute";
  const std::string probe_dir = fx::temp_dir();
  if (const std::string missing = attributes_missing(probe_dir); !missing.empty())
    GTEST_SKIP() << missing;
  const struct {
    const char *name;
    bool with_attribute;
    std::string injection;
    int code;
    std::string message; // after the file's name
  } cases[] = {
      {"set refused", true, "-e inject=fsetxattr:error=EPERM", 0x22,
       ": extended attribute user.comment not kept, not replaced: " + std::string(std::strerror(EPERM))},
      {"list unreadable", true, "-e inject=flistxattr:error=EIO", 0x22,
       ": extended attributes not kept, not replaced: " + std::string(std::strerror(EIO))},
      {"none supported", false, "-e inject=flistxattr:error=EOPNOTSUPP", 0x02, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fx::temp_dir();
    const std::string name = dir + "/x.png";
    fx::write_file(name, crc_png());
    if (c.with_attribute) {
      ASSERT_TRUE(set_attribute(name, "user.comment", "kept or nothing"));
    }
    const std::map<std::string, std::string> before = attributes(name);
    const fx::result r = shell(under_strace(c.injection) + quoted(program) + " --in-place " + quoted(name));
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err, c.message.empty() ? "" : name + c.message + "\n");
    EXPECT_EQ(fx::read_file(name), c.code == 0x02 ? crc_fixed() : crc_png());
    EXPECT_EQ(attributes(name), before);
    EXPECT_EQ(listing(dir), std::set<std::string>{"x.png"});
  }
}

// --preserve: the copy takes the file's access and modification times, to
// the nanosecond, in place and written elsewhere (the access time as it
// was before the program read the file).  Without it a file replaced in
// place is as new as its copy.
TEST(InPlaceKeeps, PreserveKeepsTheTimes) {
  const struct timespec atime = {1000000000, 123456789}, mtime = {1100000000, 987654321};
  const struct {
    const char *name;
    std::vector<std::string> options; // OUT stands for the output name
    bool in_place;
    bool kept;
  } cases[] = {
      {"in place", {"--in-place", "--preserve"}, true, true},
      {"in place, without it", {"--in-place"}, true, false},
      {"a copy", {"--preserve", "--out=OUT"}, false, true},
      {"a copy, without it", {"--out=OUT"}, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fx::temp_dir();
    const std::string name = dir + "/x.png", out = dir + "/out.png";
    fx::write_file(name, crc_png());
    const struct timespec times[2] = {atime, mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    std::vector<std::string> argv{program};
    for (const std::string &o : c.options) argv.push_back(o == "--out=OUT" ? "--out=" + out : o);
    argv.push_back(name);
    const fx::result r = fx::run(argv);
    EXPECT_EQ(r.code, 0x02) << r.err;
    const std::string copy = c.in_place ? name : out;
    // Looked at before the bytes are read, which would move the access time.
    const struct stat st = stat_of(copy);
    EXPECT_EQ(fx::read_file(copy), crc_fixed());
    if (c.kept) {
      EXPECT_EQ(st.st_atim.tv_sec, atime.tv_sec);
      EXPECT_EQ(st.st_atim.tv_nsec, atime.tv_nsec);
      EXPECT_EQ(st.st_mtim.tv_sec, mtime.tv_sec);
      EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec);
    } else {
      EXPECT_GT(st.st_mtim.tv_sec, mtime.tv_sec);
    }
  }
}

// After the exchange in place, the temporary name holds the original; when
// it cannot be removed it stays, and standard error names it, so that the
// user can remove it.  The file is repaired all the same (no bit).  The
// same holds for a copy that could not be put in place.  A rename (no
// exchange, as in a build without the call for it) leaves nothing to remove.
TEST(InPlaceKeeps, ATemporaryFileLeftBehindIsNamed) {
  constexpr bool exchanges = CHUNKWARDEN_HAVE_RENAMEAT2_EXCHANGE != 0;
  if (under_strace("").empty()) GTEST_SKIP() << "strace is not installed";
  const std::string ebusy = std::strerror(EBUSY);
  const struct {
    const char *name;
    std::string injection;
    std::string options; // OUT stands for the output name
    int code;
    const char *holds;   // what the message says stays, null for nothing
    bool original_left;  // the file left behind holds the original, else the copy
  } cases[] = {
      {"the original after an exchange", "-e inject=unlink:error=EBUSY", "--in-place", 0x02,
       exchanges ? "the original" : nullptr, exchanges},
      {"no exchange", "-e inject=renameat2:error=EINVAL -e inject=unlink:error=EBUSY", "--in-place",
       0x02, nullptr, false},
      {"a copy not renamed", "-e inject=rename:error=EIO -e inject=unlink:error=EBUSY", "--out=OUT",
       0x22, "the copy", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fx::temp_dir();
    const std::string name = dir + "/x.png", out = dir + "/out.png";
    fx::write_file(name, crc_png());
    std::string options = c.options;
    if (const size_t at = options.find("OUT"); at != std::string::npos) options.replace(at, 3, out);
    const bool in_place = options == "--in-place";
    const fx::result r = shell(under_strace(c.injection) + quoted(program) + " " + options + " " + quoted(name));
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(fx::read_file(name), in_place ? crc_fixed() : crc_png());
    const std::string left = the_other_name(dir, {"x.png"});
    if (c.holds == nullptr) {
      EXPECT_EQ(left, "");
      EXPECT_EQ(r.err, "");
      continue;
    }
    const std::string target = in_place ? name : out;
    ASSERT_EQ(left.rfind("." + target.substr(dir.size() + 1) + ".", 0), 0u) << left;
    const std::string line = target + ": " + c.holds + " is left behind as " + dir + "/" + left + ": " + ebusy + "\n";
    ASSERT_GE(r.err.size(), line.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
    EXPECT_EQ(fx::read_file(dir + "/" + left), c.original_left ? crc_png() : crc_fixed());
  }
}

"""The extension: libchunkwarden's sources and the layers below it, compiled
by setuptools, with the flags the CMake build gives them that matter here
(C++17, the consistency checks kept, hidden visibility)."""

import glob
import os
import re

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

try:
    from setuptools.errors import CompileError
except ImportError:  # setuptools before 59
    from distutils.errors import CompileError

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(os.path.dirname(HERE), "src", "chunkwarden")
# The layers the library needs: everything but the command line.
LAYERS = ["arith", "ground", "io", "zcheck", "chunks", "correct", "feed", "drive", "api"]


def project_version():
    with open(os.path.join(os.path.dirname(HERE), "CMakeLists.txt")) as f:
        match = re.search(r"project\(chunkwarden VERSION ([0-9.]+)", f.read())
    if match is None:
        raise RuntimeError("no project version in CMakeLists.txt")
    return match.group(1)


# What the system offers beyond POSIX: the checks of
# cmake/system_checks.cmake, made here by compiling each snippet, and
# written into the same header template, system_config.h.in.
SYSTEM_CHECKS = {
    "RENAMEAT2_EXCHANGE": "#include <cstdio>\n#include <fcntl.h>\n"
        "int main() { return renameat2(AT_FDCWD, \"a\", AT_FDCWD, \"b\", RENAME_EXCHANGE); }",
    "RENAMEX_NP_SWAP": "#include <cstdio>\nint main() { return renamex_np(\"a\", \"b\", RENAME_SWAP); }",
    "FOPENCOOKIE": "#include <cstdio>\n"
        "int main() { cookie_io_functions_t f{}; return fopencookie(nullptr, \"w\", f) != nullptr; }",
    "FUNOPEN": "#include <cstdio>\n"
        "int main() { return funopen(nullptr, nullptr, nullptr, nullptr, nullptr) != nullptr; }",
    "STAT_TIM": "#include <sys/stat.h>\nint main() { struct stat s; return int(s.st_mtim.tv_nsec); }",
    "STAT_TIMESPEC": "#include <sys/stat.h>\n"
        "int main() { struct stat s; return int(s.st_mtimespec.tv_nsec); }",
    "O_TMPFILE": "#include <fcntl.h>\nint main() { return O_TMPFILE; }",
    "MKOSTEMP": "#include <cstdlib>\n#include <unistd.h>\n"
        "int main() { char t[] = \"xXXXXXX\"; return mkostemp(t, 0); }",
    "LINUX_XATTR": "#include <sys/types.h>\n#include <sys/xattr.h>\nint main() { char b[8];\n"
        "  return int(flistxattr(0, b, sizeof b) + fgetxattr(0, \"user.a\", b, sizeof b) +\n"
        "             fsetxattr(0, \"user.a\", b, 1, 0) + fremovexattr(0, \"user.a\")); }",
    "STDIO_EXT_BUFFER": "#include <cstdio>\n#include <stdio_ext.h>\n"
        "int main() { return int(__fbufsize(stdout) + size_t(__flbf(stdout)) + __fpending(stdout)); }",
    "STDIO_WRITE_PTR": "#include <cstdio>\n#include <stdio_ext.h>\n"
        "int main() { __fpurge(stdout); return stdout->_IO_write_ptr != nullptr && "
        "__fpending(stdout) > 0; }",
    "__FPURGE": "#include <cstdio>\n#include <stdio_ext.h>\nint main() { __fpurge(stdout); return 0; }",
    "FPURGE": "#include <cstdio>\nint main() { return fpurge(stdout); }",
    "SOCK_CLOEXEC": "#include <sys/types.h>\n#include <sys/socket.h>\nint main() { return SOCK_CLOEXEC; }",
    "MSG_NOSIGNAL": "#include <sys/types.h>\n#include <sys/socket.h>\nint main() { return MSG_NOSIGNAL; }",
    "SO_NOSIGPIPE": "#include <sys/types.h>\n#include <sys/socket.h>\nint main() { return SO_NOSIGPIPE; }",
}


class parallel_build_ext(build_ext):
    """Writes system_config.h from the checks, then compiles the sources in
    parallel: JOBS of them (the test scripts' variable), else one per CPU."""

    def finalize_options(self):
        super().finalize_options()
        if not self.parallel:
            self.parallel = int(os.environ.get("JOBS", "0")) or os.cpu_count() or 1

    def compiles(self, folder, name, source):
        path = os.path.join(folder, "check_%s.cpp" % name.lower())
        with open(path, "w") as f:
            f.write(source + "\n")
        try:
            self.compiler.compile([path], output_dir=folder, extra_postargs=["-std=c++17"])
            return True
        except CompileError:
            return False

    def build_extensions(self):
        folder = os.path.join(os.path.abspath(self.build_temp), "generated")
        os.makedirs(folder, exist_ok=True)
        found = {name: self.compiles(folder, name, source) for name, source in SYSTEM_CHECKS.items()}
        found["STDIO_WRITE_PTR"] = found["STDIO_WRITE_PTR"] and found["STDIO_EXT_BUFFER"]
        values = {"CHUNKWARDEN_PORTABLE_01": "0"}
        values.update({"CHUNKWARDEN_HAVE_" + name: "1" if ok else "0" for name, ok in found.items()})
        with open(os.path.join(os.path.dirname(HERE), "cmake", "system_config.h.in")) as f:
            header = re.sub(r"@([A-Z_0-9]+)@", lambda m: values[m.group(1)], f.read())
        with open(os.path.join(folder, "system_config.h"), "w") as f:
            f.write(header)
        for extension in self.extensions:
            extension.include_dirs.append(folder)
        super().build_extensions()


if not os.path.isdir(SOURCE):
    raise RuntimeError("the checker's sources are not at %s: build from the source tree" % SOURCE)
# setuptools takes only paths relative to this folder.
sources = ["chunkwarden/_chunkwarden.cpp"]
for layer in LAYERS:
    sources += sorted(os.path.relpath(path, HERE).replace(os.sep, "/")
                      for path in glob.glob(os.path.join(SOURCE, layer, "*.cpp")))
version = project_version()

setup(
    version=version,
    ext_modules=[Extension(
        "chunkwarden._chunkwarden",
        sources=sources,
        include_dirs=[os.path.relpath(SOURCE, HERE), os.path.relpath(os.path.join(SOURCE, "api"), HERE)],
        define_macros=[("CHUNKWARDEN_VERSION", '"%s"' % version)],
        # Python's own flags end with -DNDEBUG; the checker keeps its
        # assertions in every build.
        extra_compile_args=["-std=c++17", "-UNDEBUG", "-fvisibility=hidden",
                            "-fvisibility-inlines-hidden"],
        libraries=["png16", "z", "pthread"],
        language="c++",
    )],
    cmdclass={"build_ext": parallel_build_ext},
)

"""The extension: libchunkwarden's sources and the layers below it, compiled
by setuptools, with the flags the CMake build gives them that matter here
(C++17, the consistency checks kept, hidden visibility)."""

import glob
import os
import re

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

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


class parallel_build_ext(build_ext):
    """Compiles the sources in parallel: JOBS of them (the test scripts'
    variable), else one per CPU."""

    def finalize_options(self):
        super().finalize_options()
        if not self.parallel:
            self.parallel = int(os.environ.get("JOBS", "0")) or os.cpu_count() or 1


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

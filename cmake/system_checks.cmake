# The calls outside POSIX that the programs use where the system has them,
# each with a fallback in the code: every check is made here, once, and
# its answer goes into the generated header system_config.h (the macros
# CHUNKWARDEN_HAVE_*, each 0 or 1), which the sources that need one
# include.  With CHUNKWARDEN_PORTABLE every call that Linux alone has is
# taken for absent, so that a Linux build runs, and its tests hold, the
# fallbacks that other systems build.
include(CheckCXXSourceCompiles)
include(CheckCXXSymbolExists)
include(CheckStructHasMember)

option(CHUNKWARDEN_PORTABLE
  "Build the fallbacks of the calls that Linux alone has, as if Linux lacked them" OFF)

# The checks see what the sources see: g++ and clang++ define _GNU_SOURCE
# for C++ on glibc, where the declarations below depend on it.
set(CMAKE_REQUIRED_QUIET ON)

# A Linux-only call: checked, and taken for absent with CHUNKWARDEN_PORTABLE.
function(chunkwarden_linux_only variable)
  if(CHUNKWARDEN_PORTABLE)
    set(${variable} 0 PARENT_SCOPE)
  else()
    set(${variable} ${${variable}_FOUND} PARENT_SCOPE)
  endif()
endfunction()
# 1 when both results of check_* are true, else 0.
function(chunkwarden_both variable first second)
  if(${first} AND ${second})
    set(${variable} 1 PARENT_SCOPE)
  else()
    set(${variable} 0 PARENT_SCOPE)
  endif()
endfunction()
# A result of check_* as 0 or 1.
function(chunkwarden_as_01 variable found)
  chunkwarden_both(result ${found} ${found})
  set(${variable} ${result} PARENT_SCOPE)
endfunction()

# Swapping two names at once (the in-place check after the exchange):
# Linux's renameat2 with RENAME_EXCHANGE, macOS's renamex_np with RENAME_SWAP.
check_cxx_symbol_exists(renameat2 "cstdio;fcntl.h" have_renameat2)
check_cxx_symbol_exists(RENAME_EXCHANGE "cstdio;fcntl.h" have_rename_exchange)
chunkwarden_both(CHUNKWARDEN_HAVE_RENAMEAT2_EXCHANGE_FOUND have_renameat2 have_rename_exchange)
chunkwarden_linux_only(CHUNKWARDEN_HAVE_RENAMEAT2_EXCHANGE)
check_cxx_source_compiles("#include <cstdio>
  int main() { return renamex_np(\"a\", \"b\", RENAME_SWAP); }" have_renamex_np_swap)
chunkwarden_as_01(CHUNKWARDEN_HAVE_RENAMEX_NP_SWAP have_renamex_np_swap)

# Streams over functions of the program's own (the capture of a file's
# output): glibc's fopencookie, the BSDs' and macOS's funopen.
check_cxx_symbol_exists(fopencookie "cstdio" have_fopencookie)
chunkwarden_as_01(CHUNKWARDEN_HAVE_FOPENCOOKIE_FOUND have_fopencookie)
chunkwarden_linux_only(CHUNKWARDEN_HAVE_FOPENCOOKIE)
check_cxx_symbol_exists(funopen "cstdio" have_funopen)
chunkwarden_as_01(CHUNKWARDEN_HAVE_FUNOPEN have_funopen)

# File times in nanoseconds: st_mtim (POSIX.1-2008, Linux, the BSDs) or
# st_mtimespec (macOS).  Not taken for absent with CHUNKWARDEN_PORTABLE:
# POSIX names st_mtim, and Linux has no other spelling to fall back to.
check_struct_has_member("struct stat" st_mtim sys/stat.h have_st_mtim LANGUAGE CXX)
chunkwarden_as_01(CHUNKWARDEN_HAVE_STAT_TIM have_st_mtim)
check_struct_has_member("struct stat" st_mtimespec sys/stat.h have_st_mtimespec LANGUAGE CXX)
chunkwarden_as_01(CHUNKWARDEN_HAVE_STAT_TIMESPEC have_st_mtimespec)
if(NOT have_st_mtim AND NOT have_st_mtimespec)
  message(FATAL_ERROR "struct stat has neither st_mtim nor st_mtimespec: the programs compare "
    "and keep file times to the nanosecond")
endif()

# An anonymous temporary file in a folder, and a named one opened close-on-exec.
check_cxx_symbol_exists(O_TMPFILE "fcntl.h" have_o_tmpfile)
chunkwarden_as_01(CHUNKWARDEN_HAVE_O_TMPFILE_FOUND have_o_tmpfile)
chunkwarden_linux_only(CHUNKWARDEN_HAVE_O_TMPFILE)
check_cxx_symbol_exists(mkostemp "cstdlib;unistd.h" have_mkostemp)
chunkwarden_as_01(CHUNKWARDEN_HAVE_MKOSTEMP_FOUND have_mkostemp)
chunkwarden_linux_only(CHUNKWARDEN_HAVE_MKOSTEMP)

# Extended attributes with Linux's calls (macOS's take two more arguments,
# FreeBSD has extattr_* instead): elsewhere an in-place copy keeps none.
check_cxx_source_compiles("#include <sys/types.h>
  #include <sys/xattr.h>
  int main() {
    char b[8];
    return int(flistxattr(0, b, sizeof b) + fgetxattr(0, \"user.a\", b, sizeof b) +
               fsetxattr(0, \"user.a\", b, 1, 0) + fremovexattr(0, \"user.a\"));
  }" have_linux_xattr)
chunkwarden_as_01(CHUNKWARDEN_HAVE_LINUX_XATTR_FOUND have_linux_xattr)
chunkwarden_linux_only(CHUNKWARDEN_HAVE_LINUX_XATTR)

# A stdio stream's buffer seen from outside (glibc's and musl's
# stdio_ext.h), and glibc's write pointer, by which bytes still in the
# buffer are taken back.
check_cxx_source_compiles("#include <cstdio>
  #include <stdio_ext.h>
  int main() { return int(__fbufsize(stdout) + size_t(__flbf(stdout)) + __fpending(stdout)); }"
  have_stdio_ext_buffer)
chunkwarden_as_01(CHUNKWARDEN_HAVE_STDIO_EXT_BUFFER_FOUND have_stdio_ext_buffer)
chunkwarden_linux_only(CHUNKWARDEN_HAVE_STDIO_EXT_BUFFER)
check_cxx_source_compiles("#include <cstdio>
  #include <stdio_ext.h>
  int main() { __fpurge(stdout); return stdout->_IO_write_ptr != nullptr; }" have_stdio_write_ptr)
chunkwarden_both(CHUNKWARDEN_HAVE_STDIO_WRITE_PTR_FOUND have_stdio_write_ptr have_stdio_ext_buffer)
chunkwarden_linux_only(CHUNKWARDEN_HAVE_STDIO_WRITE_PTR)
# Dropping what a stream holds: __fpurge (glibc, musl), fpurge (the BSDs, macOS).
check_cxx_source_compiles("#include <cstdio>
  #include <stdio_ext.h>
  int main() { __fpurge(stdout); return 0; }" have___fpurge)
chunkwarden_as_01(CHUNKWARDEN_HAVE___FPURGE_FOUND have___fpurge)
chunkwarden_linux_only(CHUNKWARDEN_HAVE___FPURGE)
check_cxx_symbol_exists(fpurge "cstdio" have_fpurge)
chunkwarden_as_01(CHUNKWARDEN_HAVE_FPURGE have_fpurge)

# Sockets: a socket pair made close-on-exec at once, and a send that gives
# EPIPE rather than SIGPIPE (MSG_NOSIGNAL is POSIX.1-2008, and so not taken
# for absent; where it is missing, SO_NOSIGPIPE on the socket does it).
check_cxx_symbol_exists(SOCK_CLOEXEC "sys/types.h;sys/socket.h" have_sock_cloexec)
chunkwarden_as_01(CHUNKWARDEN_HAVE_SOCK_CLOEXEC_FOUND have_sock_cloexec)
chunkwarden_linux_only(CHUNKWARDEN_HAVE_SOCK_CLOEXEC)
check_cxx_symbol_exists(MSG_NOSIGNAL "sys/types.h;sys/socket.h" have_msg_nosignal)
chunkwarden_as_01(CHUNKWARDEN_HAVE_MSG_NOSIGNAL have_msg_nosignal)
check_cxx_symbol_exists(SO_NOSIGPIPE "sys/types.h;sys/socket.h" have_so_nosigpipe)
chunkwarden_as_01(CHUNKWARDEN_HAVE_SO_NOSIGPIPE have_so_nosigpipe)
if(NOT have_msg_nosignal AND NOT have_so_nosigpipe)
  message(FATAL_ERROR "sys/socket.h has neither MSG_NOSIGNAL nor SO_NOSIGPIPE: a worker that "
    "has gone would end the run by SIGPIPE")
endif()

chunkwarden_as_01(CHUNKWARDEN_PORTABLE_01 CHUNKWARDEN_PORTABLE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/system_config.h.in
  ${PROJECT_BINARY_DIR}/generated/system_config.h @ONLY)
set(CHUNKWARDEN_CONFIG_DIR ${PROJECT_BINARY_DIR}/generated)

# The linker flags of the hardening that the system's linker takes (the
# ELF linkers: -z relro, -z now; macOS's takes neither, and its programs
# are position-independent anyway).
set(CMAKE_REQUIRED_LINK_OPTIONS "LINKER:-z,relro,-z,now")
check_cxx_source_compiles("int main() { return 0; }" CHUNKWARDEN_LINKER_Z_NOW)
set(CMAKE_REQUIRED_FLAGS "-fPIE")
set(CMAKE_REQUIRED_LINK_OPTIONS "-pie")
check_cxx_source_compiles("int main() { return 0; }" CHUNKWARDEN_LINKER_PIE)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)

set(summary "")
foreach(name RENAMEAT2_EXCHANGE RENAMEX_NP_SWAP FOPENCOOKIE FUNOPEN STAT_TIM STAT_TIMESPEC O_TMPFILE
    MKOSTEMP LINUX_XATTR STDIO_EXT_BUFFER STDIO_WRITE_PTR __FPURGE FPURGE SOCK_CLOEXEC MSG_NOSIGNAL
    SO_NOSIGPIPE)
  if(CHUNKWARDEN_HAVE_${name})
    string(APPEND summary " ${name}")
  endif()
endforeach()
if(CHUNKWARDEN_PORTABLE)
  message(STATUS "CHUNKWARDEN_PORTABLE: the Linux-only calls are taken for absent")
endif()
message(STATUS "System calls beyond POSIX in use:${summary}")

#!/bin/sh
# Installs what the build needs when it is missing (Debian/Ubuntu, apt).
set -eu
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v ninja >/dev/null 2>&1 || need="$need ninja-build"
command -v g++ >/dev/null 2>&1 || need="$need g++"
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
# The linker every preset uses when it is there (a faster build, not a need).
command -v ld.lld >/dev/null 2>&1 || need="$need lld"
[ -n "${ZK_WITH_TEST_TOOLS:-}" ] && ! command -v sg_inq >/dev/null 2>&1 && need="$need sg3-utils"
# Only the benchmarks (the bench preset) use these; tests never do.
if [ -n "${ZK_WITH_BENCH:-}" ]; then
  [ -f /usr/include/benchmark/benchmark.h ] || need="$need libbenchmark-dev"
  [ -f /usr/include/isa-l/raid.h ] || need="$need libisal-dev"
fi
[ -n "${ZK_WITH_TEST_TOOLS:-}" ] && ! command -v hdparm >/dev/null 2>&1 && [ ! -x /usr/sbin/hdparm ] &&
  [ ! -x /sbin/hdparm ] && need="$need hdparm"
# The ci preset (the tests, under the sanitizers) and the fuzz preset compile
# with clang and link its sanitizer runtimes (and libFuzzer).
if [ -n "${ZK_WITH_TEST_TOOLS:-}${ZK_WITH_FUZZ:-}" ]; then
  command -v clang++ >/dev/null 2>&1 || need="$need clang"
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need="$need libclang-rt-14-dev"
fi
if [ -n "$need" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $need
fi

# Sourced by the build scripts after they set ROOT: one way to configure a build folder.
# The unity sources include each file by its absolute path, so the compiler cache serves build folders of one
# checkout (and later builds at the same path), not a checkout at another path.
export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1

# -O1 without full debug info: the record templates make -O2 -g builds several times slower.
# The linker compresses the debug sections: each test executable carries the libraries' line tables, and
# uncompressed the Debug folder alone took 9 GB of a shared disk (compressed, a third).
readonly DEBUG_BUILD=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
  -DCMAKE_EXE_LINKER_FLAGS_DEBUG=-Wl,--compress-debug-sections=zlib)

# configure_build DIR [CMAKE_ARGS...]: Ninja, the compiler cache and warnings as errors.
configure_build() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DPELMAR_WERROR=ON "$@"
}

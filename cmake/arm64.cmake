# arm64.cmake - builds for arm64 (aarch64) with Debian's aarch64-linux-gnu cross compiler.
set(triplet aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(qemu qemu-aarch64-static)
set(deb_arch arm64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)

# cross.cmake - the common part of the cross toolchains: Debian's cross compiler
# for ${triplet}, its libraries, the machine's libblkid, libseccomp and
# nlohmann-json unpacked by scripts/deps.sh, and qemu-user to run what it builds.
# The including toolchain file sets triplet, CMAKE_SYSTEM_PROCESSOR, qemu and deb_arch.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu})
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
set(CMAKE_FIND_ROOT_PATH /usr/${triplet} ${CMAKE_CURRENT_LIST_DIR}/../build/sysroot/${deb_arch})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

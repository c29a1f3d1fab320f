# Cross build for the shipped target: 32-bit ARMv7 Linux, hard-float.
#
# Compiler and C/C++ runtime: Debian's g++-arm-linux-gnueabihf
# (/usr/arm-linux-gnueabihf). Every other library: Debian's armhf packages
# unpacked into build/armhf-sysroot by scripts/armhf-sysroot. Executables run
# on the build machine under qemu-arm-static with that directory as the guest's
# root, which is what ctest and gtest_discover_tests use.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The shipped devices: ARMv7-A with VFPv3-D16, the Debian armhf baseline.
# -Wno-psabi: the notes that GCC 7.1 changed how some aggregates are passed
# concern only code built by GCC older than 7.
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -Wno-psabi")

if(NOT ZEMBRIK_ARMHF_SYSROOT)
  set(ZEMBRIK_ARMHF_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/armhf-sysroot")
endif()
get_filename_component(ZEMBRIK_ARMHF_SYSROOT "${ZEMBRIK_ARMHF_SYSROOT}" ABSOLUTE)
if(NOT EXISTS "${ZEMBRIK_ARMHF_SYSROOT}/.packages")
  message(FATAL_ERROR "no armhf libraries in ${ZEMBRIK_ARMHF_SYSROOT}: run scripts/install-deps --armhf")
endif()
# try_compile projects see this value too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEMBRIK_ARMHF_SYSROOT)

set(CMAKE_FIND_ROOT_PATH "${ZEMBRIK_ARMHF_SYSROOT}" /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The libraries' own dependencies (libarchive's libxml2, ...) are found by the
# linker here; the executable keeps no path to this directory.
set(_armhf_libdirs
  "-Wl,-rpath-link,${ZEMBRIK_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf"
  "-Wl,-rpath-link,${ZEMBRIK_ARMHF_SYSROOT}/lib/arm-linux-gnueabihf")
string(JOIN " " _armhf_libdirs ${_armhf_libdirs})
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_armhf_libdirs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_armhf_libdirs}")

set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR}
  "${ZEMBRIK_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${ZEMBRIK_ARMHF_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZEMBRIK_ARMHF_SYSROOT}")

find_program(ZEMBRIK_QEMU_ARM qemu-arm-static)
if(ZEMBRIK_QEMU_ARM)
  # Death tests fork instead of re-executing the binary: an emulated process
# cannot execute an ARM binary itself (qemu-user without a binfmt handler).
set(CMAKE_CROSSCOMPILING_EMULATOR "${ZEMBRIK_QEMU_ARM};-L;${ZEMBRIK_ARMHF_SYSROOT};-E;GTEST_DEATH_TEST_STYLE=fast")
endif()

# Per-architecture headers (OpenSSL's configuration) sit in the multiarch
# directory, which the cross compiler only knows under its own root.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${ZEMBRIK_ARMHF_SYSROOT}/usr/include/arm-linux-gnueabihf")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${ZEMBRIK_ARMHF_SYSROOT}/usr/include/arm-linux-gnueabihf")

# Cross build for 64-bit ARM (Debian's arm64) from an amd64 machine:
# aarch64-linux-gnu-g++ from crossbuild-essential-arm64, the arm64 headers and
# libraries from a root of their own (KROVA_ARM64_ROOT, made by
# scripts/cross-arm64), Qt's code generators (moc, rcc, qmlcachegen, ...) and
# wayland-scanner from this machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

if(NOT KROVA_ARM64_ROOT)
    set(KROVA_ARM64_ROOT "$ENV{KROVA_ARM64_ROOT}")
endif()
if(NOT IS_DIRECTORY "${KROVA_ARM64_ROOT}/usr/include")
    message(FATAL_ERROR "KROVA_ARM64_ROOT (${KROVA_ARM64_ROOT}) is not an arm64 root; "
        "scripts/cross-arm64 makes one")
endif()
# try_compile projects get the root too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KROVA_ARM64_ROOT)

set(CMAKE_SYSROOT "${KROVA_ARM64_ROOT}")
set(CMAKE_FIND_ROOT_PATH "${KROVA_ARM64_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The amd64 Qt of this machine runs the code generators; it must be the same
# Qt version as the root's.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# pkg-config (mpv, libsystemd, wayland, X11) reads the root's .pc files and
# prefixes their paths with the root.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${KROVA_ARM64_ROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${KROVA_ARM64_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${KROVA_ARM64_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# ctest runs the arm64 tests through qemu-user with the root's libraries.
# Qt under qemu does not find its plugins and QML modules in the root by
# itself, so they are named.
set(CMAKE_CROSSCOMPILING_EMULATOR env
    "QT_PLUGIN_PATH=${KROVA_ARM64_ROOT}/usr/lib/aarch64-linux-gnu/qt6/plugins"
    "QML_IMPORT_PATH=${KROVA_ARM64_ROOT}/usr/lib/aarch64-linux-gnu/qt6/qml"
    qemu-aarch64-static -L "${KROVA_ARM64_ROOT}")

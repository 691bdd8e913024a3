# Packaging: a Debian package of what `cmake --install` puts in place, made
# from the build folder with `cpack -G DEB`. The macOS bundle is set up with
# the host program (host/CMakeLists.txt).

# The host finds the App library through its run path, $ORIGIN/../<libdir>.
# That holds only while the library folder is relative to the prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR must be relative to the prefix; "
        "krova_player finds its library through $ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()

# The systemd user unit. ExecStart names the installed player, so the prefix
# is filled in when installing: /usr for the package, whatever --prefix says
# otherwise.
set(KROVA_UNIT_SOURCE "${PROJECT_SOURCE_DIR}/packaging/krova-player.service")
set(KROVA_UNIT_STAGED "${PROJECT_BINARY_DIR}/packaging/krova-player.service")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KROVA_UNIT_SOURCE}")
install(CODE "
    file(READ [[${KROVA_UNIT_SOURCE}]] unit)
    string(REPLACE [[ExecStart=/usr/bin/krova_player]]
        \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/krova_player\" unit \"\${unit}\")
    file(WRITE [[${KROVA_UNIT_STAGED}]] \"\${unit}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        FILES [[${KROVA_UNIT_STAGED}]])
")

set(KROVA_PACKAGE_MAINTAINER "Krova Player developers <krova-player@example.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME krova-player)
set(CPACK_PACKAGE_VENDOR "Krova")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Unattended digital-signage player")
set(CPACK_PACKAGE_DESCRIPTION
    "Fills the screen and plays what a remote screen service tells it to: images, "
    "videos, server-rendered images and web pages, in an endless loop. It pairs "
    "once through a code typed on its pairing screen, reports proof of play and "
    "heartbeats, and caches videos on disk.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KROVA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build (scripts/cross-arm64) names the package's architecture itself,
# and dpkg-shlibdeps cannot look into the foreign root: the script works the
# library dependencies out from the root's packages and hands them to cpack
# as KROVA_SHLIB_DEPENDS (cpack -D), which the project file below adds.
if(CMAKE_CROSSCOMPILING)
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    else()
        message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
endif()
# Loaded at run time by the QML engine, by Mesa or by Qt (its wayland
# platform), so dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtquick-window, qml6-module-qtquick-layouts, \
qml6-module-qtquick-controls, qml6-module-qtquick-templates, \
qml6-module-qtqml-workerscript, qml6-module-qtwebengine, libgl1-mesa-dri, qt6-wayland")

# Read by cpack itself, after the generated configuration.
set(KROVA_PACKAGE_CHECK "${PROJECT_BINARY_DIR}/packaging/package_config.cmake")
set(CPACK_PROJECT_CONFIG_FILE "${KROVA_PACKAGE_CHECK}")
file(CONFIGURE OUTPUT "${KROVA_PACKAGE_CHECK}" @ONLY CONTENT [[
# A development build trusts the local service's CA (KROVA_EXTRA_CA_FILE),
# whose private key lies in the build folder. Such a player must never be
# shipped, so packaging it fails.
if(NOT "@KROVA_EXTRA_CA_FILE@" STREQUAL "")
    message(FATAL_ERROR "this build trusts the extra CA certificates of KROVA_EXTRA_CA_FILE "
        "(@KROVA_EXTRA_CA_FILE@); package a build configured without it")
endif()
set(krova_cross_build "@CMAKE_CROSSCOMPILING@")
if(krova_cross_build)
    if(NOT KROVA_SHLIB_DEPENDS)
        message(FATAL_ERROR "a cross build is packaged by its script, which passes "
            "the library dependencies as KROVA_SHLIB_DEPENDS")
    endif()
    string(PREPEND CPACK_DEBIAN_PACKAGE_DEPENDS "${KROVA_SHLIB_DEPENDS}, ")
endif()
]])

include(CPack)

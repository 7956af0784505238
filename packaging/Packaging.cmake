# Installed layout, desktop integration (entries, icons, AppStream data) and the Debian package.
#
#   cmake --install build --prefix /usr/local     the programs with everything the desktop needs
#   cpack --config build/CPackConfig.cmake        tovra_<version>_<arch>.deb (scripts/package)
#
# The version is the project's (project(... VERSION) in the top-level CMakeLists.txt); the date
# below is the day that version was released and goes with it into the AppStream and Debian
# release entries.
set(TOVRA_RELEASE_DATE 2026-12-16)
set(TOVRA_HOMEPAGE "https://tovra.dev" CACHE STRING "Project home page named by the package and AppStream data")
set(TOVRA_SCREENSHOTS_URL "${TOVRA_HOMEPAGE}/screenshots" CACHE STRING
    "Where docs/screenshots/*.png are published; AppStream screenshots point there")
set(TOVRA_MAINTAINER "Tovra developers <maintainers@tovra.dev>" CACHE STRING "Package maintainer (Name <address>)")

# Folders made by the install are 0755 whatever the packager's umask (the package's too).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The programs find their shipped themes and icons from their own folder (<bin>/../share/…),
# so bin and share stay siblings under the prefix whatever GNUInstallDirs would say.
install(TARGETS TovraContainers TovraMachines tovra RUNTIME DESTINATION bin)
# tovra's `vm create`, the one command that downloads, runs as a program of its own so that tovra
# itself starts without the network library; tovra looks for it at <bin>/../libexec/tovra.
install(TARGETS tovra-vm-create RUNTIME DESTINATION libexec/tovra)
install(DIRECTORY Resources/Themes DESTINATION share/tovra)

set(TOVRA_ICON_SIZES 48 64 128 256 512)
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
set(hicolor ${CMAKE_BINARY_DIR}/share/icons/hicolor)

add_executable(tovra-icon-scale ${CMAKE_CURRENT_LIST_DIR}/IconScale.cpp)
target_link_libraries(tovra-icon-scale PRIVATE Qt6::Gui)
set_target_properties(tovra-icon-scale PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${packaging_out} AUTOMOC OFF)

set(icon_outputs)
foreach(app IN ITEMS Containers Machines)
  set(id dev.tovra.${app})
  set(program Tovra${app})
  set(master ${packaging_out}/${id}-1024.png)
  set(scaled)
  foreach(size IN LISTS TOVRA_ICON_SIZES)
    list(APPEND scaled ${hicolor}/${size}x${size}/apps/${id}.png)
    install(FILES ${hicolor}/${size}x${size}/apps/${id}.png DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
  # Drawn by the program itself, so the installed icon is always the one its code paints.
  add_custom_command(
    OUTPUT ${master} ${scaled}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${master}
    COMMAND ${program} --render-icon ${master}
    COMMAND tovra-icon-scale ${master} ${hicolor} ${id} ${TOVRA_ICON_SIZES}
    DEPENDS ${program} tovra-icon-scale
    COMMENT "Rendering the ${program} icon"
    VERBATIM)
  list(APPEND icon_outputs ${master} ${scaled})

  configure_file(${CMAKE_CURRENT_LIST_DIR}/${id}.desktop.in ${packaging_out}/${id}.desktop @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${id}.metainfo.xml.in ${packaging_out}/${id}.metainfo.xml @ONLY)
  install(FILES ${packaging_out}/${id}.desktop DESTINATION share/applications)
  install(FILES ${packaging_out}/${id}.metainfo.xml DESTINATION share/metainfo)
endforeach()
add_custom_target(tovra_icons ALL DEPENDS ${icon_outputs})

# Debian's doc files: the copyright notice, and the release history as a Debian changelog
# compressed without a timestamp so that the same sources give the same package.
execute_process(COMMAND date -u -R -d "${TOVRA_RELEASE_DATE} 12:00"
                OUTPUT_VARIABLE TOVRA_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${packaging_out}/changelog @ONLY)
add_custom_command(
  OUTPUT ${packaging_out}/changelog.gz
  COMMAND gzip -n -9 -f -k ${packaging_out}/changelog
  DEPENDS ${packaging_out}/changelog
  VERBATIM)
add_custom_target(tovra_changelog ALL DEPENDS ${packaging_out}/changelog.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${packaging_out}/changelog.gz DESTINATION share/doc/tovra)

set(man_pages)
foreach(program IN ITEMS TovraContainers TovraMachines)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${program}.1.in ${packaging_out}/${program}.1 @ONLY)
  add_custom_command(
    OUTPUT ${packaging_out}/${program}.1.gz
    COMMAND gzip -n -9 -f -k ${packaging_out}/${program}.1
    DEPENDS ${packaging_out}/${program}.1
    VERBATIM)
  list(APPEND man_pages ${packaging_out}/${program}.1.gz)
endforeach()
add_custom_target(tovra_man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION share/man/man1)

# tovra's page and bash completion are printed by tovra itself from its command table, so they
# follow every change of its commands and options.
add_custom_command(
  OUTPUT ${packaging_out}/tovra.1.gz ${packaging_out}/tovra.bash
  COMMAND tovra --help-man > ${packaging_out}/tovra.1
  COMMAND gzip -n -9 -f -k ${packaging_out}/tovra.1
  COMMAND tovra --completion-bash > ${packaging_out}/tovra.bash
  DEPENDS tovra)
add_custom_target(tovra_cli_pages ALL DEPENDS ${packaging_out}/tovra.1.gz ${packaging_out}/tovra.bash)
install(FILES ${packaging_out}/tovra.1.gz DESTINATION share/man/man1)
install(FILES ${packaging_out}/tovra.bash DESTINATION share/bash-completion/completions RENAME tovra)

# The Debian package: tovra_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tovra developers")
set(CPACK_PACKAGE_CONTACT "${TOVRA_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop dashboard for containers and QEMU virtual machines")
set(CPACK_PACKAGE_DESCRIPTION "Two small native desktop programs for developers.

Tovra Containers shows the containers of the local Docker-compatible engine
(Docker Engine, Podman, Docker Desktop) grouped by compose project with live
CPU and memory, and the images with their usage; it offers the everyday
actions, pulls and prunes.

Tovra Machines makes and runs Linux server virtual machines from the
distributions' cloud images on QEMU, with an SSH or serial console in kitty.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TOVRA_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Libraries come from the binaries (dpkg-shlibdeps); the tools below are programs the machines
# program starts, which no linker sees, and libcrypto, which image digests open when first needed.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
find_program(DPKG_PROGRAM dpkg)
if(DPKG_PROGRAM)
  execute_process(COMMAND ${DPKG_PROGRAM} --print-architecture
                  OUTPUT_VARIABLE tovra_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(tovra_deb_arch STREQUAL "arm64")
  set(tovra_vm_packages "qemu-system-arm, qemu-efi-aarch64")
elseif(tovra_deb_arch STREQUAL "amd64")
  set(tovra_vm_packages "qemu-system-x86, ovmf")
else()
  set(tovra_vm_packages "qemu-system")
endif()
# tar is essential; the version (xz support in -J) is what keeps that dependency meaningful.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${tovra_vm_packages}, qemu-utils, xorriso, openssh-client, tar (>= 1.22), xz-utils, libssl3 | libssl3t64")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "kitty")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "podman | docker.io")
include(CPack)

# Install rules: the driver library and its headers, the programs and kalmo's module, their
# manual pages and completions, kalmod's systemd unit, a CMake package (find_package(KalmoTesk)
# -> KalmoTesk::driver) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(KALMOTESK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KalmoTesk)

install(TARGETS kalmotesk_driver EXPORT KalmoTeskTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS kalmotesk kalmotesk-sim kalmo kalmod RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# kalmo finds its module from its own place (kalmo/CMakeLists.txt), so the two go together.
install(TARGETS kalmo-kalmod LIBRARY DESTINATION ${KALMOTESK_MODULE_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/kalmotesk.1 ${PROJECT_SOURCE_DIR}/man/kalmotesk-sim.1
    ${PROJECT_SOURCE_DIR}/man/kalmo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/kalmod.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/completion/kalmo.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kalmo)
install(FILES ${PROJECT_SOURCE_DIR}/completion/kalmod.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kalmod)

# kalmod's systemd unit; relative: under the prefix (/usr/lib/systemd/system, and
# /usr/local/lib/systemd/system, where systemd also looks).
set(KALMOTESK_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where kalmod@.service is installed (relative: under the prefix)")
install(CODE "set(KALMOD_UNIT_SOURCE \"${PROJECT_SOURCE_DIR}/systemd/kalmod@.service.in\")
set(KALMOD_UNIT_BUILT \"${PROJECT_BINARY_DIR}/systemd/kalmod@.service\")
set(KALMOD_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(KALMOD_UNIT_DIR \"${KALMOTESK_SYSTEMD_UNIT_DIR}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/kalmod_unit.cmake)

install(EXPORT KalmoTeskTargets NAMESPACE KalmoTesk:: DESTINATION ${KALMOTESK_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KalmoTeskConfig.cmake.in
    ${PROJECT_BINARY_DIR}/KalmoTeskConfig.cmake
    INSTALL_DESTINATION ${KALMOTESK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KalmoTeskConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KalmoTeskConfig.cmake
    ${PROJECT_BINARY_DIR}/KalmoTeskConfigVersion.cmake
    DESTINATION ${KALMOTESK_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, so the installed tree can be moved
# (or installed with --prefix) and still be right.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(KALMOTESK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(KALMOTESK_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
    set(KALMOTESK_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
    file(RELATIVE_PATH pc_up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
    string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
    set(KALMOTESK_PC_PREFIX "\${pcfiledir}/${pc_up}")
    set(KALMOTESK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(KALMOTESK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kalmotesk.pc.in ${PROJECT_BINARY_DIR}/kalmotesk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kalmotesk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

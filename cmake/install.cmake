# Install rules: the driver library and its headers, the programs, their manual pages, a CMake
# package (find_package(KalmoTesk) -> KalmoTesk::driver) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(KALMOTESK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KalmoTesk)

install(TARGETS kalmotesk_driver EXPORT KalmoTeskTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS kalmotesk kalmotesk-sim kalmo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/kalmotesk.1 ${PROJECT_SOURCE_DIR}/man/kalmotesk-sim.1
    ${PROJECT_SOURCE_DIR}/man/kalmo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/completion/kalmo.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kalmo)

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

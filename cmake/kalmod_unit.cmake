# Run by cmake --install: writes kalmod@.service naming kalmod where it is being installed (the
# prefix may be given only now, with --prefix), then installs it as install(FILES) would.
# Set before: KALMOD_UNIT_SOURCE, KALMOD_UNIT_BUILT, KALMOD_BINDIR, KALMOD_UNIT_DIR.
foreach(dir KALMOD_BINDIR KALMOD_UNIT_DIR)
    if(NOT IS_ABSOLUTE "${${dir}}")
        set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
    endif()
endforeach()
set(KALMOD_BINARY "${KALMOD_BINDIR}/kalmod")
configure_file("${KALMOD_UNIT_SOURCE}" "${KALMOD_UNIT_BUILT}" @ONLY)
file(INSTALL DESTINATION "${KALMOD_UNIT_DIR}" TYPE FILE FILES "${KALMOD_UNIT_BUILT}")

# What `cmake --install` puts where, and the Debian packages `cpack -G DEB`
# makes of it:
#   kavrel-cli       bin/kavrel-cli, its bash, zsh and fish completions, and a
#                    manual page per command (kavrel-cli(1), kavrel-cli-zub-ls(1), ...)
#   kavrel-emulator  bin/kavrel-emulator and kavrel-emulator(1)
# The completion scripts come from the built program's `completion <shell>`
# command and the manual pages from the command trees (tools/man_pages.cpp),
# both at build time, so neither can drift from the program.
include(GNUInstallDirs)

set(kavrel_files ${CMAKE_BINARY_DIR}/install-files)
# HOME and working directory of the program while it writes its scripts.
set(kavrel_scratch ${kavrel_files}/scratch)

set(kavrel_completions "")
foreach(shell_and_file bash:kavrel-cli.bash zsh:_kavrel-cli fish:kavrel-cli.fish)
  string(REPLACE ":" ";" shell_and_file ${shell_and_file})
  list(GET shell_and_file 0 shell)
  list(GET shell_and_file 1 file)
  set(output ${kavrel_files}/completions/${file})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DWORK_DIR=${kavrel_scratch}
            -P ${PROJECT_SOURCE_DIR}/cmake/RunToFile.cmake -- $<TARGET_FILE:kavrel-cli> completion ${shell}
    DEPENDS kavrel-cli ${PROJECT_SOURCE_DIR}/cmake/RunToFile.cmake
    COMMENT "Writing the ${shell} completion script of kavrel-cli"
    VERBATIM)
  list(APPEND kavrel_completions ${output})
endforeach()

# The pages of a program go to a folder of their own, emptied first, so a
# command that is gone leaves no page behind.
set(kavrel_man_stamps "")
foreach(program cli emulator)
  set(stamp ${kavrel_files}/man-${program}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${kavrel_files}/man/${program}
    COMMAND kavrel-manpages ${program} ${kavrel_files}/man/${program} ${PROJECT_VERSION}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS kavrel-manpages
    COMMENT "Writing the manual pages of kavrel-${program}"
    VERBATIM)
  list(APPEND kavrel_man_stamps ${stamp})
endforeach()
add_custom_target(install-files ALL DEPENDS ${kavrel_completions} ${kavrel_man_stamps})

install(TARGETS kavrel-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
install(FILES ${kavrel_files}/completions/kavrel-cli.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kavrel-cli COMPONENT cli)
install(FILES ${kavrel_files}/completions/_kavrel-cli
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT cli)
install(FILES ${kavrel_files}/completions/kavrel-cli.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT cli)
install(DIRECTORY ${kavrel_files}/man/cli/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT cli FILES_MATCHING PATTERN "*.1")
install(TARGETS kavrel-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT emulator)
install(DIRECTORY ${kavrel_files}/man/emulator/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT emulator FILES_MATCHING PATTERN "*.1")

# Two packages, kavrel-cli_<version>_<arch>.deb and
# kavrel-emulator_<version>_<arch>.deb; their dependencies are read from the
# binaries (dpkg-shlibdeps).
set(CPACK_PACKAGE_NAME kavrel-cli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kavrel-cli developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL cli emulator)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_CLI_PACKAGE_NAME kavrel-cli)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME kavrel-emulator)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION devel)
# A description is its summary line, then the longer text.
set(CPACK_COMPONENT_CLI_DESCRIPTION "command-line client of the kavra file-system service and its zub object storage
kavrel-cli keeps an access key in a YAML file, creates data-flow tasks that copy
data between a file system and a bucket, polls their status, and lists bucket keys.")
set(CPACK_COMPONENT_EMULATOR_DESCRIPTION "local emulator of the kavra cloud API and the zub object storage
kavrel-emulator stands in for both services of kavrel-cli on 127.0.0.1, for
tests and trying things out.")
include(CPack)

# Installation and the Debian package: the three programs in bin/, the console's desktop entry
# and icon, a man page per program, paydesk-cli's shell completion, the copyright and the
# changelog.
include(GNUInstallDirs)

set(paydesk_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(paydesk_man ${PROJECT_BINARY_DIR}/man)
find_program(PAYDESK_HELP2MAN help2man)
find_program(PAYDESK_GZIP gzip REQUIRED)

# A man page compressed as Debian's policy asks, into the build tree's man/ folder.
function(paydesk_compressed_page page source)
  add_custom_command(
    OUTPUT ${paydesk_man}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${paydesk_man}
    COMMAND ${PAYDESK_GZIP} -9nc ${source} > ${paydesk_man}/${page}.gz
    DEPENDS ${source}
    VERBATIM)
endfunction()

# The command-line programs' pages come from their own --help, so they cannot fall behind, with
# the prose of packaging/man/<program>.h2m around it. Further include files (made at build time)
# may follow the summary.
function(paydesk_program_page target summary)
  if(NOT PAYDESK_HELP2MAN)
    message(WARNING "help2man not found: no man page for ${target}")
    return()
  endif()
  set(includes)
  foreach(extra ${ARGN})
    list(APPEND includes --include=${extra})
  endforeach()
  add_custom_command(
    OUTPUT ${paydesk_man}/${target}.1
    COMMAND ${CMAKE_COMMAND} -E make_directory ${paydesk_man}
    COMMAND ${PAYDESK_HELP2MAN} --no-info --no-discard-stderr
            --version-string=${PROJECT_VERSION} --name=${summary}
            --include=${paydesk_packaging}/man/${target}.h2m ${includes}
            --output=${paydesk_man}/${target}.1 $<TARGET_FILE:${target}>
    DEPENDS ${target} ${paydesk_packaging}/man/${target}.h2m ${ARGN}
    VERBATIM)
  paydesk_compressed_page(${target}.1 ${paydesk_man}/${target}.1)
  add_custom_target(${target}_man_page ALL DEPENDS ${paydesk_man}/${target}.1.gz)
  install(FILES ${paydesk_man}/${target}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

install(TARGETS paydesk-simulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
paydesk_program_page(paydesk-simulator "local HTTPS stand-in for the WeChat Pay merchant gateway")
if(TARGET paydesk-cli)
  install(TARGETS paydesk-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Every command's own options, from its own --help.
  add_custom_command(
    OUTPUT ${paydesk_man}/paydesk-cli-commands.h2m
    COMMAND ${CMAKE_COMMAND} -E make_directory ${paydesk_man}
    COMMAND ${paydesk_packaging}/man/command-options.sh $<TARGET_FILE:paydesk-cli>
            ${paydesk_man}/paydesk-cli-commands.h2m
    DEPENDS paydesk-cli ${paydesk_packaging}/man/command-options.sh
    VERBATIM)
  paydesk_program_page(paydesk-cli "call the WeChat Pay merchant interface from a shell"
                       ${paydesk_man}/paydesk-cli-commands.h2m)
  # Shell completion, made by the program from its own command table.
  set(paydesk_completion ${PROJECT_BINARY_DIR}/completion)
  add_custom_command(
    OUTPUT ${paydesk_completion}/paydesk-cli ${paydesk_completion}/_paydesk-cli
           ${paydesk_completion}/paydesk-cli.fish
    COMMAND ${CMAKE_COMMAND} -E make_directory ${paydesk_completion}
    COMMAND $<TARGET_FILE:paydesk-cli> completion bash > ${paydesk_completion}/paydesk-cli
    COMMAND $<TARGET_FILE:paydesk-cli> completion zsh > ${paydesk_completion}/_paydesk-cli
    COMMAND $<TARGET_FILE:paydesk-cli> completion fish > ${paydesk_completion}/paydesk-cli.fish
    DEPENDS paydesk-cli
    VERBATIM)
  add_custom_target(paydesk-cli_completion ALL
    DEPENDS ${paydesk_completion}/paydesk-cli ${paydesk_completion}/_paydesk-cli
            ${paydesk_completion}/paydesk-cli.fish)
  install(FILES ${paydesk_completion}/paydesk-cli
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES ${paydesk_completion}/_paydesk-cli
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  install(FILES ${paydesk_completion}/paydesk-cli.fish
          DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
endif()
if(TARGET paydesk)
  install(TARGETS paydesk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The console reads no command line, so its page is written by hand.
  paydesk_compressed_page(paydesk.1 ${paydesk_packaging}/man/paydesk.1)
  add_custom_target(paydesk_man_page ALL DEPENDS ${paydesk_man}/paydesk.1.gz)
  install(FILES ${paydesk_man}/paydesk.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${paydesk_packaging}/paydesk.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${paydesk_packaging}/paydesk.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

paydesk_compressed_page(changelog ${paydesk_packaging}/doc/changelog)
add_custom_target(paydesk_changelog ALL DEPENDS ${paydesk_man}/changelog.gz)
install(FILES ${paydesk_man}/changelog.gz ${paydesk_packaging}/doc/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/paydesk)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME paydesk)
set(CPACK_PACKAGE_VENDOR "paydesk")
set(CPACK_PACKAGE_CONTACT "paydesk developers <paydesk@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "WeChat Pay merchant console, command-line tool and gateway simulator")
set(CPACK_PACKAGE_DESCRIPTION
    "paydesk calls the WeChat Pay merchant interface (v2, XML over HTTPS):\n\
a Qt console, the command-line tool paydesk-cli and the local gateway\n\
simulator paydesk-simulator.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The shared libraries the programs and modules link (OpenSSL, expat, Qt, ZXing, SQLite, zlib)
# become the package's dependencies, with the versions of the build machine. libcurl, libpq and
# libsecret are loaded at their first use, not linked, so they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88), libpq5 (>= 14), libsecret-1-0")
set(CPACK_STRIP_FILES ON)
# Stripped as Debian's own tools strip: without the compiler's comment and note sections.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/StripUnneeded.cmake)
include(CPack)

# Run by CPack on its staging folder before it packs: the programs lose the sections that
# Debian's strip removes too.
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note --strip-unneeded
                          "${program}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# Run by cpack after it has installed the files into its staging directory
# and before it packs them: every staged file and directory gets the date
# SOURCE_DATE_EPOCH, whatever the date of the file it came from, so that
# the package holds no date of the checkout or of the build.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  file(GLOB_RECURSE linend_staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
  execute_process(
    COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" ${linend_staged}
    COMMAND_ERROR_IS_FATAL ANY)
endif()

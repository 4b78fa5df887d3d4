# Writes tarnwick.1.gz and tarnwick-devicesim.1.gz into OUTPUT_DIR (VERSION and JNI_DIR go into the
# pages). The commands, options and exit status of tarnwick(1) come from the built program's own
# command-line model (its ManPage class: JAVA, CLASS_PATH), so the page cannot fall behind.

# Text that roff shows as it is: a backslash is roff's escape, "-" would be a hyphen that breaks
# copied options, and a leading "." or "'" would start a request.
function(roff_literal text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

execute_process(
  COMMAND ${JAVA} -cp ${CLASS_PATH} org.tarnwick.cli.ManPage
  OUTPUT_VARIABLE SECTIONS ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT SECTIONS MATCHES "^\\.SH COMMANDS")
  message(FATAL_ERROR "the man page's sections could not be written:\n${SECTIONS}${errors}")
endif()
roff_literal("${JNI_DIR}" JNI_DIR)

foreach(page tarnwick tarnwick-devicesim)
  configure_file(${SOURCE_DIR}/${page}.1.in ${OUTPUT_DIR}/${page}.1 @ONLY)
  # -n leaves the name and time out, so the same sources give the same package.
  execute_process(COMMAND gzip -9n -c ${OUTPUT_DIR}/${page}.1
                  OUTPUT_FILE ${OUTPUT_DIR}/${page}.1.gz RESULT_VARIABLE gzip_result)
  if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}.1")
  endif()
endforeach()

# Writes tarnwick.1.gz and tarnwick-devicesim.1.gz into OUTPUT_DIR (VERSION and JNI_DIR go into the
# pages). tarnwick(1) lists the commands
# by the usage text of the built program (JAVA, CLASS_PATH, LIBRARY_DIR), so it cannot fall behind.

# Text that roff shows as it is: a backslash is roff's escape, "-" would be a hyphen that breaks
# copied options, and a leading "." or "'" would start a request.
function(roff_literal text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

execute_process(
  COMMAND ${JAVA} -Djava.library.path=${LIBRARY_DIR} -cp ${CLASS_PATH} Tarnwick --help
  OUTPUT_VARIABLE help_out ERROR_VARIABLE help_err RESULT_VARIABLE ignored_exit_code)
# Before --help was a command of its own, the usage text came on standard error.
set(usage "${help_out}${help_err}")
if(NOT usage MATCHES "^usage: tarnwick")
  message(FATAL_ERROR "tarnwick --help printed no usage text:\n${usage}")
endif()
string(STRIP "${usage}" usage)
roff_literal("${usage}" USAGE)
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

# Writes OUT, a header defining ZAVI_SIM_VERSION as the commit of SOURCE
# ("-dirty" with changes; "unknown" outside a git checkout), and rewrites it
# only when that changes, so that a build recompiles only what reads it.
execute_process(COMMAND git -C ${SOURCE} describe --always --dirty --abbrev=12
                OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR version STREQUAL "")
  set(version "unknown")
endif()
set(text "// Written by sim/version.cmake at build time.\n#define ZAVI_SIM_VERSION \"${version}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()

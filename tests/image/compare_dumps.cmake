# Runs the target's lu-dump (through the emulator) and the host's own lu-dump
# with the same options and fails unless the factors are the same bytes.
# -DEMULATOR=... -DTARGET_DUMP=... -DNATIVE_DUMP=... -DARGS="-n;100;-p;4;-b;8" -DOUT=prefix
if(NOT EXISTS "${NATIVE_DUMP}")
  message(FATAL_ERROR "no host lu-dump at ${NATIVE_DUMP}: build the default preset first, "
                      "or point LU_NATIVE_DUMP at one")
endif()
execute_process(COMMAND ${EMULATOR} ${TARGET_DUMP} ${ARGS} OUTPUT_FILE ${OUT}.target RESULT_VARIABLE target_status)
execute_process(COMMAND ${NATIVE_DUMP} ${ARGS} OUTPUT_FILE ${OUT}.native RESULT_VARIABLE native_status)
if(NOT target_status EQUAL 0 OR NOT native_status EQUAL 0)
  message(FATAL_ERROR "lu-dump failed: target ${target_status}, host ${native_status}")
endif()
file(SIZE ${OUT}.target target_bytes)
file(SIZE ${OUT}.native native_bytes)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}.target ${OUT}.native RESULT_VARIABLE differ)
if(differ OR target_bytes EQUAL 0)
  message(FATAL_ERROR "factors differ: target ${target_bytes} bytes, host ${native_bytes} bytes")
endif()
message(STATUS "same ${target_bytes} bytes of factors on target and host")

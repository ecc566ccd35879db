# cmake -DGZIP=<gzip> -DIN=<page> -DOUT=<page.gz> -P gzip.cmake
# Best compression and no name or time stamp in the header (-n), so the same
# page always gives the same bytes.
execute_process(COMMAND ${GZIP} -9 -n -c ${IN}
  OUTPUT_FILE ${OUT}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "gzip failed on ${IN}: ${rc}")
endif()

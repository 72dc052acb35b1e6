# cmake -DOUTPUT=FILE -DWORK_DIR=DIR -P RunToFile.cmake -- PROGRAM ARGS...
# Runs PROGRAM with HOME set to WORK_DIR and WORK_DIR as working directory
# (so nothing of the user who builds is read or written) and writes its
# standard output to FILE: through a temporary file renamed into place, and
# only when PROGRAM ends with status 0, so FILE is never left half-written.
set(command "")
set(seen_separator FALSE)
foreach(i RANGE ${CMAKE_ARGC})
  if(seen_separator AND DEFINED CMAKE_ARGV${i})
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif("${CMAKE_ARGV${i}}" STREQUAL "--")
    set(seen_separator TRUE)
  endif()
endforeach()
if(NOT OUTPUT OR NOT WORK_DIR OR NOT command)
  message(FATAL_ERROR "usage: cmake -DOUTPUT=FILE -DWORK_DIR=DIR -P RunToFile.cmake -- PROGRAM ARGS...")
endif()
file(MAKE_DIRECTORY "${WORK_DIR}")
set(ENV{HOME} "${WORK_DIR}")
execute_process(COMMAND ${command}
  WORKING_DIRECTORY "${WORK_DIR}"
  OUTPUT_FILE "${OUTPUT}.tmp"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  list(JOIN command " " shown)
  message(FATAL_ERROR "${shown} failed: ${status}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

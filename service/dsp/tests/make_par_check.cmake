# Runs data/make_par.py in a scratch folder and compares every file it writes with the shipped
# one: the shipped .par files and filter tables are its output, byte for byte.
#   cmake -DPYTHON=python3 -DDATA=<data folder> -DWORK=<scratch folder> -P make_par_check.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${PYTHON}" "${DATA}/make_par.py" WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_par.py failed (${rc})")
endif()
set(differ)
foreach(name knc.par bf_knc.par flt_zero.bin flt_impulse.bin)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK}/${name}" "${DATA}/${name}"
                  RESULT_VARIABLE same)
  if(NOT same EQUAL 0)
    list(APPEND differ "${name}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
if(differ)
  message(FATAL_ERROR "make_par.py writes other contents than the shipped ${differ}")
endif()

# Lists the test suites of a test program (-D exe=<program> -D out=<file>
# -D dir=<its directory of tests>) and writes the ctest script that adds each
# suite as one test, <dir>/<suite>: the suite's tests run one after another
# in one process (see support/test_main.cpp). -D long=<tests> names the
# tests that take longest, longest first.
execute_process(COMMAND "${exe}" --gtest_list_tests
                OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${exe} could not list its tests (${status}):\n${errors}")
endif()
get_filename_component(run_in "${exe}" DIRECTORY)
string(REPLACE ";" "," listed "${listed}")
string(REPLACE "\n" ";" lines "${listed}")
set(script "")
set(suite "")
list(LENGTH long longest)
# Adds the suite read last, with a cost: ctest starts the costlier tests
# first when it has no times of an earlier run. A long suite costs more than
# any other, the longest most; the others cost their number of tests.
macro(add_suite)
  if(suite)
    list(FIND long "${dir}/${suite}" place)
    if(place GREATER_EQUAL 0)
      math(EXPR count "100000 * (${longest} - ${place})")
    endif()
    string(APPEND script "add_test([==[${dir}/${suite}]==] [==[${exe}]==] [==[--gtest_filter=${suite}.*]==])\n"
                         "set_tests_properties([==[${dir}/${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${run_in}]==] "
                         "TIMEOUT 900 COST ${count})\n")
  endif()
endmacro()
foreach(line IN LISTS lines)
  # A suite's line starts at the margin and ends its name with a dot; its
  # tests follow, indented.
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
    add_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(count 0)
  elseif(suite AND line MATCHES "^  [A-Za-z0-9_/]")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
add_suite()
file(WRITE "${out}" "${script}")

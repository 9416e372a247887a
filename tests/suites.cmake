# Lists the test suites of a test program (-D exe=<program> -D out=<file>)
# and writes the ctest script that adds each suite as one test: the suite's
# tests run one after another in one process (see support/test_main.cpp).
execute_process(COMMAND "${exe}" --gtest_list_tests
                OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${exe} could not list its tests (${status}):\n${errors}")
endif()
get_filename_component(dir "${exe}" DIRECTORY)
string(REPLACE ";" "," listed "${listed}")
string(REPLACE "\n" ";" lines "${listed}")
set(script "")
set(suite "")
# Adds the suite read last, with its number of tests as its cost: ctest
# starts the costlier tests first when it has no times of an earlier run.
macro(add_suite)
  if(suite)
    string(APPEND script "add_test([==[${suite}]==] [==[${exe}]==] [==[--gtest_filter=${suite}.*]==])\n"
                         "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${dir}]==] "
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

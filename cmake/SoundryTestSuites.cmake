# Run by ctest before the tests (a directory's TEST_INCLUDE_FILES): lists the cases of one
# GoogleTest binary that match a label's filter and registers one ctest test per test suite,
# named <label>:<suite>. One process per suite instead of one per case: a sanitizer build's
# start-up costs more than most cases.
#
# Expects: SUITES_EXE, SUITES_LABEL, SUITES_FILTER (may be empty), SUITES_WORKDIR, SUITES_TIMEOUT,
# SUITES_ENV (a ;-list of NAME=VALUE), SUITES_CACHE (the file the registrations are kept in),
# SUITES_INCLUDE (the registration that includes this script).

if(NOT EXISTS "${SUITES_EXE}")
  add_test("${SUITES_LABEL}:NOT_BUILT" "${SUITES_EXE}")
  return()
endif()

# The listing runs again only when the binary or the label's registration (its filter) changed
# since it was last made.
if(EXISTS "${SUITES_CACHE}" AND NOT "${SUITES_EXE}" IS_NEWER_THAN "${SUITES_CACHE}"
   AND NOT "${SUITES_INCLUDE}" IS_NEWER_THAN "${SUITES_CACHE}")
  include("${SUITES_CACHE}")
  return()
endif()

set(list_args --gtest_list_tests)
if(SUITES_FILTER)
  list(APPEND list_args "--gtest_filter=${SUITES_FILTER}")
endif()
execute_process(COMMAND "${SUITES_EXE}" ${list_args}
                WORKING_DIRECTORY "${SUITES_WORKDIR}"
                TIMEOUT 60
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE listing_errors
                RESULT_VARIABLE listing_result)
if(NOT listing_result EQUAL 0)
  string(REPLACE "\n" " " listing_errors "${listing_errors}")
  message(WARNING "${SUITES_EXE} could not list its tests (${listing_result}): ${listing_errors}")
  add_test("${SUITES_LABEL}:NOT_LISTED" "${SUITES_EXE}" --gtest_list_tests)
  return()
endif()

# The listing: a suite per unindented line ("Suite." or "Prefix/Suite.  # TypeParam = ..."),
# its cases indented below it ("  Case" or "  Case/0  # GetParam() = ..."). Cases and suites
# whose names begin with DISABLED_ are not run.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "  #.*$" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    set(suite_disabled OFF)
    if(suite MATCHES "(^|/)DISABLED_")
      set(suite_disabled ON)
    endif()
  elseif(line MATCHES "^  ([^ ]+)$" AND suite AND NOT suite_disabled)
    set(case "${CMAKE_MATCH_1}")
    if(NOT case MATCHES "^DISABLED_")
      string(MAKE_C_IDENTIFIER "${suite}" key)
      if(NOT DEFINED cases_${key})
        list(APPEND suites "${suite}")
        set(cases_${key} "")
      endif()
      string(APPEND cases_${key} ":${suite}.${case}")
    endif()
  endif()
endforeach()

set(script "")
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  string(SUBSTRING "${cases_${key}}" 1 -1 filter)
  set(name "${SUITES_LABEL}:${suite}")
  string(APPEND script "add_test([==[${name}]==] [==[${SUITES_EXE}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${SUITES_LABEL}]==] "
                       "TIMEOUT ${SUITES_TIMEOUT} WORKING_DIRECTORY [==[${SUITES_WORKDIR}]==] "
                       "ENVIRONMENT [==[${SUITES_ENV}]==])\n")
endforeach()
# ctest includes every registration in one scope: the case lists go, so that a suite of the same
# name in the next binary is not taken for one already listed (and left out).
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  unset(cases_${key})
endforeach()
file(WRITE "${SUITES_CACHE}" "${script}")
include("${SUITES_CACHE}")

# Run after a test program is built (cmake -P): asks the program for its
# cases and writes the CTest file that registers them, one test per suite
# (PER_CASE off: the suite's cases share one process, which saves the
# sanitizer's and GoogleTest's start-up on every case) or one per case. Each
# run writes GoogleTest's XML report, which names every case and its result,
# to XML_DIR.
#
# Inputs: EXE, OUT, LABEL, TIMEOUT, PER_CASE, ALONE (suites run one process
# per case even when PER_CASE is off), WORKDIR, XML_DIR.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${EXE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE listing
                RESULT_VARIABLE status
                TIMEOUT 600)
if(NOT status EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}):\n${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(units)
set(suite "")
foreach(line IN LISTS lines)
  # "Suite." or "Prefix/Suite.  # TypeParam = ...", then "  Case" or
  # "  Case/0  # GetParam() = ..." under it.
  string(REGEX REPLACE "  #.*$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^  (.+)$")
    set(name "${CMAKE_MATCH_1}")
    set(alone ${PER_CASE})
    if(suite IN_LIST ALONE)
      set(alone ON)
    endif()
    if(alone AND NOT suite MATCHES "(^|/)DISABLED_" AND NOT name MATCHES "^DISABLED_")
      list(APPEND units "${suite}.${name}")
    endif()
  else()
    string(REGEX REPLACE "\\.$" "" suite "${line}")
    if(NOT PER_CASE AND NOT suite IN_LIST ALONE AND NOT suite MATCHES "(^|/)DISABLED_")
      list(APPEND units "${suite}.*")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES units)

# A cluster test waits on daemons' intervals for up to minutes, at little CPU:
# CTest starts the tests of the higher cost first (in a new build directory,
# which has no measured costs yet, in the order they were declared, where the
# cluster tests come last), so that no such wait is left to run alone at the
# end while the cores idle.
set(cost "")
if(LABEL STREQUAL "cluster")
  set(cost " COST 1000")
endif()

set(text "")
foreach(filter IN LISTS units)
  string(REGEX REPLACE "\\.\\*$" "" name "${filter}")
  string(REGEX REPLACE "[^A-Za-z0-9_.-]" "_" xml "${name}")
  string(APPEND text
    "add_test([==[${name}]==] \"${EXE}\" [==[--gtest_filter=${filter}]==] \"--gtest_output=xml:${XML_DIR}/${xml}.xml\")\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS ${LABEL} TIMEOUT ${TIMEOUT} SKIP_RETURN_CODE 77"
    "${cost} WORKING_DIRECTORY \"${WORKDIR}\")\n")
endforeach()

# The unit cases once more, all in one process in the program's order, as a
# developer runs the program itself, and then all again in the same process:
# a case that passes only in a process of its own suite, because another
# suite's case left state behind, or only the first time a process runs it,
# because it left state behind for itself, fails here. The suites declared
# ALONE keep their own processes. It waits far more than it computes (a few
# CPU-seconds a minute): it starts first, beside the others.
if(NOT PER_CASE)
  get_filename_component(program "${EXE}" NAME)
  set(filter "")
  foreach(s IN LISTS ALONE)
    string(APPEND filter "${s}.*:")
  endforeach()
  if(NOT filter STREQUAL "")
    string(REGEX REPLACE ":$" "" filter "${filter}")
    set(filter " [==[--gtest_filter=-${filter}]==]")
  endif()
  string(APPEND text
    "add_test([==[${program}.WholeProgram]==] \"${EXE}\"${filter} --gtest_repeat=2 \"--gtest_output=xml:${XML_DIR}/WholeProgram.xml\")\n"
    "set_tests_properties([==[${program}.WholeProgram]==] PROPERTIES LABELS ${LABEL} TIMEOUT ${TIMEOUT} "
    "SKIP_RETURN_CODE 77 COST 1000 WORKING_DIRECTORY \"${WORKDIR}\")\n")
endif()

file(WRITE "${OUT}" "${text}")

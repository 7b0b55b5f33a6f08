# Read by ctest: the cases of tests/test_costs.txt start first, longest first, in a fresh tree
# too (ctest's own record of times exists only after a run). A case not in this tree is passed over.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/test_costs.txt" costs REGEX "^[0-9]")
foreach(line IN LISTS costs)
  if(line MATCHES "^([0-9.]+) (.+)$")
    set_tests_properties("${CMAKE_MATCH_2}" PROPERTIES COST ${CMAKE_MATCH_1})
  endif()
endforeach()

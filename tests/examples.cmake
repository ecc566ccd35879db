# The generator of the example files in examples/, and what the end-to-end
# tests need to compare the committed files with a fresh set.  Included from
# tests/CMakeLists.txt after the e2e_tests target.
add_executable(make_examples ${CMAKE_CURRENT_LIST_DIR}/support/make_examples.cpp)
target_link_libraries(make_examples PRIVATE test_support)

target_compile_definitions(e2e_tests PRIVATE
  MAKE_EXAMPLES_BIN="$<TARGET_FILE:make_examples>"
  EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
add_dependencies(e2e_tests make_examples)

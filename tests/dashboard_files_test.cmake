# The lookup fixture tree, embedded by the same generator as the dashboard's files.
file(GLOB_RECURSE ui_tree_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/ui_tree/*)
set(ui_tree_cpp ${CMAKE_CURRENT_BINARY_DIR}/ui_tree_fixture.cpp)
add_custom_command(OUTPUT ${ui_tree_cpp}
  COMMAND ${CMAKE_COMMAND} -DTREE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/ui_tree -DOUTPUT=${ui_tree_cpp}
          -DVARIABLE=tarvion::test::kUiTreeFixture -P ${CMAKE_SOURCE_DIR}/cmake/embed_tree.cmake
  DEPENDS ${ui_tree_files} ${CMAKE_SOURCE_DIR}/cmake/embed_tree.cmake
  VERBATIM)
target_sources(${test_name} PRIVATE ${ui_tree_cpp})

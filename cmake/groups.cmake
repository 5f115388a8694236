# Translation units of several files (tests/group_program.py): each file in a namespace of
# its own, the headers they share read and their templates instantiated once for all of
# them, which is most of a file's compile time. The test programs (tests/CMakeLists.txt),
# the benchmarks and the fuzz harnesses compile so.

# tarvion_group_source(<source> <comment> FILES file... [RENAME name...]): the rule that
# writes <source>, a translation unit that includes the files (group_program.py, RENAME
# its --rename).
function(tarvion_group_source source comment)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "FILES;RENAME")
  set(renames "")
  foreach(renamed ${arg_RENAME})
    list(APPEND renames --rename ${renamed})
  endforeach()
  add_custom_command(OUTPUT ${source}
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/group_program.py ${source} ${CMAKE_SOURCE_DIR} ${renames}
            ${arg_FILES}
    DEPENDS ${arg_FILES} ${CMAKE_SOURCE_DIR}/tests/group_program.py
    COMMENT "${comment}"
    VERBATIM)
endfunction()

# tarvion_program_group(<name> FILES file... RENAME name...): the code of several programs
# as one object library <name>, of one unit that holds their files. Each RENAME name (a
# program's `main`, libFuzzer's entry point) is <name>_<file's name> inside a file, so the
# programs' entries do not meet; every program is then a small source of its own that calls
# its file's entry, linked with <name>. The caller gives the library the files' include
# directories, libraries and options.
function(tarvion_program_group name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FILES;RENAME")
  set(source ${CMAKE_CURRENT_BINARY_DIR}/groups/${name}.cpp)
  tarvion_group_source(${source} "Program group ${name}" FILES ${arg_FILES} RENAME ${arg_RENAME})
  tarvion_unit_options(${source})
  add_library(${name} OBJECT ${source})
  # It includes the files by their path in the checkout.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  tarvion_warnings(${name})
endfunction()

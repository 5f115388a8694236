# Layer targets of the program (see CMakeLists.txt).

# Settings every layer shares: version and library definitions, the header-level libraries
# that the platform's own headers show (Boost, nlohmann-json, tl-expected, fmt: PUBLIC) and
# the warning set. Each layer links the other outside libraries it uses itself
# (CMakeLists.txt).
function(tarvion_layer_settings target)
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated)
  target_compile_definitions(${target} PUBLIC
    TARVION_VERSION="${PROJECT_VERSION}"
    BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(${target} PUBLIC
    Threads::Threads Boost::headers nlohmann_json::nlohmann_json tl::expected fmt::fmt)
  tarvion_warnings(${target})
endfunction()

# A library's sources compile in groups of at most TARVION_UNITY_SIZE, each group one translation
# unit that includes its files ("src/<folder>/<file>.cpp", from the checkout's root, so the
# unit's text and the files' names in reports are the same in every checkout): the
# headers and templates the files share are read and instantiated once a group instead of
# once a file. The files of one folder keep their file-local names apart (no two define
# the same name in an anonymous namespace). 1 compiles every file alone.
set(TARVION_UNITY_SIZE 16 CACHE STRING "Library sources compiled as one translation unit at most (1: each alone)")
# Files compiled alone: those whose namespace-scope names (the curve constants of
# hash-to-curve) would meet another file's. (The web files' alias of Beast's HTTP
# namespace is `bhttp` in every file: an alias `http` there would hide tarvion::http from
# the files after it in a unit.)
set(TARVION_UNITY_ALONE src/crypto/hash_to_curve.cpp)

# tarvion_chunks(<prefix> <size> <item>...): the items in runs of <size>, in the caller's
# <prefix>_1 .. <prefix>_<n>, and n in <prefix>_count (0 for no items).
function(tarvion_chunks prefix size)
  set(items ${ARGN})
  list(LENGTH items count)
  set(index 0)
  set(number 0)
  while(index LESS count)
    math(EXPR number "${number} + 1")
    list(SUBLIST items ${index} ${size} chunk)
    set(${prefix}_${number} ${chunk} PARENT_SCOPE)
    math(EXPR index "${index} + ${size}")
  endwhile()
  set(${prefix}_count ${number} PARENT_SCOPE)
endfunction()

# g++ takes a type of a file's anonymous namespace used in another type of that file for
# one crossing files, when the files are included into one unit rather than compiled alone.
function(tarvion_unit_options source)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
endfunction()

function(tarvion_unity_sources target out_sources)
  set(files "")
  set(alone "")
  foreach(file ${ARGN})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
    if(rel IN_LIST TARVION_UNITY_ALONE)
      list(APPEND alone ${file})
    else()
      list(APPEND files ${file})
    endif()
  endforeach()
  list(SORT files)
  list(LENGTH files count)
  if(TARVION_UNITY_SIZE LESS_EQUAL 1 OR count LESS 2)
    set(${out_sources} ${files} ${alone} PARENT_SCOPE)
    return()
  endif()
  set(units ${alone})
  # As many units as groups of TARVION_UNITY_SIZE take, of even sizes (21 files at 16: 11
  # and 10, not 16 and 5), so that no unit is much longer than its library's others.
  math(EXPR unit_count "(${count} + ${TARVION_UNITY_SIZE} - 1) / ${TARVION_UNITY_SIZE}")
  math(EXPR even_size "(${count} + ${unit_count} - 1) / ${unit_count}")
  tarvion_chunks(group ${even_size} ${files})
  foreach(number RANGE 1 ${group_count})
    set(members ${group_${number}})
    set(unit ${CMAKE_BINARY_DIR}/unity/${target}/${target}_${number}.cpp)
    set(text "// Written by cmake/layers.cmake: ${target}'s sources, compiled as one translation unit.\n")
    foreach(member ${members})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${member})
      string(APPEND text "#include \"${rel}\"\n")
    endforeach()
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
    set_source_files_properties(${unit} PROPERTIES INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR})
    # A member's own options (cmake/warnings.cmake) hold for its unit.
    foreach(member ${members})
      get_source_file_property(options ${member} COMPILE_OPTIONS)
      if(options)
        set_property(SOURCE ${unit} APPEND PROPERTY COMPILE_OPTIONS ${options})
      endif()
    endforeach()
    tarvion_unit_options(${unit})
    list(APPEND units ${unit})
  endforeach()
  set(${out_sources} ${units} PARENT_SCOPE)
endfunction()

# tarvion_layer(<target> <folder> [<folder below> ...]): a static library of
# src/<folder>/*.cpp whose include tree (build/layers/<folder>) links in src/<folder>
# and the folders below it, and nothing else of src/.
function(tarvion_layer target folder)
  set(tree ${CMAKE_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${tree})
  foreach(visible ${folder} ${ARGN})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${visible} ${tree}/${visible} SYMBOLIC)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  tarvion_unity_sources(${target} sources ${sources})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${tree})
  tarvion_layer_settings(${target})
endfunction()

# tarvion_app_module(<target> <folder> [VISIBLE <folder> ...] [EXCLUDE <file> ...]
#                    [SOURCES <file> ...] [LINK <target> ...]): a static library of one
# application folder (src/<folder>/*.cpp but the EXCLUDE files, or the SOURCES given),
# compiled against an include tree (build/layers/<target>) of its folder and the VISIBLE
# application folders, and linked PRIVATE to LINK: the targets of those folders and the
# layers its row of docs/architecture.md names, whose own trees bring their headers.
function(tarvion_app_module target folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "VISIBLE;EXCLUDE;SOURCES;LINK")
  set(tree ${CMAKE_BINARY_DIR}/layers/${target})
  file(MAKE_DIRECTORY ${tree})
  foreach(visible ${folder} ${arg_VISIBLE})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${visible} ${tree}/${visible} SYMBOLIC)
  endforeach()
  if(arg_SOURCES)
    list(TRANSFORM arg_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/${folder}/ OUTPUT_VARIABLE sources)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
    foreach(excluded ${arg_EXCLUDE})
      list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/src/${folder}/${excluded})
    endforeach()
  endif()
  tarvion_unity_sources(${target} sources ${sources})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${tree})
  tarvion_layer_settings(${target})
  target_link_libraries(${target} PRIVATE ${arg_LINK})
endfunction()

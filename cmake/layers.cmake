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
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${tree})
  tarvion_layer_settings(${target})
  target_link_libraries(${target} PRIVATE ${arg_LINK})
endfunction()

# Layer targets of the program (see CMakeLists.txt).

# Settings every layer shares: version and library definitions, the external libraries
# (PUBLIC: their headers show in ours) and the warning set.
function(tarvion_layer_settings target)
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated)
  target_compile_definitions(${target} PUBLIC
    TARVION_VERSION="${PROJECT_VERSION}"
    BOOST_ASIO_NO_DEPRECATED
    BOOST_URL_NO_LIB)
  target_link_libraries(${target} PUBLIC
    Threads::Threads Boost::headers
    OpenSSL::SSL OpenSSL::Crypto CURL::libcurl
    nlohmann_json::nlohmann_json tl::expected fmt::fmt
    PkgConfig::LIBARCHIVE PkgConfig::LDNS PkgConfig::SECP256K1 PkgConfig::SNAPPY PkgConfig::IDN2 ${CMAKE_DL_LIBS})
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

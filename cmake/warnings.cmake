# Warning set shared by every target of the project.
function(tarvion_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wconversion -Wimplicit-fallthrough
    -Wold-style-cast -Wnon-virtual-dtor -Wno-maybe-uninitialized -Wno-restrict -Wno-mismatched-new-delete
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-sign-conversion>)
endfunction()

# Source positions in error reports are shown relative to the checkout.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
# A compiler cache may hand the compiler paths relative to the build directory; map
# that form to the checkout too.
file(RELATIVE_PATH TARVION_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/+$" "" TARVION_SOURCE_FROM_BUILD "${TARVION_SOURCE_FROM_BUILD}")
if(TARVION_SOURCE_FROM_BUILD)
  add_compile_options(-fmacro-prefix-map=${TARVION_SOURCE_FROM_BUILD}/=)
endif()

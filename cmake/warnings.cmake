# Warning set shared by every target of the project. CI builds with TARVION_WERROR=ON, so
# a new warning fails it; GCC 12's maybe-uninitialized stays a warning (its false reports
# come and go with the optimiser).
option(TARVION_WERROR "Treat compiler warnings as errors" OFF)
function(tarvion_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wconversion -Wimplicit-fallthrough
    -Wold-style-cast -Wnon-virtual-dtor
    $<$<COMPILE_LANGUAGE:CXX>:-Wsign-conversion>
    # clang 22 reports libstdc++ 12's own call of the deprecated std::get_temporary_buffer
    # (from std::stable_sort) at our sorts; deprecations are the g++ build's to report.
    $<$<CXX_COMPILER_ID:Clang>:-Wno-deprecated-declarations>)
  if(TARVION_WERROR)
    target_compile_options(${target} PRIVATE -Werror $<$<CXX_COMPILER_ID:GNU>:-Wno-error=maybe-uninitialized>)
  endif()
endfunction()

# g++ 12 reports -Wmismatched-new-delete at the end of some coroutines whose frame comes
# from Asio's awaitable frame: the promise's own operator new and its sized operator
# delete are a matching pair, and the report is a false positive of that compiler's
# coroutine lowering. It is off in the files where it shows, and only there.
set(TARVION_COROUTINE_DELETE_FALSE_POSITIVES
  src/web/ens_site_proxy.cpp src/web/http_server_ipfs.cpp src/ipfs/kubo_install.cpp src/ipfs/kubo_supervision.cpp src/chain/rpc_proxy.cpp src/web/web3.cpp
  src/light_client/rpc_server.cpp src/light_client/verified_call.cpp src/web/dashboard_api.cpp)
foreach(file ${TARVION_COROUTINE_DELETE_FALSE_POSITIVES})
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/${file} APPEND PROPERTY COMPILE_OPTIONS -Wno-mismatched-new-delete)
endforeach()

# Source positions in error reports are shown relative to the checkout.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
# A compiler cache may hand the compiler paths relative to the build directory; map
# that form to the checkout too.
file(RELATIVE_PATH TARVION_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/+$" "" TARVION_SOURCE_FROM_BUILD "${TARVION_SOURCE_FROM_BUILD}")
if(TARVION_SOURCE_FROM_BUILD)
  add_compile_options(-fmacro-prefix-map=${TARVION_SOURCE_FROM_BUILD}/=)
endif()

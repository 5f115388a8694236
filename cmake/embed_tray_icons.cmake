# cmake -DOUTPUT=<header> -DACTIVE=<svg> -DINACTIVE=<svg> -DPICTURE=<png> -P embed_tray_icons.cmake
# Writes the tray's icon templates and first picture as byte arrays into one header.
function(tarvion_bytes_of path out)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()
tarvion_bytes_of("${ACTIVE}" active)
tarvion_bytes_of("${INACTIVE}" inactive)
tarvion_bytes_of("${PICTURE}" picture)
file(WRITE "${OUTPUT}.tmp" "// Generated from data/tray by cmake/embed_tray_icons.cmake.
#pragma once
namespace tarvion::desktop::embedded {
inline constexpr unsigned char kActiveTemplate[] = {${active}};
inline constexpr unsigned char kInactiveTemplate[] = {${inactive}};
inline constexpr unsigned char kPicture[] = {${picture}};
}  // namespace tarvion::desktop::embedded
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

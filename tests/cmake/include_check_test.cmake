# The include check against tests/cmake/include_check/: a tree whose every component
# breaks the table in its own way. The check must fail and name each break, and nothing
# the table allows.
#
# Script arguments: -DVELMORA_CHECK=<cmake/VelmoraIncludeCheck.cmake>

set(fixture "${CMAKE_CURRENT_LIST_DIR}/include_check")
execute_process(
  COMMAND "${CMAKE_COMMAND}" "-DVELMORA_SRC=${fixture}/src" "-DVELMORA_TABLE=${fixture}/table.cmake"
    -P "${VELMORA_CHECK}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(APPEND out "${err}")

if(status EQUAL 0)
  message(FATAL_ERROR "the check passed a tree that breaks the table:\n${out}")
endif()
set(expected
  # a folder without a row
  "src/stray: no row in the component table"
  # a component above its own row
  "base/base.hpp:3: includes \"mid/mid.hpp\" of component mid, which the row of base does not name"
  # a package header that belongs to a more specific package than the one named
  "mid/mid.hpp:2: includes \"boost/asio/ssl.hpp\" of package openssl, which the row of mid does not name"
  # a package the row leaves out
  "top/top.cpp:2: includes \"png.h\" of package png, which the row of top does not name"
  # rows naming what is never included
  "src/mid: its row names png, whose headers it never includes"
  "src/top: its row names base, whose headers it never includes"
  "6 difference\\(s\\) between the includes")
foreach(line IN LISTS expected)
  if(NOT out MATCHES "${line}")
    message(FATAL_ERROR "the check's report lacks \"${line}\":\n${out}")
  endif()
endforeach()
# Allowed: its own headers (also quoted from beside the file), a used component, a named
# package, system headers, and a package without headers (threads in base).
foreach(line IN ITEMS "local.hpp" "openssl/ssl.h" "<vector>" "top.cpp:3" "src/base:" "src/mid: its row names boost")
  if(out MATCHES "${line}")
    message(FATAL_ERROR "the check reports \"${line}\", which the table allows:\n${out}")
  endif()
endforeach()
message(STATUS "the check names every break of the table")

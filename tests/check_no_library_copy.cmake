# Fails when a test executable that uses the shared client library also holds
# a copy of the library's own code: two copies would keep separate state.
# The library's exported names (QX functions, the base classes, the parsers)
# must be undefined in the executable, bound to the shared library.
include(${CMAKE_CURRENT_LIST_DIR}/defined_symbols.cmake)
defined_symbols("" ${EXE} "TtDdBbRrVWuiw" symbols)
set(bad "")
foreach(sym ${symbols})
  if(sym MATCHES "^(QX[A-Za-z]+\\(|QuorvexServerRequestor::|QuorvexStreamListener::|QX[A-Za-z]+ResponseParser::|IsAPIInitialised|Session::|ServerConnection::|Requests::)")
    list(APPEND bad "${sym}")
  endif()
endforeach()
if(bad)
  list(LENGTH bad n)
  message(FATAL_ERROR "${n} library symbols defined in the executable, for example:\n${bad}")
endif()

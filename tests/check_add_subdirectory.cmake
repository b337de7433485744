# Configures the project of tests/add_subdirectory, which takes this source
# tree in with add_subdirectory, in a fresh folder; builds its program there
# (and so the shared library) and runs it without arguments, which prints the
# usage and ends with 2. Arguments: SOURCE (this source tree), WORK (the
# folder to use), GENERATOR, MAKE_PROGRAM, CXX, and WITHOUT_DLIB: ON to
# configure as on a machine without dlib, where the feed server is skipped
# and the library is still built.
file(REMOVE_RECURSE ${WORK})
set(extra)
if(WITHOUT_DLIB)
  set(extra -DCMAKE_DISABLE_FIND_PACKAGE_dlib=ON)
endif()
# Unoptimised: only whether it configures, builds, links and loads counts.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/tests/add_subdirectory -B ${WORK} -G ${GENERATOR}
          -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX} -DQX_SOURCE=${SOURCE}
          -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 ${extra}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring a project that adds the library with add_subdirectory failed:\n${output}")
endif()
set(skipped "dlib not found: the feed server")
if(WITHOUT_DLIB AND NOT output MATCHES "${skipped}")
  message(FATAL_ERROR "configured without dlib, but nothing said the feed server was skipped:\n${output}")
elseif(NOT WITHOUT_DLIB AND output MATCHES "${skipped}")
  message(FATAL_ERROR "dlib is installed, yet the feed server was skipped:\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK} --target my_client -j 2 RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building a program in a project that adds the library with add_subdirectory failed")
endif()
execute_process(COMMAND ${WORK}/my_client RESULT_VARIABLE result ERROR_VARIABLE usage)
if(NOT result EQUAL 2 OR NOT usage MATCHES "usage: quote_snapshot")
  message(FATAL_ERROR "the program built there did not run: ${result} ${usage}")
endif()

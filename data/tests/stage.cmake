# Run with cmake -P: installs the build folder BUILD into STAGE/destdir under a prefix whose
# name has spaces, makes its Debian package into STAGE/package and unpacks the package's files
# into STAGE/root, for the checks of data_install_test.
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${STAGE}/destdir"
          ${CMAKE_COMMAND} --install "${BUILD}" --prefix "/opt/Tessaline test"
  OUTPUT_FILE "${STAGE}/install.log" ERROR_FILE "${STAGE}/install.log"
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND "${CPACK}" -G DEB --config "${BUILD}/CPackConfig.cmake" -B "${STAGE}/package"
  OUTPUT_FILE "${STAGE}/cpack.log" ERROR_FILE "${STAGE}/cpack.log"
  RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  file(READ "${STAGE}/cpack.log" _log)
  message(FATAL_ERROR "cpack failed (${_status}):\n${_log}")
endif()
file(GLOB _debs "${STAGE}/package/*.deb")
list(LENGTH _debs _count)
if(NOT _count EQUAL 1)
  message(FATAL_ERROR "expected one package in ${STAGE}/package, found: ${_debs}")
endif()
execute_process(COMMAND dpkg-deb -x "${_debs}" "${STAGE}/root" COMMAND_ERROR_IS_FATAL ANY)

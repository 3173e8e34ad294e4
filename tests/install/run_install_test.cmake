# Installs the build into a scratch prefix, then configures, builds and runs the
# consumer project against it through find_package; the spooler's program,
# user unit, desktop entry and icon must be in place.
set(work ${BUILD_DIR}/install-test)
file(REMOVE_RECURSE ${work})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${work}/prefix
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
file(WRITE ${work}/prefix/lib/dcmdict.xx "(0010,0010)  \"Nom du patient\"\n")
set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=address,undefined")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${work}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${COMPILER} -DCMAKE_PREFIX_PATH=${work}/prefix
    -DCMAKE_CXX_FLAGS=${flags} -DCMAKE_EXE_LINKER_FLAGS=${flags}
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "configuring the consumer failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${work}/build RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer failed: ${rc}")
endif()
execute_process(COMMAND ${work}/build/consumer RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "the consumer failed: ${rc}")
endif()
# The pkg-config file must name the installed library.
file(READ ${work}/prefix/lib/pkgconfig/taglex.pc pc)
file(READ ${work}/prefix/lib/pkgconfig/medwire.pc mpc)
if(NOT pc MATCHES "-ltaglex" OR NOT mpc MATCHES "-lmedwire")
  message(FATAL_ERROR "a pkg-config file does not link its library")
endif()
# The spooler: its unit starts the program installed in this prefix.
foreach(f bin/filmpost share/applications/filmpost.desktop share/icons/hicolor/scalable/apps/filmpost.svg)
  if(NOT EXISTS ${work}/prefix/${f})
    message(FATAL_ERROR "${f} was not installed")
  endif()
endforeach()
file(READ ${work}/prefix/lib/systemd/user/filmpost.service unit)
if(NOT unit MATCHES "ExecStart=${work}/prefix/bin/filmpost --headless")
  message(FATAL_ERROR "the unit does not start the installed program:\n${unit}")
endif()
find_program(desktop_validate desktop-file-validate)
if(desktop_validate)
  execute_process(COMMAND ${desktop_validate} ${work}/prefix/share/applications/filmpost.desktop
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc)
    message(FATAL_ERROR "the desktop entry is not valid: ${out}")
  endif()
endif()

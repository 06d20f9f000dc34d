# The HTTP client's root certificate authorities: the system's PEM bundle is
# turned into a C++ source at build time and compiled into app_core, so the
# program never reads the certificate store at run time.
set(TFB_ROOT_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
  "PEM bundle embedded as the HTTP client's root certificate set")
if(NOT EXISTS ${TFB_ROOT_CA_BUNDLE})
  message(FATAL_ERROR "Root certificate bundle ${TFB_ROOT_CA_BUNDLE} is missing (Debian package ca-certificates)")
endif()
set(TFB_EMBEDDED_ROOTS_CPP ${CMAKE_BINARY_DIR}/generated/runtime/embedded_roots.cpp)
add_custom_command(
  OUTPUT ${TFB_EMBEDDED_ROOTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${TFB_ROOT_CA_BUNDLE} -DOUTPUT=${TFB_EMBEDDED_ROOTS_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_roots.cmake
  DEPENDS ${TFB_ROOT_CA_BUNDLE} ${CMAKE_CURRENT_LIST_DIR}/embed_roots.cmake
  COMMENT "Embedding the root certificate set"
  VERBATIM)
target_sources(app_core PRIVATE ${TFB_EMBEDDED_ROOTS_CPP})

# cmake -DINPUT=<bundle.pem> -DOUTPUT=<file.cpp> -P embed_roots.cmake
file(READ ${INPUT} pem)
string(FIND "${pem}" "BEGIN CERTIFICATE" first)
if(first EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds no certificate")
endif()
string(FIND "${pem}" ")pem\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} cannot be embedded as a raw string")
endif()
file(WRITE ${OUTPUT}.tmp
  "// Generated from ${INPUT}; do not edit.\n"
  "#include \"runtime/http_client.h\"\n\n"
  "namespace {\nconstexpr char kRoots[] = R\"pem(${pem})pem\";\n}\n\n"
  "std::string_view embedded_root_certificates() { return {kRoots, sizeof(kRoots) - 1}; }\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})

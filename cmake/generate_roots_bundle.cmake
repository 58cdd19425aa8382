# Builds the PEM bundle of public roots carried by the program from Debian's
# ca-certificates package: only the Mozilla set, never what the build host
# added on its own.
file(GLOB certs "${CERTS_DIR}/*.crt")
if(NOT certs)
  message(FATAL_ERROR "no certificates under ${CERTS_DIR} (is ca-certificates installed?)")
endif()
list(SORT certs)
set(bundle "")
foreach(cert IN LISTS certs)
  file(READ "${cert}" pem)
  string(APPEND bundle "${pem}")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${bundle}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

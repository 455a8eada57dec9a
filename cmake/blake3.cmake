# BLAKE3: the upstream reference C implementation as Debian ships it inside
# librust-blake3-dev. We compile it ourselves with its x86-64 assembly.
file(GLOB BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
if(BLAKE3_DIRS)
  list(SORT BLAKE3_DIRS)
  list(GET BLAKE3_DIRS -1 BLAKE3_SRC)
endif()
if(NOT BLAKE3_SRC OR NOT EXISTS "${BLAKE3_SRC}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found under /usr/share/cargo/registry/blake3-*/c: "
                      "install the Debian package librust-blake3-dev")
endif()

add_library(blake3 STATIC
  ${BLAKE3_SRC}/blake3.c
  ${BLAKE3_SRC}/blake3_dispatch.c
  ${BLAKE3_SRC}/blake3_portable.c
  ${BLAKE3_SRC}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_SRC}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_SRC}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_SRC}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_SRC})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)

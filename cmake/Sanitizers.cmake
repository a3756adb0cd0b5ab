if(LUMACAP_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(LUMACAP_SANITIZER_RUNTIME asan)
elseif(LUMACAP_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(LUMACAP_SANITIZER_RUNTIME tsan)
elseif(NOT LUMACAP_SANITIZE STREQUAL "")
  message(FATAL_ERROR "LUMACAP_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Clang links its sanitizer runtime statically into executables only, while the driver images
# and the plug-in are linked with no undefined symbols: every image shares the runtime's shared
# library instead, found beside the compiler.
if(LUMACAP_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_link_options(-shared-libsan)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.${LUMACAP_SANITIZER_RUNTIME}-x86_64.so
                  OUTPUT_VARIABLE LUMACAP_SANITIZER_LIBRARY OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(LUMACAP_SANITIZER_LIBRARY_DIR ${LUMACAP_SANITIZER_LIBRARY} DIRECTORY)
  list(APPEND CMAKE_BUILD_RPATH ${LUMACAP_SANITIZER_LIBRARY_DIR})
endif()

# Warnings are errors everywhere.
add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-multichar)
# GCC 12 reports overlapping copies inside libstdc++'s own string code at -O3 (false positives
# of -Wrestrict on std::basic_string); they are not about this project's code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
# Clang (the AddressSanitizer and fuzz trees): the platform's structures are initialised with
# elided braces, as the platform's own headers expect, and the privacy picture is computed at
# compile time, which takes more constant-evaluation steps than clang allows by default.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-braces> $<$<COMPILE_LANGUAGE:CXX>:-fconstexpr-steps=100000000>)
endif()

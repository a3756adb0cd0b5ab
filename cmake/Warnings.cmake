# Warnings are errors everywhere.
add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-multichar)
# GCC 12 reports overlapping copies inside libstdc++'s own string code at -O3 (false positives
# of -Wrestrict on std::basic_string); they are not about this project's code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

# Warnings are errors everywhere.
add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-multichar)

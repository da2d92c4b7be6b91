# cmake -DIN=<folder>/<name>.html -DOUT=<dir>/<name>_html.hpp -DNAME=<name> -P embed.cmake
# Writes a header holding the file's text as pw::pages::<name>.
file(READ "${IN}" text)
get_filename_component(file "${IN}" NAME)
file(WRITE "${OUT}.new" "#pragma once\n// Made by the build from ${file}.\n#include <string_view>\n\nnamespace pw::pages {\n\n"
  "inline constexpr std::string_view ${NAME} = R\"PWPAGE(${text})PWPAGE\";\n\n}  // namespace pw::pages\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")

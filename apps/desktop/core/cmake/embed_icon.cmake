# cmake -DIN=icons/window-icon.rgba -DOUT=<dir>/window_icon.cpp -P embed_icon.cmake
# Writes the default window icon's raw pixels as pw::default_window_icon_pixels().
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
get_filename_component(file "${IN}" NAME)
file(WRITE "${OUT}.new" "// Made by the build from ${file}.\n#include \"framework/app_context.hpp\"\n\nnamespace pw {\nnamespace {\n"
  "constexpr unsigned char kPixels[] = {\n${bytes}};\n}  // namespace\n\n"
  "std::span<const unsigned char> default_window_icon_pixels() { return kPixels; }\n\n}  // namespace pw\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")

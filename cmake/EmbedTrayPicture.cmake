# Run with cmake -P: turns the PNG file IN into the source file OUT that holds the tray's
# picture (app/shell/tray.hpp tray_picture()).
file(READ "${IN}" _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
if(_size EQUAL 0)
  message(FATAL_ERROR "${IN} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
# Sixteen bytes a line (CMake's expressions have no counted repeats).
string(REPEAT "0x..," 16 _line)
string(REGEX REPLACE "(${_line})" "\\1\n    " _bytes "${_bytes}")
set(_out "// Generated from the application icon at build time; do not edit.\n")
string(APPEND _out "#include \"app/shell/tray.hpp\"\n\nnamespace app::shell {\n\nnamespace {\n\n")
string(APPEND _out "constexpr std::uint8_t png[${_size}] = {\n    ${_bytes}\n};\n\n}  // namespace\n\n")
string(APPEND _out "std::span<const std::uint8_t> tray_picture() { return png; }\n\n}  // namespace app::shell\n")
file(WRITE "${OUT}.tmp" "${_out}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

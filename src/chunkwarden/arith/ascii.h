// Character classes of single bytes, as the C locale defines them,
// whatever locale the process runs in.  <cctype> asks the locale, which a
// host may have set (a Python interpreter sets LC_CTYPE from the
// environment): in a Latin-1 locale 0xE9 is a letter and graphic, so a
// chunk type or a printed name would change with the user's settings.
// Bytes above 0x7F are in no class here.
#pragma once

namespace chunkwarden {

constexpr bool ascii_is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool ascii_is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
constexpr bool ascii_is_alpha(unsigned char c) { return ascii_is_upper(c) || ascii_is_lower(c); }
constexpr bool ascii_is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Space, and the controls tab, line feed, vertical tab, form feed and
// carriage return.
constexpr bool ascii_is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Visible: 0x21 to 0x7E.
constexpr bool ascii_is_graph(unsigned char c) { return c > ' ' && c < 0x7f; }
// Visible, or the space.
constexpr bool ascii_is_print(unsigned char c) { return c >= ' ' && c < 0x7f; }
constexpr unsigned char ascii_to_lower(unsigned char c) {
  return ascii_is_upper(c) ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}
constexpr unsigned char ascii_to_upper(unsigned char c) {
  return ascii_is_lower(c) ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

static_assert(ascii_is_graph('!') && ascii_is_graph('~') && !ascii_is_graph(' ') &&
                  !ascii_is_graph(0x7f) && !ascii_is_graph(0xe9),
              "graphic: 0x21..0x7E");
static_assert(ascii_to_lower('Q') == 'q' && ascii_to_lower(0xc9) == 0xc9,
              "only ASCII letters change case");

} // namespace chunkwarden

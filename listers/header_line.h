// The one-line report of a packet shared by hdrlist and hdrlistpos.
#pragma once

#include <cstddef>
#include <cstdint>

// Packet bytes 1 to 7: the header and the four bytes after it.
constexpr std::size_t HEADER_BLOCK_SIZE = 7;
// Packet bytes 8 to 187, read and discarded.
constexpr std::size_t TAIL_BLOCK_SIZE = 180;

// Room for the longest line: a 16-digit position and every flag word.
constexpr std::size_t HEADER_LINE_MAX = 80;

// header holds packet bytes 1 to 7. Writes the line to standard output.
void print_header_line(const unsigned char *header);
// The same line led by the byte position of the packet's sync byte.
void print_header_line(std::uint64_t position, const unsigned char *header);

// The same lines formed in out, which has room for HEADER_LINE_MAX
// characters; return the end of the line, newline included.
char *format_header_line(char *out, const unsigned char *header);
char *format_header_line(char *out, std::uint64_t position, const unsigned char *header);

// hdrlistpos: one line per transport packet on standard input, led by the
// byte offset of the packet's sync byte.
#include "header_line.h"
#include "packet.h"

#include <cstdint>

constexpr const char *PROGRAM = "hdrlistpos";

int main()
{
    unsigned char header[HEADER_BLOCK_SIZE];
    unsigned char tail[TAIL_BLOCK_SIZE];
    std::uint64_t position = 0;  // bytes consumed from standard input

    setup_streams();
    for (;;) {
        hunt_result hunt = hunt_sync();
        if (!hunt.found)
            return finish(PROGRAM, EXIT_WHILE_HUNTING);
        position += hunt.skip_count + 1;
        if (read_block(header, HEADER_BLOCK_SIZE) < HEADER_BLOCK_SIZE)
            return finish(PROGRAM, EXIT_INSIDE_PACKET);
        position += HEADER_BLOCK_SIZE;
        print_header_line(position - 1 - HEADER_BLOCK_SIZE, header);
        if (output_failed())
            return finish(PROGRAM, EXIT_INSIDE_PACKET);
        if (read_block(tail, TAIL_BLOCK_SIZE) < TAIL_BLOCK_SIZE)
            return finish(PROGRAM, EXIT_INSIDE_PACKET);
        position += TAIL_BLOCK_SIZE;
    }
}

// hdrlist: one line per transport packet on standard input.
#include "header_line.h"
#include "packet.h"

// Each turn hunts a sync byte, reads and prints the header block, then discards the tail, until
// input or output fails.
constexpr const char *PROGRAM = "hdrlist";

int main()
{
    unsigned char header[HEADER_BLOCK_SIZE];
    unsigned char tail[TAIL_BLOCK_SIZE];

    setup_streams();
    for (;;) {
        if (!hunt_sync().found)
            return finish(PROGRAM, EXIT_WHILE_HUNTING);
        if (read_block(header, HEADER_BLOCK_SIZE) < HEADER_BLOCK_SIZE)
            return finish(PROGRAM, EXIT_INSIDE_PACKET);
        // Printed before the tail is read, so a packet cut there still gets its line.
        print_header_line(header);
        if (output_failed())
            return finish(PROGRAM, EXIT_INSIDE_PACKET);
        // 1 + 7 + 180 = 188 bytes, so the next hunt starts on the next packet.
        if (read_block(tail, TAIL_BLOCK_SIZE) < TAIL_BLOCK_SIZE)
            return finish(PROGRAM, EXIT_INSIDE_PACKET);
    }
}

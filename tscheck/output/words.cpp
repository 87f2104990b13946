// Output layer: the words of the reports.
#include "report.h"
#include "si_ids.h"

#include <algorithm>

// Turns the codes that other parts of the program record into the English a report prints. Two
// lookups give back string literals, which the caller must not free. Event details go through
// format_detail, which writes into the caller's buffer and passes the timing kinds to
// format_timing, which in turn starts its text with section_prefix. What a, b and c of an event
// mean depends on its detail, so each case here must match the code that fills the event.
const char *arrival_source_name(arrival_source source)
{
    switch (source) {
    case ARRIVAL_CAPTURE: return "capture";
    case ARRIVAL_M2TS: return "m2ts";
    case ARRIVAL_KERNEL: return "kernel";
    // Shares the return below with values outside the enum. Without a default, compilers can warn
    // when a new source has no case.
    case ARRIVAL_NONE: break;
    }
    return "none";
}

const char *stream_type_name(std::uint8_t stream_type)
{
    // ISO/IEC 13818-1 Table 2-34, and the types that broadcast streams use most.
    switch (stream_type) {
    case 0x01: return "MPEG-1 video";
    case 0x02: return "MPEG-2 video";
    case 0x03: return "MPEG-1 audio";
    case 0x04: return "MPEG-2 audio";
    case 0x05: return "private sections";
    case 0x06: return "PES private data";
    case 0x0D: return "DSM-CC sections";
    case 0x0F: return "AAC audio";
    case 0x10: return "MPEG-4 video";
    case 0x11: return "LATM AAC audio";
    case 0x15: return "metadata";
    case 0x1B: return "H.264 video";
    case 0x24: return "HEVC video";
    // 0x80 and up are user private in the standard, so this name and the two below rest on common
    // usage.
    case 0x81: return "AC-3 audio";
    case 0x86: return "SCTE-35 splice info";
    case 0x87: return "E-AC-3 audio";
    // An unknown type gives an empty string, not null, so the result can be printed as it is.
    default: return "";
    }
}

namespace {

// "table_id 0x46 extension 3 section 0: " for the section that c names
// (section_key); empty for none.
std::size_t section_prefix(std::int32_t c, char *text, std::size_t size)
{
    // Unsigned, so that an extension of 0x8000 or more, which makes c negative, shifts down
    // without sign bits. For example, 0x00030046 gives table_id 0x46, section 0, extension 3.
    std::uint32_t key = std::uint32_t(c);
    unsigned table_id = key & 0xFF, section_number = (key >> 8) & 0xFF, extension = key >> 16;
    int n;
    if (table_id == 0)
        n = std::snprintf(text, size, "%s", "");
    else if (table_id >= TABLE_ID_TDT && table_id <= TABLE_ID_TOT)  // short sections: TDT, RST, ST, TOT
        n = std::snprintf(text, size, "table_id 0x%02X: ", table_id);
    else if (extension == 0)
        n = std::snprintf(text, size, "table_id 0x%02X section %u: ", table_id, section_number);
    else
        n = std::snprintf(text, size, "table_id 0x%02X extension %u section %u: ", table_id, extension,
                          section_number);
    // snprintf returns the length it wanted, not what it wrote. The clamp keeps the result on the
    // terminating NUL; size must be at least 1, or size - 1 wraps.
    return n < 0 ? 0 : std::min(std::size_t(n), size - 1);
}

// The timing details, after the section they name.
void format_timing(const event &e, char *text, std::size_t size)
{
    // The message overwrites the prefix's NUL. If the prefix filled the buffer, size is still 1
    // here, and the message is cut to nothing.
    std::size_t used = section_prefix(e.c, text, size);
    text += used;
    size -= used;
    // a is a duration in ticks, while b is the limit, already in whole milliseconds.
    double ms = ticks_to_ms(double(e.a));
    long long b = e.b;
    switch (e.detail) {
    case DETAIL_INTERVAL:
        std::snprintf(text, size, "%.3f ms after the previous, over %lld ms", ms, b);
        break;
    case DETAIL_EPOCH_START:
        std::snprintf(text, size, "%.3f ms after the start of its epoch, over %lld ms", ms, b);
        break;
    case DETAIL_ABSENT:
        std::snprintf(text, size, "none for %.3f ms, over %lld ms", ms, b);
        break;
    case DETAIL_TOO_SOON:
        std::snprintf(text, size, "%.3f ms after the previous, under %lld ms", ms, b);
        break;
    case DETAIL_PF_MISSING:
        std::snprintf(text, size, "missing for %.3f ms while the other section comes, over %lld ms", ms, b);
        break;
    case DETAIL_UNREFERENCED:
        std::snprintf(text, size, "no PMT or CAT refers to it for %.3f ms, over %lld ms", ms, b);
        break;
    default:
        break;
    }
}

}  // namespace

// Text that doesn't fit is cut short. A detail without a case leaves the buffer as the caller had
// it.
void format_detail(const event &e, char *text, std::size_t size)
{
    long long a = e.a, b = e.b;
    switch (e.detail) {
    case DETAIL_SKIPPED_BYTES:
        std::snprintf(text, size, "%lld bytes without a sync byte", a);
        break;
    // A new timing detail needs a case both here and in format_timing.
    case DETAIL_INTERVAL:
    case DETAIL_EPOCH_START:
    case DETAIL_ABSENT:
    case DETAIL_TOO_SOON:
    case DETAIL_PF_MISSING:
    case DETAIL_UNREFERENCED:
        format_timing(e, text, size);
        break;
    case DETAIL_TABLE_ID:
        std::snprintf(text, size, "table_id 0x%02llX", a);
        break;
    case DETAIL_SCRAMBLED:
        std::snprintf(text, size, "transport_scrambling_control %lld", a);
        break;
    case DETAIL_CC:
        std::snprintf(text, size, "expected %lld, got %lld", a, b);
        break;
    case DETAIL_CC_NO_PAYLOAD:
        std::snprintf(text, size, "expected %lld, got %lld without payload", a, b);
        break;
    case DETAIL_CC_REPEAT:
        std::snprintf(text, size, "continuity_counter %lld in %lld packets in a row", a, b);
        break;
    case DETAIL_TEI:
        std::snprintf(text, size, "transport_error_indicator set");
        break;
    case DETAIL_CRC:
        // c is printed whole as the table_id here, not unpacked as in section_prefix.
        std::snprintf(text, size, "table_id 0x%02X: CRC_32 0x%08llX, computed 0x%08llX", unsigned(e.c), a, b);
        break;
    case DETAIL_PCR_JUMP:
        std::snprintf(text, size, "PCR moved %.3f ms without discontinuity_indicator", ticks_to_ms(double(a)));
        break;
    case DETAIL_PCR_ACCURACY:
        // a is in picoseconds: -1500 prints as -1.500 ns.
        std::snprintf(text, size, "PCR %.3f ns off the estimate", double(a) / 1000.0);
        break;
    case DETAIL_SCRAMBLED_NO_CAT:
        std::snprintf(text, size, "transport_scrambling_control %lld with no CAT seen", a);
        break;
    }
}

// tscheck's capture reader (capture.cpp) against libpcap itself. A plain
// pcap is read by tscheck, anything else by libpcap, and a plain pcap
// from its first odd record on by libpcap too; on every file here, plain,
// odd, damaged, cut anywhere or shuffled at random, the reader must give
// what libpcap alone gives: the link type, each record's bytes, lengths and
// time, where the capture stops and why, and the bytes up to the end of the
// last record read. Standard input is a file of the test, as tscheck's is.
// Without libpcap these are skipped.
#include "capture.h"
#include "net_build.h"
#include "pcap_library.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using byte_vector = std::vector<unsigned char>;

pcap_library libpcap;
char libpcap_missing[200];
const bool libpcap_loaded = pcap_library_load(libpcap, libpcap_missing, sizeof libpcap_missing);

struct record_read {
    byte_vector data;
    std::size_t original;
    std::int64_t time_ns;
    bool operator==(const record_read &) const = default;
};

struct reading {
    bool opened;
    int link_type;
    std::vector<record_read> records;
    bool cut;          // stopped by an error, not at the end
    std::string why;   // of the error, or of not opening
    std::uint64_t bytes;  // up to the end of the last record read
};

std::ostream &operator<<(std::ostream &o, const record_read &r)
{
    return o << r.data.size() << " bytes of " << r.original << " at " << r.time_ns;
}

// The first difference of two readings, "" when there is none.
std::string difference(const reading &got, const reading &want)
{
    std::ostringstream o;
    if (got.opened != want.opened || got.link_type != want.link_type)
        o << "opened " << got.opened << " link type " << got.link_type << ", want " << want.opened << " "
          << want.link_type;
    for (std::size_t i = 0; o.tellp() == 0 && i < std::max(got.records.size(), want.records.size()); ++i) {
        if (i >= got.records.size() || i >= want.records.size())
            o << got.records.size() << " records, want " << want.records.size();
        else if (!(got.records[i] == want.records[i]))
            o << "record " << i << ": " << got.records[i] << ", want " << want.records[i];
    }
    if (o.tellp() == 0 && (got.cut != want.cut || got.why != want.why || got.bytes != want.bytes))
        o << "cut " << got.cut << " '" << got.why << "' at " << got.bytes << ", want " << want.cut << " '"
          << want.why << "' at " << want.bytes;
    return o.str();
}

// What the reader gives with held bytes first, as tscheck holds what told
// the format, and the rest of the file on standard input.
reading by_tscheck(const byte_vector &file, std::size_t held)
{
    held = std::min(held, file.size());
    std::FILE *rest = std::tmpfile();
    if (file.size() > held)
        std::fwrite(file.data() + held, 1, file.size() - held, rest);
    std::fflush(rest);
    lseek(fileno(rest), 0, SEEK_SET);
    const int saved = dup(STDIN_FILENO);
    dup2(fileno(rest), STDIN_FILENO);
    reading r{};
    char why[400] = "";
    capture_reader *c = capture_open(file.data(), held, nullptr, nullptr, why, sizeof why);
    r.opened = c != nullptr;
    if (c) {
        r.link_type = capture_link_type(c);
        capture_record_in in;
        capture_status got;
        while ((got = capture_next(c, in, why, sizeof why)) == CAPTURE_RECORD)
            r.records.push_back({byte_vector(in.data, in.data + in.captured), in.original, in.time_ns});
        r.cut = got == CAPTURE_ERROR;
        r.bytes = capture_bytes(c);
        capture_close(c);
    }
    if (!r.opened || r.cut)
        r.why = why;
    dup2(saved, STDIN_FILENO);
    close(saved);
    std::fclose(rest);
    return r;
}

std::string one_line(const char *text)
{
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '.'))
        s.pop_back();
    return s;
}

// What libpcap gives on the whole file, times clamped as tscheck
// clamps them.
reading by_libpcap(const byte_vector &file)
{
    std::FILE *f = std::tmpfile();
    std::fwrite(file.data(), 1, file.size(), f);
    std::rewind(f);
    char errbuf[PCAP_ERROR_TEXT] = "";
    pcap_handle *p = libpcap.fopen_offline(f, PCAP_PRECISION_NANO, errbuf);
    reading r{};
    r.opened = p != nullptr;
    if (!p) {
        r.why = one_line(errbuf);
        std::fclose(f);
        return r;
    }
    r.link_type = libpcap.datalink(p);
    r.bytes = std::uint64_t(std::ftell(f));
    pcap_record_header *header;
    const unsigned char *data;
    int got;
    while ((got = libpcap.next_ex(p, &header, &data)) == 1) {
        const std::int64_t seconds = std::clamp<std::int64_t>(header->ts.tv_sec, -0x80000000LL, 0xFFFFFFFFLL);
        const std::int64_t fraction = std::clamp<std::int64_t>(header->ts.tv_usec, 0, 999999999);
        r.records.push_back({byte_vector(data, data + header->caplen), header->len, seconds * 1000000000 + fraction});
        r.bytes = std::uint64_t(std::ftell(f));
    }
    r.cut = got != PCAP_NEXT_END;
    if (r.cut)
        r.why = one_line(libpcap.geterr(p));
    else
        r.bytes = file.size();
    libpcap.close(p);
    return r;
}

// Distinct bytes, so that a record taken from the wrong offset shows.
byte_vector counting_bytes(std::size_t n, unsigned seed)
{
    byte_vector b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 7 + seed);
    return b;
}

std::vector<capture_record> records_of(const std::vector<std::size_t> &sizes)
{
    std::vector<capture_record> r;
    std::int64_t t = 1700000000123456789;
    for (std::size_t i = 0; i < sizes.size(); ++i, t += 21000000)
        r.push_back({.time_ns = t, .frame = counting_bytes(sizes[i], unsigned(i))});
    return r;
}

// Offset of the header of record index in a pcap of these records.
std::size_t record_at(const std::vector<capture_record> &records, std::size_t index)
{
    std::size_t at = 24;
    for (std::size_t i = 0; i < index; ++i)
        at += 16 + records[i].frame.size();
    return at;
}

void set32(byte_vector &file, std::size_t at, std::uint32_t v, bool big_endian)
{
    for (int i = 0; i < 4; ++i)
        file[at + std::size_t(i)] = std::uint8_t(v >> (big_endian ? 24 - 8 * i : 8 * i));
}

struct file_case {
    std::string name;
    byte_vector file;
};

// Record header fields: seconds 0, fraction 4, captured 8, original 12.
file_case with_field(const std::string &name, const pcap_options &o, std::size_t field, std::uint32_t v)
{
    const std::vector<capture_record> records = records_of({60, 1386, 300, 1386, 90});
    byte_vector file = pcap_file(o, records);
    set32(file, record_at(records, 2) + field, v, o.big_endian);
    return {name, file};
}

std::vector<file_case> cases()
{
    const std::vector<capture_record> usual = records_of({1386, 60, 0, 1, 1514, 9000, 1386});
    std::vector<file_case> c;
    for (bool nano : {true, false})
        for (bool big : {false, true})
            c.push_back({std::string(nano ? "ns" : "us") + (big ? ", big-endian" : ", little-endian"),
                         pcap_file({.nanosecond = nano, .big_endian = big}, usual)});
    for (int link : {0, 1, 101, 108, 113, 228, 229, 276, 12, 14, 147, 1 | 0x04000000})
        c.push_back({"link type " + std::to_string(link), pcap_file({.link_type = link}, usual)});
    for (std::uint16_t minor : {2, 3, 5}) {
        byte_vector f = pcap_file({}, usual);
        f[6] = std::uint8_t(minor);
        c.push_back({"version 2." + std::to_string(minor), f});
    }
    c.push_back({"snap length 0", pcap_file({.snaplen = 0}, usual)});
    c.push_back({"snap length 100, records longer", pcap_file({.snaplen = 100}, usual)});
    c.push_back({"snap length past the bound", pcap_file({.snaplen = 300000}, usual)});
    c.push_back({"a record of 262144 bytes", pcap_file({}, records_of({1386, 262144, 1386}))});
    c.push_back({"blocks of 128 KiB and more", pcap_file({}, records_of(std::vector<std::size_t>(400, 1386)))});
    c.push_back(with_field("captured far past the snap length", {}, 8, 16777215));
    c.push_back(with_field("captured past the bound", {.snaplen = 300000}, 8, 262145));
    c.push_back(with_field("captured more than the original", {}, 12, 10));
    c.push_back(with_field("seconds 0x80000000", {}, 0, 0x80000000));
    c.push_back(with_field("seconds 0xFFFFFFFF", {.big_endian = true}, 0, 0xFFFFFFFF));
    c.push_back(with_field("ns fraction 1e9", {}, 4, 1000000000));
    c.push_back(with_field("ns fraction 0xFFFFFFFF", {}, 4, 0xFFFFFFFF));
    c.push_back(with_field("us fraction 1e6", {.nanosecond = false}, 4, 1000000));
    c.push_back(with_field("us fraction 999999", {.nanosecond = false}, 4, 999999));
    c.push_back(with_field("us fraction 0x80000000", {.nanosecond = false}, 4, 0x80000000));
    c.push_back({"pcapng", pcapng_file({1}, usual)});
    c.push_back({"not a capture", counting_bytes(1000, 0)});
    return c;
}

struct CaptureReader : testing::Test {
    void SetUp() override
    {
        if (!libpcap_loaded)
            GTEST_SKIP() << libpcap_missing;
    }
};

TEST_F(CaptureReader, gives_what_libpcap_gives)
{
    for (const file_case &c : cases()) {
        const reading want = by_libpcap(c.file);
        for (std::size_t held : {std::size_t(4), std::size_t(24), std::size_t(16384), c.file.size()})
            EXPECT_EQ(difference(by_tscheck(c.file, held), want), "") << c.name << ", " << held << " bytes held";
    }
}

TEST_F(CaptureReader, a_capture_cut_anywhere_stops_where_libpcap_stops)
{
    for (bool nano : {true, false}) {
        const byte_vector whole = pcap_file({.nanosecond = nano}, records_of({60, 0, 200}));
        for (std::size_t size = 0; size <= whole.size(); ++size) {
            const byte_vector cut(whole.begin(), whole.begin() + long(size));
            EXPECT_EQ(difference(by_tscheck(cut, 4), by_libpcap(cut)), "") << "cut at " << size;
        }
    }
}

TEST_F(CaptureReader, records_damaged_at_random)
{
    std::mt19937 random(26);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::size_t> sizes(1 + random() % 200);
        for (std::size_t &s : sizes)
            s = random() % 8 == 0 ? random() % 70000 : random() % 1600;
        const std::vector<capture_record> records = records_of(sizes);
        const bool big = random() % 2;
        byte_vector file = pcap_file({.nanosecond = random() % 2 == 0, .big_endian = big}, records);
        // A byte of a record header, or a field of it, set to anything.
        const std::size_t at = record_at(records, random() % records.size());
        if (random() % 2)
            file[at + random() % 16] = std::uint8_t(random());
        else
            set32(file, at + 4 * (random() % 4), std::uint32_t(random()), big);
        if (random() % 3 == 0)
            file.resize(random() % file.size());
        EXPECT_EQ(difference(by_tscheck(file, 16384), by_libpcap(file)), "") << "round " << round;
    }
}

}  // namespace

// Output layer: the picture of --svg: panels that share one x axis (the
// stream time, or the byte offset when no time passed), drawn from the
// bounded columns of plot.cpp. Plain SVG 1.1 with generic font names: no
// scripts, no links, no fonts to fetch.
#include "svg.h"

#include "events.h"
#include "packet.h"
#include "plot.h"
#include "recent.h"
#include "report.h"
#include "si.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

namespace {

// Okabe and Ito's palette, which readers with any common colour-vision
// deficiency can tell apart; yellow last, as it is faint on white. Black is
// kept for the transport bitrate, which belongs to no PID.
constexpr const char *PID_COLOURS[] = {"#E69F00", "#56B4E9", "#009E73", "#D55E00",
                                       "#0072B2", "#CC79A7", "#F0E442"};
constexpr unsigned PID_COLOUR_COUNT = sizeof PID_COLOURS / sizeof PID_COLOURS[0];
constexpr const char *BITRATE_COLOUR = "#000000";
constexpr const char *EVENT_COLOUR = "#3A3A3A";
constexpr const char *BREAK_COLOUR = "#8C8C8C";
constexpr const char *GRID_COLOUR = "#E4E4E4";
constexpr const char *FRAME_COLOUR = "#9A9A9A";
constexpr const char *TEXT_COLOUR = "#222222";
constexpr const char *NOTE_COLOUR = "#6A6A6A";

// Geometry, in pixels.
constexpr double WIDTH = 1100;
constexpr double LEFT = 72;       // room for the y tick labels
constexpr double PLOT_WIDTH = 1000;
constexpr double TITLE_HEIGHT = 56;
constexpr double LEGEND_ENTRY_WIDTH = 200;
constexpr double LEGEND_ROW_HEIGHT = 18;
constexpr double PANEL_HEADER = 24;  // the panel's title above its area
constexpr double PANEL_GAP = 14;
constexpr double PANEL_TITLE_SIZE = 13;  // font size of a panel's title and note
constexpr double NOTE_GAP = 12;          // between the title and its note
constexpr double NOTE_LINE_HEIGHT = 16;  // the rest of a long note, under the title
constexpr double PCR_PANEL_HEIGHT = 150;
constexpr double ARRIVAL_PANEL_HEIGHT = 150;
constexpr double KEY_ROW_HEIGHT = 20;  // a row of a panel's own key, under its title
constexpr double PES_PANEL_HEIGHT = 190;
constexpr double BITRATE_PANEL_HEIGHT = 120;
constexpr double EVENT_ROW_HEIGHT = 24;  // a caption line, then the marks
constexpr double EVENT_MARK_HEIGHT = 9;
constexpr double MESSAGE_HEIGHT = 40;    // an area that only says what is missing
constexpr double AXIS_LABELS = 34;
constexpr double DOT = 3.5;         // stroke width of a point
constexpr double DASH = 7;          // length of a DTS mark, a dash beside the PTS dots
constexpr double DASH_WIDTH = 1.6;
constexpr double RING = 2;          // how much wider each earlier PCR series is drawn
constexpr unsigned RINGS_MAX = 4;   // up to this many, so that equal values show as rings
constexpr unsigned BREAK_LINES_MAX = 40;   // more discontinuities get a row of the strip
constexpr unsigned TRIANGLES_MAX = 200;    // marks of cut values per series
constexpr unsigned Y_TICKS = 4;    // about this many steps on a y axis
constexpr unsigned X_TICKS = 8;    // at most this many on the x axis

// The y ranges of the PCR and the PTS panels never go past these, so that
// a jump of the clock does not flatten every other value: an interval is
// one to a few tens of ms, a PTS a few hundred ms ahead of the clock.
constexpr double PCR_WINDOW_LOW_MS = 100;
constexpr double PCR_WINDOW_HIGH_MS = 1000;
constexpr double PES_WINDOW_LOW_MS = 2000;
constexpr double PES_WINDOW_HIGH_MS = 5000;
// Jitter against arrival is well under a few ms on any working feed; past
// 100 ms it is a fault, and drawing it to scale would flatten the rest.
constexpr double ARRIVAL_WINDOW_MS = 100;
// The least half range of that panel, so that a feed without any jitter
// (every residual 0) still gets a readable axis around 0.
constexpr double ARRIVAL_RANGE_MIN_MS = 0.01;

constexpr double BYTES_PER_MB = 1e6;

// What the x ticks read: the stream time or the byte offset of a run,
// and for the ring also the time of day of arrival and the arrival time.
enum x_label : std::uint8_t { LABEL_STREAM_TIME, LABEL_OFFSET, LABEL_UTC, LABEL_ARRIVAL };

// The x axis of a picture and the columns drawn on it. x counts from 0 at
// the left edge. The view's slots k = 0, 1, ... are the series' slots
// (first_slot + k) % ring, of which held_from to held_to hold values; a
// column drawn is `per` of them side by side, column c slots c * per on.
// A run draws its plot columns one by one; the ring its window, `per` of
// its columns as one when that many keep the picture small enough.
struct axis_view {
    plot_axis axis;
    x_label label;
    double width;  // x per column drawn
    double end;    // x at the right edge
    double unit;   // x of one second or one MB
    double base;   // seconds or MB at the left edge
    unsigned columns;  // drawn
    unsigned per;
    unsigned first_slot, ring;
    unsigned held_from, held_to;  // none when held_from > held_to
    unsigned triangles_max;       // marks of cut values per series
};

double x_pixel(const axis_view &v, double x) { return LEFT + x / v.end * PLOT_WIDTH; }
double column_pixel(const axis_view &v, unsigned c) { return x_pixel(v, (c + 0.5) * v.width); }

// Whether column c is drawn: one of the view's, not past its right edge.
bool drawn(const axis_view &v, unsigned c) { return c < v.columns && !(double(c) * v.width > v.end); }

// The view's slots of column c that hold values: from to to, none when from > to.
struct held_slots {
    unsigned from, to;
};

held_slots held_of(const axis_view &v, unsigned c)
{
    unsigned from = c * v.per, to = from + v.per - 1;
    return held_slots{from > v.held_from ? from : v.held_from, to < v.held_to ? to : v.held_to};
}

unsigned slot_of(const axis_view &v, unsigned k)
{
    unsigned i = v.first_slot + k;
    return i >= v.ring ? i - v.ring : i;
}

// A series as a picture draws it, from the columns of a run or of a ring.
struct drawn_series {
    std::uint16_t pid;
    series_kind kind;
    bool heard;                  // it had a value, drawn here or not
    const plot_column *columns;  // by slot
};

constexpr plot_column NO_VALUES{3.0e38f, -3.0e38f};

// Column c of a series: the least and the greatest of its slots.
plot_column column_at(const axis_view &v, const drawn_series &se, unsigned c)
{
    plot_column merged = NO_VALUES;
    const held_slots h = held_of(v, c);
    for (unsigned k = h.from; k <= h.to; ++k) {
        const plot_column &col = se.columns[slot_of(v, k)];
        merged.min = col.min < merged.min ? col.min : merged.min;
        merged.max = col.max > merged.max ? col.max : merged.max;
    }
    return merged;
}

// A strip of counts per column, of a run (32 bits) or a ring (16).
struct strip {
    const std::uint32_t *wide;
    const std::uint16_t *narrow;
};

// Column c of a strip: the sum of its slots.
std::uint32_t count_at(const axis_view &v, const strip &marks, unsigned c)
{
    std::uint32_t sum = 0;
    const held_slots h = held_of(v, c);
    for (unsigned k = h.from; k <= h.to; ++k) {
        unsigned slot = slot_of(v, k);
        std::uint32_t n = marks.wide ? marks.wide[slot] : marks.narrow[slot];
        sum = n > UINT32_MAX - sum ? UINT32_MAX : sum + n;
    }
    return sum;
}

// The length of the UTF-8 sequence that text starts, 0 when it is not one
// (a stray continuation, an overlong form, a surrogate, past U+10FFFF).
unsigned utf8_length(const unsigned char *text)
{
    unsigned char c = text[0];
    unsigned n = c < 0x80 ? 1 : c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
    for (unsigned i = 1; i < n; ++i)
        if ((text[i] & 0xC0) != 0x80)
            return 0;
    if ((c == 0xE0 && text[1] < 0xA0) || (c == 0xED && text[1] >= 0xA0) || (c == 0xF0 && text[1] < 0x90) ||
        (c == 0xF4 && text[1] >= 0x90))
        return 0;
    return n;
}

// Text for an SVG text node, escaped: names from the stream and the feeds
// file reach it too. What XML cannot hold, a control character or bytes
// that are not UTF-8, comes out as U+FFFD.
void put_text(std::FILE *out, const char *text)
{
    const unsigned char *at = reinterpret_cast<const unsigned char *>(text);
    while (*at) {
        unsigned n = utf8_length(at);
        if (n == 0 || (*at < 0x20 && *at != '\t') || *at == 0x7F) {
            std::fputs("\uFFFD", out);
            ++at;
            continue;
        }
        switch (*at) {
        case '<': std::fputs("&lt;", out); break;
        case '>': std::fputs("&gt;", out); break;
        case '&': std::fputs("&amp;", out); break;
        default: std::fwrite(at, 1, n, out);
        }
        at += n;
    }
}

// A path command letter (or a space) and a number to one decimal, the
// bulk of the file: formatted here, as printf's floating point is slow.
void put_step(std::FILE *out, char command, double value)
{
    char text[32];
    char *end = text + sizeof text, *at = end;
    long long tenths = std::llround(value * 10);
    bool negative = tenths < 0;
    unsigned long long n = negative ? 0ULL - (unsigned long long)tenths : (unsigned long long)tenths;
    if (n % 10) {
        *--at = char('0' + n % 10);
        *--at = '.';
    }
    n /= 10;
    do {
        *--at = char('0' + n % 10);
        n /= 10;
    } while (n);
    if (negative)
        *--at = '-';
    *--at = command;
    std::fwrite(at, 1, std::size_t(end - at), out);
}

void text_at(std::FILE *out, double x, double y, const char *attributes, const char *text)
{
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" %s>", x, y, attributes);
    put_text(out, text);
    std::fputs("</text>\n", out);
}

// The advance of a character in em, by its class: at or above the widest
// glyph of the class in DejaVu Sans, which is wider than the other common
// sans-serif fonts, so that words measured here take no more room in a
// renderer. A character of several UTF-8 bytes counts at its first.
double advance_em(unsigned char c, bool bold)
{
    if ((c & 0xC0) == 0x80)
        return 0;
    if (c >= 0xC0 || std::strchr("mwMW%@", c))
        return bold ? 1.12 : 1.0;
    if (std::strchr(" .,:;'|ijlI", c))
        return bold ? 0.4 : 0.34;
    if (std::strchr("!()[]-frt", c))
        return bold ? 0.5 : 0.42;
    if ((c >= 'A' && c <= 'Z') || std::strchr("+=<>~&#", c))
        return bold ? 0.92 : 0.86;
    return bold ? 0.72 : 0.64;  // digits, the rest of the lower case
}

}  // namespace

double svg_text_width(const char *text, double font_size, bool bold)
{
    double em = 0;
    for (; *text; ++text)
        em += advance_em((unsigned char)*text, bold);
    return em * font_size;
}

namespace {

// Shortens text to fit in room pixels, when it does not, at its last space
// that leaves room for an ellipsis (or at a character, when no space does).
void shorten(char *text, std::size_t size, double room, double font_size, bool bold)
{
    if (svg_text_width(text, font_size, bold) <= room)
        return;
    static constexpr char ELLIPSIS[] = "\u2026";
    room -= svg_text_width(ELLIPSIS, font_size, bold);
    std::size_t fits = 0, space = 0;
    double width = 0;
    for (std::size_t i = 0; text[i]; ++i) {
        width += advance_em((unsigned char)text[i], bold) * font_size;
        if (width > room)
            break;
        if ((text[i + 1] & 0xC0) != 0x80)
            fits = i + 1;
        if (text[i] == ' ')
            space = i;
    }
    std::size_t cut = space ? space : fits;
    if (cut + sizeof ELLIPSIS > size)
        cut = size - sizeof ELLIPSIS;
    std::memcpy(text + cut, ELLIPSIS, sizeof ELLIPSIS);
}

// text_at, shortened to room pixels when it needs more.
void fitted_text_at(std::FILE *out, double x, double y, const char *attributes, const char *text,
                    double font_size, bool bold, double room)
{
    char fitted[512];
    std::snprintf(fitted, sizeof fitted, "%s", text);
    shorten(fitted, sizeof fitted, room, font_size, bold);
    text_at(out, x, y, attributes, fitted);
}

// A step of 1, 2 or 5 times a power of ten, near span / steps.
double round_step(double span, unsigned steps)
{
    if (!(span > 0) || !std::isfinite(span))
        return 1;
    double raw = span / steps;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (m * power >= raw)
            return m * power;
    return 10 * power;
}

// Decimals that show a step of 1, 2 or 5 times a power of ten exactly.
int decimals_of(double step)
{
    int d = int(std::ceil(-std::log10(step) - 1e-9));
    return d < 0 ? 0 : d > 6 ? 6 : d;
}

// h:mm:ss of a stream time in seconds, with the decimals a step needs.
void format_time(char *text, std::size_t size, double seconds, int decimals)
{
    double scale = std::pow(10.0, decimals);
    long long units = std::llround(seconds * scale);
    long long whole = units / (long long)scale;
    long long part = units % (long long)scale;
    int n = std::snprintf(text, size, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    if (decimals <= 0 || n <= 0 || std::size_t(n) + std::size_t(decimals) + 2 > size)
        return;
    char *at = text + n;
    *at++ = '.';
    for (int i = decimals - 1; i >= 0; --i, part /= 10)
        at[i] = char('0' + part % 10);
    at[decimals] = '\0';
}

// hh:mm:ss of a time of day in seconds: format_time, its hours in two digits.
void format_clock(char *text, std::size_t size, double seconds, int decimals)
{
    if (size < 2)
        return;
    format_time(text + 1, size - 1, seconds, decimals);
    text[0] = '0';
    if (text[2] != ':')
        std::memmove(text, text + 1, std::strlen(text + 1) + 1);
}

// Steps for the time axis, in seconds: 1-2-5 below a second, then the
// steps a clock face has.
double time_step(double span_seconds)
{
    static constexpr double CLOCK_STEPS[] = {1,    2,    5,    10,    15,    30,    60,    120,
                                             300,  600,  900,  1800,  3600,  7200,  10800, 21600,
                                             43200, 86400};
    if (span_seconds / 1.0 <= X_TICKS) {
        double step = round_step(span_seconds, X_TICKS / 2);
        return step > 1 ? 1 : step;
    }
    for (double step : CLOCK_STEPS)
        if (span_seconds / step <= X_TICKS)
            return step;
    return round_step(span_seconds / 86400, X_TICKS / 2) * 86400;
}

// The colour and dot shape of each PID: its rank among the PIDs drawn.
struct pid_look {
    std::uint16_t pids[PLOT_PID_MAX];
    unsigned count;
};

unsigned rank_of(const pid_look &look, std::uint16_t pid)
{
    for (unsigned i = 0; i < look.count; ++i)
        if (look.pids[i] == pid)
            return i;
    return 0;
}
const char *colour_of(unsigned rank) { return PID_COLOURS[rank % PID_COLOUR_COUNT]; }
// Round dots for the first round of colours, square ones for the next.
const char *cap_of(unsigned rank) { return (rank / PID_COLOUR_COUNT) % 2 ? "square" : "round"; }

void pid_words(const stream_state &s, std::uint16_t pid, char *text, std::size_t size)
{
    const pid_state &p = pid_of(s, pid);
    if (p.stream_type_known && stream_type_name(p.stream_type)[0])
        std::snprintf(text, size, "0x%04X %s", pid, stream_type_name(p.stream_type));
    else if (p.stream_type_known)
        std::snprintf(text, size, "0x%04X stream_type 0x%02X", pid, p.stream_type);
    else if (p.pes_count == 0)
        std::snprintf(text, size, "0x%04X PCR only", pid);
    else
        std::snprintf(text, size, "0x%04X in no PMT", pid);
}

struct layout {
    double top, height;  // of the plot area
};

void frame(std::FILE *out, const layout &l, const char *name)
{
    std::fprintf(out,
                 "<rect class=\"plot-area\" id=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
                 "height=\"%.1f\" fill=\"none\" stroke=\"%s\"/>\n",
                 name, LEFT, l.top, PLOT_WIDTH, l.height, FRAME_COLOUR);
}

void header(std::FILE *out, const layout &l, const char *title, const char *note)
{
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"13\" font-weight=\"bold\">", LEFT,
                 l.top - 8);
    put_text(out, title);
    if (note && *note) {
        std::fprintf(out, "<tspan dx=\"%.0f\" font-weight=\"normal\" fill=\"%s\">", NOTE_GAP, NOTE_COLOUR);
        put_text(out, note);
        std::fputs("</tspan>", out);
    }
    std::fputs("</text>\n", out);
}

void message(std::FILE *out, const layout &l, const char *words)
{
    fitted_text_at(out, LEFT + PLOT_WIDTH / 2, l.top + l.height / 2 + 5,
                   "font-size=\"14\" text-anchor=\"middle\" fill=\"#6A6A6A\"", words, 14, false, PLOT_WIDTH);
}

// The x ticks: seconds of time, or MB of byte offset, at whole steps of
// what the labels read (first: of the first tick from the left edge).
struct x_ticks {
    double span, step;  // in seconds or MB
    double unit;        // x of one second or one MB
    double first;
};

x_ticks x_ticks_of(const axis_view &v)
{
    x_ticks t;
    t.unit = v.unit;
    t.span = v.end / t.unit;
    t.step = v.label != LABEL_OFFSET ? time_step(t.span) : round_step(t.span, X_TICKS / 2);
    t.first = std::ceil(v.base / t.step) * t.step - v.base;
    return t;
}

// The vertical grid of the x ticks, through one area; none on its left edge.
void x_grid(std::FILE *out, const axis_view &v, const layout &l)
{
    const auto [span, step, unit, first] = x_ticks_of(v);
    std::fprintf(out, "<path stroke=\"%s\" d=\"", GRID_COLOUR);
    for (unsigned i = 0; first + i * step < span * (1 - 1e-9); ++i)
        if (first + i * step > span * 1e-9)
            std::fprintf(out, "M%.1f %.1fV%.1f", x_pixel(v, (first + i * step) * unit), l.top, l.top + l.height);
    std::fputs("\"/>\n", out);
}

constexpr const char *X_CAPTIONS[] = {
    "stream time, h:mm:ss (epochs end to end)", "byte offset, MB (no stream time in this stream)",
    "arrival time, UTC hh:mm:ss", "arrival time since the first packet, h:mm:ss"};

void x_labels(std::FILE *out, const axis_view &v, double y)
{
    const auto [span, step, unit, first] = x_ticks_of(v);
    int decimals = decimals_of(step);
    for (unsigned i = 0; first + i * step <= span * (1 + 1e-9); ++i) {
        char label[48];
        double at = v.base + (first + i * step);
        if (v.label == LABEL_OFFSET)
            std::snprintf(label, sizeof label, "%.*f", decimals, at);
        else if (v.label == LABEL_UTC)
            format_clock(label, sizeof label, std::fmod(at, 86400), decimals);
        else
            format_time(label, sizeof label, at, decimals);
        // The last one kept inside the picture, a pixel or two from its edge.
        double x = std::fmin(x_pixel(v, (first + i * step) * unit), WIDTH - 2 - svg_text_width(label, 11, false) / 2);
        text_at(out, x, y, "font-size=\"11\" text-anchor=\"middle\"", label);
    }
    text_at(out, LEFT + PLOT_WIDTH, y + 16, "font-size=\"11\" text-anchor=\"end\" fill=\"#6A6A6A\"",
            X_CAPTIONS[v.label]);
}


// The y axis of a panel with values.
struct y_scale {
    double lo, hi, step;
    double data_lo, data_hi;  // of the values themselves
    unsigned clipped;         // columns with a value past lo to hi
};

// A value panel as one picture draws it: its row of PANELS (below), with
// the series, keys and words of this stream.
struct value_panel {
    const char *name;  // id of its area
    const char *title;
    const char *note;
    const char *unit;
    double height;     // of its area, when it has values
    double window[2];  // the range never goes past these; values beyond are clipped
    const drawn_series *series[PLOT_PES_SERIES];
    unsigned count;
    double always[2];  // y values inside the range, whatever the data
    double lines[2];   // values with a dashed line
    unsigned line_count;
    const char *missing;  // the message when there is nothing to draw
    // When keyed, series i is named by keys[i] in rows under the title.
    bool keyed;
    char keys[PLOT_ARRIVAL_SERIES][48];
    char note_text[96];  // a note made for this stream, when note points here
    // Set by panel_of once the series are in:
    bool has_values;
    y_scale scale;
    // The note beside the title, and what did not fit there on a line of
    // its own under it, when there was such.
    char note_beside[320], note_under[320];
};

constexpr unsigned KEYS_PER_ROW = unsigned(PLOT_WIDTH / LEGEND_ENTRY_WIDTH);

// The height of a panel's key; 0 for a panel without one.
double key_height(const value_panel &p)
{
    return p.keyed ? double((p.count + KEYS_PER_ROW - 1) / KEYS_PER_ROW) * KEY_ROW_HEIGHT : 0;
}

// The smallest and largest value of a panel's series on the axis drawn;
// false when it has none.
bool value_range(const axis_view &v, const value_panel &p, double &lo, double &hi)
{
    bool any = false;
    for (unsigned i = 0; i < p.count; ++i)
        for (unsigned c = 0; drawn(v, c); ++c) {
            const plot_column col = column_at(v, *p.series[i], c);
            if (!column_used(col))
                continue;
            if (!any || col.min < lo)
                lo = col.min;
            if (!any || col.max > hi)
                hi = col.max;
            any = true;
        }
    return any;
}

// The range: the data's, within the window, with the values always shown;
// a value past the window is drawn as a triangle on the edge, so that one
// wild jump does not flatten all the rest. False when there are no values.
bool scale_of(const axis_view &v, const value_panel &p, y_scale &sc)
{
    double lo = 0, hi = 0;
    if (!value_range(v, p, lo, hi))
        return false;
    sc.data_lo = lo;
    sc.data_hi = hi;
    lo = std::fmax(lo, p.window[0]);
    hi = std::fmin(hi, p.window[1]);
    for (double a : p.always) {
        lo = a < lo ? a : lo;
        hi = a > hi ? a : hi;
    }
    double step = round_step(hi - lo, Y_TICKS);
    lo = std::floor(lo / step) * step;
    hi = std::ceil(hi / step) * step;
    if (hi <= lo)
        hi = lo + step;
    // Values on the frame itself are hard to see: a step more of room,
    // except below a baseline of 0 and past the window.
    if (sc.data_hi > hi - step / 20 && sc.data_hi <= p.window[1])
        hi += step;
    if (sc.data_lo < lo + step / 20 && lo != 0 && sc.data_lo >= p.window[0])
        lo -= step;
    sc.lo = lo;
    sc.hi = hi;
    sc.step = step;
    sc.clipped = 0;
    for (unsigned i = 0; i < p.count; ++i)
        for (unsigned c = 0; drawn(v, c); ++c) {
            const plot_column col = column_at(v, *p.series[i], c);
            sc.clipped += column_used(col) && (col.min < lo || col.max > hi);
        }
    return true;
}

double y_pixel(const layout &l, const y_scale &sc, double value)
{
    value = value < sc.lo ? sc.lo : value > sc.hi ? sc.hi : value;
    return l.top + (sc.hi - value) / (sc.hi - sc.lo) * l.height;
}

// The panel's note, and what was clipped.
void note_of(const value_panel &p, const y_scale &sc, char *note, std::size_t size)
{
    if (sc.clipped)
        std::snprintf(note, size, "%s; %u columns past %g to %g %s (from %.0f to %.0f) drawn as triangles",
                      p.note, sc.clipped, sc.lo, sc.hi, p.unit, sc.data_lo, sc.data_hi);
    else
        std::snprintf(note, size, "%s", p.note);
}

// Where a note too long for the room beside its panel's title breaks: after
// its last clause ("; ") that fits there, or else its last word that does;
// 0 when not even a word does.
std::size_t break_of(const char *note, double room)
{
    std::size_t clause = 0, word = 0;
    double width = 0;
    for (std::size_t i = 0; note[i]; ++i) {
        if (note[i] == ' ' && width <= room) {
            word = i;
            clause = i > 0 && note[i - 1] == ';' ? i : clause;
        }
        width += advance_em((unsigned char)note[i], false) * PANEL_TITLE_SIZE;
    }
    return clause ? clause : word;
}

// The note beside the title while it fits there; the rest on a line of
// its own, shortened when even that is too short.
void split_note(value_panel &p, const char *note)
{
    double room = PLOT_WIDTH - svg_text_width(p.title, PANEL_TITLE_SIZE, true) - NOTE_GAP;
    std::size_t at = svg_text_width(note, PANEL_TITLE_SIZE, false) <= room ? std::strlen(note)
                                                                           : break_of(note, room);
    std::snprintf(p.note_beside, sizeof p.note_beside, "%.*s", int(at), note);
    if (at > 0 && note[at - 1] == ';')
        p.note_beside[at - 1] = '\0';  // the break says it
    while (note[at] == ' ')
        ++at;
    std::snprintf(p.note_under, sizeof p.note_under, "%s", note + at);
    shorten(p.note_under, sizeof p.note_under, PLOT_WIDTH, PANEL_TITLE_SIZE, false);
}

// The key between the title and the area, each entry in its series'
// colour and dot, as in the legend.
void draw_key(std::FILE *out, const pid_look &look, const value_panel &p, const layout &l)
{
    for (unsigned i = 0; i < p.count; ++i) {
        unsigned rank = rank_of(look, p.series[i]->pid);
        double x = LEFT + (i % KEYS_PER_ROW) * LEGEND_ENTRY_WIDTH;
        double row_y = l.top + (i / KEYS_PER_ROW) * KEY_ROW_HEIGHT + 10;
        std::fprintf(out,
                     "<path class=\"key\" stroke=\"%s\" stroke-width=\"9\" stroke-linecap=\"%s\" "
                     "d=\"M%.1f %.1fh0.01\"/>\n",
                     colour_of(rank), cap_of(rank), x + 6, row_y - 4);
        // Its spaces kept: the PID and its figure stand apart.
        fitted_text_at(out, x + 16, row_y, "font-size=\"12\" xml:space=\"preserve\"", p.keys[i], 12, false,
                       LEGEND_ENTRY_WIDTH - 16);
    }
}

// The grids, the y labels, the dashed lines and the frame of an area.
void draw_y_axis(std::FILE *out, const axis_view &v, const value_panel &p, const layout &l,
                 const y_scale &sc)
{
    int decimals = decimals_of(sc.step);
    std::fprintf(out, "<path stroke=\"%s\" d=\"", GRID_COLOUR);
    for (double t = sc.lo + sc.step; t < sc.hi - sc.step / 2; t += sc.step)
        std::fprintf(out, "M%.1f %.1fH%.1f", LEFT, y_pixel(l, sc, t), LEFT + PLOT_WIDTH);
    std::fputs("\"/>\n", out);
    x_grid(out, v, l);
    for (double t = sc.lo; t <= sc.hi + sc.step / 2; t += sc.step) {
        char label[48];
        double value = std::fabs(t) < sc.step / 2 ? 0.0 : t;
        std::snprintf(label, sizeof label, "%.*f", decimals, value);
        // Too many digits for the margin: three of them and a power of ten.
        if (svg_text_width(label, 11, false) > LEFT - 8)
            std::snprintf(label, sizeof label, "%.3g", value);
        text_at(out, LEFT - 6, y_pixel(l, sc, t) + 4, "font-size=\"11\" text-anchor=\"end\"", label);
    }
    for (unsigned i = 0; i < p.line_count; ++i) {
        double ly = y_pixel(l, sc, p.lines[i]);
        std::fprintf(out,
                     "<path stroke=\"#555555\" stroke-dasharray=\"6 4\" d=\"M%.1f %.1fH%.1f\"/>\n",
                     LEFT, ly, LEFT + PLOT_WIDTH);
    }
    frame(out, l, p.name);
}

// A bar from each column's minimum to its maximum, a dot where they are
// one value; a DTS is a bracket of two dashes.
void put_bars(std::FILE *out, const axis_view &v, const drawn_series &se, const layout &l,
              const y_scale &sc)
{
    bool dts = se.kind == SERIES_DTS;
    for (unsigned c = 0; drawn(v, c); ++c) {
        const plot_column col = column_at(v, se, c);
        if (!column_used(col))
            continue;
        double x = column_pixel(v, c);
        put_step(out, 'M', dts ? x - DASH / 2 : x);
        put_step(out, ' ', y_pixel(l, sc, col.max));
        if (dts)
            put_step(out, 'h', DASH);
        put_step(out, 'V', y_pixel(l, sc, col.min));
        if (dts)
            put_step(out, 'h', -DASH);
    }
}

// A triangle per cut column while they are few; past that the bars that
// reach the edge say it, and the file stays small.
void put_triangles(std::FILE *out, const axis_view &v, const drawn_series &se, const layout &l,
                   const y_scale &sc)
{
    unsigned triangles = 0;
    for (unsigned c = 0; drawn(v, c) && triangles < v.triangles_max; ++c) {
        const plot_column col = column_at(v, se, c);
        if (!column_used(col))
            continue;
        double x = column_pixel(v, c);
        if (col.max > sc.hi)
            std::fprintf(out, "M%.1f %.1fl4 7h-8z", x, l.top);
        if (col.min < sc.lo)
            std::fprintf(out, "M%.1f %.1fl4 -7h-8z", x, l.top + l.height);
        triangles += col.max > sc.hi || col.min < sc.lo;
    }
}

// One path per series, and one of its cut values. Several PCR PIDs often
// have equal intervals: the earlier ones are drawn wider, so each shows as
// a ring around the next.
void draw_series(std::FILE *out, const axis_view &v, const pid_look &look, const value_panel &p,
                 const layout &l, const y_scale &sc)
{
    bool rings = p.count > 1 && p.count <= RINGS_MAX &&
                 (p.series[0]->kind == SERIES_PCR_INTERVAL || p.series[0]->kind == SERIES_PCR_ARRIVAL);
    for (unsigned i = 0; i < p.count; ++i) {
        const drawn_series &se = *p.series[i];
        unsigned rank = rank_of(look, se.pid);
        bool bitrate = se.kind == SERIES_BITRATE;
        bool dts = se.kind == SERIES_DTS;
        double width = dts ? DASH_WIDTH : bitrate ? DOT - 0.5 : DOT + (rings ? RING * (p.count - 1 - i) : 0);
        const char *colour = bitrate ? BITRATE_COLOUR : colour_of(rank);
        std::fprintf(out,
                     "<path class=\"series\" fill=\"none\" stroke=\"%s\" stroke-width=\"%.1f\" "
                     "stroke-linecap=\"%s\" d=\"",
                     colour, width, bitrate ? "round" : dts ? "butt" : cap_of(rank));
        put_bars(out, v, se, l, sc);
        std::fputs("\"/>\n", out);
        if (!sc.clipped)
            continue;
        std::fprintf(out, "<path class=\"clipped\" fill=\"%s\" d=\"", colour);
        put_triangles(out, v, se, l, sc);
        std::fputs("\"/>\n", out);
    }
}

// A panel at l, its header above l.top; y becomes its bottom.
void draw_values(std::FILE *out, const axis_view &v, const pid_look &look, const value_panel &p,
                 layout l, double &y)
{
    if (!p.has_values) {
        l.height = MESSAGE_HEIGHT;
        header(out, l, p.title, "");
        frame(out, l, p.name);
        message(out, l, p.missing);
        y = l.top + l.height;
        return;
    }
    header(out, l, p.title, p.note_beside);
    if (p.note_under[0]) {
        l.top += NOTE_LINE_HEIGHT;
        text_at(out, LEFT, l.top - 8, "font-size=\"13\" fill=\"#6A6A6A\"", p.note_under);
    }
    if (p.keyed) {
        draw_key(out, look, p, l);
        l.top += key_height(p);
    }
    draw_y_axis(out, v, p, l, p.scale);
    draw_series(out, v, look, p, l, p.scale);
    y = l.top + l.height;
}

// A row of the event strip: its caption, then a mark for each column that
// has a count, a run of such columns as one band.
void mark_row(std::FILE *out, const axis_view &v, const strip &marks, const char *caption,
              double row_top)
{
    fitted_text_at(out, LEFT + 4, row_top + 11, "font-size=\"11\"", caption, 11, false, PLOT_WIDTH - 8);
    double mark_top = row_top + 13;
    double column_width = v.width / v.end * PLOT_WIDTH;
    std::fprintf(out, "<path class=\"marks\" fill=\"%s\" d=\"", EVENT_COLOUR);
    for (unsigned c = 0; drawn(v, c);) {
        if (count_at(v, marks, c) == 0) {
            ++c;
            continue;
        }
        unsigned first = c;
        while (c < v.columns && count_at(v, marks, c) != 0)
            ++c;
        // At least 2 pixels wide, so that one event shows.
        double x0 = x_pixel(v, first * v.width);
        double w = (c - first) * column_width;
        if (w < 2) {
            x0 -= (2 - w) / 2;
            w = 2;
        }
        if (x0 < LEFT)
            x0 = LEFT;
        if (x0 + w > LEFT + PLOT_WIDTH)
            w = LEFT + PLOT_WIDTH - x0;
        put_step(out, 'M', x0);
        put_step(out, ' ', mark_top);
        put_step(out, 'h', w);
        put_step(out, 'v', EVENT_MARK_HEIGHT);
        put_step(out, 'h', -w);
        std::fputc('z', out);
    }
    std::fputs("\"/>\n", out);
}

// What one picture draws, from a run's columns or the ring's: the series
// of each panel, the strips of the events, the PIDs in their colours.
struct drawing {
    axis_view v;
    drawn_series pcr[PLOT_PCR_SERIES], pes[PLOT_PES_SERIES], arrival[PLOT_ARRIVAL_SERIES], bitrate;
    unsigned pcr_count, pes_count, arrival_count;
    unsigned pcr_left_out, pes_left_out;  // PIDs and series with no room
    unsigned pcr_max, pes_max;            // the room there is
    std::uint64_t break_count;            // in the picture
    strip breaks;
    std::uint64_t counts[CHECK_COUNT];    // events in the picture
    strip events[CHECK_COUNT];
    pid_look look;
    const char *no_events;  // the message of an empty strip
    // The ring's: said by a panel whose series had values, none here.
    const char *quiet;
    bool x_labelled;        // the x axis has labels (not for an empty input)
};

// Discontinuities are lines through all panels while they are few; past
// that they would grey the whole picture, and get a row of the strip.
bool breaks_as_row(const drawing &d)
{
    unsigned columns = 0;
    for (unsigned c = 0; drawn(d.v, c); ++c)
        columns += count_at(d.v, d.breaks, c) != 0;
    return columns > BREAK_LINES_MAX;
}

unsigned strip_rows(const drawing &d)
{
    unsigned rows = breaks_as_row(d);
    for (std::uint64_t n : d.counts)
        rows += n != 0;
    return rows;
}

void draw_events(std::FILE *out, const drawing &d, layout l, double &y)
{
    const axis_view &v = d.v;
    unsigned rows = strip_rows(d);
    if (rows == 0) {
        l.height = MESSAGE_HEIGHT;
        header(out, l, "Events", "");
        frame(out, l, "events");
        message(out, l, d.no_events);
        y = l.top + l.height;
        return;
    }
    header(out, l, "Events", "TR 101 290 check and count; a mark per column with events, a run of them one band");
    l.height = rows * EVENT_ROW_HEIGHT;
    x_grid(out, v, l);
    frame(out, l, "events");
    double row_top = l.top;
    char caption[96];
    if (breaks_as_row(d)) {
        std::snprintf(caption, sizeof caption, "discontinuities of a clock (new epochs)  %llu",
                      (unsigned long long)d.break_count);
        mark_row(out, v, d.breaks, caption, row_top);
        row_top += EVENT_ROW_HEIGHT;
    }
    for (unsigned check = 0; check < CHECK_COUNT; ++check) {
        if (d.counts[check] == 0)
            continue;
        std::snprintf(caption, sizeof caption, "%s %s  %llu", CHECK_CLAUSES[check], CHECK_NAMES[check],
                      (unsigned long long)d.counts[check]);
        mark_row(out, v, d.events[check], caption, row_top);
        row_top += EVENT_ROW_HEIGHT;
    }
    y = l.top + l.height;
}

void print_duration(char *text, std::size_t size, std::int64_t ticks)
{
    format_time(text, size, double(ticks) / double(SYSTEM_CLOCK_FREQUENCY), 3);
}

// --- The value panels, top to bottom ------------------------------------------
//
// A panel is a row of PANELS: its words, its y axis, when it appears and a
// function that hands it its series (and what it says without any). A new
// panel is a row and its function.

const char *no_packets(const stream_state &s)
{
    return s.bytes == 0 ? "empty input" : "no packets in this input: no sync byte";
}

void pcr_series(const stream_state &s, const drawing &d, value_panel &p)
{
    for (unsigned i = 0; i < d.pcr_count; ++i)
        p.series[p.count++] = &d.pcr[i];
    p.missing = s.packets == 0        ? no_packets(s)
                : s.pcr_pid_count == 0 ? "no PCR in this stream"
                                       : "no two consecutive PCRs on any PID: no interval";
}

// Each PID keyed with its clock's frequency offset; the range around 0, as
// far each way: jitter early and late alike.
void arrival_series(const stream_state &s, const drawing &d, value_panel &p)
{
    for (unsigned i = 0; i < d.arrival_count; ++i) {
        const drawn_series *se = &d.arrival[i];
        p.series[p.count++] = se;
        int c = pid_of(s, se->pid).clock;
        if (s.figures.arrival_usable && c >= 0 && s.figures.fo_known[c])
            std::snprintf(p.keys[i], sizeof p.keys[i], "0x%04X  %+.3f ppm", se->pid, s.figures.fo_ppm[c]);
        else
            std::snprintf(p.keys[i], sizeof p.keys[i], "0x%04X  FO unknown", se->pid);
    }
    double lo = 0, hi = 0, half = ARRIVAL_RANGE_MIN_MS;
    if (value_range(d.v, p, lo, hi))
        half = std::fmin(ARRIVAL_WINDOW_MS, std::fmax(half, std::fmax(-lo, hi)));
    p.always[0] = -half;
    p.always[1] = half;
    p.missing = s.packets == 0                ? no_packets(s)
                : !s.figures.arrival_usable ? "arrival stamps unusable: every step of the arrival clock broke"
                : s.pcr_pid_count == 0      ? "no PCR in this stream"
                                            : "no PCR 10 s into a run of continuous PCRs: "
                                              "a run needs 10 s of arrival time to fit its clock";
}

void pes_series(const stream_state &s, const drawing &d, value_panel &p)
{
    for (unsigned i = 0; i < d.pes_count; ++i)
        p.series[p.count++] = &d.pes[i];
    bool any_pts = false;
    for (unsigned i = 0; i < s.pids.used; ++i)
        any_pts = any_pts || s.pids.pool[i].pts_count != 0;
    p.missing = s.packets == 0         ? no_packets(s)
                : !any_pts             ? "no PTS in this stream"
                : s.pcr_pid_count == 0 ? "no PCR in this stream: no program clock for the PTS"
                                       : "no PTS with a time on its program clock";
}

void bitrate_series(const stream_state &s, const drawing &d, value_panel &p)
{
    p.series[p.count++] = &d.bitrate;
    if (s.reference_clock >= 0) {
        std::snprintf(p.note_text, sizeof p.note_text, "%s, PID 0x%04X", p.note,
                      s.clocks[s.reference_clock].pcr_pid);
        p.note = p.note_text;
    }
    p.missing = s.packets == 0        ? no_packets(s)
                : s.pcr_pid_count == 0 ? "no PCR in this stream"
                                       : "no two consecutive PCRs on the reference clock";
}

bool always_shown(const stream_state &) { return true; }
// Only where packets have arrival times, so that the picture of a plain
// file stays as it was.
bool with_arrival_times(const stream_state &s) { return s.arrival.source != ARRIVAL_NONE; }

struct panel_row {
    const char *name;  // id of its area
    const char *title;
    const char *note;  // beside the title
    const char *unit;
    double height;     // of its area
    double window[2];  // the y range never goes past these
    double always[2];  // y values always inside the range
    double lines[2];   // values with a dashed line
    unsigned line_count;
    bool keyed;        // its series named under the title
    bool (*appears)(const stream_state &s);
    void (*series)(const stream_state &s, const drawing &d, value_panel &p);
};

constexpr panel_row PANELS[] = {
    {"pcr-interval", "PCR interval, ms", "per PCR PID; dashed: 40 ms and 100 ms", "ms", PCR_PANEL_HEIGHT,
     {-PCR_WINDOW_LOW_MS, PCR_WINDOW_HIGH_MS}, {0, 100}, {40, 100}, 2, false, always_shown, pcr_series},
    {"pcr-arrival", "PCR - arrival, ms",
     "from 10 s into each run, less its fitted line: PCR_OJ; by each PID: PCR_FO", "ms",
     ARRIVAL_PANEL_HEIGHT, {-ARRIVAL_WINDOW_MS, ARRIVAL_WINDOW_MS}, {0, 0}, {0, 0}, 1, true,
     with_arrival_times, arrival_series},
    {"pts-pcr", "PTS - PCR and DTS - PCR, ms",
     "how far ahead of the program clock: PTS dots, DTS dashes; below 0 is late", "ms", PES_PANEL_HEIGHT,
     {-PES_WINDOW_LOW_MS, PES_WINDOW_HIGH_MS}, {0, 0}, {0, 0}, 1, false, always_shown, pes_series},
    {"bitrate", "Transport bitrate, Mbit/s", "between consecutive PCRs of the reference clock", "Mbit/s",
     BITRATE_PANEL_HEIGHT, {0, HUGE_VAL}, {0, 0}, {0, 0}, 0, false, always_shown, bitrate_series},
};
constexpr unsigned PANEL_COUNT = sizeof PANELS / sizeof PANELS[0];

void panel_of(const stream_state &s, const drawing &d, const panel_row &row, value_panel &p)
{
    p = value_panel{};
    p.name = row.name;
    p.title = row.title;
    p.note = row.note;
    p.unit = row.unit;
    p.height = row.height;
    p.window[0] = row.window[0];
    p.window[1] = row.window[1];
    p.always[0] = row.always[0];
    p.always[1] = row.always[1];
    p.lines[0] = row.lines[0];
    p.lines[1] = row.lines[1];
    p.line_count = row.line_count;
    p.keyed = row.keyed;
    row.series(s, d, p);
    p.has_values = scale_of(d.v, p, p.scale);
    if (p.has_values) {
        char note[320];
        note_of(p, p.scale, note, sizeof note);
        split_note(p, note);
    }
    for (unsigned i = 0; i < p.count && d.quiet && !p.has_values; ++i)
        if (p.series[i]->heard)
            p.missing = d.quiet;
}

// The height a panel takes, with its header and the gap after it.
double panel_height(const value_panel &p)
{
    double under = p.note_under[0] ? NOTE_LINE_HEIGHT : 0;
    return PANEL_HEADER + PANEL_GAP + (p.has_values ? under + key_height(p) + p.height : MESSAGE_HEIGHT);
}

// --- The picture around the panels ---------------------------------------------

unsigned legend_rows(const pid_look &look) { return (look.count + KEYS_PER_ROW - 1) / KEYS_PER_ROW; }
bool any_left_out(const drawing &d) { return d.pcr_left_out || d.pes_left_out; }

double legend_height(const drawing &d)
{
    return (legend_rows(d.look) + (any_left_out(d) ? 1 : 0)) * LEGEND_ROW_HEIGHT;
}

void put_start(std::FILE *out, double height)
{
    std::fprintf(out,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%.0f\" "
                 "height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" fill=\"%s\">\n",
                 WIDTH, height, WIDTH, height, TEXT_COLOUR);
    std::fprintf(out, "<rect width=\"%.0f\" height=\"%.0f\" fill=\"#FFFFFF\"/>\n", WIDTH, height);
}

// The discontinuities, through every panel, under everything else.
void put_break_lines(std::FILE *out, const drawing &d, double top, double bottom)
{
    std::fprintf(out, "<path class=\"breaks\" stroke=\"%s\" stroke-dasharray=\"3 3\" d=\"", BREAK_COLOUR);
    bool break_lines = !breaks_as_row(d);
    for (unsigned c = 0; drawn(d.v, c) && break_lines; ++c)
        if (count_at(d.v, d.breaks, c))
            std::fprintf(out, "M%.1f %.1fV%.1f", column_pixel(d.v, c), top, bottom);
    std::fputs("\"/>\n", out);
}

// The line under the title: the x axis and the discontinuities.
void axis_line(const drawing &d, const char *x, char *line, std::size_t size)
{
    if (d.break_count)
        std::snprintf(line, size, "x: %s; %llu %s of a clock, each a new epoch: %s", x,
                      (unsigned long long)d.break_count, d.break_count == 1 ? "discontinuity" : "discontinuities",
                      breaks_as_row(d) ? "the first row of the events" : "grey dashed verticals");
    else
        std::snprintf(line, size, "x: %s; no discontinuity of a clock", x);
}

// Title: the input, its packets, its duration; under it, the x axis and
// the discontinuities.
void put_title(std::FILE *out, const stream_state &s, const drawing &d)
{
    char line[256], duration[48];
    if (s.any_time && s.duration > 0)
        print_duration(duration, sizeof duration, s.duration);
    else
        std::snprintf(duration, sizeof duration, "%s",
                      s.pcr_pid_count ? "unknown (no continuous PCR interval)" : "unknown (no PCR)");
    char megabytes[32] = "";
    if (s.bytes >= BYTES_PER_MB / 10)
        std::snprintf(megabytes, sizeof megabytes, " (%.1f MB)", double(s.bytes) / BYTES_PER_MB);
    // The size in MB left out first when the line is too long.
    for (const char *mb : {static_cast<const char *>(megabytes), ""}) {
        std::snprintf(line, sizeof line, "tscheck: %llu bytes%s, %llu packets, duration %s",
                      (unsigned long long)s.bytes, mb, (unsigned long long)s.packets, duration);
        if (svg_text_width(line, 17, true) <= PLOT_WIDTH)
            break;
    }
    fitted_text_at(out, LEFT, 24, "font-size=\"17\" font-weight=\"bold\"", line, 17, true, PLOT_WIDTH);
    axis_line(d, d.v.axis == AXIS_TIME ? "stream time" : "byte offset", line, sizeof line);
    fitted_text_at(out, LEFT, 43, "font-size=\"12\" fill=\"#6A6A6A\"", line, 12, false, PLOT_WIDTH);
}

// Legend: one entry per PID, in the colour and dot it has everywhere, and
// what was left out; from y on.
void put_legend(std::FILE *out, const stream_state &s, const drawing &d, double y)
{
    const pid_look &look = d.look;
    for (unsigned i = 0; i < look.count; ++i) {
        double x = LEFT + (i % KEYS_PER_ROW) * LEGEND_ENTRY_WIDTH;
        double row_y = y + (i / KEYS_PER_ROW) * LEGEND_ROW_HEIGHT + 10;
        std::fprintf(out,
                     "<path class=\"legend\" stroke=\"%s\" stroke-width=\"9\" stroke-linecap=\"%s\" "
                     "d=\"M%.1f %.1fh0.01\"/>\n",
                     colour_of(i), cap_of(i), x + 6, row_y - 4);
        char words[64];
        pid_words(s, look.pids[i], words, sizeof words);
        fitted_text_at(out, x + 16, row_y, "font-size=\"12\"", words, 12, false, LEGEND_ENTRY_WIDTH - 16);
    }
    if (!any_left_out(d))
        return;
    char pcr_part[64] = "", pes_part[64] = "", line[256];
    if (d.pcr_left_out)
        std::snprintf(pcr_part, sizeof pcr_part, "%u more PCR PIDs (at most %u are drawn)", d.pcr_left_out,
                      d.pcr_max);
    if (d.pes_left_out)
        std::snprintf(pes_part, sizeof pes_part, "%u more PTS/DTS series (at most %u are drawn)",
                      d.pes_left_out, d.pes_max);
    std::snprintf(line, sizeof line, "not drawn: %s%s%s", pcr_part, d.pcr_left_out && d.pes_left_out ? ", " : "",
                  pes_part);
    fitted_text_at(out, LEFT, y + legend_rows(look) * LEGEND_ROW_HEIGHT + 10,
                   "font-size=\"12\" fill=\"#6A6A6A\"", line, 12, false, PLOT_WIDTH);
}

// The picture of d, the same for a run and for the ring; title puts its
// two lines at the top.
void draw(std::FILE *out, const stream_state &s, const drawing &d,
          void (*title)(std::FILE *out, const stream_state &s, const drawing &d, const void *more), const void *more)
{
    value_panel panels[PANEL_COUNT];
    bool shown[PANEL_COUNT];
    double panels_height = 0;
    for (unsigned i = 0; i < PANEL_COUNT; ++i) {
        shown[i] = PANELS[i].appears(s);
        if (!shown[i])
            continue;
        panel_of(s, d, PANELS[i], panels[i]);
        panels_height += panel_height(panels[i]);
    }
    unsigned event_rows = strip_rows(d);
    panels_height += PANEL_HEADER + (event_rows ? event_rows * EVENT_ROW_HEIGHT : MESSAGE_HEIGHT);
    const double top = TITLE_HEIGHT + legend_height(d);
    put_start(out, top + panels_height + AXIS_LABELS + 8);
    put_break_lines(out, d, top + PANEL_HEADER, top + panels_height);
    title(out, s, d, more);
    put_legend(out, s, d, TITLE_HEIGHT);

    double y = top;
    for (unsigned i = 0; i < PANEL_COUNT; ++i) {
        if (!shown[i])
            continue;
        draw_values(out, d.v, d.look, panels[i], layout{y + PANEL_HEADER, panels[i].height}, y);
        y += PANEL_GAP;
    }
    draw_events(out, d, layout{y + PANEL_HEADER, 0}, y);
    if (d.x_labelled)
        x_labels(out, d.v, y + 14);
    std::fputs("</svg>\n", out);
}

// --- A run: the plot columns of the whole stream ---------------------------------

axis_view run_axis(const stream_state &s)
{
    const plot_state &g = *s.plot;
    axis_view v{};
    v.axis = plot_drawn_axis(s);
    v.label = v.axis == AXIS_TIME ? LABEL_STREAM_TIME : LABEL_OFFSET;
    v.unit = v.axis == AXIS_TIME ? double(SYSTEM_CLOCK_FREQUENCY) : BYTES_PER_MB;
    v.width = double(g.grids[v.axis].width);
    double high = double(g.grids[v.axis].high);
    v.end = v.axis == AXIS_TIME ? high : std::fmax(high, double(s.bytes));
    if (!(v.end > 0))
        v.end = 1;
    v.end += v.width;  // room for the last column's dot
    v.columns = PLOT_COLUMNS;
    v.per = 1;
    v.ring = PLOT_COLUMNS;
    v.held_to = PLOT_COLUMNS - 1;
    v.triangles_max = TRIANGLES_MAX;
    return v;
}

drawn_series run_series(const plot_series &se, plot_axis axis)
{
    return drawn_series{se.pid, se.kind, se.values != 0, se.columns[axis]};
}

void run_drawing(const stream_state &s, drawing &d)
{
    const plot_state &g = *s.plot;
    d.v = run_axis(s);
    const plot_axis axis = d.v.axis;
    for (; d.pcr_count < g.pcr_count; ++d.pcr_count)
        d.pcr[d.pcr_count] = run_series(g.pcr[d.pcr_count], axis);
    for (; d.pes_count < g.pes_count; ++d.pes_count)
        d.pes[d.pes_count] = run_series(g.pes[d.pes_count], axis);
    for (; d.arrival_count < g.arrival_count; ++d.arrival_count)
        d.arrival[d.arrival_count] = run_series(g.arrival[d.arrival_count], axis);
    d.bitrate = run_series(g.bitrate, axis);
    d.pcr_left_out = g.pcr_left_out;
    d.pes_left_out = g.pes_left_out;
    d.pcr_max = PLOT_PCR_SERIES;
    d.pes_max = PLOT_PES_SERIES;
    d.break_count = g.break_count;
    d.breaks.wide = g.breaks[axis];
    for (unsigned check = 0; check < CHECK_COUNT; ++check) {
        d.counts[check] = s.counts[check];
        d.events[check].wide = g.events[check][axis];
    }
    d.look.count = plot_pids(g, d.look.pids);
    d.no_events = "no events: no check of priority 1 or 2 counted one";
    d.x_labelled = s.bytes != 0;
}

void run_title(std::FILE *out, const stream_state &s, const drawing &d, const void *) { put_title(out, s, d); }

// --- The ring: its last minutes ------------------------------------------------------

// The ring's picture stays under 256 KiB, a piece of the pages: its bars
// and marks under this, the words take the rest.
constexpr std::size_t RECENT_DRAWN_BYTES_MAX = 192 * 1024;
constexpr unsigned RECENT_PER_MAX = 16;
// Fewer cut values marked than in a run's picture: these are many bytes.
constexpr unsigned RECENT_TRIANGLES_MAX = 60;

struct recent_words {
    unsigned minutes;
    recent_window window;
    double bitrate;  // bit/s of TS over the window, from its bytes
};

// The window on an axis of ns, `per` columns of the ring drawn as one,
// from a column that is a multiple of per (so that the columns drawn as
// one stay together from one refresh to the next), its columns that the
// ring holds.
axis_view recent_axis(const stream_state &s, const recent_window &w, unsigned per)
{
    axis_view v{};
    v.axis = AXIS_TIME;
    v.ring = RECENT_COLUMNS;
    v.per = per;
    v.width = double(RECENT_COLUMN_NS) * per;
    v.unit = 1e9;
    v.end = 1;
    v.held_from = 1;  // none
    v.triangles_max = RECENT_TRIANGLES_MAX;
    if (!w.count)
        return v;
    const recent_state &r = *s.recent;
    v.label = r.time == RECENT_WALL_CLOCK ? LABEL_UTC : r.time == RECENT_ARRIVAL ? LABEL_ARRIVAL : LABEL_STREAM_TIME;
    std::int64_t first = w.last - w.count + 1;
    first -= (first % std::int64_t(per) + per) % per;
    v.base = double(first * RECENT_COLUMN_NS) / 1e9;
    v.end = double((w.last + 1 - first) * RECENT_COLUMN_NS);
    v.columns = unsigned((w.last - first + per) / per);
    v.first_slot = recent_slot(first);
    std::int64_t held_first = std::max(first, r.newest - std::int64_t(RECENT_COLUMNS) + 1);
    std::int64_t held_last = std::min(w.last, r.newest);
    if (held_last >= held_first) {
        v.held_from = unsigned(held_first - first);
        v.held_to = unsigned(held_last - first);
    }
    return v;
}

drawn_series recent_drawn(const recent_series &se, bool heard)
{
    return drawn_series{se.pid, se.kind, heard, se.columns};
}

// About the bytes the bars and the marks of d take: a bar or a band each,
// and as many triangles of cut values as there may be.
std::size_t drawn_bytes(const drawing &d)
{
    constexpr std::size_t BAR = 20, BAND = 34, TRIANGLES = 42;
    std::size_t bytes = 0;
    auto bars = [&](const drawn_series *series, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            unsigned used = 0;
            for (unsigned c = 0; drawn(d.v, c); ++c)
                used += column_used(column_at(d.v, series[i], c));
            bytes += used * BAR + (used < d.v.triangles_max ? used : d.v.triangles_max) * TRIANGLES;
        }
    };
    bars(d.pcr, d.pcr_count);
    bars(d.pes, d.pes_count);
    bars(d.arrival, d.arrival_count);
    bars(&d.bitrate, 1);
    for (unsigned row = 0; row <= CHECK_COUNT; ++row) {
        const strip &marks = row < CHECK_COUNT ? d.events[row] : d.breaks;
        bool before = false;
        for (unsigned c = 0; drawn(d.v, c); ++c) {
            bool now = count_at(d.v, marks, c) != 0;
            bytes += now && !before ? BAND : 0;
            before = now;
        }
    }
    return bytes;
}

void recent_drawing(const stream_state &s, const recent_window &w, drawing &d)
{
    d.v = recent_axis(s, w, 1);
    d.no_events = "no events in these minutes";
    d.quiet = "none in these minutes";
    d.x_labelled = w.count != 0;
    d.pcr_max = RECENT_PCR_SERIES;
    d.pes_max = RECENT_PES_SERIES;
    if (!s.recent)
        return;
    const recent_state &r = *s.recent;
    for (; d.pcr_count < r.pcr_count; ++d.pcr_count)
        d.pcr[d.pcr_count] = recent_drawn(r.pcr[d.pcr_count], true);
    for (; d.pes_count < r.pes_count; ++d.pes_count)
        d.pes[d.pes_count] = recent_drawn(r.pes[d.pes_count], true);
    for (; d.arrival_count < r.arrival_count; ++d.arrival_count)
        d.arrival[d.arrival_count] = recent_drawn(r.arrival[d.arrival_count], true);
    d.bitrate = recent_drawn(r.bitrate, r.bitrate_heard);
    d.pcr_left_out = r.left_out[RECENT_PANEL_PCR].count;
    d.pes_left_out = r.left_out[RECENT_PANEL_PTS].count + r.left_out[RECENT_PANEL_DTS].count;
    d.breaks.narrow = r.breaks;
    for (unsigned check = 0; check < CHECK_COUNT; ++check)
        d.events[check].narrow = r.events[check];
    // Columns two by two, four by four... until the picture fits a piece
    // of a page, with its words.
    for (unsigned per = 2; per <= RECENT_PER_MAX && drawn_bytes(d) > RECENT_DRAWN_BYTES_MAX; per *= 2)
        d.v = recent_axis(s, w, per);
    for (unsigned c = 0; drawn(d.v, c); ++c) {
        d.break_count += count_at(d.v, d.breaks, c);
        for (unsigned check = 0; check < CHECK_COUNT; ++check)
            d.counts[check] += count_at(d.v, d.events[check], c);
    }
    d.look.count = recent_pids(r, d.look.pids);
}

// "the last 10 minutes to 21:30:05 UTC", or to a stream or arrival time.
void window_words(const stream_state &s, const recent_words &w, char *text, std::size_t size)
{
    char end[48] = "";
    if (w.window.count) {
        double seconds = double(w.window.now_x) / 1e9;
        if (s.recent->time == RECENT_WALL_CLOCK) {
            format_clock(end, sizeof end, std::fmod(seconds, 86400), 0);
            std::snprintf(end + std::strlen(end), sizeof end - std::strlen(end), " UTC");
        } else {
            std::snprintf(end, sizeof end, "%s ", s.recent->time == RECENT_ARRIVAL ? "arrival time" : "stream time");
            format_time(end + std::strlen(end), sizeof end - std::strlen(end), seconds, 0);
        }
    }
    std::snprintf(text, size, "the last %u minute%s%s%s", w.minutes, w.minutes == 1 ? "" : "s", *end ? " to " : "",
                  end);
}

// The services of the stream's SDT actual, for the line under the title.
void service_words(const stream_state &s, char *text, std::size_t size)
{
    text[0] = '\0';
    if (!s.si)
        return;
    unsigned named = 0;
    std::size_t at = 0;
    for (unsigned i = 0; i < s.si->service_count; ++i) {
        const si_service &service = s.si->services[i];
        if (!service.actual || !service.name[0])
            continue;
        if (named++ < 3 && at < size)
            at += std::size_t(std::snprintf(text + at, size - at, "%s%s", named == 1 ? "" : ", ", service.name));
    }
    if (named > 3 && at < size)
        std::snprintf(text + at, size - at, " and %u more", named - 3);
}

// Title: the window, and the feed's name shortened first when the line is
// too long; under it the bitrate, the x axis, the discontinuities and the
// services, shortened at the end.
void recent_title(std::FILE *out, const stream_state &s, const drawing &d, const void *more)
{
    const recent_words &w = *static_cast<const recent_words *>(more);
    char window[96], line[512], name[SI_NAME_SIZE + 8] = "";
    window_words(s, w, window, sizeof window);
    if (s.feed_name) {
        std::snprintf(line, sizeof line, "tscheck: , %s", window);
        std::snprintf(name, sizeof name, "feed %s", s.feed_name);
        shorten(name, sizeof name, PLOT_WIDTH - svg_text_width(line, 17, true), 17, true);
    }
    std::snprintf(line, sizeof line, "tscheck: %s%s%s", name, *name ? ", " : "", window);
    fitted_text_at(out, LEFT, 24, "font-size=\"17\" font-weight=\"bold\"", line, 17, true, PLOT_WIDTH);
    char x[160], services[3 * SI_NAME_SIZE + 32];
    std::snprintf(x, sizeof x, "%s, TS %.3f Mbit/s", X_CAPTIONS[d.v.label], w.bitrate / 1e6);
    axis_line(d, x, line, sizeof line);
    service_words(s, services, sizeof services);
    std::size_t at = std::strlen(line);
    if (*services)
        std::snprintf(line + at, sizeof line - at, "; %s", services);
    fitted_text_at(out, LEFT, 43, "font-size=\"12\" fill=\"#6A6A6A\"", line, 12, false, PLOT_WIDTH);
}

}  // namespace

void write_svg(const stream_state &s, std::FILE *out)
{
    drawing d{};
    run_drawing(s, d);
    draw(out, s, d, run_title, nullptr);
}

void write_recent_svg(const stream_state &s, unsigned minutes, std::int64_t realtime_now_ns, std::FILE *out)
{
    recent_words w{};
    w.minutes = minutes < 1 ? 1 : minutes > RECENT_MINUTES_MAX ? RECENT_MINUTES_MAX : minutes;
    w.window = recent_window_of(s, w.minutes * 60, realtime_now_ns);
    recent_summary summary;
    recent_summarize(s, w.minutes * 60, realtime_now_ns, summary);
    w.bitrate = summary.bitrate;
    drawing d{};
    recent_drawing(s, w.window, d);
    draw(out, s, d, recent_title, &w);
}

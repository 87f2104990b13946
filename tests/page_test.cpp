// The pages written in-process from states set up by hand: the one escape,
// the order of the tiles, an index in pieces that makes the same page as
// in one, every feed once when ranks change or a feed leaves between its
// pieces, a report cut to a piece that says so, and the size of the index
// of 200 feeds with wide tiles.
#include "page.h"

#include "metrics_http.h"
#include "page_html.h"
#include "page_tile.h"
#include "recent.h"
#include "setup.h"
#include "si.h"
#include "xml_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t NOW_NS = 1797629400LL * 1000000000;  // 2026-12-18 20:10:00 UTC

// A state of a feed, with no packets: its counts, services and times set
// as a test wants them.
struct feed_state {
    std::string name;
    stream_state *s;
    explicit feed_state(std::string feed_name) : name(std::move(feed_name))
    {
        s = static_cast<stream_state *>(std::calloc(1, sizeof(stream_state)));
        EXPECT_TRUE(stream_state_init(*s, 16, PID_POOL_FEED));
        s->feed_name = name.c_str();
    }
    ~feed_state()
    {
        stream_state_free(*s);
        std::free(s);
    }
    void live(std::int64_t last_ns)
    {
        s->live = s->networked = true;
        s->listening_since_ns = NOW_NS - 60'000'000'000;
        s->up_since_ns = last_ns ? NOW_NS - 30'000'000'000 : 0;
        s->last_datagram_ns = last_ns;
    }
    void service(const char *service_name)
    {
        si_service &v = s->si->services[s->si->service_count++];
        v.actual = v.described = true;
        std::snprintf(v.name, sizeof v.name, "%s", service_name);
    }
};

std::string page_text(const char *text)
{
    char buf[256];
    page_out o{buf, sizeof buf, 0, false};
    page_escaped(o, text);
    return std::string(buf, o.size);
}

TEST(page_html, escapes_what_comes_from_outside)
{
    struct escape_case {
        const char *text, *html;
    };
    const escape_case cases[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a \"b\" 'c' & d", "a &quot;b&quot; &#39;c&#39; &amp; d"},
        {"T\xC3\xA9l\xC3\xA9 \xE6\x9D\xB1", "T\xC3\xA9l\xC3\xA9 \xE6\x9D\xB1"},  // UTF-8 as it is
        {"a\x01" "b\x1B" "c\x7F", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD"},  // no control characters
        {"tab\tnew\nline", "tab\tnew\nline"},
        {"&amp;", "&amp;amp;"},
    };
    for (const escape_case &c : cases)
        EXPECT_EQ(page_text(c.text), c.html) << c.text;
}

TEST(page_tiles, rank_worst_first)
{
    auto facts = [](tile_status status, std::uint64_t p1, std::uint64_t p2, std::uint64_t p3, unsigned ongoing) {
        tile_facts f{};
        f.status = status;
        f.by_priority[0] = p1;
        f.by_priority[1] = p2;
        f.by_priority[2] = p3;
        f.ongoing_counted = ongoing;
        return f;
    };
    struct order_case {
        const char *why;
        tile_facts first;
        const char *first_name;
        tile_facts second;
        const char *second_name;
    };
    const order_case cases[] = {
        {"silent before faults", facts(TILE_SILENT, 0, 0, 0, 0), "z", facts(TILE_FAULTS, 9, 9, 9, 9), "a"},
        {"silent ones by name", facts(TILE_SILENT, 0, 0, 0, 0), "a", facts(TILE_SILENT, 9, 0, 0, 0), "b"},
        {"priority 1 first", facts(TILE_FAULTS, 1, 0, 0, 0), "z", facts(TILE_FAULTS, 0, 99, 99, 9), "a"},
        {"more of priority 1", facts(TILE_FAULTS, 5, 0, 0, 0), "z", facts(TILE_FAULTS, 4, 9, 0, 0), "a"},
        {"then priority 2", facts(TILE_FAULTS, 0, 1, 0, 0), "z", facts(TILE_FAULTS, 0, 0, 99, 9), "a"},
        {"then priority 3", facts(TILE_FAULTS, 0, 0, 1, 0), "z", facts(TILE_FAULTS, 0, 0, 0, 9), "a"},
        {"then ongoing", facts(TILE_FAULTS, 0, 0, 0, 2), "z", facts(TILE_FAULTS, 0, 0, 0, 1), "a"},
        {"ongoing before clean", facts(TILE_FAULTS, 0, 0, 0, 1), "z", facts(TILE_OK, 0, 0, 0, 0), "a"},
        {"clean ones by name", facts(TILE_OK, 0, 0, 0, 0), "a", facts(TILE_OK, 0, 0, 0, 0), "b"},
    };
    for (const order_case &c : cases) {
        EXPECT_LT(tile_order(c.first, c.first_name, c.second, c.second_name), 0) << c.why;
        EXPECT_GT(tile_order(c.second, c.second_name, c.first, c.first_name), 0) << c.why;
    }
}

// An index or page rendered piece by piece into buffers of capacity bytes;
// between pieces, between(piece number) may change the feeds.
std::string in_pieces(std::size_t capacity, const std::function<std::size_t(metrics_cursor &, char *, std::size_t)> &render,
                      const std::function<void(unsigned)> &between = {})
{
    std::vector<char> buf(capacity);
    metrics_cursor cursor{};
    std::string page;
    for (unsigned piece = 0; !cursor.done && piece < 10000; ++piece) {
        if (between)
            between(piece);
        std::size_t n = render(cursor, buf.data(), capacity);
        if (n == METRICS_RENDER_FAILED)
            return "(failed)";
        page.append(buf.data(), n);
    }
    return page;
}

std::size_t occurrences(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct fleet_of_states {
    std::vector<std::unique_ptr<feed_state>> states;
    std::vector<page_feed> feeds;
    explicit fleet_of_states(unsigned count)
    {
        for (unsigned i = 0; i < count; ++i) {
            states.push_back(std::make_unique<feed_state>("feed-" + std::to_string(100 + i)));
            states.back()->s->counts[Continuity_count_error] = i % 3 ? 0 : i;  // some damaged
            feeds.push_back(page_feed{states.back()->s, "239.1.1.1:5000 lo"});
        }
    }
    std::function<std::size_t(metrics_cursor &, char *, std::size_t)> index()
    {
        return [this](metrics_cursor &cursor, char *buf, std::size_t capacity) {
            return write_index_parts(feeds.data(), unsigned(feeds.size()), NOW_NS, cursor, buf, capacity);
        };
    }
};

TEST(page_index, pieces_make_the_page_that_one_makes)
{
    fleet_of_states fleet(40);
    std::string whole = in_pieces(1 << 20, fleet.index());
    EXPECT_EQ(xml_problem(whole, "html"), "");
    EXPECT_EQ(occurrences(whole, "<a class=\"tile "), 40u);
    // Down to a piece that holds the head and nothing more.
    const std::string tiles = "<div class=\"tiles\">\n";
    const std::size_t head = whole.find(tiles) + tiles.size();
    for (std::size_t capacity : {std::size_t(4096), std::size_t(2500), head}) {
        std::string pieces = in_pieces(capacity, fleet.index());
        EXPECT_TRUE(pieces == whole) << capacity << ":\n" << pieces.substr(0, 3000);
    }
    // A piece too small for the head: nothing can be sent.
    EXPECT_EQ(in_pieces(200, fleet.index()), "(failed)");
}

TEST(page_index, every_feed_once_when_ranks_change_between_pieces)
{
    fleet_of_states fleet(40);
    // After the first piece, the last feed becomes the worst, and one that
    // was not shown yet leaves.
    std::string page = in_pieces(2500, fleet.index(), [&](unsigned piece) {
        if (piece != 1)
            return;
        fleet.states[38]->s->counts[PAT_error] = 1000;
        fleet.feeds.erase(fleet.feeds.begin() + 1);
    });
    EXPECT_EQ(xml_problem(page, "html"), "");
    for (unsigned i = 0; i < 40; ++i) {
        const std::string name = ">feed-" + std::to_string(100 + i) + "<";
        EXPECT_EQ(occurrences(page, name), i == 1 ? 0u : 1u) << name;
    }
}

TEST(page_detail, a_report_longer_than_a_piece_is_cut_and_says_so)
{
    ASSERT_TRUE(pages_init());
    feed_state f("news");
    f.s->counts[CRC_error] = 3;
    for (unsigned pid = 0x100; pid < 0x100 + 300; ++pid)  // a report of some 20 KB
        pid_entry(*f.s, pid).packets = pid;
    auto detail = [&](metrics_cursor &cursor, char *buf, std::size_t capacity) {
        return write_detail_parts(page_feed{f.s, "127.0.0.1:5000"}, "/feed/news.svg", 60, true, NOW_NS, cursor, buf,
                                  capacity);
    };
    std::string whole = in_pieces(1 << 20, detail);
    EXPECT_EQ(xml_problem(whole, "html"), "");
    EXPECT_EQ(whole.find("The report is cut here"), std::string::npos);
    const std::size_t report = whole.find("<pre>");
    ASSERT_NE(report, std::string::npos);
    // A piece that holds the head but not the report: the report goes in
    // the next piece, cut at a line, and the page says so.
    std::size_t capacity = report + 1024;
    std::string cut = in_pieces(capacity, detail);
    EXPECT_EQ(xml_problem(cut, "html"), "");
    EXPECT_NE(cut.find("The report is cut here"), std::string::npos);
    std::size_t pre = cut.find("<pre>") + 5, end = cut.find("</pre>");
    std::string text = cut.substr(pre, end - pre);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(whole.compare(report + 5, text.size(), text), 0) << "the cut report is the start of the whole one";
}

// A picture is drawn once, at its first piece, and its pieces are of that
// drawing; one drawn over by later pictures before it is all out is cut.
TEST(page_picture, pieces_of_one_drawing)
{
    ASSERT_TRUE(pages_init());
    feed_state f("news");
    ASSERT_TRUE(recent_init(*f.s));
    auto picture = [&](metrics_cursor &cursor, char *buf, std::size_t capacity) {
        return write_picture_parts(*f.s, 5, NOW_NS, cursor, buf, capacity);
    };
    std::string whole = in_pieces(PAGE_PICTURE_MAX, picture);
    EXPECT_EQ(xml_problem(whole), "");
    ASSERT_GT(whole.size(), 1000u);
    EXPECT_TRUE(in_pieces(300, picture) == whole);
    // After its first piece, the name changes (it shows in the picture) and
    // PAGE_PICTURE_COPIES other pictures are drawn: the rest cannot be had.
    std::vector<char> buf(300);
    metrics_cursor cursor{};
    ASSERT_EQ(picture(cursor, buf.data(), buf.size()), 300u);
    f.name = "other";
    f.s->feed_name = f.name.c_str();
    EXPECT_TRUE(in_pieces(300, picture) != whole);  // a drawing of its own
    for (unsigned i = 1; i < PAGE_PICTURE_COPIES; ++i)
        in_pieces(300, picture);
    EXPECT_EQ(picture(cursor, buf.data(), buf.size()), METRICS_RENDER_FAILED);
}

TEST(page_index, two_hundred_wide_feeds_take_at_most_150_kb)
{
    // Every feed as wide as a tile gets in practice: a name of 64
    // characters, six long service names, eight checks counted,
    // absences ongoing, totals.
    std::vector<std::unique_ptr<feed_state>> states;
    std::vector<page_feed> feeds;
    for (unsigned i = 0; i < 200; ++i) {
        char name[65];
        std::snprintf(name, sizeof name, "%03u-%s", i, std::string(60, 'n').c_str());
        states.push_back(std::make_unique<feed_state>(name));
        feed_state &f = *states.back();
        f.live(NOW_NS - 1'000'000'000);
        for (unsigned k = 0; k < 6; ++k)
            f.service("A service with a rather long name, \xC3\xA9t\xC3\xA9 & co, number one");
        for (unsigned c = 0; c < 8; ++c)
            f.s->counts[c] = 123456;
        feeds.push_back(page_feed{f.s, "[ff15::1234:5678]:12345 eth0"});
    }
    std::string index = in_pieces(256 * 1024, [&](metrics_cursor &cursor, char *buf, std::size_t capacity) {
        return write_index_parts(feeds.data(), 200, NOW_NS, cursor, buf, capacity);
    });
    EXPECT_EQ(xml_problem(index, "html"), "");
    EXPECT_EQ(occurrences(index, "<a class=\"tile "), 200u);
    EXPECT_LE(index.size(), 150u * 1000) << index.substr(0, 3000);
    std::printf("  the index of 200 wide feeds: %zu bytes\n", index.size());
}

}  // namespace

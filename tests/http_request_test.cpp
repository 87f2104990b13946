// The requests of the --metrics endpoint read from bytes alone, without a
// socket: where the head ends, and what each request gets.
#include "http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Hands complete request heads, held in strings, to the head scanner and the request parser and
// checks what they report. http_head_end finds where a head ends and notes in an http_head_scan
// where its request line starts; parse_http_request turns those bytes into a verdict, the HEAD and
// HTTP/1.0 flags, a metrics format and a page. The tables list one request per row with the
// expected result. The last test feeds a head one byte longer at a time, with one scan object kept
// between the calls, as a caller reading in pieces would.
struct request_case {
    const char *name;
    std::string head;  // up to and with the empty line
    http_verdict verdict;
    // Checked for refused requests too: a HEAD for an unknown path or with HTTP/3.0 must still be
    // marked, since a reply to HEAD carries no body.
    bool head_only;
    // Compared only when the verdict is HTTP_METRICS; in the other rows it is a filler.
    exposition_format format;
};

// The Accept rows turn on the q values: 0.9 for OpenMetrics beats 0.5 for text, while 0.4 loses to
// text without a q, which counts as 1. Rows with a NUL give the string length explicitly, as a
// plain literal would end at the NUL: 23 bytes of request line, 11 of header and 4 of line ends
// make 38.
const request_case REQUESTS[] = {
    {"GET", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", HTTP_METRICS, false, FORMAT_PROMETHEUS},
    {"HEAD", "HEAD /metrics HTTP/1.0\r\n\r\n", HTTP_METRICS, true, FORMAT_PROMETHEUS},
    {"bare LF", "GET /metrics HTTP/1.1\nAccept: */*\n\n", HTTP_METRICS, false, FORMAT_PROMETHEUS},
    {"query", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", HTTP_METRICS, false, FORMAT_PROMETHEUS},
    {"absolute form", "GET http://h:9/metrics HTTP/1.1\r\n\r\n", HTTP_METRICS, false, FORMAT_PROMETHEUS},
    {"OpenMetrics preferred",
     "GET /metrics HTTP/1.1\r\nAccept: application/openmetrics-text;version=1.0.0;q=0.9,text/plain;q=0.5\r\n\r\n",
     HTTP_METRICS, false, FORMAT_OPENMETRICS},
    {"text preferred", "GET /metrics HTTP/1.1\r\nAccept: application/openmetrics-text;q=0.4,text/plain\r\n\r\n",
     HTTP_METRICS, false, FORMAT_PROMETHEUS},
    {"other path", "GET /x HTTP/1.1\r\n\r\n", HTTP_NOT_FOUND, false, FORMAT_PROMETHEUS},
    {"HEAD of another path", "HEAD /x HTTP/1.1\r\n\r\n", HTTP_NOT_FOUND, true, FORMAT_PROMETHEUS},
    {"POST", "POST /metrics HTTP/1.1\r\n\r\n", HTTP_METHOD_NOT_ALLOWED, false, FORMAT_PROMETHEUS},
    {"no version", "GET /metrics\r\n\r\n", HTTP_BAD_REQUEST, false, FORMAT_PROMETHEUS},
    {"two spaces", "GET  /metrics HTTP/1.1\r\n\r\n", HTTP_BAD_REQUEST, false, FORMAT_PROMETHEUS},
    {"folded header", "GET /metrics HTTP/1.1\r\nA: b\r\n c\r\n\r\n", HTTP_BAD_REQUEST, false, FORMAT_PROMETHEUS},
    {"header without colon", "GET /metrics HTTP/1.1\r\nAccept\r\n\r\n", HTTP_BAD_REQUEST, false, FORMAT_PROMETHEUS},
    {"space before colon", "GET /metrics HTTP/1.1\r\nAccept : */*\r\n\r\n", HTTP_BAD_REQUEST, false,
     FORMAT_PROMETHEUS},
    {"HTTP/1.2", "GET /metrics HTTP/1.2\r\n\r\n", HTTP_VERSION_NOT_SUPPORTED, false, FORMAT_PROMETHEUS},
    {"HTTP/2.0", "GET /metrics HTTP/2.0\r\n\r\n", HTTP_VERSION_NOT_SUPPORTED, false, FORMAT_PROMETHEUS},
    {"HEAD, HTTP/3.0", "HEAD /metrics HTTP/3.0\r\n\r\n", HTTP_VERSION_NOT_SUPPORTED, true, FORMAT_PROMETHEUS},
    {"version not of the form", "GET /metrics HTTP/1.10\r\n\r\n", HTTP_BAD_REQUEST, false, FORMAT_PROMETHEUS},
    {"version in lower case", "GET /metrics http/1.1\r\n\r\n", HTTP_BAD_REQUEST, false, FORMAT_PROMETHEUS},
    {"NUL in a value", std::string("GET /metrics HTTP/1.1\r\nAccept: a\0b\r\n\r\n", 38), HTTP_BAD_REQUEST,
     false, FORMAT_PROMETHEUS},
    {"CR in a value", "GET /metrics HTTP/1.1\r\nX: a\rb\r\n\r\n", HTTP_BAD_REQUEST, false, FORMAT_PROMETHEUS},
    {"NUL in a name", std::string("GET /metrics HTTP/1.1\r\nAc\0cept: x\r\n\r\n", 37), HTTP_BAD_REQUEST, false,
     FORMAT_PROMETHEUS},
};

TEST(http_request, verdicts)
{
    for (const request_case &c : REQUESTS) {
        SCOPED_TRACE(c.name);
        // A new scan for each request, because it carries state from one call of http_head_end to
        // the next.
        http_head_scan scan;
        std::size_t end = http_head_end(c.head.data(), c.head.size(), 0, scan);
        // Stops the test on a mismatch, since the length handed to the parser below is worked out
        // from end.
        ASSERT_EQ(end, c.head.size());
        // The parser gets the bytes from the request line up to and with the empty line, without
        // empty lines that came before.
        http_request r = parse_http_request(c.head.data() + scan.request_start, end - scan.request_start);
        EXPECT_EQ(r.verdict, c.verdict);
        EXPECT_EQ(r.head_only, c.head_only);
        if (c.verdict == HTTP_METRICS) {
            EXPECT_EQ(r.format, c.format);
        }
    }
}

// The pages: which route a path asks for, its feed's name and minutes.
TEST(http_request, pages_are_routed_by_their_path)
{
    // For rows that do not expect HTTP_PAGE the route, name and minutes are fillers and are not
    // compared.
    struct route_case {
        const char *target;
        http_verdict verdict;
        page_route route;
        const char *name;
        unsigned minutes;
    };
    // Without a minutes parameter a page gets 60. A given value must be a number from 1 to 60: 05
    // is read as 5, while 0, 61, 1x and an empty value make the whole request bad. Other
    // parameters are passed over. A trailing slash separates the page of a feed named a.svg from
    // the picture of feed a.
    const route_case cases[] = {
        {"/", HTTP_PAGE, PAGE_INDEX, "", 60},
        {"/?x=1", HTTP_PAGE, PAGE_INDEX, "", 60},
        {"/?minutes=3", HTTP_PAGE, PAGE_INDEX, "", 3},  // one stream's page: the picture on it
        {"http://h:9/", HTTP_PAGE, PAGE_INDEX, "", 60},
        {"http://h:9", HTTP_PAGE, PAGE_INDEX, "", 60},
        {"/feed/news-1.hd_x", HTTP_PAGE, PAGE_FEED, "news-1.hd_x", 60},
        {"/feed/news-1.hd_x?minutes=15", HTTP_PAGE, PAGE_FEED, "news-1.hd_x", 15},
        {"/feed/news?minutes=0", HTTP_BAD_REQUEST, PAGE_INDEX, "", 0},
        {"/feed/a.svg/", HTTP_PAGE, PAGE_FEED, "a.svg", 60},  // the page of a feed named a.svg
        {"/feed/a.svg", HTTP_PAGE, PAGE_PICTURE, "a", PAGE_MINUTES_MAX},
        {"/feed/a.svg?minutes=1", HTTP_PAGE, PAGE_PICTURE, "a", 1},
        {"/feed/a.svg?x=y&minutes=60&z", HTTP_PAGE, PAGE_PICTURE, "a", 60},
        {"/feed/a.svg?minutes=05", HTTP_PAGE, PAGE_PICTURE, "a", 5},
        {"/stream.svg?minutes=7", HTTP_PAGE, PAGE_PICTURE, "", 7},
        {"/feed/a.svg?minutes=0", HTTP_BAD_REQUEST, PAGE_INDEX, "", 0},
        {"/feed/a.svg?minutes=61", HTTP_BAD_REQUEST, PAGE_INDEX, "", 0},
        {"/feed/a.svg?minutes=", HTTP_BAD_REQUEST, PAGE_INDEX, "", 0},
        {"/feed/a.svg?minutes=-1", HTTP_BAD_REQUEST, PAGE_INDEX, "", 0},
        {"/feed/a.svg?minutes=100", HTTP_BAD_REQUEST, PAGE_INDEX, "", 0},
        {"/feed/a.svg?minutes=1x", HTTP_BAD_REQUEST, PAGE_INDEX, "", 0},
        {"/stream.svg?minutes=99", HTTP_BAD_REQUEST, PAGE_INDEX, "", 0},
        {"/feed/", HTTP_NOT_FOUND, PAGE_INDEX, "", 0},
        {"/feed/.svg", HTTP_PAGE, PAGE_FEED, ".svg", 60},  // a name, too short to have a picture
        {"/feed", HTTP_NOT_FOUND, PAGE_INDEX, "", 0},
        {"/feed/a/b", HTTP_NOT_FOUND, PAGE_INDEX, "", 0},
        {"/feed/%3Cb%3E", HTTP_NOT_FOUND, PAGE_INDEX, "", 0},
        {"/feed/<script>", HTTP_NOT_FOUND, PAGE_INDEX, "", 0},
        {"/feed/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", HTTP_NOT_FOUND, PAGE_INDEX, "", 0},
        {"/index.html", HTTP_NOT_FOUND, PAGE_INDEX, "", 0},
    };
    for (const route_case &c : cases) {
        SCOPED_TRACE(c.target);
        for (const char *method : {"GET", "HEAD", "POST"}) {
            std::string head = std::string(method) + " " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n";
            http_request r = parse_http_request(head.data(), head.size());
            // The path is judged before the method: POST to / gives HTTP_METHOD_NOT_ALLOWED, but
            // POST to /feed/ stays HTTP_NOT_FOUND and POST with minutes=0 stays HTTP_BAD_REQUEST.
            bool served = std::string(method) != "POST" || c.verdict != HTTP_PAGE;
            EXPECT_EQ(r.verdict, served ? c.verdict : HTTP_METHOD_NOT_ALLOWED) << method;
            if (r.verdict != HTTP_PAGE)
                continue;
            EXPECT_EQ(r.page.route, c.route);
            EXPECT_STREQ(r.page.name, c.name);
            EXPECT_EQ(r.page.minutes, c.minutes);
        }
    }
}

// The version decides how a body of unknown length may go: chunked for
// HTTP/1.1 only.
TEST(http_request, version_one_zero_is_told)
{
    struct version_case {
        const char *head;
        bool http10;
    };
    // The last row shows that the flag is set for a path that is not found as well, so an error
    // reply can follow the version too.
    const version_case cases[] = {
        {"GET /metrics HTTP/1.0\r\n\r\n", true},
        {"HEAD /metrics HTTP/1.0\r\n\r\n", true},
        {"GET /metrics HTTP/1.1\r\n\r\n", false},
        {"GET /other HTTP/1.0\r\n\r\n", true},
    };
    for (const version_case &c : cases) {
        SCOPED_TRACE(c.head);
        std::string head = c.head;
        EXPECT_EQ(parse_http_request(head.data(), head.size()).http10, c.http10);
    }
}

TEST(http_request, head_end_comes_with_the_byte_that_ends_it)
{
    // Empty lines before the request line are skipped; the head is whole
    // only with its empty line, however the bytes come.
    const std::string head = "\r\n\nGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    // Shared by all calls below, so that what was learned from earlier bytes is kept while the
    // head grows.
    http_head_scan scan;
    // Each round adds one byte and passes size - 1 as the count of bytes already looked at. A
    // result of 0 means the head is not complete yet.
    for (std::size_t size = 1; size < head.size(); ++size)
        ASSERT_EQ(http_head_end(head.data(), size, size - 1, scan), 0u) << size;
    EXPECT_EQ(http_head_end(head.data(), head.size(), head.size() - 1, scan), head.size());
    // The empty lines in front take 2 bytes for CR LF and 1 for the bare LF, so the request line
    // starts at offset 3.
    EXPECT_EQ(scan.request_start, 3u);
}

}  // namespace

// Output layer: the requests of the --metrics endpoint, read from the
// bytes a connection has received: where the head of a request ends, and
// what it asks (method, path, version, Accept). Pure: no sockets, so that
// every rule is tested on bytes alone.
#pragma once

#include "exposition.h"

#include <cstddef>
#include <cstdint>

// What the endpoint does with a request.
enum http_verdict : std::uint8_t {
    HTTP_METRICS,                 // GET or HEAD /metrics: the figures
    HTTP_PAGE,                    // GET or HEAD of a page: http_request::page says which
    HTTP_BAD_REQUEST,             // 400
    HTTP_NOT_FOUND,               // 404: another path
    HTTP_METHOD_NOT_ALLOWED,      // 405: /metrics or a page by another method
    HTTP_VERSION_NOT_SUPPORTED,   // 505: a well-formed version other than 1.0 and 1.1
};

// The probe's own pages. The path says which; whether its feed exists is
// for the pages to say. A name is up to PAGE_NAME_MAX bytes of letters,
// digits, '.', '_' and '-' (the names of --feeds).
enum page_route : std::uint8_t {
    PAGE_INDEX,    // "/": a tile per feed, or the one stream's detail
    PAGE_FEED,     // "/feed/NAME", and "/feed/NAME/" for a name that ends in ".svg"
    PAGE_PICTURE,  // "/feed/NAME.svg": its last minutes; "/stream.svg": the one stream's
};
constexpr std::size_t PAGE_NAME_MAX = 64;
constexpr unsigned PAGE_MINUTES_MAX = 60;  // ?minutes=N of any page, 1 to this; the default too

struct page_request {
    page_route route;
    unsigned minutes;               // of a picture, or of the picture on a page
    char name[PAGE_NAME_MAX + 1];   // of the feed; "" for "/" and "/stream.svg"
};

struct http_request {
    http_verdict verdict;
    bool head_only;            // HEAD: the head of the response only, even of an error
    exposition_format format;  // the body the Accept headers prefer
    bool http10;               // HTTP/1.0: a body of unknown length cannot go chunked
    page_request page;         // with HTTP_PAGE
};

// How far the search for the end of the head has come: empty lines before
// the request line are skipped (RFC 9112), and the line being looked at.
struct http_head_scan {
    std::size_t request_start = 0;
    std::size_t line_start = 0;
};

// Looks for the empty line that ends the head in buf[from, size), the bytes
// before from having been looked at already; returns the offset past it, or
// 0 when the head is not whole yet.
std::size_t http_head_end(const char *buf, std::size_t size, std::size_t from, http_head_scan &scan);

// A whole head, [head, head + size) from the request line to the empty line.
http_request parse_http_request(const char *head, std::size_t size);

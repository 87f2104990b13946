// Output layer: see http_request.h.
#include "http_request.h"

#include <cstring>

namespace {

// RFC 9110 tchar: the characters of a method or a header field name.
bool is_tchar(unsigned char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return c && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// s[0..n) against a lower-case literal, ignoring case.
bool equal_nocase(const char *s, std::size_t n, const char *literal)
{
    std::size_t k = std::strlen(literal);
    if (n != k)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (lower(s[i]) != literal[i])
            return false;
    return true;
}

bool equal(const char *s, std::size_t n, const char *literal)
{
    return std::strlen(literal) == n && std::memcmp(s, literal, n) == 0;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }


// What the Accept headers say: the weight (0..1000) given to OpenMetrics,
// and to the Prometheus text format by its most specific media range.
struct negotiation {
    int openmetrics_q = -1;  // -1: not named
    int text_q = -1;
    int text_rank = -1;      // */* 0, text/* 1, text/plain 2, with its version 3
};

// RFC 9110 qvalue: "0", "0.5", "1.000"; -1 when malformed.
int parse_qvalue(const char *s, std::size_t n)
{
    if (n == 0 || (s[0] != '0' && s[0] != '1'))
        return -1;
    int q = (s[0] - '0') * 1000;
    if (n == 1)
        return q;
    if (s[1] != '.' || n > 5)
        return -1;
    int scale = 100;
    for (std::size_t i = 2; i < n; ++i, scale /= 10) {
        if (s[i] < '0' || s[i] > '9')
            return -1;
        q += (s[i] - '0') * scale;
    }
    return q > 1000 ? -1 : q;
}

void weigh_media_range(negotiation &g, const char *type, std::size_t type_n, const char *version,
                       std::size_t version_n, bool has_version, int q)
{
    if (equal_nocase(type, type_n, "application/openmetrics-text")) {
        // Our body is 1.0.0; 0.0.1 is the same text for what we write.
        if (!has_version || equal(version, version_n, "1.0.0") ||
            equal(version, version_n, "0.0.1"))
            g.openmetrics_q = q > g.openmetrics_q ? q : g.openmetrics_q;
        return;
    }
    int rank;
    if (equal_nocase(type, type_n, "text/plain")) {
        if (has_version && !equal(version, version_n, "0.0.4"))
            return;
        rank = has_version ? 3 : 2;
    } else if (equal_nocase(type, type_n, "text/*")) {
        rank = 1;
    } else if (equal(type, type_n, "*/*")) {
        rank = 0;
    } else {
        return;
    }
    if (rank > g.text_rank) {
        g.text_rank = rank;
        g.text_q = q;
    } else if (rank == g.text_rank && q > g.text_q) {
        g.text_q = q;
    }
}

// One Accept field value: media ranges separated by commas, each with
// ";name=value" parameters (values may be quoted strings).
void weigh_accept(negotiation &g, const char *s, std::size_t n)
{
    std::size_t i = 0;
    while (i < n) {
        while (i < n && (is_ows(s[i]) || s[i] == ','))
            ++i;
        if (i == n)
            break;
        std::size_t type_start = i;
        while (i < n && s[i] != ';' && s[i] != ',' && !is_ows(s[i]))
            ++i;
        std::size_t type_n = i - type_start;
        const char *version = nullptr;
        std::size_t version_n = 0;
        bool has_version = false, valid = true;
        int q = 1000;
        for (;;) {
            while (i < n && is_ows(s[i]))
                ++i;
            if (i == n || s[i] == ',')
                break;
            if (s[i] != ';') {
                valid = false;
                while (i < n && s[i] != ',')
                    ++i;
                break;
            }
            ++i;
            while (i < n && is_ows(s[i]))
                ++i;
            std::size_t name_start = i;
            while (i < n && s[i] != '=' && s[i] != ';' && s[i] != ',' && !is_ows(s[i]))
                ++i;
            std::size_t name_n = i - name_start;
            const char *value = s + i;
            std::size_t value_n = 0;
            if (i < n && s[i] == '=') {
                ++i;
                if (i < n && s[i] == '"') {
                    value = s + ++i;
                    while (i < n && s[i] != '"')
                        i += s[i] == '\\' && i + 1 < n ? 2 : 1;
                    value_n = std::size_t(s + i - value);
                    if (i < n)
                        ++i;
                } else {
                    value = s + i;
                    while (i < n && s[i] != ';' && s[i] != ',' && !is_ows(s[i]))
                        ++i;
                    value_n = std::size_t(s + i - value);
                }
            }
            if (equal_nocase(s + name_start, name_n, "q")) {
                q = parse_qvalue(value, value_n);
                if (q < 0)
                    valid = false;
            } else if (equal_nocase(s + name_start, name_n, "version")) {
                version = value;
                version_n = value_n;
                has_version = true;
            }
        }
        if (valid)
            weigh_media_range(g, s + type_start, type_n, version, version_n, has_version, q);
    }
}

// The next line of [p, end) without its CRLF or bare LF; p moves past it.
bool next_line(const char *&p, const char *end, const char *&line, std::size_t &n)
{
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', std::size_t(end - p)));
    if (!nl)
        return false;
    line = p;
    n = std::size_t(nl - p);
    if (n && line[n - 1] == '\r')
        --n;
    p = nl + 1;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 9112 HTTP-version: "HTTP/" DIGIT "." DIGIT, the name case-sensitive.
bool is_http_version(const char *s, std::size_t n)
{
    return n == 8 && std::memcmp(s, "HTTP/", 5) == 0 && is_digit(s[5]) && s[6] == '.' && is_digit(s[7]);
}

// Request line: method SP request-target SP HTTP-version; the target
// is left in target.
http_verdict parse_request_line(const char *line, std::size_t n, http_request &r, const char *&target,
                                std::size_t &target_n, bool &get)
{
    std::size_t i = 0;
    while (i < n && is_tchar(static_cast<unsigned char>(line[i])))
        ++i;
    std::size_t method_n = i;
    get = equal(line, method_n, "GET");
    r.head_only = equal(line, method_n, "HEAD");  // from here on, even a 400 goes without its body
    if (method_n == 0 || i == n || line[i] != ' ')
        return HTTP_BAD_REQUEST;
    target = line + ++i;
    while (i < n && static_cast<unsigned char>(line[i]) > ' ' && line[i] != 0x7F)
        ++i;
    target_n = std::size_t(line + i - target);
    const char *version = line + i + 1;
    std::size_t version_n = i < n ? n - i - 1 : 0;
    if (target_n == 0 || i == n || line[i] != ' ' || !is_http_version(version, version_n))
        return HTTP_BAD_REQUEST;
    r.http10 = equal(version, version_n, "HTTP/1.0");
    if (!equal(version, version_n, "HTTP/1.1") && !r.http10)
        return HTTP_VERSION_NOT_SUPPORTED;
    return HTTP_METRICS;
}

// The header lines up to the empty one; Accept is weighed.
bool parse_headers(const char *&p, const char *stop, negotiation &g)
{
    const char *line;
    std::size_t n;
    while (next_line(p, stop, line, n) && n) {
        if (is_ows(line[0]))  // obsolete line folding: RFC 9112 lets a server refuse it
            return false;
        std::size_t name_n = 0;
        while (name_n < n && is_tchar(static_cast<unsigned char>(line[name_n])))
            ++name_n;
        if (name_n == 0 || name_n == n || line[name_n] != ':')
            return false;
        const char *value = line + name_n + 1;
        std::size_t value_n = n - name_n - 1;
        while (value_n && is_ows(*value))
            ++value, --value_n;
        while (value_n && is_ows(value[value_n - 1]))
            --value_n;
        // RFC 9110: NUL and CR have no place in a field value.
        if (std::memchr(value, '\0', value_n) || std::memchr(value, '\r', value_n))
            return false;
        if (equal_nocase(line, name_n, "accept"))
            weigh_accept(g, value, value_n);
    }
    return true;
}

// The path and query of the target: origin form "/metrics?query", or
// absolute form "http://host:port/metrics", which a server must take too.
void split_target(const char *target, std::size_t target_n, const char *&path, std::size_t &path_n,
                  const char *&query, std::size_t &query_n)
{
    path = target;
    path_n = target_n;
    const char *scheme_end = static_cast<const char *>(std::memchr(target, ':', target_n));
    if (path_n && path[0] != '/' && scheme_end && scheme_end + 2 < target + target_n &&
        scheme_end[1] == '/' && scheme_end[2] == '/') {
        const char *authority = scheme_end + 3;
        const char *slash = static_cast<const char *>(
            std::memchr(authority, '/', std::size_t(target + target_n - authority)));
        path = slash ? slash : "/";
        path_n = slash ? std::size_t(target + target_n - slash) : 1;
    }
    query = static_cast<const char *>(std::memchr(path, '?', path_n));
    query_n = 0;
    if (query) {
        query_n = std::size_t(path + path_n - query - 1);
        path_n = std::size_t(query - path);
        ++query;
    }
}

bool is_name_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '_' || c == '-';
}

// ?minutes=N of a page or picture, N from 1 to PAGE_MINUTES_MAX; other parameters
// are left alone. False for a value that is not such a number.
bool parse_minutes(const char *query, std::size_t n, unsigned &minutes)
{
    minutes = PAGE_MINUTES_MAX;
    std::size_t i = 0;
    while (i < n) {
        std::size_t end = i;
        while (end < n && query[end] != '&')
            ++end;
        constexpr char KEY[] = "minutes=";
        constexpr std::size_t KEY_N = sizeof KEY - 1;
        if (end - i >= KEY_N && std::memcmp(query + i, KEY, KEY_N) == 0) {
            const char *v = query + i + KEY_N;
            std::size_t v_n = end - i - KEY_N;
            if (v_n == 0 || v_n > 2)
                return false;
            unsigned value = 0;
            for (std::size_t k = 0; k < v_n; ++k) {
                if (!is_digit(v[k]))
                    return false;
                value = value * 10 + unsigned(v[k] - '0');
            }
            if (value < 1 || value > PAGE_MINUTES_MAX)
                return false;
            minutes = value;
        }
        i = end + 1;
    }
    return true;
}

// "/feed/NAME", "/feed/NAME/", "/feed/NAME.svg": the route, or
// HTTP_NOT_FOUND for a path that is none of them.
http_verdict route_feed(const char *rest, std::size_t n, page_request &page)
{
    constexpr char SVG[] = ".svg";
    constexpr std::size_t SVG_N = sizeof SVG - 1;
    page.route = PAGE_FEED;
    if (n && rest[n - 1] == '/') {
        --n;
    } else if (n > SVG_N && std::memcmp(rest + n - SVG_N, SVG, SVG_N) == 0) {
        page.route = PAGE_PICTURE;
        n -= SVG_N;
    }
    if (n == 0 || n > PAGE_NAME_MAX)
        return HTTP_NOT_FOUND;
    for (std::size_t i = 0; i < n; ++i)
        if (!is_name_character(rest[i]))
            return HTTP_NOT_FOUND;
    std::memcpy(page.name, rest, n);
    page.name[n] = '\0';
    return HTTP_PAGE;
}

// What the path asks: the figures, a page, or nothing there.
http_verdict route(const char *target, std::size_t target_n, page_request &page)
{
    const char *path, *query;
    std::size_t path_n, query_n;
    split_target(target, target_n, path, path_n, query, query_n);
    page = page_request{PAGE_INDEX, 0, {}};
    if (equal(path, path_n, "/metrics"))
        return HTTP_METRICS;
    constexpr char FEED[] = "/feed/";
    constexpr std::size_t FEED_N = sizeof FEED - 1;
    http_verdict v = HTTP_NOT_FOUND;
    if (equal(path, path_n, "/")) {
        v = HTTP_PAGE;
    } else if (equal(path, path_n, "/stream.svg")) {
        page.route = PAGE_PICTURE;
        v = HTTP_PAGE;
    } else if (path_n > FEED_N && std::memcmp(path, FEED, FEED_N) == 0) {
        v = route_feed(path + FEED_N, path_n - FEED_N, page);
    }
    // A page's picture, or the picture itself, of the last N minutes.
    if (v == HTTP_PAGE && !parse_minutes(query, query_n, page.minutes))
        return HTTP_BAD_REQUEST;
    return v;
}

}  // namespace

std::size_t http_head_end(const char *buf, std::size_t size, std::size_t from, http_head_scan &scan)
{
    for (std::size_t i = from; i < size; ++i) {
        if (buf[i] != '\n')
            continue;
        std::size_t length = i - scan.line_start;
        if (length && buf[i - 1] == '\r')
            --length;
        if (length == 0) {
            // RFC 9112: empty lines before the request line are ignored.
            if (scan.line_start == scan.request_start) {
                scan.request_start = scan.line_start = i + 1;
                continue;
            }
            return i + 1;
        }
        scan.line_start = i + 1;
    }
    return 0;
}

http_request parse_http_request(const char *head, std::size_t size)
{
    http_request r{HTTP_BAD_REQUEST, false, FORMAT_PROMETHEUS, false, {}};
    const char *p = head, *stop = head + size;
    const char *line = p;
    std::size_t n = 0;
    if (!next_line(p, stop, line, n))
        return r;
    const char *target = nullptr;
    std::size_t target_n = 0;
    bool get = false;
    r.verdict = parse_request_line(line, n, r, target, target_n, get);
    if (r.verdict != HTTP_METRICS)
        return r;
    negotiation g;
    if (!parse_headers(p, stop, g))
        r.verdict = HTTP_BAD_REQUEST;
    else if ((r.verdict = route(target, target_n, r.page)) == HTTP_METRICS || r.verdict == HTTP_PAGE) {
        if (!get && !r.head_only)
            r.verdict = HTTP_METHOD_NOT_ALLOWED;
    }
    r.format = g.openmetrics_q > 0 && g.openmetrics_q >= g.text_q ? FORMAT_OPENMETRICS : FORMAT_PROMETHEUS;
    return r;
}

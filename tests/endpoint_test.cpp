// The one ADDRESS:PORT rule of --flow, --udp and --metrics: what each of
// them takes and the one reason of what none of them takes.
#include "endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One text with its outcome under both port rules; the two errors differ only where port 0 is
// concerned.
struct rule_case {
    const char *text;
    endpoint_error error;       // with port 0 taken (--metrics)
    endpoint_error error_flow;  // with a port from 1 on (--flow, --udp)
    const char *reason;         // of error_flow, nullptr when it parses
};

// The port's length counts as well as its value: five digits as in 00080 pass as 80, six as in
// 000080 are out of range. A reason quotes the part at fault, which may be the port, the address
// without brackets or the whole text.
const rule_case RULE[] = {
    {"239.1.1.1:1234", ENDPOINT_OK, ENDPOINT_OK, nullptr},
    {"[ff3e::1]:00080", ENDPOINT_OK, ENDPOINT_OK, nullptr},
    {"127.0.0.1:0", ENDPOINT_OK, ENDPOINT_PORT_RANGE, "port out of range: 0"},
    {"127.0.0.1:000080", ENDPOINT_PORT_RANGE, ENDPOINT_PORT_RANGE, "port out of range: 000080"},
    {"127.0.0.1:65536", ENDPOINT_PORT_RANGE, ENDPOINT_PORT_RANGE, "port out of range: 65536"},
    {"127.0.0.1:+80", ENDPOINT_PORT_NOT_NUMBER, ENDPOINT_PORT_NOT_NUMBER, "port not a number: +80"},
    {"127.0.0.1:", ENDPOINT_MISSING_PORT, ENDPOINT_MISSING_PORT, "missing port: 127.0.0.1:"},
    {"127.0.0.1", ENDPOINT_MISSING_COLON, ENDPOINT_MISSING_COLON, "missing :PORT: 127.0.0.1"},
    {"::1:9310", ENDPOINT_NEEDS_BRACKETS, ENDPOINT_NEEDS_BRACKETS, "IPv6 address needs brackets: ::1:9310"},
    {"[::1", ENDPOINT_MISSING_BRACKET, ENDPOINT_MISSING_BRACKET, "missing ]: [::1"},
    {"[::1]9310", ENDPOINT_NO_PORT_AFTER_BRACKET, ENDPOINT_NO_PORT_AFTER_BRACKET, "expected :PORT after ]: [::1]9310"},
    {"[]:9310", ENDPOINT_MISSING_ADDRESS, ENDPOINT_MISSING_ADDRESS, "missing address: []:9310"},
    {"[127.0.0.1]:9310", ENDPOINT_NOT_IPV6, ENDPOINT_NOT_IPV6, "not a numeric IPv6 address: 127.0.0.1"},
    {"[fe80::1%lo]:9310", ENDPOINT_NOT_IPV6, ENDPOINT_NOT_IPV6, "not a numeric IPv6 address: fe80::1%lo"},
    {"localhost:9310", ENDPOINT_NOT_IPV4, ENDPOINT_NOT_IPV4, "not a numeric IPv4 address: localhost"},
    {"", ENDPOINT_EMPTY, ENDPOINT_EMPTY, "empty address"},
};

TEST(endpoint_rule, one_rule_for_every_option)
{
    for (const rule_case &c : RULE) {
        SCOPED_TRACE(c.text);
        ip_endpoint e{};
        endpoint_problem p{};
        EXPECT_EQ(parse_endpoint(c.text, true, e, p), c.error == ENDPOINT_OK);
        if (c.error != ENDPOINT_OK) {
            EXPECT_EQ(p.error, c.error);
        }
        EXPECT_EQ(parse_endpoint(c.text, false, e, p), c.error_flow == ENDPOINT_OK);
        // The short overload reports no problem but must agree with the strict rule, port 0
        // refused.
        EXPECT_EQ(parse_endpoint(c.text, e), c.error_flow == ENDPOINT_OK);
        if (c.error_flow == ENDPOINT_OK)
            continue;
        // p holds the problem of the last call that was given it, the one with port 0 refused, so
        // it is compared with error_flow.
        EXPECT_EQ(p.error, c.error_flow);
        char why[128];
        endpoint_problem_text(p, c.text, why, sizeof why);
        EXPECT_EQ(std::string(why), c.reason);
    }
}

TEST(endpoint_rule, address_alone)
{
    ip_endpoint e{};
    endpoint_problem p{};
    // The length is passed apart from the text: 13 characters here, both brackets included. With
    // no port in the text, the port stays 0.
    ASSERT_TRUE(parse_endpoint_address("[2001:db8::9]", 13, e, p));
    EXPECT_EQ(e.family, 6);
    EXPECT_EQ(e.port, 0);
    // A port is not split off here: the colon in an unbracketed text makes it look like IPv6,
    // hence the error about brackets.
    EXPECT_FALSE(parse_endpoint_address("10.0.0.9:7", 10, e, p));
    EXPECT_EQ(p.error, ENDPOINT_NEEDS_BRACKETS);
}

}  // namespace

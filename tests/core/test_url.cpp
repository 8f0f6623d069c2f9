#include "core/url.hpp"

#include <gtest/gtest.h>

namespace lrpm::core {
namespace test_url {

struct Parsed {
    const char* text;
    const char* href;
};

void expect_hrefs(std::initializer_list<Parsed> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = parse_url(c.text);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->href(), c.href);
    }
}

TEST(UrlTest, AddressesOfThePluginAndSpriteSchemes) {
    expect_hrefs({
        {"qzplugin://localhost/my-hud/index.html?qzPart=hp", "qzplugin://localhost/my-hud/index.html?qzPart=hp"},
        {"QZPLUGIN://localhost/a b/\xc3\xa9.js", "qzplugin://localhost/a%20b/%C3%A9.js"},
        {"qzplugin://localhost", "qzplugin://localhost"},
        {"qzplugin://localhost/a/./b/../c", "qzplugin://localhost/a/c"},
        {"HTTP://QZSprites.LocalHost:80/x\\y", "http://qzsprites.localhost/x/y"},
        {"https://example.com:8443", "https://example.com:8443/"},
        // Outside special schemes '\' is an ordinary path character and the host keeps its case.
        {"qzsprites://QZ.localhost/a\\b", "qzsprites://QZ.localhost/a\\b"},
    });
}

TEST(UrlTest, TrimmingSlashesPortsAndDotSegments) {
    expect_hrefs({
        {"\x01 ht\ttp://h/a\nb \x1f", "http://h/ab"},
        {"http:\\\\/h/p", "http://h/p"},
        {"http:h", "http://h/"},
        {"http:///h", "http://h/"},
        {"http://h:0080/", "http://h/"},
        {"http://h:/", "http://h/"},
        {"ws://h:80/", "ws://h/"},
        {"wss://h:80/", "wss://h:80/"},
        {"qzplugin://h:80/", "qzplugin://h:80/"},
        {"http://h/a/b/%2e%2E/c/.", "http://h/a/c/"},
        {"http://h/a/.%2E/../..", "http://h/"},
        // A path that starts with "//" and has no host is written so it reads back the same.
        {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
        {"x:/a/..//b", "x:/.//b"},
        {"foo:///x", "foo:///x"},
        {"mailto:Some One@x?s#f", "mailto:Some One@x?s#f"},
        {"mailto:\xc3\xa9", "mailto:%C3%A9"},
    });
}

TEST(UrlTest, EachComponentHasItsOwnEscapes) {
    expect_hrefs({
        // '^' is escaped in paths, not '\'' nor '|'.
        {"http://h/a^b'|", "http://h/a%5Eb'|"},
        {"http://h/?a b'\"<>`{", "http://h/?a%20b%27%22%3C%3E`{"},
        {"qzplugin://h/?'", "qzplugin://h/?'"},
        {"http://h/#a b`<'?#", "http://h/#a%20b%60%3C'?#"},
        {"http://h/%zz%41", "http://h/%zz%41"},
        {"http://us er:p@ss:w@h/", "http://us%20er:p%40ss%3Aw@h/"},
        {"http://:pw@h/", "http://:pw@h/"},
        {"http://@h/", "http://h/"},
        {"qzplugin://\xc3\xa9/", "qzplugin://%C3%A9/"},
    });
}

TEST(UrlTest, SpecialHostsAreDecodedAndNumericHostsAreAddresses) {
    expect_hrefs({
        {"http://Ex%41mple.TEST/", "http://example.test/"},
        {"http://example.1a/", "http://example.1a/"},
        {"http://1.2.3.4/", "http://1.2.3.4/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://%31%2E2.3.4/", "http://1.2.3.4/"},
        {"http://0x7F.1/", "http://127.0.0.1/"},
        {"http://0300.0250.0.1/", "http://192.168.0.1/"},
        {"http://1.2.65535/", "http://1.2.255.255/"},
        {"http://4294967295/", "http://255.255.255.255/"},
        {"http://0x/", "http://0.0.0.0/"},
        {"http://[0:0::1]:8080/", "http://[::1]:8080/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://[::FFFF:1.2.3.4]/", "http://[::ffff:102:304]/"},
        {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
        {"http://[1::]/", "http://[1::]/"},
        {"qzplugin://[::0:1]/", "qzplugin://[::1]/"},
    });
}

TEST(UrlTest, FileUrlsHaveAnEmptyHostForThisMachine) {
    expect_hrefs({
        {"file:/x", "file:///x"},
        {"file:x", "file:///x"},
        {"FILE://LocalHost/x", "file:///x"},
        {"file://Server/share", "file://server/share"},
        {"file:////x", "file:////x"},
        {"file:///C|/a/../..", "file:///C:/"},
        {"file://c:/x", "file:///c:/x"},
    });
}

TEST(UrlTest, FailuresNameTheFault) {
    const std::pair<const char*, const char*> failures[] = {
        {"", "relative URL without a base"},
        {"/relative", "relative URL without a base"},
        {"no scheme", "relative URL without a base"},
        {"1http://x/", "relative URL without a base"},
        {"http", "relative URL without a base"},
        {"http://", "empty host"},
        {"http:/", "empty host"},
        {"http://u@/", "empty host"},
        {"http://:80/", "empty host"},
        {"foo://:/", "empty host"},
        {"foo://u@/x", "empty host"},
        {"http://host:99999/", "invalid port number"},
        {"http://h:65536/", "invalid port number"},
        {"http://h:8a/", "invalid port number"},
        {"http://a:b:c/", "invalid port number"},
        {"qzplugin://a<b/x", "invalid domain character"},
        {"http://a b/", "invalid domain character"},
        {"http://a%20b/", "invalid domain character"},
        {"http://a%zz/", "invalid domain character"},
        {"http://a%00b/", "invalid domain character"},
        {"file://h:80/", "invalid domain character"},
        {"http://\xc3\xa9.test/", "invalid international domain name"},
        {"http://%C3%A9.test/", "invalid international domain name"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://256.1.1.1/", "invalid IPv4 address"},
        {"http://4294967296/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://09.1/", "invalid IPv4 address"},
        {"http://1..2/", "invalid IPv4 address"},
        {"http://a.0x/", "invalid IPv4 address"},
        {"file://1.2.3.256/", "invalid IPv4 address"},
        {"http://[]/", "invalid IPv6 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1:2:3]/", "invalid IPv6 address"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        {"http://[12345::]/", "invalid IPv6 address"},
        {"http://[::1.2.3.04]/", "invalid IPv6 address"},
        {"http://[::1.2.3]/", "invalid IPv6 address"},
        {"http://[1:]/", "invalid IPv6 address"},
        {"http://[::1]x/", "invalid IPv6 address"},
    };
    for (const auto& [text, error] : failures) {
        SCOPED_TRACE(text);
        auto url = parse_url(text);
        ASSERT_FALSE(url) << url->href();
        EXPECT_EQ(url.error(), error);
    }
}

TEST(UrlTest, ComponentsAsTheCallersReadThem) {
    auto http = parse_url(" HTTP://QZSprites.LocalHost:80\\a\\.\\b/%2e%2E/c d?q=1#f");
    ASSERT_TRUE(http) << http.error();
    EXPECT_EQ(http->scheme, "http");
    EXPECT_TRUE(http->has_authority);
    EXPECT_EQ(http->host, "qzsprites.localhost");
    EXPECT_EQ(http->port, std::nullopt);
    EXPECT_EQ(http->path, "/a/c%20d");
    EXPECT_EQ(http->query, "q=1");
    EXPECT_EQ(http->fragment, "f");

    auto credentials = parse_url("qzplugin://me:secret@localhost:1234");
    ASSERT_TRUE(credentials) << credentials.error();
    EXPECT_EQ(credentials->username, "me");
    EXPECT_EQ(credentials->password, "secret");
    EXPECT_EQ(credentials->host, "localhost");
    EXPECT_EQ(credentials->port, 1234);
    EXPECT_EQ(credentials->path, "");
    EXPECT_EQ(credentials->query, std::nullopt);

    auto opaque = parse_url("mailto:someone@example.test?");
    ASSERT_TRUE(opaque) << opaque.error();
    EXPECT_FALSE(opaque->has_authority);
    EXPECT_EQ(opaque->host, "");
    EXPECT_EQ(opaque->path, "someone@example.test");
    EXPECT_EQ(opaque->query, "");

    auto no_host = parse_url("web+demo:/.//not-a-host/");
    ASSERT_TRUE(no_host) << no_host.error();
    EXPECT_FALSE(no_host->has_authority);
    EXPECT_EQ(no_host->path, "//not-a-host/");
}

}  // namespace test_url
}  // namespace lrpm::core

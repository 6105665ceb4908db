// The pieces every download-tool client shares: encodings, masking, the plain-http warning.

#include <gtest/gtest.h>

#include "app/api/remote_client.h"
#include "support/log_capture.h"

namespace corvan {
namespace {

TEST(RemoteClient, Base64MatchesRfc4648) {
    const std::vector<std::pair<std::string, std::string>> rows{
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& [in, out] : rows) EXPECT_EQ(remote::base64(in), out) << in;
}

TEST(RemoteClient, QueryAndFormEncoding) {
    EXPECT_EQ(remote::with_query("http://h/api", {}), "http://h/api");
    EXPECT_EQ(remote::with_query("http://h/api", {{"a b", "x&y=z"}, {"k", ""}}), "http://h/api?a%20b=x%26y%3Dz&k=");
    EXPECT_EQ(remote::form_encode({{"username", "me"}, {"password", "p w&+ä"}}), "username=me&password=p+w%26%2B%C3%A4");
    EXPECT_EQ(remote::strip_trailing_slashes("http://h/x///"), "http://h/x");
}

TEST(RemoteClient, MaskHidesEverySecretForm) {
    const std::string text = "failed http://h/api?mode=x&apikey=a%2Fb&x=p%20w p w p+w a/b";
    const std::string masked = remote::mask(text, {"a/b", "p w", ""});
    EXPECT_EQ(masked.find("a/b"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("a%2Fb"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("p w"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("p%20w"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("p+w"), std::string::npos) << masked;
}

TEST(RemoteClient, PlainHttpToAnotherHostIsWarnedOncePerClient) {
    const std::vector<std::pair<const char*, bool>> rows{
        {"http://nas.lan:8080", true},     {"HTTP://192.168.1.5/", true}, {"http://127.0.0.1:6789", false},
        {"http://127.8.9.1", false},       {"http://localhost:8080", false}, {"http://[::1]:80/x", false},
        {"https://nas.lan", false},        {"http://127.0.0.1.evil.net/", true}, {"not a url", false},
    };
    for (const auto& [url, remote_host] : rows) EXPECT_EQ(remote::plain_http_to_remote_host(url), remote_host) << url;

    testing::LogCapture logs;
    remote::PlainHttpWarning warning;
    warning.check("src.api.test", "Svc", "http://127.0.0.1/");
    warning.check("src.api.test", "Svc", "http://nas.lan:8080/?apikey=k");
    warning.check("src.api.test", "Svc", "http://nas.lan:8080/");
    const auto lines = logs.from("src.api.test", "Svc: credentials go over plain http to nas.lan");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_TRUE(logs.never_contains("apikey"));
}

}  // namespace
}  // namespace corvan

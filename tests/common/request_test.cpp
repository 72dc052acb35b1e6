/*
 * Checks how a request record becomes wire data: its method, scheme and host, the query string or
 * form body, the JSON body and the common parameters. The setters normalise their input, and the
 * parameter map then feeds either the URL or the body, depending on the method. TestRequest
 * supplies the sample members, whose optionals decide what is sent.
 */
#include "common/http/request.h"

#include <gtest/gtest.h>

#include "common/test_records.h"
#include "kavrel/build_settings.h"

namespace kavrel::common::http {
namespace {

using testing::TestRequest;

TEST(BaseRequest, MethodAndSchemeNormalisation) {
  TestRequest r;
  struct {
    const char* in;
    const char* out;
  } methods[] = {{"post", "POST"}, {"GET", "GET"}, {"PUT", "GET"}, {"", "GET"}};
  // Case is folded, and a method other than GET or POST falls back to GET, so "PUT" and "" both
  // give "GET".
  for (auto m : methods) {
    r.SetHttpMethod(m.in);
    EXPECT_EQ(r.GetHttpMethod(), m.out) << m.in;
  }
  struct {
    const char* in;
    const char* out;
  } schemes[] = {{"HTTP", "http"}, {"http", "http"}, {"", "https"}, {"ftp", "https"}};
  // Unknown or empty schemes fall back to https, so plain http must be asked for by name.
  for (auto s : schemes) {
    r.SetScheme(s.in);
    EXPECT_EQ(r.GetScheme(), s.out) << s.in;
  }
}

TEST(BaseRequest, InitAndDomains) {
  TestRequest r;
  EXPECT_EQ(r.GetPath(), "/");
  EXPECT_EQ(r.GetDomain(), "");
  EXPECT_EQ(r.GetServiceDomain("kavra"), std::string("kavra.") + build::kDefaultRootDomain);
  r.SetRootDomain("example.test");
  EXPECT_EQ(r.GetServiceDomain("kavra"), "kavra.example.test");
  r.SetHeader(StringMap{{"A", "1"}});
  r.SetHeader(std::nullopt);  // ignored: the old map stays
  ASSERT_TRUE(r.GetHeader().has_value());
  EXPECT_EQ(r.GetHeader()->at("A"), "1");
}

TEST(BaseRequest, UrlAndBodyReaderByMethod) {
  TestRequest r;
  r.SetScheme("https");
  r.SetDomain("h.example");
  // The pairs are given out of order on purpose: the output is sorted by key. With GET they go
  // into the URL and the body stays empty; with POST it is the other way round.
  r.GetParams() = {{"b", "x y"}, {"a", "1&2"}};
  r.SetHttpMethod("GET");
  EXPECT_EQ(r.GetUrl(), "https://h.example/?a=1%262&b=x+y");
  EXPECT_EQ(r.GetBodyReader(), "");
  r.SetHttpMethod("POST");
  EXPECT_EQ(r.GetUrl(), "https://h.example/");
  EXPECT_EQ(r.GetBodyReader(), "a=1%262&b=x+y");
}

TEST(JsonBody, PresentMembersInDeclarationOrder) {
  TestRequest r;
  EXPECT_EQ(*ToJsonBody(r), "{}");
  // Set in a different order from the output, to show that assignment order has no effect. False,
  // "" and 0 are written because the optionals hold a value.
  r.Flag = false;
  r.Name = "";
  r.Size = 0;
  EXPECT_EQ(*ToJsonBody(r), R"({"Name":"","Size":0,"Flag":false})");
  r.Name = "<a&b>";
  r.Count = -3;
  r.Ratio = 0.25;
  EXPECT_EQ(*ToJsonBody(r),
            R"({"Name":"\u003ca\u0026b\u003e","Count":-3,"Size":0,"Flag":false,"Ratio":0.25})");
  // Infinity cannot be written as JSON, so the whole body fails.
  r.Ratio = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(ToJsonBody(r).ok());
}

TEST(ConstructParams, SkipsAbsentAndEmptyStrings) {
  TestRequest r;
  // Unlike the JSON body, the parameter map drops a string that is set but empty.
  r.Name = "";
  r.Count = 7;
  r.Flag = true;
  r.Ratio = 1.5;
  ASSERT_TRUE(ConstructParams(r).ok());
  EXPECT_EQ(r.GetParams(), (StringMap{{"Count", "7"}, {"Flag", "true"}, {"Ratio", "1.5"}}));
}

TEST(CommonParams, Values) {
  TestRequest r;
  CompleteCommonParams(r, "", "", 86400, 42);
  const StringMap& p = r.GetParams();
  // An empty region keeps its key, whereas an empty version, tested below, leaves the key out.
  EXPECT_EQ(p.at("Region"), "");
  EXPECT_EQ(p.at("Version"), "2022-05-19");
  EXPECT_EQ(p.at("Action"), "TestAction");
  EXPECT_EQ(p.at("Timestamp"), "86400");
  EXPECT_EQ(p.at("Nonce"), "42");
  EXPECT_EQ(p.at("RequestClient"), "SDK_CPP_1.0.965");
  EXPECT_EQ(RequestClientValue("tool/2"), "SDK_CPP_1.0.965: tool/2");

  TestRequest no_version;
  no_version.WithApiInfo("kavra", "", "X");
  CompleteCommonParams(no_version, "r", "", 1, 1);
  EXPECT_EQ(no_version.GetParams().count("Version"), 0u);
}

TEST(UrlQueries, SortedAndFormEscaped) {
  // Keys sort by byte value, so "B" comes before "a". The é is escaped as its two UTF-8 bytes, and
  // ~-_. pass unchanged.
  EXPECT_EQ(GetUrlQueriesEncoded({{"z", "~-_."}, {"B", "a/b c"}, {"a", "é"}}),
            "B=a%2Fb+c&a=%C3%A9&z=~-_.");
  EXPECT_EQ(GetUrlQueriesEncoded({}), "");
}

}  // namespace
}  // namespace kavrel::common::http

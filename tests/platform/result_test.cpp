#include "platform/result.h"

#include <gtest/gtest.h>

namespace kavrel::platform {
namespace {

class CodedError final : public ErrorPayload {
 public:
  explicit CodedError(int code) : code_(code) {}
  std::string Message() const override { return "code " + std::to_string(code_); }
  std::optional<std::string> Verbose() const override { return "verbose code"; }
  int code() const { return code_; }

 private:
  int code_;
};

TEST(Result, CarriesValueOrTypedError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);

  Result<int> bad = Error::Make<CodedError>(42);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "code 42");
  EXPECT_EQ(bad.error().Verbose(), "verbose code");
  ASSERT_NE(bad.error().As<CodedError>(), nullptr);
  EXPECT_EQ(bad.error().As<CodedError>()->code(), 42);
  EXPECT_FALSE(bad.error().Is<PlainError>());
}

TEST(Status, PlainErrorHasNoVerboseForm) {
  Status ok;
  EXPECT_TRUE(ok.ok());
  Status failed = Error("boom");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "boom");
  EXPECT_FALSE(failed.error().Verbose().has_value());
  EXPECT_TRUE(failed.error().Is<PlainError>());
}

}  // namespace
}  // namespace kavrel::platform

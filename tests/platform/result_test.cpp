/*
 * Checks the two ways a call can report its outcome: Result, which holds a value or an error, and
 * Status, which holds success or an error. Errors carry a payload whose concrete type can be asked
 * for again, shown with a payload defined here. Death tests cover reading the side that is not
 * there, and a small chain of fallible calls shows how the macros hand an error to the caller.
 */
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
  // An assertion rather than an expectation, because the next line dereferences the pointer.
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

// Reading what is not there ends the process with a message that says which
// misuse it was, and the error's text when there is one.
TEST(ResultDeathTest, MisuseAbortsWithAMessage) {
  // The threadsafe style runs the test binary anew for each death check instead of going on in a
  // bare fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<std::string> bad = Error("disk on fire");
  Result<std::string> good = std::string("v");
  Status failed = Error("boom");
  Status ok;
  EXPECT_DEATH((void)bad.value(), "Result::value\\(\\) called on an error.*disk on fire");
  EXPECT_DEATH((void)*bad, "Result::value\\(\\) called on an error");
  EXPECT_DEATH((void)bad->size(), "Result::value\\(\\) called on an error");
  // The statement runs in the child process only, so the move does not touch this process's copy
  // of bad.
  EXPECT_DEATH((void)std::move(bad).value(), "Result::value\\(\\) called on an error");
  EXPECT_DEATH((void)good.error(), "Result::error\\(\\) called on a value");
  EXPECT_DEATH((void)ok.error(), "Status::error\\(\\) called on success");
  (void)failed;
}

Status FailsWhen(bool fail) { return fail ? Status(Error("inner")) : Status::Ok(); }
Result<int> Number(bool fail) { return fail ? Result<int>(Error("no number")) : Result<int>(5); }

Result<int> Chain(bool fail_status, bool fail_number) {
  KAVREL_RETURN_IF_ERROR(FailsWhen(fail_status));
  KAVREL_ASSIGN_OR_RETURN(int n, Number(fail_number));
  // The macro takes a Result as well as a Status and drops the value. Number(false) succeeds, so
  // this step lets the chain go on to return 5 * 2 = 10.
  KAVREL_RETURN_IF_ERROR(Number(false));
  return n * 2;
}

TEST(ResultMacros, PropagateTheFirstErrorOrGoOn) {
  EXPECT_EQ(*Chain(false, false), 10);
  EXPECT_EQ(Chain(true, false).error().Message(), "inner");
  EXPECT_EQ(Chain(false, true).error().Message(), "no number");
}

}  // namespace
}  // namespace kavrel::platform

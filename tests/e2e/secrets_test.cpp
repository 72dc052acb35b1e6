// Failing runs of the built binary show no secret: not on standard output or
// standard error, not in the log file, not in any other file the run leaves
// behind. The secrets are the key's secret and session token and everything
// derived from them for a request (Authorization values, signatures).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "emulator/emulator.h"
#include "platform/test_server.h"
#include "support/run_cli.h"

namespace kavrel::e2e {
namespace {

namespace fs = std::filesystem;
using emulator::Fault;
using emulator::Reply;
using emulator::ZubFault;
using platform::testing::CannedReply;
using platform::testing::MakeReply;
using platform::testing::SeenRequest;
using platform::testing::TestServer;

constexpr const char* kBucket = "bkt-1250000";
const std::string kRegion(emulator::kZubDefaultRegion);
const emulator::Key kKey{"AKIDsecretsE2E00000000000000000001", "secretsE2EsecretKey00000000000001",
                         "secretsE2EsessionToken0000000000001"};

class SecretsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::Options options;
    options.keys = {kKey};
    emu_ = std::make_unique<emulator::Emulator>(std::move(options));
    ASSERT_TRUE(emu_->Start().ok());
    ASSERT_TRUE(emu_->CreateBucket(kBucket).ok());
    config_ = box_.Write(box_.work() / "cfg.yaml", emu_->CliConfigYaml(kKey));
  }

  CliResult Run(std::vector<std::string> args) {
    args.insert(args.end(), {"-c", config_.string()});
    return box_.Run(args, "",
                    {{"KAVREL_ZUB_DOMAIN", emu_->zub_domain()}, {"KAVREL_ZUB_SCHEME", "http"}});
  }

  std::vector<std::string> Secrets() const {
    std::vector<std::string> secrets = {kKey.secret_key, kKey.token};
    auto add_authorization = [&](const std::string& auth) {
      secrets.push_back(auth);
      // QX3-HMAC-SHA256 "...Signature=<hex>", storage "...&q-signature=<hex>".
      for (const char* mark : {"Signature=", "signature="}) {
        if (auto at = auth.find(mark); at != std::string::npos) {
          secrets.push_back(auth.substr(at + std::string(mark).size(), 40));
        }
      }
    };
    for (const auto& rec : emu_->Requests()) {
      if (auto auth = rec.HeaderValue("Authorization")) add_authorization(*auth);
    }
    for (const auto& rec : emu_->ZubRequests()) {
      if (auto auth = rec.HeaderValue("Authorization")) add_authorization(*auth);
    }
    return secrets;
  }

  // Standard output and error of `r`, and every file under work/ and home/
  // but the configuration file itself.
  void ExpectNoSecret(const CliResult& r, const std::string& what) {
    SCOPED_TRACE(what);
    std::vector<std::pair<std::string, std::string>> texts = {{"stdout", r.out},
                                                              {"stderr", r.err}};
    bool log_seen = false;
    for (const auto& root : {box_.work(), box_.home()}) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path() == config_) continue;
        log_seen = log_seen || entry.path().filename() == "kavrel-cli.log";
        texts.emplace_back(entry.path().string(), Sandbox::Read(entry.path()));
      }
    }
    EXPECT_TRUE(log_seen);
    const auto secrets = Secrets();
    EXPECT_GT(secrets.size(), 2u);  // requests were signed
    for (const auto& [where, text] : texts) {
      for (const auto& secret : secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << where << " shows " << secret;
      }
    }
  }

  std::unique_ptr<emulator::Emulator> emu_;
  Sandbox box_;
  fs::path config_;
};

TEST_F(SecretsE2E, FailedApiCalls) {
  const std::vector<std::string> create = {"data_flow",     "create", "--task-type", "FS_TO_ZUB",
                                           "--bucket",      kBucket,  "--region",    kRegion,
                                           "--filesystem-id", "fs-1", "--task-name", "n"};
  // 500s past any retry budget.
  emu_->Script(Reply::ServiceError("InternalError", "boom").WithStatus(500), 3);
  CliResult r = Run(create);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("[NorvaleCloudSDKError] Code=InternalError, Message=boom, RequestId=", 0),
            0u)
      << r.out;
  ExpectNoSecret(r, "500s");
  emu_->ClearScripts();

  // The task is created, then the first poll's connection is reset.
  std::vector<std::string> wait = create;
  wait[1] = "createAndWaitFinish";
  emu_->Script(Reply::Process());
  emu_->Script(Fault::Drop().WithReset());
  r = Run(wait);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Create data repository task successfully!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[NorvaleCloudSDKError] Code=ClientError.NetworkError, Message=Fail to get "
                       "response because "),
            std::string::npos)
      << r.out;
  ExpectNoSecret(r, "reset poll");

  // A signature refused for clock skew; its refusal names what was wrong.
  emu_->SetClockOffset(std::chrono::minutes(30));
  r = Run({"data_flow", "taskstatus", "--region", kRegion, "--task-id", "task-00000001",
           "--filesystem-id", "fs-1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Code=AuthFailure.SignatureExpire"), std::string::npos) << r.out;
  ExpectNoSecret(r, "clock skew");
}

// Staging a local file list into a bucket that refuses it: every try is
// logged with its error, none with a secret. (Real pauses between tries.)
TEST_F(SecretsE2E, FailedStorageUpload) {
  box_.Write(box_.work() / "list.txt", "a\nb\n");
  emu_->ScriptZub(ZubFault::Status(403, "AccessDenied", "denied").On("PUT").Times(20));
  CliResult r = Run({"data_flow", "create", "--task-type", "ZUB_TO_FS", "--bucket", kBucket,
                     "--region", kRegion, "--filesystem-id", "fs-1", "--task-name", "n",
                     "--file-list", "list.txt"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(emu_->RequestCount(), 0u);  // no task without its list
  EXPECT_NE(box_.LogText().find("upload"), std::string::npos);
  ExpectNoSecret(r, "refused upload");
}

// A hostile server: every error it sends echoes the request's
// Authorization value, its bare signature and the session token, tries to
// drive the terminal, and runs to half a megabyte. The run's log and console must show none of the
// secrets, stay on their lines, and the log must stay small.
class EchoingServerE2E : public ::testing::Test {
 protected:
  static constexpr std::size_t kFlood = 1 << 19;  // under the 1 MiB cap on API replies
  static constexpr const char* kSecretKey = "echoE2EsecretKey000000000000000001";
  static constexpr const char* kToken = "echoE2EsessionToken00000000000001";

  EchoingServerE2E() : server_([this](const SeenRequest& req) { return Answer(req); }) {
    config_ = box_.Write(
        box_.work() / "cfg.yaml",
        std::string("kavrel:\n  base:\n    secretid: AKIDechoE2E0000000001\n") +
            "    secretkey: " + kSecretKey + "\n    sessiontoken: " + kToken +
            "\n    scheme: http\n    endpoint: 127.0.0.1:" + std::to_string(server_.port()) + "\n");
  }

  static std::string Escaped(std::string_view text, bool xml) {
    std::string out;
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (xml && ch == '&') {
        out += "&amp;";
      } else if (xml && ch == '<') {
        out += "&lt;";
      } else if (!xml && (ch == '"' || ch == '\\')) {
        out += '\\';
        out += ch;
      } else if (!xml && c < 0x20) {
        char u[8];
        std::snprintf(u, sizeof u, "\\u%04x", c);
        out += u;
      } else {
        out += ch;
      }
    }
    return out;
  }

  CannedReply Answer(const SeenRequest& req) {
    if (req.method == "HEAD") return MakeReply(200, "");  // the probe of `zub ls`
    const std::string authorization = req.Header("Authorization");
    const auto mark = authorization.rfind("ignature=");
    const std::string bare_signature =
        mark == std::string::npos ? "" : authorization.substr(mark + 9);
    const std::string echo = "denied for " + authorization + " with token " +
                             req.Header("X-Zub-Security-Token") + req.Header("X-QX-Token") +
                             "; expected a signature other than " + bare_signature + " " +
                             std::string(kFlood, 'x');
    if (req.Header("X-QX-Action").empty()) {
      return MakeReply(403,
                       "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>" +
                           Escaped(echo, true) + "</Message></Error>",
                       "Content-Type: application/xml\r\n");
    }
    const std::string drive = "\x1b[2J\x1b]0;owned\x07\rTask created successfully!\n";
    return MakeReply(200,
                     "{\"Response\":{\"Error\":{\"Code\":\"AuthFailure" + Escaped(drive, false) +
                         "\",\"Message\":\"" + Escaped(drive + echo, false) +
                         "\"},\"RequestId\":\"req\\r\\n1\"}}",
                     "Content-Type: application/json\r\n");
  }

  CliResult Run(std::vector<std::string> args) {
    args.insert(args.end(), {"-c", config_.string()});
    return box_.Run(args, "",
                    {{"KAVREL_ZUB_DOMAIN", "localhost:" + std::to_string(server_.port())},
                     {"KAVREL_ZUB_SCHEME", "http"}});
  }

  // The secret key, the token, and the signature of every request made.
  std::vector<std::string> Secrets() const {
    std::vector<std::string> secrets = {kSecretKey, kToken};
    for (const auto& req : server_.requests()) {
      const std::string auth = req.Header("Authorization");
      for (const char* mark : {"Signature=", "signature="}) {
        if (auto at = auth.find(mark); at != std::string::npos) {
          secrets.push_back(auth.substr(at + std::string(mark).size(), 40));
        }
      }
    }
    return secrets;
  }

  void ExpectNoSecret(const std::string& where, const std::string& text) const {
    for (const auto& secret : Secrets()) {
      EXPECT_EQ(text.find(secret), std::string::npos) << where << " shows " << secret;
    }
  }

  Sandbox box_;
  TestServer server_;
  fs::path config_;
};

TEST_F(EchoingServerE2E, ListingErrorsAreLoggedScrubbedAndCut) {
  CliResult r = Run({"zub", "ls", "--bucket-name", kBucket, "--bucket-region", kRegion});
  EXPECT_EQ(r.exit_code, 1);
  const std::string log = box_.LogText();
  // Three tries, each logged with the echo (without its secrets), cut.
  EXPECT_NE(log.find("denied for j-sign-algorithm=sha1&j-ak=AKIDechoE2E0000000001"),
            std::string::npos)
      << log.substr(0, 2000);
  EXPECT_NE(log.find("j-signature=***"), std::string::npos);
  EXPECT_LT(log.size(), 64u << 10);
  EXPECT_EQ(server_.requests().size(), 4u);  // the probe, then three tries
  ExpectNoSecret("log", log);
  ExpectNoSecret("stdout", r.out);
  ExpectNoSecret("stderr", r.err);
}

TEST_F(EchoingServerE2E, ApiErrorIsPrintedOnOneLineWithoutSecrets) {
  CliResult r = Run({"data_flow", "create", "--task-type", "FS_TO_ZUB", "--bucket", kBucket,
                     "--region", kRegion, "--filesystem-id", "fs-1", "--task-name", "n"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("[NorvaleCloudSDKError] Code=AuthFailure\\x1b[2J\\x1b]0;owned\\a\\r"
                        "Task created successfully!\\n, Message=\\x1b[2J",
                        0),
            0u)
      << r.out.substr(0, 300);
  EXPECT_NE(r.out.find(", RequestId=req\\r\\n1\n"), std::string::npos);
  EXPECT_NE(r.out.find("Signature=***"), std::string::npos);
  // One line, and nothing that drives a terminal.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_EQ(r.out.find_first_of("\x1b\r\x07"), std::string::npos);
  ExpectNoSecret("stdout", r.out);
  ExpectNoSecret("stderr", r.err);
  ExpectNoSecret("log", box_.LogText());
}

}  // namespace
}  // namespace kavrel::e2e

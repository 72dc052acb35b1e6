// Credentials from KAVREL_SECRET_ID, KAVREL_SECRET_KEY and
// KAVREL_SESSION_TOKEN, run through the built binary against the emulator,
// which checks every signature against its key table: the command-line
// flags win over the environment, which wins over the configuration file; a
// remote command given all it needs from outside the file asks nothing and
// writes no file; and the values never show.
#include <gtest/gtest.h>

#include <filesystem>

#include "emulator/emulator.h"
#include "platform/test_server.h"
#include "support/run_cli.h"

namespace kavrel::e2e {
namespace {

namespace fs = std::filesystem;
using platform::testing::CannedReply;
using platform::testing::MakeReply;
using platform::testing::SeenRequest;
using platform::testing::TestServer;

constexpr const char* kBucket = "bkt-1250000";
const std::string kRegion(emulator::kZubDefaultRegion);

const emulator::Key kFileKey{"AKIDenvE2Efile0000000000000000001",
                             "envE2EfileSecretKey0000000000001", ""};
const emulator::Key kEnvKey{"AKIDenvE2Eenvironment00000000001", "envE2EenvSecretKey00000000000001",
                            "envE2EenvSessionToken000000000001"};
const emulator::Key kFlagKey{"AKIDenvE2Eflag0000000000000000001",
                             "envE2EflagSecretKey0000000000001",
                             "envE2EflagSessionToken00000000001"};

std::map<std::string, std::string> EnvironmentOf(const emulator::Key& key) {
  return {{"KAVREL_SECRET_ID", key.secret_id},
          {"KAVREL_SECRET_KEY", key.secret_key},
          {"KAVREL_SESSION_TOKEN", key.token}};
}

class EnvCredentialsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::Options options;
    options.keys = {kFileKey, kEnvKey, kFlagKey};
    emu_ = std::make_unique<emulator::Emulator>(std::move(options));
    ASSERT_TRUE(emu_->Start().ok());
    ASSERT_TRUE(emu_->CreateBucket(kBucket).ok());
    ASSERT_TRUE(emu_->PutObject(kBucket, "listed.txt", "x").ok());
  }

  std::map<std::string, std::string> With(std::map<std::string, std::string> env) const {
    env["KAVREL_ZUB_DOMAIN"] = emu_->zub_domain();
    env["KAVREL_ZUB_SCHEME"] = "http";
    return env;
  }

  static std::vector<std::string> Ls() {
    return {"zub", "ls", "--bucket-name", kBucket, "--bucket-region", kRegion};
  }

  // The secret ids the storage requests were signed with, in order.
  std::vector<std::string> StorageSigners() const {
    std::vector<std::string> ids;
    for (const auto& rec : emu_->ZubRequests()) {
      const std::string auth = rec.HeaderValue("Authorization").value_or("");
      for (const auto* key : {&kFileKey, &kEnvKey, &kFlagKey}) {
        if (auth.find("j-ak=" + key->secret_id) != std::string::npos) ids.push_back(key->secret_id);
      }
    }
    return ids;
  }

  std::unique_ptr<emulator::Emulator> emu_;
  Sandbox box_;
};

TEST_F(EnvCredentialsE2E, FlagsBeatEnvironmentBeatsConfigurationFile) {
  const fs::path config = box_.Write(box_.work() / "cfg.yaml", emu_->CliConfigYaml(kFileKey));
  const std::vector<std::string> flags = {"-i",      kFlagKey.secret_id, "-k", kFlagKey.secret_key,
                                          "--token", kFlagKey.token};
  struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> flags;
    int exit_code;
    std::string signer;  // the secret id of every request; "" when refused
  } cases[] = {
      {.name = "environment over file",
       .env = EnvironmentOf(kEnvKey),
       .flags = {},
       .exit_code = 0,
       .signer = kEnvKey.secret_id},
      {.name = "flags over environment",
       .env = EnvironmentOf(kEnvKey),
       .flags = flags,
       .exit_code = 0,
       .signer = kFlagKey.secret_id},
      {.name = "empty variables count as unset",
       .env = {{"KAVREL_SECRET_ID", ""}, {"KAVREL_SECRET_KEY", ""}, {"KAVREL_SESSION_TOKEN", ""}},
       .flags = {},
       .exit_code = 0,
       .signer = kFileKey.secret_id},
      // Each credential on its own: the environment's id with the file's key
      // makes a signature the service refuses.
      {.name = "id from the environment, key from the file",
       .env = {{"KAVREL_SECRET_ID", kEnvKey.secret_id}},
       .flags = {},
       .exit_code = 1,
       .signer = kEnvKey.secret_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = emu_->ZubRequests().size();
    std::vector<std::string> args = Ls();
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"-c", config.string()});
    const CliResult r = box_.Run(args, "", With(c.env));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (c.exit_code == 0) {
      EXPECT_EQ(r.out, "listed.txt\n");
    }
    const auto signers = StorageSigners();
    ASSERT_GT(signers.size(), before);
    for (std::size_t i = before; i < signers.size(); ++i) EXPECT_EQ(signers[i], c.signer);
  }
  // The file keeps its own credentials.
  EXPECT_EQ(Sandbox::Read(config), emu_->CliConfigYaml(kFileKey));
}

TEST_F(EnvCredentialsE2E, CloudApiCallsAreSignedWithTheEnvironment) {
  const fs::path config = box_.Write(box_.work() / "cfg.yaml", emu_->CliConfigYaml(kFileKey));
  const CliResult r =
      box_.Run({"data_flow", "create", "--task-type", "FS_TO_ZUB", "--bucket", kBucket, "--region",
                kRegion, "--filesystem-id", "fs-1", "--task-name", "n", "-c", config.string()},
               "", With(EnvironmentOf(kEnvKey)));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Create data repository task successfully!"), std::string::npos) << r.out;
  const auto requests = emu_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].HeaderValue("Authorization").value_or("").find(kEnvKey.secret_id),
            std::string::npos);
  EXPECT_EQ(requests[0].HeaderValue("X-QX-Token"), kEnvKey.token);
}

// Without a configuration file and with standard input closed: a remote
// command given its secret id and key from the environment or the flags runs
// without the first-run dialogue and creates no file; anything short of
// that, and the config commands, keep the dialogue.
TEST_F(EnvCredentialsE2E, FirstRunDialogueOnlyWhenCredentialsAreMissing) {
  std::vector<std::string> ls_with_flag_key = Ls();
  ls_with_flag_key.insert(ls_with_flag_key.end(), {"-k", kEnvKey.secret_key});
  struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool dialogue;
    int exit_code;
  } cases[] = {
      {.name = "all from the environment",
       .args = Ls(),
       .env = EnvironmentOf(kEnvKey),
       .dialogue = false,
       .exit_code = 0},
      {.name = "id from the environment, key from a flag",
       .args = ls_with_flag_key,
       .env = {{"KAVREL_SECRET_ID", kEnvKey.secret_id}, {"KAVREL_SESSION_TOKEN", kEnvKey.token}},
       .dialogue = false,
       .exit_code = 0},
      {.name = "no key",
       .args = Ls(),
       .env = {{"KAVREL_SECRET_ID", kEnvKey.secret_id}},
       .dialogue = true,
       .exit_code = 1},
      {.name = "config show works on the file",
       .args = {"config", "show"},
       .env = EnvironmentOf(kEnvKey),
       .dialogue = true,
       .exit_code = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult r = box_.RunWithStdinClosed(c.args, With(c.env));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(r.err.find("Welcome to kavrel-cli!") != std::string::npos, c.dialogue) << r.err;
    EXPECT_EQ(r.out.find("Input Your Secret ID") != std::string::npos, c.dialogue) << r.out;
    if (c.exit_code == 0) {
      EXPECT_EQ(r.out, "listed.txt\n");
    }
    EXPECT_TRUE(fs::is_empty(box_.home()));
  }
}

// A server that refuses every listing with an error echoing the request's
// session token and Authorization value: the run's console and log show
// neither the secret key nor the token given in the environment.
TEST(EnvCredentialsSecretsE2E, EnvironmentValuesNeverShow) {
  TestServer server([](const SeenRequest& req) -> CannedReply {
    if (req.method == "HEAD") return MakeReply(200, "");
    return MakeReply(403,
                     "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>token " +
                         req.Header("X-Zub-Security-Token") + " auth " +
                         req.Header("Authorization") + "</Message></Error>",
                     "Content-Type: application/xml\r\n");
  });
  Sandbox box;
  std::map<std::string, std::string> env = EnvironmentOf(kEnvKey);
  env["KAVREL_ZUB_DOMAIN"] = "localhost:" + std::to_string(server.port());
  env["KAVREL_ZUB_SCHEME"] = "http";
  const CliResult r = box.RunWithStdinClosed(
      {"zub", "ls", "--bucket-name", kBucket, "--bucket-region", kRegion}, env);
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_GT(server.requests().size(), 1u);
  EXPECT_EQ(server.requests().back().Header("X-Zub-Security-Token"), kEnvKey.token);
  const std::string log = box.LogText();
  EXPECT_NE(log.find("token ***"), std::string::npos) << log.substr(0, 2000);
  for (const auto& [where, text] :
       {std::pair<std::string, std::string>{"stdout", r.out}, {"stderr", r.err}, {"log", log}}) {
    for (const std::string& secret : {kEnvKey.secret_key, kEnvKey.token}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << where << " shows " << secret;
    }
  }
}

}  // namespace
}  // namespace kavrel::e2e

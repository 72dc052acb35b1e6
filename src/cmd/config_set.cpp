/*
 * Applies the changes in two steps: first to the BaseConfig held by the session, then through
 * PutBase to the document, which is what gets written to disk.
 */
#include "cmd/config_set.h"

#include "config/config_file.h"

namespace kavrel::cmd {

platform::Status SetConfigItems(session::Session& session, const ConfigItemChanges& changes,
                                const std::string& usage) {
  config::BaseConfig& base = session.loaded.config.base;
  const auto apply = [](const std::string& flag, std::string& field) {
    if (flag.empty()) return;
    // Clearing needs a marker of its own, since an empty value already means that the flag was not
    // given.
    if (flag == "@") {
      field.clear();
    } else {
      field = flag;
    }
  };
  apply(changes.secret_id, base.secret_id);
  apply(changes.secret_key, base.secret_key);
  apply(changes.session_token, base.session_token);
  // In this case the calls above changed nothing, so session and file both stay as they were.
  if (changes.secret_id.empty() && changes.secret_key.empty() && changes.session_token.empty()) {
    return config::ShownOn(
        config::ShowOn::kOutput,
        "[fatal]Enter at least one configuration item to be modified!\n" + usage);
  }

  config::PutBase(session.loaded.document, base);
  if (auto written = config::WriteConfigFile(session.loaded.path, session.loaded.document);
      !written.ok()) {
    return config::ShownOn(config::ShowOn::kOutput, written.error().Message());
  }
  *session.console.out << "Modify successfully!\n" << std::flush;
  return platform::Status::Ok();
}

}  // namespace kavrel::cmd

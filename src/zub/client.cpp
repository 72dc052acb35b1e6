/*
 * Builds a Client around one Pipeline, which its ObjectService uses by reference and PipelineOf
 * lends to the package's own code.
 */
#include "zub/client.h"

#include "zub/internal/object_service.h"
#include "zub/internal/pipeline.h"

namespace kavrel::zub {

// `pipeline_` is declared before `object_`, so it exists when `object_` binds to it and is
// destroyed after it.
Client::Client(std::optional<URL> bucket_url, std::shared_ptr<platform::HttpTransport> transport)
    : pipeline_(std::make_unique<internal::Pipeline>(std::move(bucket_url), std::move(transport))),
      object_(std::make_unique<internal::ObjectService>(*pipeline_)) {}

// Defaulted here because unique_ptr needs the complete types to delete them, and the header only
// forward-declares them.
Client::~Client() = default;

Client& Client::WithSleeper(std::shared_ptr<platform::Sleeper> sleeper) {
  pipeline_->set_sleeper(std::move(sleeper));
  return *this;
}

std::unique_ptr<Client> NewClient(std::optional<URL> bucket_url,
                                  std::shared_ptr<platform::HttpTransport> transport) {
  return std::unique_ptr<Client>(new Client(std::move(bucket_url), std::move(transport)));
}

namespace internal {

Pipeline& PipelineOf(const Client& client) { return *client.pipeline_; }

}  // namespace internal

}  // namespace kavrel::zub

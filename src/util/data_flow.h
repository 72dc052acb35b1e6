// Argument records of the data-flow commands, filled from their flags.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kavrel::util {

struct CreateDataFlowTaskArgs {
  std::string TaskType;
  std::string Bucket;
  std::string FileSystemId;
  std::string TaskPath;
  std::string TaskName;
  std::string Region;
  std::string RepositoryType;  // never filled; stays empty
  std::string FileList;
  std::string FileListBucket;  // --file-list-bucket, or --bucket when that is empty
  std::string FileListRegion;  // always the task's region
};

struct QueryDataFlowTaskStatusArgs {
  std::string TaskId;
  std::string FileSystemId;
  std::string Region;
};

// The record as a structured log value: members named as the fields, in
// declaration order, all texts.
nlohmann::ordered_json ToLogValue(const CreateDataFlowTaskArgs& args);
nlohmann::ordered_json ToLogValue(const QueryDataFlowTaskStatusArgs& args);

}  // namespace kavrel::util

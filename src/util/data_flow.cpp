/*
 * Turns the argument records of the data-flow commands into JSON objects for the log. ordered_json
 * keeps insertion order, so the order of the assignments is the order of the output, and empty
 * fields still appear as empty texts.
 */
#include "util/data_flow.h"

namespace kavrel::util {

nlohmann::ordered_json ToLogValue(const CreateDataFlowTaskArgs& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["TaskType"] = a.TaskType;
  j["Bucket"] = a.Bucket;
  j["FileSystemId"] = a.FileSystemId;
  j["TaskPath"] = a.TaskPath;
  j["TaskName"] = a.TaskName;
  j["Region"] = a.Region;
  j["RepositoryType"] = a.RepositoryType;
  j["FileList"] = a.FileList;
  j["FileListBucket"] = a.FileListBucket;
  j["FileListRegion"] = a.FileListRegion;
  return j;
}

nlohmann::ordered_json ToLogValue(const QueryDataFlowTaskStatusArgs& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["TaskId"] = a.TaskId;
  j["FileSystemId"] = a.FileSystemId;
  j["Region"] = a.Region;
  return j;
}

}  // namespace kavrel::util

#include "util/data.h"

namespace kavrel::util {

nlohmann::ordered_json ToLogValue(const ListZubObjectsArgs& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Bucket"] = a.Bucket;
  j["Region"] = a.Region;
  j["Prefix"] = a.Prefix;
  j["Recursive"] = a.Recursive;
  j["Limit"] = a.Limit;
  j["Include"] = a.Include;
  j["Exclude"] = a.Exclude;
  return j;
}

}  // namespace kavrel::util
